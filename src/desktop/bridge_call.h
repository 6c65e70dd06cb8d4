// The body of a bound call from the page: {"method":"main.App.X","args":[…]}.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "desktop/methods.h"

namespace tarvo::desktop {

struct BridgeCall {
  std::string method;  // the full name, "main.App.X"
  Args args;           // each argument's JSON text, compacted
};

// Reads a call body. Member names match without regard to ASCII case and
// other members are ignored; anything that is not one JSON object with a
// string "method" and an array "args" (both may be missing) is an error.
Result<BridgeCall> DecodeBridgeCall(std::string_view body);

}  // namespace tarvo::desktop
