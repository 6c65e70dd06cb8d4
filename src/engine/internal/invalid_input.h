// Bad input inside the engine is raised as InvalidInput and turned into an
// error wrapping ErrInvalidInput at every public entry point.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tarvo::engine::internal {

class InvalidInput : public std::exception {
 public:
  explicit InvalidInput(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

[[noreturn]] void RaiseInvalid(std::string message);

// "engine: invalid input: <message>", wrapping ErrInvalidInput.
Error InvalidInputError(std::string_view message);

// Runs f and returns its value, or the invalid-input error it raised.
template <class F>
auto Boundary(F&& f) -> std::expected<std::invoke_result_t<F>, Error> {
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const InvalidInput& e) {
    return std::unexpected(InvalidInputError(e.message()));
  }
}

}  // namespace tarvo::engine::internal
