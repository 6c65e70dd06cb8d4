/*
 * Builds Error values, each pointing to one shared immutable node, and combines them. Wrap and
 * Join make a new node whose causes hold the inputs, and Is walks that tree depth-first, comparing
 * node identity rather than text.
 */
#include "base/error.h"

namespace tarvo {

Error::Error(std::string text) : Error(std::move(text), {}, {}) {}

Error::Error(std::string text, std::vector<Error> causes, std::any detail)
    : node_(std::make_shared<const Node>(Node{std::move(text), std::move(causes), std::move(detail)})) {}

Error Error::Wrapping(std::string text, std::vector<Error> causes) {
  return Error(std::move(text), std::move(causes), {});
}

Error Wrap(const Error& cause, std::string_view prefix) {
  std::string text;
  text.reserve(prefix.size() + 2 + cause.text().size());
  text.append(prefix).append(": ").append(cause.text());
  return Error::Wrapping(std::move(text), {cause});
}

Error Join(std::vector<Error> errs) {
  // A single error comes back unchanged, so it keeps its identity. An empty vector gives an
  // empty-text error with no causes.
  if (errs.size() == 1) return errs.front();
  std::string text;
  for (size_t i = 0; i < errs.size(); ++i) {
    if (i) text += '\n';
    text += errs[i].text();
  }
  return Error::Wrapping(std::move(text), std::move(errs));
}

Error Join(const Error& a, const Error& b) { return Join(std::vector<Error>{a, b}); }

bool Is(const Error& err, const Error& target) {
  if (err.same(target)) return true;
  for (const auto& c : err.causes())
    if (Is(c, target)) return true;
  return false;
}

}  // namespace tarvo
