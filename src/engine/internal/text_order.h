// The one ordering of texts the engine uses: Unicode root collation.
#pragma once

#include <string_view>

namespace tarvo::engine::internal {

// Negative, zero or positive; identical texts compare equal at once.
int CompareText(std::string_view a, std::string_view b);

// True for an instant in the shape the engine writes (2025-03-01T08:30:00.000Z):
// such instants order as text exactly as they order in time.
bool IsEngineInstant(std::string_view s);

}  // namespace tarvo::engine::internal
