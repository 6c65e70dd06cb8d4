/*
 * Turns stored chat history into model messages. It keeps only user and assistant entries with
 * visible text and merges consecutive entries of one role. It then takes a recent window that
 * starts on a user turn and ends before any trailing user entries. The window holds at most 20
 * user turns, counting the current message; past 4, it stops growing once its size exceeds 6000
 * UTF-16 units.
 */
#include "agent/internal/history.h"

#include <algorithm>
#include <cstddef>

#include "base/text.h"

namespace tarvo::agent {
namespace {

constexpr size_t kEntryUnits = 2000;
constexpr int kMaxUserTurns = 20;
constexpr int kSizedAfterUserTurns = 4;
constexpr size_t kWindowUnits = 6000;

}  // namespace

std::vector<HistoryEntry> chatHistory(const std::vector<HistoryEntry>& history) {
  std::vector<HistoryEntry> out;
  for (const HistoryEntry& e : history) {
    if (e.role != "user" && e.role != "assistant") continue;
    if (trim_space(e.content).empty()) continue;
    // Merging keeps user and assistant entries strictly alternating.
    if (!out.empty() && out.back().role == e.role) {
      out.back().content += "\n\n";
      out.back().content += e.content;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

std::vector<llm::Message> historyMessages(const std::vector<HistoryEntry>& history) {
  std::vector<HistoryEntry> merged = chatHistory(history);
  while (!merged.empty() && merged.back().role == "user") merged.pop_back();

  // The current message is the first user turn counted; each entry is
  // admitted while the window so far is within bounds.
  int users = 1;
  size_t units = 0;
  size_t start = merged.size();
  for (size_t i = merged.size(); i-- > 0;) {
    if (users > kMaxUserTurns || (users > kSizedAfterUserTurns && units > kWindowUnits)) break;
    start = i;
    if (merged[i].role == "user") ++users;
    // Each entry counts for at most 2000 units, the length it is clipped to below.
    units += std::min(utf16_length(merged[i].content), kEntryUnits);
  }
  while (start < merged.size() && merged[start].role != "user") ++start;

  std::vector<llm::Message> out;
  for (size_t i = start; i < merged.size(); ++i) {
    const bool assistant = merged[i].role == "assistant";
    out.push_back(llm::Message{.Role = std::string(assistant ? llm::RoleAssistant : llm::RoleUser),
                               .Content = clip(merged[i].content, kEntryUnits)});
  }
  return out;
}

}  // namespace tarvo::agent
