// Any script either is refused with a message or builds replies; reading
// it never crashes.
#include <cstdint>
#include <string_view>

#include "fakes/model_script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view script(reinterpret_cast<const char*>(data), size);
  auto m = tarvo::fakes::ScriptedModel::Parse(script);
  if (!m && m.error().text().empty()) __builtin_trap();
  (void)tarvo::fakes::KindOfCall(script);
  return 0;
}
