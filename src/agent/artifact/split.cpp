// Where the artifact sits in a reply, and the prose around it.
#include <re2/re2.h>

#include <optional>

#include "agent/internal/artifact.h"
#include "base/text.h"

namespace tarvo::agent {
namespace {

// A fence whose JSON starts on its own line.
const RE2& FenceWithObject() {
  static const RE2 re(R"(```(?:json)?[ \t]*\{)");
  return re;
}

// Three backticks, an optional json tag, white space, then the shortest
// content up to the next three backticks. No capture group: RE2 then finds
// the match with its DFA, many times faster over a long reply.
const RE2& CompleteFence() {
  static const RE2 re(R"((?s)```(?:json)?\s*.*?```)");
  return re;
}

const RE2& TypedObject() {
  static const RE2 re(R"((?s)\{.*?"type"\s*:)");
  return re;
}

// The position of the first match of re in text, or npos.
// The first match of re in text, or nullopt.
std::optional<std::string_view> Find(const RE2& re, std::string_view text) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1))
    return std::nullopt;
  return std::string_view(m.data(), m.size());
}

size_t Offset(std::string_view text, std::optional<std::string_view> part) {
  return part ? static_cast<size_t>(part->data() - text.data()) : std::string_view::npos;
}

// The length of the fence marker at the start of text: the backticks, the
// json tag if there, and the blanks (of the given set) after them.
size_t MarkerLength(std::string_view text, std::string_view blanks) {
  size_t n = 3;
  if (text.substr(n, 4) == "json") n += 4;
  while (n < text.size() && blanks.find(text[n]) != std::string_view::npos) ++n;
  return n;
}

std::string CleanProse(std::string_view prose) {
  static const RE2 stray_ticks(R"(```(?:json)?|`{1,3})");
  static const RE2 empty_quotes(R"(‘’|“”|''|"")");
  static const RE2 blanks(R"([ \t]{2,})");
  static const RE2 newlines(R"(\n{3,})");
  std::string s(prose);
  RE2::GlobalReplace(&s, CompleteFence(), " ");
  RE2::GlobalReplace(&s, stray_ticks, "");
  RE2::GlobalReplace(&s, empty_quotes, "");
  RE2::GlobalReplace(&s, blanks, " ");
  RE2::GlobalReplace(&s, newlines, "\n\n");
  return std::string(trim_space(s));
}

}  // namespace

SplitReply splitText(std::string_view reply) {
  size_t a = Offset(reply, Find(FenceWithObject(), reply));
  if (a == std::string_view::npos) a = reply.find("```json");
  if (a != std::string_view::npos) {
    const std::string_view body = reply.substr(a + MarkerLength(reply.substr(a), " \t"));
    const size_t close = body.find("```");
    const std::string_view after = close == std::string_view::npos ? std::string_view() : body.substr(close + 3);
    std::string prose(trim_space(reply.substr(0, a)));
    prose += "\n\n";
    prose += trim_space(after);
    return {CleanProse(prose), std::string(trim_space(body.substr(0, close)))};
  }
  const size_t c = Offset(reply, Find(TypedObject(), reply));
  if (c == std::string_view::npos) return {CleanProse(reply), ""};
  return {CleanProse(reply.substr(0, c)), std::string(trim_space(reply.substr(c)))};
}

namespace internal {

std::string ArtifactText(std::string_view reply) {
  if (auto fence = Find(CompleteFence(), reply)) {
    // The marker's white space is what RE2's \s matches.
    const size_t from = MarkerLength(*fence, " \t\n\f\r");
    return std::string(fence->substr(from, fence->size() - 3 - from));
  }
  std::string candidate = splitText(reply).candidate;
  if (!candidate.empty()) return candidate;
  return std::string(trim_space(reply));
}

bool HasTypedObject(std::string_view text) { return RE2::PartialMatch(text, TypedObject()); }

}  // namespace internal
}  // namespace tarvo::agent
