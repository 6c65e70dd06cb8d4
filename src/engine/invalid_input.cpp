/*
 * Raises InvalidInput with a message, and builds an Error whose text is the ErrInvalidInput text,
 * ": " and the message, wrapping ErrInvalidInput itself.
 */
#include "engine/internal/invalid_input.h"

#include "engine/errors.h"

namespace tarvo::engine {

const Error ErrInvalidInput("engine: invalid input");

namespace internal {

void RaiseInvalid(std::string message) { throw InvalidInput(std::move(message)); }

Error InvalidInputError(std::string_view message) {
  return Error::Wrapping(ErrInvalidInput.text() + ": " + std::string(message), {ErrInvalidInput});
}

}  // namespace internal
}  // namespace tarvo::engine
