/*
 * Decides, before the main turn, what the user's latest message wants. RouteWith sends a fixed
 * system prompt and a compact digest of the conversation from routerInput to a light model under
 * its own deadline. parseRoute then turns the reply into a route verdict and bounds each list and
 * limit in it. hint turns that verdict into an instruction line for the main turn. Chat::routeTurn
 * does nothing when no Router is configured.
 */
#include "agent/internal/route.h"
#include "agent/internal/turn.h"

#include <absl/cleanup/cleanup.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "agent/internal/history.h"
#include "agent/internal/labels.h"
#include "base/text.h"
#include "base/trace.h"

namespace tarvo::agent {

using namespace std::chrono_literals;

namespace {

// The routing call's own deadline, set on top of whatever deadline the caller's context already
// has.
constexpr auto kRouteLimit = 6s;
constexpr int64_t kRouteMaxTokens = 900;
// Only the last six history entries go to the router, each clipped to 400 units, so the prompt
// stays small however long the chat is.
constexpr size_t kRecentMessages = 6;
constexpr size_t kRecentUnits = 400;

// The only intents parseRoute accepts; any other value rejects the whole verdict.
constexpr std::array<std::string_view, 5> kIntents = {"chat", "answer", "new_plan", "edit_plan", "reply"};

// An absent value is never in range, so optional fields left out by the model are dropped.
bool InRange(const std::optional<int64_t>& v, int64_t lo, int64_t hi) { return v && *v >= lo && *v <= hi; }

}  // namespace

bool route::planning() const {
  // chat and answer never count as planning, and a topic shift overrides every intent.
  return !TopicShift && (Intent == "new_plan" || Intent == "edit_plan" || Intent == "reply");
}

std::string route::hint() const {
  // The checks run in priority order: a topic shift wins, then chat or answer, then missing
  // information, then a deliverable artifact; anything else gives an empty hint.
  if (TopicShift)
    return "【本轮判断】用户这句话与正在讨论的方案无关：直接回答这个问题，不要提交或修改方案，草稿保持不变；"
           "答完可以一句话把话题带回方案。";
  if (Intent == "chat" || Intent == "answer")
    return "【本轮判断】用户在提问或聊天，并没有要求现在生成或修改计划：用自然语言直接回答，不要输出方案。";
  // With Missing {"周期","时长"} the hint lists them as "周期、时长" and asks the model to use
  // ask_questions instead of producing a plan.
  if (planning() && !Ready && !Missing.empty()) {
    std::string out = "【本轮判断】要出方案还缺：";
    for (size_t i = 0; i < Missing.size(); ++i) {
      if (i > 0) out += "、";
      out += Missing[i];
    }
    out += "。本轮用 ask_questions 追问这些（最多 3 题、每题给具体选项），不要出方案。";
    return out;
  }
  if (wantsArtifact()) return "【本轮判断】信息已足够：直接交付方案或修改，在正文说明采用的假设，不要再追问。";
  return "";
}

RouteTurnResult RouteWith(const Context& ctx, const llm::Provider& router, const log::Logger& logger,
                          const ChatInput& in) {
  const auto started = std::chrono::steady_clock::now();
  auto [span_ctx, span] =
      agentTracer()
          .Start(ctx, "agent.route", trace::SpanKind::Internal, {{"agent.request_id", in.request_id}});
  absl::Cleanup end_span = [&span] { span.End(); };
  auto [call_ctx, cancel] = Context::WithTimeout(span_ctx, kRouteLimit);
  absl::Cleanup release = cancel;

  llm::Request req;
  req.Messages = {llm::Message{.Role = std::string(llm::RoleSystem), .Content = routerPrompt()},
                  llm::Message{.Role = std::string(llm::RoleUser), .Content = routerInput(in)}};
  req.MaxTokens = kRouteMaxTokens;
  req.Light = true;
  // If the stream fails, out keeps its defaults, with ok false and an empty verdict.
  auto answer = router.Stream(call_ctx, req, {});

  RouteTurnResult out;
  if (answer) {
    out.usage = answer->Usage;
    // Usage is recorded even when the content then fails to parse.
    std::tie(out.verdict, out.ok) = parseRoute(answer->Content);
  }
  // The router may not choose edit_plan when no plan exists, so that choice is turned into
  // new_plan here rather than rejected.
  if (out.ok && out.verdict.Intent == "edit_plan" && !in.plan) out.verdict.Intent = "new_plan";

  // When ok is false, r is the default verdict, so the span and the log show empty values rather
  // than a partial parse.
  const route& r = out.verdict;
  span.SetAttributes({{"agent.route.ok", out.ok},
                      {"agent.route.intent", r.Intent},
                      {"agent.route.ready", r.Ready},
                      {"agent.route.web", r.Web}});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  logger.info("agent_route", {{"request_id", in.request_id},
                              {"ok", out.ok},
                              {"intent", r.Intent},
                              {"ready", r.Ready},
                              {"missing", r.Missing.size()},
                              {"topic_shift", r.TopicShift},
                              {"web", r.Web},
                              {"slots", r.Slots.size()},
                              {"took_ms", took.count()}});
  return out;
}

RouteTurnResult Chat::routeTurn(const Context& ctx, const ChatInput& in) const {
  if (!Router) return {};
  return RouteWith(ctx, *Router, *logger(), in);
}

// The input is built from labelled sections in a fixed order: today, known notes, the current
// plan, recent turns, and finally the user's message.
std::string routerInput(const ChatInput& in) {
  std::string out;
  // The date line appears only when in.today parses, so a bad date leaves it out rather than
  // sending it unchecked.
  if (auto today = ParseDate(in.today))
    out += fmt::format("【今天】{}（{}）\n", in.today, weekdayName(WeekdayOf(*today)));
  // Four plain lists of strings always encode.
  out += fmt::format("【已有要点】{}\n", jsjson::Marshal(cleanNotes(in.notes)).value_or("{}"));
  if (in.plan)
    out += fmt::format("【当前计划】已存在：{}（{} 个任务）\n", in.plan->plan.title, in.plan->task_defs.size());
  else
    out += "【当前计划】无（新建或草稿讨论中）\n";
  out += "【最近对话】\n";
  const std::vector<HistoryEntry> history = chatHistory(in.history);
  // With 10 history entries, first is 4 and entries 4 to 9 are sent; with 6 or fewer, all of them
  // are sent.
  const size_t first = history.size() > kRecentMessages ? history.size() - kRecentMessages : 0;
  for (size_t i = first; i < history.size(); ++i)
    out += fmt::format("{}: {}\n", history[i].role, clip(history[i].content, kRecentUnits));
  out += "【用户这句话】";
  out += trim_space(in.text);
  return out;
}

std::pair<route, bool> parseRoute(std::string_view answer) {
  // The text from the first '{' to the last '}' is decoded, so prose or a code fence around the
  // object is ignored.
  const std::string_view text = trim_space(answer);
  const size_t open = text.find('{');
  const size_t close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {route{}, false};
  auto decoded = jsjson::Decode<route>(text.substr(open, close - open + 1));
  if (!decoded) return {route{}, false};
  route r = std::move(*decoded);
  // An unknown intent rejects the whole verdict, not just the field.
  if (std::find(kIntents.begin(), kIntents.end(), r.Intent) == kIntents.end()) return {route{}, false};
  // Missing is cut to 3 entries of 40 units, matching the prompt's limit of 3 items.
  r.Missing = clipList(r.Missing, 3, 40);
  r.Slots = cleanSlots(r.Slots);
  r.Limits = cleanLimits(r.Limits);
  r.Notes = cleanNotes(r.Notes);
  return {std::move(r), true};
}

// Each entry is trimmed and clipped before the duplicate test, so two entries that differ only
// past the clip length count as one. The items cap counts kept entries, not scanned ones.
std::vector<std::string> clipList(const std::vector<std::string>& list, size_t items, size_t length) {
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    if (out.size() >= items) break;
    std::string item = clip(trim_space(entry), length);
    if (item.empty() || std::find(out.begin(), out.end(), item) != out.end()) continue;
    out.push_back(std::move(item));
  }
  return out;
}

convNotes cleanNotes(const std::optional<convNotes>& notes) {
  // An absent notes object becomes four empty lists.
  if (!notes) return {};
  constexpr size_t kItems = 10, kUnits = 60;
  return convNotes{.confirmed = clipList(notes->confirmed, kItems, kUnits),
                   .rejected = clipList(notes->rejected, kItems, kUnits),
                   .open = clipList(notes->open, kItems, kUnits),
                   .prefs = clipList(notes->prefs, kItems, kUnits)};
}

std::vector<timeSlot> cleanSlots(const std::vector<timeSlot>& slots) {
  // The pattern accepts only zero-padded 24-hour times from 00:00 to 23:59, so "7:00" or "24:00"
  // drops the slot. The static points to a heap object that is never destroyed.
  static const RE2& clock = *new RE2(R"(^([01]\d|2[0-3]):[0-5]\d$)");
  constexpr size_t kMaxSlots = 7;
  std::vector<timeSlot> out;
  for (const timeSlot& s : slots) {
    // The cap counts kept slots, so invalid entries before the seventh good one do not use it up.
    if (out.size() >= kMaxSlots) break;
    if (!RE2::FullMatch(s.start, clock)) continue;
    // A valid date wins and its weekday is cleared. Otherwise a weekday from 0 to 6 is kept with
    // the date emptied. A slot with neither is dropped.
    if (ParseDate(s.date)) {
      out.push_back(timeSlot{.weekday = std::nullopt, .date = s.date, .start = s.start});
    } else if (InRange(s.weekday, 0, 6)) {
      out.push_back(timeSlot{.weekday = s.weekday, .date = "", .start = s.start});
    }
  }
  return out;
}

userLimits cleanLimits(const userLimits& limits) {
  userLimits out;
  // Out-of-range limits are dropped, not clamped: a daily_max_min of 1000 leaves the field empty,
  // while 960 is kept.
  if (InRange(limits.daily_max_min, 15, 960)) out.daily_max_min = limits.daily_max_min;
  if (InRange(limits.session_max_min, 10, 600)) out.session_max_min = limits.session_max_min;
  return out;
}

}  // namespace tarvo::agent
