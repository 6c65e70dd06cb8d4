// Answers of the sync service as they arrive: every decoder either fails
// with an error or yields a record whose encoding reads back to the same
// encoding; an error body yields a message or nothing; a typed origin is
// refused or normalised to a form that normalises to itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "syncproto/client.h"
#include "syncproto/wire.h"

namespace {

template <class T>
void RoundTrip(std::string_view text) {
  auto decoded = tarvo::jsjson::Decode<T>(text);
  if (!decoded) return;
  auto encoded = tarvo::jsjson::Marshal(*decoded);
  if (!encoded) __builtin_trap();
  auto again = tarvo::jsjson::Decode<T>(*encoded);
  if (!again) __builtin_trap();
  auto re_encoded = tarvo::jsjson::Marshal(*again);
  if (!re_encoded || *re_encoded != *encoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  RoundTrip<tarvo::syncproto::PushResult>(text);
  RoundTrip<tarvo::syncproto::PullResult>(text);
  RoundTrip<tarvo::syncproto::DeviceList>(text);
  RoundTrip<tarvo::syncproto::Enrollment>(text);
  RoundTrip<tarvo::syncproto::Pairing>(text);
  RoundTrip<tarvo::syncproto::loginResult>(text);
  (void)tarvo::syncproto::ErrorMessage(text);
  if (auto origin = tarvo::syncproto::NormalizeOrigin(text)) {
    auto again = tarvo::syncproto::NormalizeOrigin(*origin);
    if (!again || *again != *origin) __builtin_trap();
  }
  return 0;
}
