// Reading the artifact of a reply, with the repair of JSON that the stream
// cut off: the text is closed at one of its last cut points (a ",", "[" or
// "{" outside strings), the latest that yields a valid artifact winning.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "agent/internal/artifact.h"
#include "jsjson/compact.h"

namespace tarvo::agent {
namespace {

constexpr size_t kMaxCuts = 120;

// The bracket state of a JSON prefix, advanced one byte at a time: whether
// it is inside a string and which closers it owes. The stacks of all
// positions share their tails (each push is a node pointing at the one
// below), so keeping the state of many positions costs one index each and
// the whole scan stays linear whatever the nesting.
class Brackets {
 public:
  static constexpr size_t kEmpty = SIZE_MAX;

  void step(char c) {
    if (in_string_) {
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        in_string_ = false;
      return;
    }
    if (c == '"') {
      in_string_ = true;
      return;
    }
    if (broken_) return;
    if (c == '[' || c == '{') {
      nodes_.push_back({top_, c == '[' ? ']' : '}'});
      top_ = nodes_.size() - 1;
    } else if (c == ']' || c == '}') {
      if (top_ == kEmpty || nodes_[top_].closer != c)
        broken_ = true;
      else
        top_ = nodes_[top_].below;
    }
  }

  bool in_string() const { return in_string_; }
  // A closer without its opener was seen: nothing from here on closes.
  bool broken() const { return broken_; }
  size_t top() const { return top_; }

  // The closers a stack owes, innermost first.
  void append_closers(size_t top, std::string& out) const {
    for (size_t i = top; i != kEmpty; i = nodes_[i].below) out += nodes_[i].closer;
  }

 private:
  struct Node {
    size_t below;
    char closer;
  };
  std::vector<Node> nodes_;
  size_t top_ = kEmpty;
  bool in_string_ = false;
  bool escaped_ = false;
  bool broken_ = false;
};

std::string_view StripDangling(std::string_view s) {
  while (!s.empty() && std::string_view(",: \r\n\t").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// One cut point: its position and the bracket state just before it.
struct Cut {
  size_t pos;
  size_t top;
  bool broken;
};

// The artifact of the text closed before the cut, or nullopt.
std::optional<Artifact> TryCut(std::string_view text, const Cut& cut, const Brackets& b, std::string_view today,
                               std::string_view zone) {
  if (cut.broken || cut.top == Brackets::kEmpty) return std::nullopt;
  std::string repaired(StripDangling(text.substr(0, cut.pos)));
  b.append_closers(cut.top, repaired);
  auto obj = internal::ReadObject(repaired);
  if (!obj) return std::nullopt;
  // The kind as decodeArtifact would read it from the encoding, which holds
  // each key once and nests no deeper than the text just read.
  const auto type = internal::FindKey(*obj, "type");
  if (type == obj->end()) return std::nullopt;
  auto kind = jsjson::Decode<std::string>(type->second.text);
  if (!kind) return std::nullopt;
  if (*kind == kConstraintSet) {
    for (std::string_view key : {"constraints", "clarifications_needed"})
      if (internal::FindKey(*obj, key) == obj->end()) (*obj)[std::string(key)] = jsjson::Raw{"[]"};
  }
  auto a = internal::DecodeAs(*kind, internal::EncodeObject(*obj), today, zone);
  if (!a) return std::nullopt;
  return std::move(*a);
}

}  // namespace

std::string closeJSON(std::string_view prefix) {
  Brackets b;
  for (char c : prefix) b.step(c);
  if (b.broken() || b.top() == Brackets::kEmpty) return "";
  std::string out(StripDangling(prefix));
  if (b.in_string()) out += '"';
  b.append_closers(b.top(), out);
  return out;
}

Result<Artifact> parseArtifact(std::string_view reply, std::string_view today, std::string_view zone) {
  const std::string text = internal::ArtifactText(reply);
  if (jsjson::Compact(text)) return decodeArtifact(text, today, zone);
  if (!internal::HasTypedObject(text)) return Fail(ErrNoArtifact);

  // The last kMaxCuts cut points, in a ring, and where the first value
  // closes.
  std::array<Cut, kMaxCuts> cuts;
  size_t count = 0;
  size_t first_end = 0;
  Brackets b;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool outside = !b.in_string();
    if (outside && (c == ',' || c == '[' || c == '{')) cuts[count++ % kMaxCuts] = {i, b.top(), b.broken()};
    b.step(c);
    if (outside && first_end == 0 && (c == '}' || c == ']') && !b.broken() && b.top() == Brackets::kEmpty)
      first_end = i + 1;
  }
  // A whole artifact with prose after it is not a cut-off one: repairing it
  // would drop its last members.
  if (const std::string_view first = std::string_view(text).substr(0, first_end);
      first_end > 0 && internal::HasTypedObject(first) && jsjson::Compact(first))
    return decodeArtifact(first, today, zone);
  for (size_t k = 0; k < std::min(count, kMaxCuts); ++k) {
    const Cut& cut = cuts[(count - 1 - k) % kMaxCuts];
    if (auto a = TryCut(text, cut, b, today, zone)) return std::move(*a);
  }
  return Fail(ErrArtifactTruncated);
}

}  // namespace tarvo::agent
