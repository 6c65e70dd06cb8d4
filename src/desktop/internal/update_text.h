// Small texts the updater's files share. Plain functions; no state.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.h"

namespace tarvo::desktop::internal {

// "op path: reason" for a failed system call's errno.
inline Error SystemError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::error_code(err, std::system_category()).message()));
}

// s with ASCII letters in lower case: digests are compared this way.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

}  // namespace tarvo::desktop::internal
