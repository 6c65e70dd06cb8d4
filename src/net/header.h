// HTTP header fields as lists of name and value, for the client and the
// server alike. Plain values; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::net {

struct Header {
  std::string name;
  std::string value;
};

// The first value of the named header (ASCII case ignored), or nullopt.
std::optional<std::string_view> FindHeader(const std::vector<Header>& hs, std::string_view name);

}  // namespace tarvo::net
