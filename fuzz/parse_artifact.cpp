// Any reply either fails with one of the artifact refusals or yields a
// payload whose encoding decodes again to the same bytes. closeJSON only
// ever drops dangling separators and appends closers, and closes a valid
// text cut before a separator or an opener into valid JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/internal/artifact.h"
#include "jsjson/compact.h"

namespace {

using namespace tarvo::agent;

constexpr std::string_view kToday = "2026-03-02";
constexpr std::string_view kZone = "Europe/Berlin";

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view Stripped(std::string_view s) {
  while (!s.empty() && std::string_view(",: \r\n\t").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

void CheckClose(std::string_view prefix) {
  const std::string out = closeJSON(prefix);
  if (out.empty()) return;
  const std::string_view kept = Stripped(prefix);
  Check(std::string_view(out).substr(0, kept.size()) == kept);
  std::string_view tail = std::string_view(out).substr(kept.size());
  Check(!tail.empty());
  if (tail.front() == '"') tail.remove_prefix(1);
  Check(tail.find_first_not_of("]}") == std::string_view::npos);
}

// Every cut of a valid text that ends after a complete value closes into
// valid JSON.
void CheckCutsOfValid(std::string_view text) {
  if (text.size() > 256 || !tarvo::jsjson::Compact(text)) return;  // quadratic: small texts only
  bool in_string = false, escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    if (c != ',' && c != '[' && c != '{') continue;
    const std::string_view prefix = text.substr(0, i);
    CheckClose(prefix);
    const size_t last = prefix.find_last_not_of(" \r\n\t");
    const bool after_value = c == ',' || (last != std::string_view::npos && (prefix[last] == ',' || prefix[last] == '['));
    const std::string closed = closeJSON(prefix);
    if (after_value && !closed.empty()) Check(tarvo::jsjson::Compact(closed).has_value());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)splitText(in);
  CheckClose(in);
  CheckCutsOfValid(in);

  auto a = parseArtifact(in, kToday, kZone);
  if (!a) {
    const tarvo::Error& e = a.error();
    Check(e.same(ErrNoArtifact) || e.same(ErrArtifactTruncated) || e.same(ErrArtifactFields) || e.same(ErrOpFields));
  } else {
    const std::string once = EncodePayload(*a);
    auto again = decodeArtifact(once, kToday, kZone);
    Check(again.has_value() && again->kind == a->kind && EncodePayload(*again) == once);
  }

  if (auto raw = submissionRaw("propose_patch", in)) (void)decodeArtifact(*raw, kToday, kZone);
  return 0;
}
