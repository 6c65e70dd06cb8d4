// Any body either gets one of the decoder's two refusals or reads into a
// request whose text is trimmed and 1 to 2000 UTF-16 units long, and whose
// encoding reads back to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent/internal/request.h"
#include "base/text.h"

namespace internal = tarvo::agent::internal;
using tarvo::trim_space;
using tarvo::utf16_length;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto in = internal::ReadChatInput(body);
  if (!in) {
    const int status = in.error().status;
    if (status != 400 && status != 422) std::abort();
    return 0;
  }
  if (trim_space(in->text) != in->text) std::abort();
  const size_t units = utf16_length(in->text);
  if (units < 1 || units > internal::kMaxTextUnits) std::abort();

  auto once = tarvo::jsjson::Marshal(*in);
  if (!once) std::abort();
  auto again = internal::ReadChatInput(*once);
  if (!again) std::abort();
  auto twice = tarvo::jsjson::Marshal(*again);
  if (!twice || *twice != *once) std::abort();

  const std::string id = in->request_id;
  const auto refusal = internal::CheckRequestID(*in);
  if (refusal.has_value() != (id.size() > internal::kMaxRequestIDBytes)) std::abort();
  if (in->request_id.empty() || (!id.empty() && in->request_id != id)) std::abort();
  return 0;
}
