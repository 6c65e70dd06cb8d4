// The request's earlier messages as the model should see them. Used by the
// router and the turn pipeline; a pure function, safe from any thread.
#pragma once

#include <vector>

#include "agent/chat.h"

namespace tarvo::agent {

// The "user" and "assistant" entries whose content is not blank, with each
// run of entries of one role merged into one entry, their contents joined
// by a blank line.
std::vector<HistoryEntry> chatHistory(const std::vector<HistoryEntry>& history);

}  // namespace tarvo::agent
