// Validation and compaction of JSON texts kept as raw values.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo::jsjson {

// The text without insignificant white space, or an error naming what is
// wrong when it is not exactly one valid JSON value.
Result<std::string> Compact(std::string_view json);

}  // namespace tarvo::jsjson
