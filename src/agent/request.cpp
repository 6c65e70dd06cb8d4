/*
 * Reads and checks the parts of a chat request body that the agent relies on. The body must decode
 * as JSON, and its text is trimmed and must be 1 to kMaxTextUnits UTF-16 units long. A missing
 * request id is generated and then bounded in bytes, and Answer turns any refusal into an error
 * reply.
 */
#include "agent/internal/request.h"

#include "base/text.h"

namespace tarvo::agent::internal {

net::Answer Answer(const Refusal& r) { return errorAnswer(r.status, r.code, r.message); }

std::expected<ChatInput, Refusal> ReadChatInput(std::string_view body) {
  ChatInput in;
  if (!jsjson::Unmarshal(body, in)) return std::unexpected(kBadJSON);
  in.text = std::string(trim_space(in.text));
  const size_t units = utf16_length(in.text);
  if (units == 0 || units > kMaxTextUnits) return std::unexpected(kBadText);
  return in;
}

std::optional<Refusal> CheckRequestID(ChatInput& in) {
  if (in.request_id.empty()) in.request_id = newID();
  if (in.request_id.size() > kMaxRequestIDBytes) return kRequestIDTooLong;
  return std::nullopt;
}

}  // namespace tarvo::agent::internal
