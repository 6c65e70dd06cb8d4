// Record keys as they come from the page or the sync service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "jsjson/compact.h"
#include "syncproto/syncable.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  if (tarvo::syncproto::Syncable("messages", key)) {
    // Only a valid two-element JSON array can qualify.
    auto compact = tarvo::jsjson::Compact(key);
    if (!compact || compact->front() != '[' || compact->back() != ']') __builtin_trap();
  }
  if (tarvo::syncproto::Syncable("plans", key) != !key.empty()) __builtin_trap();
  return 0;
}
