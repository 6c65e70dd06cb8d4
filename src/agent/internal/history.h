// The request's earlier messages as the model should see them. Used by the
// router and the turn pipeline; pure functions, safe from any thread.
#pragma once

#include <vector>

#include "agent/chat.h"
#include "llm/message.h"

namespace tarvo::agent {

// The "user" and "assistant" entries whose content is not blank, with each
// run of entries of one role merged into one entry, their contents joined
// by a blank line.
std::vector<HistoryEntry> chatHistory(const std::vector<HistoryEntry>& history);

// The window of the merged history the main model is given: it ends before
// the current message (sent on its own), starts with a user entry, holds at
// most 20 earlier user turns and, once more than 4 user turns are in, stops
// when its entries (each counted up to 2000 characters) pass 6000
// characters. Each content is cut to 2000 UTF-16 units.
std::vector<llm::Message> historyMessages(const std::vector<HistoryEntry>& history);

}  // namespace tarvo::agent
