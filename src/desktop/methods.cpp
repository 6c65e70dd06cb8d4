/*
 * Stores methods under their full name, kMethodPrefix plus the given name, and builds the argument
 * errors that the binding template returns. Both error helpers wrap ErrBadArguments.
 */
#include "desktop/methods.h"

#include <fmt/format.h>

namespace tarvo::desktop {

const Error ErrBadArguments("bad arguments");

void Methods::add(std::string_view name, Method method) {
  methods_.insert_or_assign(std::string(kMethodPrefix) + std::string(name), std::move(method));
}

const Method* Methods::find(std::string_view full_name) const {
  auto it = methods_.find(full_name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> Methods::names() const {
  std::vector<std::string> out;
  for (const auto& [full, method] : methods_) out.push_back(full.substr(kMethodPrefix.size()));
  return out;
}

namespace internal {

Error WrongArgCount(size_t want, size_t got) {
  return Error::Wrapping(fmt::format("expected {} argument{}, got {}", want, want == 1 ? "" : "s", got),
                         {ErrBadArguments});
}

Error BadArg(size_t index, const Error& cause) {
  // index is zero-based, so the text counts from 1: index 0 reads "argument 1: …".
  return Error::Wrapping(fmt::format("argument {}: {}", index + 1, cause.text()), {ErrBadArguments, cause});
}

}  // namespace internal
}  // namespace tarvo::desktop
