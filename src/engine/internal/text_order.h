// The one ordering of texts the engine uses: Unicode root collation.
#pragma once

#include <string_view>

namespace tarvo::engine::internal {

// Negative, zero or positive; identical texts compare equal at once.
int CompareText(std::string_view a, std::string_view b);

}  // namespace tarvo::engine::internal
