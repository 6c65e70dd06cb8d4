// The fixed system prompt of the planning agent's main generation calls.
// Used by the turn pipeline; safe from any thread.
#pragma once

#include <string_view>

namespace tarvo::agent {

// The prompt text, Chinese, with CR LF line ends; built once, the same
// bytes on every call and valid for the life of the process.
std::string_view systemPrompt();

}  // namespace tarvo::agent
