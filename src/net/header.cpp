/*
 * Finds a header's first value by name, with names compared case-insensitively in ASCII.
 */
#include "net/header.h"

#include "base/text.h"

namespace tarvo::net {

std::optional<std::string_view> FindHeader(const std::vector<Header>& hs, std::string_view name) {
  for (const Header& h : hs)
    if (ascii_iequal(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

}  // namespace tarvo::net
