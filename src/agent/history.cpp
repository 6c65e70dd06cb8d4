#include "agent/internal/history.h"

#include "base/text.h"

namespace tarvo::agent {

std::vector<HistoryEntry> chatHistory(const std::vector<HistoryEntry>& history) {
  std::vector<HistoryEntry> out;
  for (const HistoryEntry& e : history) {
    if (e.role != "user" && e.role != "assistant") continue;
    if (trim_space(e.content).empty()) continue;
    if (!out.empty() && out.back().role == e.role) {
      out.back().content += "\n\n";
      out.back().content += e.content;
      continue;
    }
    out.push_back(e);
  }
  return out;
}

}  // namespace tarvo::agent
