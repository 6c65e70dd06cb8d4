/*
 * Produces the prose that accompanies a solve or a validated reply. scheduleHint passes the
 * solver's feasibility, unplaced, violation and compromise lists through and adds preferenceNotes,
 * which flags tasks whose scheduled minutes mostly fall outside their preferred part of the day.
 * trimSentence strips trailing punctuation from model text so artifactProse can append its own
 * ending when it describes a patch, a question card or a finished plan.
 */
#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "agent/internal/validate.h"
#include "base/text.h"
#include "engine/calendar.h"

namespace tarvo::agent {
namespace {

// from and to are minutes after local midnight, half-open, so 360 to 720 is 06:00 up to 12:00;
// times before 06:00 belong to no period.
struct PeriodWindow {
  std::string_view period;
  int64_t from;
  int64_t to;
};
// Local minutes of each period; night runs to midnight.
constexpr PeriodWindow kPeriodWindows[] = {
    {"morning", 360, 720}, {"afternoon", 720, 1080}, {"evening", 1080, 1320}, {"night", 1320, 1440}};

// Cancelled and skipped blocks are left out of the minutes a preference note is judged on.
bool Counts(const engine::Block& b) { return b.status != "cancelled" && b.status != "skipped"; }

}  // namespace

schedulePreview scheduleHint(const std::vector<engine::TaskDef>& defs, std::string_view zone,
                             const engine::SolveOutput& out) {
  return schedulePreview{.feasibility = out.feasibility,
                         .unplaced = out.unplaced,
                         .violations = out.violations,
                         .compromises = out.compromises,
                         .notes = preferenceNotes(defs, out.blocks, zone)};
}

std::vector<std::string> preferenceNotes(const std::vector<engine::TaskDef>& defs,
                                         const std::vector<engine::Block>& blocks, std::string_view zone) {
  std::vector<std::string> notes;
  for (const engine::TaskDef& def : defs) {
    auto window = std::find_if(std::begin(kPeriodWindows), std::end(kPeriodWindows),
                               [&](const PeriodWindow& w) { return w.period == def.preferred_period; });
    // Tasks with no preferred period, or one not among the four names, get no note.
    if (window == std::end(kPeriodWindows)) continue;
    std::vector<const engine::Block*> own;
    for (const engine::Block& b : blocks)
      if (b.task_key == def.key && Counts(b)) own.push_back(&b);
    std::stable_sort(own.begin(), own.end(),
                     [](const engine::Block* a, const engine::Block* b) { return a->start_utc < b->start_utc; });
    if (own.empty()) continue;

    int64_t total = 0, inside = 0;
    for (const engine::Block* b : own) {
      auto from = engine::LocalMinutes(b->start_utc, zone);
      auto to = engine::LocalMinutes(b->end_utc, zone);
      // A block whose local end is not after its start, such as one crossing midnight, is ignored
      // entirely.
      if (!from || !to || *to <= *from) continue;
      total += *to - *from;
      inside += std::max<int64_t>(0, std::min(*to, window->to) - std::max(*from, window->from));
    }
    // A note is written only when under 60% of the minutes fall in the period: 90 total with 50
    // inside gives 250 against 270, so a note.
    if (total <= 0 || inside * 5 >= total * 3) continue;

    // The note cites the earliest block; stable_sort keeps input order among equal start strings.
    const engine::Block& first = *own.front();
    auto day = engine::LocalDay(first.start_utc, zone);
    auto from = engine::LocalMinutes(first.start_utc, zone);
    auto to = engine::LocalMinutes(first.end_utc, zone);
    if (!day || !from || !to) continue;
    notes.push_back(fmt::format("「{}」实际主要在 {} {:02d}:{:02d}–{:02d}:{:02d}，与你要求的时段不符（可在方案卡里调整可安排时段后重新生成）",
                                def.title, day->substr(5), *from / 60, *from % 60, *to / 60, *to % 60));
  }
  return notes;
}

std::string trimSentence(std::string_view text) {
  std::string_view s = trim_space(text);
  // Passes repeat until nothing is stripped, so mixed endings go too: "Done。 !" loses "!", then "
  // ", then "。", leaving "Done".
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::string_view tail : {"。", ".", "!", "！", " ", "\t", "\n", "\r"}) {
      if (s.ends_with(tail)) {
        s.remove_suffix(tail.size());
        cut = true;
      }
    }
  }
  return std::string(s);
}

std::string artifactProse(const std::variant<std::monostate, validated, patch, questionCard>& payload) {
  auto of_patch = [](const patch& p) {
    std::string summary = trimSentence(p.summary);
    // The summary's own final stop is trimmed so the fixed ending does not double it; an empty
    // summary falls back to a default phrase.
    return "调整建议：" + (summary.empty() ? std::string("按本轮要求调整日程") : summary) + "。请确认后应用。";
  };
  // A validated patch reads like a bare patch; any other validated payload reads as a generated
  // plan awaiting review.
  if (const auto* v = std::get_if<validated>(&payload)) {
    if (const auto* p = std::get_if<patch>(&v->payload)) return of_patch(*p);
    return "方案已生成，请在方案卡核对实际排程后确认。";
  }
  if (const auto* p = std::get_if<patch>(&payload)) return of_patch(*p);
  if (const auto* card = std::get_if<questionCard>(&payload)) {
    std::string out = "需要先确认：";
    for (size_t i = 0; i < card->questions.size(); ++i) {
      if (i > 0) out += "；";
      out += card->questions[i].text;
    }
    return out;
  }
  // monostate yields an empty string.
  return {};
}

}  // namespace tarvo::agent
