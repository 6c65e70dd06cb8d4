// Any bytes either fail to decode as a patch operation or decode into one
// whose encoding reads back to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/patch.h"
#include "jsjson/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto op = tarvo::jsjson::Decode<tarvo::engine::ApplyOp>(in);
  if (!op) return 0;
  if (op->patch)
    for (const auto& [key, raw] : op->patch->values) (void)op->patch->str(key);
  (void)tarvo::engine::uuidOrEmpty(op->id);
  auto once = tarvo::jsjson::Marshal(*op);
  if (!once) std::abort();
  auto again = tarvo::jsjson::Decode<tarvo::engine::ApplyOp>(*once);
  if (!again) std::abort();
  auto twice = tarvo::jsjson::Marshal(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
