// A call body from the page either fails with an error or yields a method
// name and arguments that are each one compact JSON value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/bridge_call.h"
#include "jsjson/compact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto call = tarvo::desktop::DecodeBridgeCall(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!call) return 0;
  for (const auto& arg : call->args) {
    auto again = tarvo::jsjson::Compact(arg);
    if (!again || *again != arg) std::abort();
  }
  return 0;
}
