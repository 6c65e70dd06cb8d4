// The turn pipeline: one chat message from the "accepted" frame to "done".
// Runs on the turn's own thread; model events and tool progress arrive on
// it too, so frames go out in order without locking.
#include <absl/cleanup/cleanup.h>
#include <re2/re2.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "agent/chat.h"
#include "agent/internal/artifact.h"
#include "agent/internal/claims.h"
#include "agent/internal/generate.h"
#include "agent/internal/history.h"
#include "agent/internal/prompt.h"
#include "agent/internal/route.h"
#include "agent/internal/system_prompt.h"
#include "agent/internal/turn.h"
#include "agent/internal/validate.h"
#include "base/text.h"
#include "net/event_stream.h"

namespace tarvo::agent {

using namespace std::chrono_literals;

// Shared tracer for agent spans. It is allocated once and never freed, so it stays usable during
// static destruction.
const trace::Tracer& agentTracer() {
  static const trace::Tracer& tracer = *new trace::Tracer(trace::GetTracer("tarvo/agent"));
  return tracer;
}

namespace {

using SteadyClock = std::chrono::steady_clock;

// Model calls per turn at most. The first call may use tools; each later one is a repair that
// carries the previous call's reason_.
constexpr int kAttempts = 3;
constexpr auto kAttemptLimit = 75s;
// No attempt starts with less than a tenth of the budget, at most this, left.
constexpr auto kMaxReserve = 5s;
// Thinking events send at most one Thinking progress frame per this interval.
constexpr auto kThinkingEvery = 1s;
// The largest sequence number a client's JavaScript number holds exactly.
constexpr double kMaxSeqBase = 9007199254740928.0;


// A user text carrying this is itself a repair request: it gets no tools.
constexpr std::string_view kRepairMarker = "【修正要求】";
// Added after the repair marker to every attempt after the first, followed by reason_.
constexpr std::string_view kRepairInstruction =
    "上一次输出未通过校验。本轮不要调用工具，也不要输出工具调用标记。patch 必须是 "
    "{\"type\":\"patch\",\"summary\":\"...\",\"ops\":[...]}；ops 每项的字段名是 \"op\"（不是 \"type\"）；"
    "清空当前计划用 {\"op\":\"clear_plan\"}。不要把 ops 数组直接作为顶层输出。请只输出修正后的 JSON，不要解释。";
// Added only to a first attempt that goes out with web search on and therefore without tool specs.
constexpr std::string_view kWebNotice =
    "\n【本轮已开启联网搜索】回答依赖实时或会变化的信息（天气、日期安排、价格、政策、营业时间、新闻等）时，"
    "先联网搜索再回答，用一句话注明信息来源；不要说自己不能联网，也不要让用户自己去查。搜不到就如实说没查到。";

// Repair reasons. Outcome stores one in reason_ and the next attempt appends it. The timed-out
// reason is chosen when TimedOut held; any other generation failure gets the upstream reason.
constexpr std::string_view kReasonTimedOut =
    "\n上一轮输出超时或被截断。本轮请精简：JSON 单行紧凑、task_defs ≤4、constraints ≤6、省略 notes。";
constexpr std::string_view kReasonUpstream = "\n上一轮上游失败，本轮重新生成完整答案。";
constexpr std::string_view kReasonEmpty = "\n上一轮返回空内容。请给出完整答案。";
constexpr std::string_view kReasonNoArtifact =
    "\n输出被截断或只有文字。本轮必须直接输出完整闭合的 ```json 产物：省略冗长 notes，但保留用户要求的任务和约束；"
    "不能用漏项来伪装成功。";

// Replies that stand in for the model's text: a failed last call, a missing artifact on the last
// attempt, and a patch left with no operations.
constexpr std::string_view kModelFailedReply = "模型连接失败，本轮未修改日程，请重试。";
constexpr std::string_view kNoPlanReply = "本轮没有生成可应用的有效方案，日程保持不变。";
constexpr std::string_view kNothingChangedReply = "好的。";
constexpr std::string_view kConflictLead = "这些时间撞了，日程还没改：";

// Error codes and messages for error frames. A failed turn that sent no error frame gets
// artifact_invalid with kUnfinishedMessage from Close.
constexpr std::string_view kEmptyResponse = "empty_response";
constexpr std::string_view kArtifactInvalid = "artifact_invalid";
constexpr std::string_view kEmptyMessage = "AI 没有返回内容，请重试";
constexpr std::string_view kIncompleteMessage = "AI 返回的方案不完整，请重试";
constexpr std::string_view kRejectedMessage = "AI 返回的方案未通过校验，日程未修改";
constexpr std::string_view kUnfinishedMessage = "本轮未完成有效生成，日程未修改，请重试";

// Turn states; they are sent in the status frame and returned in TurnResult.
constexpr std::string_view kCompleted = "completed";
constexpr std::string_view kFailed = "failed";
constexpr std::string_view kInterrupted = "interrupted";

// Markup of a tool call written into the text instead of made.
const RE2& ToolMarkup() {
  static const RE2& re = *new RE2(R"((?i)<(?:tool_call|function_calls?|invoke)\b|<\|(?:tool|im_))");
  return re;
}

// For example, 12.9 becomes 12; values above the cap are clamped before truncation.
int64_t SeqBase(double seq_base) {
  if (!(seq_base > 0)) return 0;  // negative, zero or not a number
  return static_cast<int64_t>(std::trunc(std::min(seq_base, kMaxSeqBase)));
}

// A fence opener still arriving ("```js" of "```json") would leave its word
// behind once the backticks are cleaned away: what comes before it waits.
std::string_view WithoutOpeningFence(std::string_view answer) {
  // For example, "ok ```js" has the tail "js" after its last backtick, which is a prefix of
  // "json", so the whole backtick run is cut and "ok " remains. "ok ```json\n{" stays unchanged
  // because its tail is not a prefix.
  const size_t tick = answer.find_last_of('`');
  if (tick == std::string_view::npos || !std::string_view("json").starts_with(answer.substr(tick + 1))) return answer;
  const size_t run = answer.find_last_not_of('`', tick);
  return answer.substr(0, run == std::string_view::npos ? 0 : run + 1);
}

// The prose a client may be shown while the answer is still coming: what
// precedes anything that may turn out to be code, JSON or markup.
std::string StreamableProse(std::string_view answer) {
  // Cuts at the first backtick, brace or angle bracket, then trims. For example, "Done. {\"type\""
  // yields "Done.".
  const std::string prose = splitText(WithoutOpeningFence(answer)).prose;
  return std::string(trim_space(std::string_view(prose).substr(0, prose.find_first_of("`{<"))));
}

// The submit tools the route allows, then the planner tools.
std::vector<llm::ToolSpec> OfferedTools(const RouteTurnResult& routed, bool has_plan) {
  // A failed route, or one that wants an artifact, gets every submit tool. A planning route that
  // is not Ready gets only the ask-questions tool. Any other route gets no submit tool.
  const route& r = routed.verdict;
  std::vector<llm::ToolSpec> tools;
  if (!routed.ok || r.wantsArtifact()) {
    tools = submitSpecs(has_plan);
  } else if (r.planning() && !r.Ready) {
    for (llm::ToolSpec& s : submitSpecs(has_plan))
      if (s.Name == kAskQuestions) tools.push_back(std::move(s));
  }
  std::vector<llm::ToolSpec> planner = plannerSpecs();
  tools.insert(tools.end(), std::make_move_iterator(planner.begin()), std::make_move_iterator(planner.end()));
  return tools;
}

// The artifact as validation accepted it (calendar operations of a patch
// carry their plan id). Only a patch without operations validates to
// nothing, and the pipeline finishes those before validating.
std::string PayloadJSON(const Validation& v) {
  // Every branch encodes with v.kind. A validated payload is unwrapped to its inner constraint set
  // or patch; a card or bare patch is encoded as is.
  return std::visit(
      [&](const auto& p) -> std::string {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, std::monostate>) {
          return "null";
        } else if constexpr (std::is_same_v<P, validated>) {
          return std::visit([&](const auto& inner) { return EncodePayload(Artifact{v.kind, inner}); }, p.payload);
        } else {
          return EncodePayload(Artifact{v.kind, p});
        }
      },
      v.payload);
}

Result<std::string> ArtifactFrame(int64_t seq, const Validation& v) {
  // The preview text is set only for a validated payload that has a preview. A marshal failure
  // returns an error Result, which Send records as a write failure.
  artifactFrame f{.seq = seq, .kind = v.kind, .payload = {PayloadJSON(v)}, .preview = {}};
  if (const auto* ok = std::get_if<validated>(&v.payload); ok && ok->preview)
    f.preview.text = TARVO_TRY(jsjson::Marshal(*ok->preview));
  return net::Frame(seq, "artifact", f);
}

// The conflict card's questions as the reply that stands for it; "" for
// any other artifact.
std::string ConflictReply(const Validation& v) {
  // Only a card titled kConflictCardTitle qualifies; each question goes on its own line after the
  // lead.
  const auto* card = std::get_if<questionCard>(&v.payload);
  if (card == nullptr || card->title != kConflictCardTitle) return "";
  std::string out(kConflictLead);
  for (const question& q : card->questions) {
    out += '\n';
    out += q.text;
  }
  return out;
}

bool TimedOut(const Context& attempt_ctx, const Status& error) {
  // True when the attempt's deadline has passed, or when generation failed with a
  // deadline-exceeded error.
  return attempt_ctx.Done() || (!error && Is(error.error(), ErrDeadlineExceeded));
}

// Holds one turn's state. Run drives routing, building the user message, up to kAttempts
// generations and the closing frames, all through Send.
class Pipeline {
 public:
  using RouteFn = std::function<RouteTurnResult(const Context&)>;
  Pipeline(const Chat& chat, const Emit& emit, ChatInput& in, RouteFn route)
      : chat_(chat), emit_(emit), in_(in), route_(std::move(route)) {}
  TurnResult Run(const Context& ctx);

 private:
  enum class Next { Repair, End };

  void Send(const Result<std::string>& frame);
  template <class T>
  void Send(int64_t seq, std::string_view event, const T& payload) {
    Send(net::Frame(seq, event, payload));
  }
  // Progress and delta frames all carry x_ as their sequence number, while the ordered frames move
  // w_ forward.
  void Progress(std::string_view tool) { Send(x_, "progress", progress{x_, std::string(tool)}); }
  void Delta(std::string_view text, int64_t attempt) { Send(x_, "delta", delta{x_, std::string(text), attempt}); }
  // A reply that replaces the streamed text.
  void Reply(std::string text, int attempt);
  // The error frame of a failed third attempt.
  void FailAttempt(std::string_view code, std::string_view message);
  void ErrorFrame(int64_t seq, std::string_view code, std::string_view message);
  // Adds up tokens from routing, research and every attempt into meta_.
  void AddUsage(const llm::Usage& u);

  void RouteMessage(const Context& budget_ctx);
  std::string UserMessage(const Context& budget_ctx);
  void RunAttempts(const Context& run_ctx, const Context& budget_ctx);
  Next Outcome(const GenerateResult& g, bool timed_out);
  void Close();

  const Chat& chat_;
  const Emit& emit_;
  ChatInput& in_;
  RouteFn route_;

  // Cancels the budget context. Send calls it on the first write failure, so the running and later
  // attempts stop.
  std::function<void()> cancel_budget_;
  // Once set, every Send returns at once and Run skips Close.
  std::optional<Error> write_error_;
  std::chrono::system_clock::time_point now_;
  std::string zone_;
  RouteTurnResult routed_;
  bool web_ = false;

  // b_ is the client's sequence base; accepted takes b_+1. x_ is b_+2. w_ is the highest number
  // taken by ordered frames, and the next frame uses w_+1 or w_+2.
  int64_t b_ = 0;
  int64_t x_ = 0;
  int64_t w_ = 0;
  // attempt_ is the index from 0 to kAttempts-1; attempts_ counts the generate calls actually
  // made.
  int attempt_ = 0;
  int attempts_ = 0;
  // The prose already streamed during this attempt; it is cleared when a new attempt starts.
  std::string sent_;
  // Built once; each attempt copies it and adds the repair text.
  std::string user_;
  // Grows across the turn: system prompt, history, each attempt's user message, and each non-empty
  // answer.
  std::vector<llm::Message> messages_;
  std::string reason_;
  std::string final_text_;
  // Keeps Close from sending a second error frame.
  bool error_sent_ = false;
  // Stays failed unless Outcome completes the turn or a cancellation interrupts it.
  std::string state_{kFailed};
  RunMeta meta_;
};

void Pipeline::Send(const Result<std::string>& frame) {
  if (write_error_) return;
  // A frame that failed to encode is handled the same way as a failed write.
  const Status st = frame ? emit_(*frame) : Status(Fail(frame.error()));
  if (st) return;
  write_error_ = st.error();
  cancel_budget_();
}

// The delta carries attempt+1, one above the number this attempt's streamed deltas use. Recording
// the text as sent_ means Close repeats it only if its prose differs.
void Pipeline::Reply(std::string text, int attempt) {
  Delta(text, attempt + 1);
  sent_ = text;
  final_text_ = std::move(text);
}

// For example, with w_ 103 the error goes out at 105 and w_ becomes 105.
void Pipeline::FailAttempt(std::string_view code, std::string_view message) {
  ErrorFrame(w_ + 2, code, message);
  w_ += 2;
}

void Pipeline::ErrorFrame(int64_t seq, std::string_view code, std::string_view message) {
  meta_.ErrorCode = std::string(code);
  error_sent_ = true;
  Send(seq, "error", errorFrame{seq, std::string(code), std::string(message), newID()});
}

void Pipeline::AddUsage(const llm::Usage& u) {
  meta_.InputTokens += u.InputTokens;
  meta_.OutputTokens += u.OutputTokens;
  meta_.CacheHitTokens += u.CacheHitTokens;
}

// normalizeInput runs before routing, so the router closure, which holds the same ChatInput, sees
// the normalized input.
TurnResult Pipeline::Run(const Context& ctx) {
  auto [run_ctx, span] = agentTracer().Start(
      ctx, "agent.turn", trace::SpanKind::Internal,
      {{"agent.request_id", in_.request_id}, {"agent.conversation_id", in_.conversation_id}});
  auto [budget_ctx, cancel_budget] = Context::WithTimeout(run_ctx, chat_.budget());
  cancel_budget_ = cancel_budget;

  // Chat may supply its own clock; otherwise the system clock is used.
  now_ = chat_.Now ? chat_.Now() : std::chrono::system_clock::now();
  zone_ = normalizeInput(in_, now_);
  b_ = SeqBase(in_.seq_base);
  // For example, seq_base 100 gives accepted at 101, progress and deltas at 102, notes at 103, a
  // valid artifact at 105, status at 106 and done at 107.
  x_ = b_ + 2;
  Send(b_ + 1, "accepted", accepted{in_.request_id, in_.conversation_id, b_ + 1});

  RouteMessage(budget_ctx);
  user_ = UserMessage(budget_ctx);
  messages_.push_back(llm::Message{.Role = std::string(llm::RoleSystem), .Content = std::string(systemPrompt())});
  std::vector<llm::Message> history = historyMessages(in_.history);
  messages_.insert(messages_.end(), history.begin(), history.end());

  RunAttempts(run_ctx, budget_ctx);
  // After a write failure no further frame is attempted; the turn is recorded as failed with
  // write_failed.
  if (write_error_) {
    state_ = kFailed;
    meta_.ErrorCode = "write_failed";
  } else {
    Close();
  }

  span.SetAttributes({{"agent.state", state_},
                      {"agent.attempts", attempts_},
                      {"agent.provider", meta_.Provider},
                      {"agent.model", meta_.Model},
                      {"agent.input_tokens", meta_.InputTokens},
                      {"agent.output_tokens", meta_.OutputTokens},
                      {"agent.cache_hit_tokens", meta_.CacheHitTokens},
                      {"agent.error_code", meta_.ErrorCode}});
  if (chat_.Observer) chat_.Observer->ObserveRun(state_, attempts_, meta_);
  // Releases the budget timer only after every frame and the observer call.
  cancel_budget();
  span.End();
  return TurnResult{state_, meta_};
}

void Pipeline::RouteMessage(const Context& budget_ctx) {
  // With no notes frame, w_ stays at b_+2. A routed turn raises it to b_+3.
  w_ = b_ + 2;
  if (!chat_.Router) return;
  Progress("Thinking");
  routed_ = route_(budget_ctx);
  AddUsage(routed_.usage);
  if (!routed_.ok) return;
  const route& r = routed_.verdict;
  // The route's notes, slots and limits replace those in the input, where the user message and
  // validation read them.
  in_.notes = r.Notes;
  in_.slots = r.Slots;
  in_.limits = r.Limits;
  Send(b_ + 3, "notes", notesFrame{b_ + 3, r.Notes});
  w_ = b_ + 3;
}

std::string Pipeline::UserMessage(const Context& budget_ctx) {
  // The route's hint, then a slots line and a limits line, are appended when they are non-empty.
  std::string out = buildUserMessage(now_, zone_, in_);
  if (routed_.ok) {
    if (const std::string hint = routed_.verdict.hint(); !hint.empty()) {
      out += "\n\n";
      out += hint;
    }
  }
  for (const std::string& line :
       {slotsLine(in_.slots), limitsLine(in_.limits.daily_max_min, in_.limits.session_max_min)}) {
    if (line.empty()) continue;
    out += '\n';
    out += line;
  }
  // A planning turn gets the facts researched for it and keeps its tools;
  // any other turn keeps the flag and searches with the model's own tools.
  web_ = routed_.ok ? routed_.verdict.Web : needsWeb(in_.text);
  if (web_ && (!routed_.ok || routed_.verdict.planning())) {
    Progress("WebSearch");
    const ResearchResult research = chat_.research(budget_ctx, in_);
    AddUsage(research.usage);
    if (!research.text.empty()) {
      out += "\n\n";
      out += research.text;
    }
    web_ = false;
  }
  return out;
}

void Pipeline::RunAttempts(const Context& run_ctx, const Context& budget_ctx) {
  const std::chrono::nanoseconds budget = chat_.budget();
  // For example, a 30s budget keeps 3s in reserve; a 120s budget keeps 5s.
  const std::chrono::nanoseconds reserve = std::min<std::chrono::nanoseconds>(budget / 10, kMaxReserve);
  // A user text carrying the marker never gets tools, not even on its first attempt.
  const bool repair_text = in_.text.find(kRepairMarker) != std::string::npos;

  for (attempt_ = 0; attempt_ < kAttempts; ++attempt_) {
    if (run_ctx.Done()) {
      meta_.ErrorCode = "canceled";
      state_ = kInterrupted;
      return;
    }
    // The budget context always has its deadline.
    const auto remaining = *budget_ctx.Deadline() - Context::Clock::now();
    // Too little budget ends the loop with state_ still failed, so Close reports the turn as
    // unfinished.
    if (remaining < reserve || budget_ctx.Done()) return;

    if (attempt_ > 0) {
      sent_.clear();
      // An empty delta with the new attempt number tells the client to drop what the previous
      // attempt streamed.
      Delta("", attempt_);
    }
    const bool tools = attempt_ == 0 && !repair_text;
    std::string message = user_;
    if (attempt_ > 0) {
      message += "\n\n";
      message += kRepairMarker;
      message += kRepairInstruction;
      message += reason_;
    }
    if (tools && web_) message += kWebNotice;
    messages_.push_back(llm::Message{.Role = std::string(llm::RoleUser), .Content = std::move(message)});

    auto [attempt_ctx, release] =
        Context::WithTimeout(budget_ctx, std::min<Context::Clock::duration>(remaining, kAttemptLimit));
    // The cleanup releases the attempt on every path; it is invoked by hand right after
    // generation.
    absl::Cleanup release_attempt = release;
    llm::Request req{.Messages = messages_, .MaxTokens = chat_.MaxTokens};
    std::optional<toolEnv> env;
    // Only the first attempt gets a tool environment.
    if (tools) {
      env = newToolEnv(in_, zone_, now_);
      req.Web = web_;
      // A web-search request is sent without tool specs; only a WebSearch progress frame is shown.
      if (web_)
        Progress("WebSearch");
      else
        req.Tools = OfferedTools(routed_, in_.plan.has_value());
    }

    std::string answer;
    std::optional<SteadyClock::time_point> thought;
    const llm::EventFn on_event = [&](const llm::Event& e) {
      switch (e.Kind) {
        case llm::EventText: {
          answer += e.Text;
          std::string prose = StreamableProse(answer);
          // Text that would take back or change what was shown waits for
          // the final reply.
          if (prose.size() <= sent_.size() || !prose.starts_with(sent_)) return;
          // For example, with sent_ "Sure" and prose "Sure, here", only ", here" is sent.
          Delta(std::string_view(prose).substr(sent_.size()), attempt_);
          sent_ = std::move(prose);
          return;
        }
        case llm::EventThinking: {
          const auto at = SteadyClock::now();
          // Thinking events are throttled so at most one progress frame goes out per
          // kThinkingEvery.
          if (thought && at - *thought < kThinkingEvery) return;
          thought = at;
          Progress("Thinking");
          return;
        }
        case llm::EventSwitch:
          Progress("ModelSwitch");
          return;
      }
    };
    const auto on_progress = [&](std::string_view label) { Progress(label); };

    const auto started = SteadyClock::now();
    // CallInfo numbers attempts from 1.
    const GenerateResult g =
        chat_.generate(llm::WithCall(attempt_ctx, llm::CallInfo{in_.request_id, attempt_ + 1, 0}),
                       env ? &*env : nullptr, on_event, on_progress, req);
    // Read before the attempt context is released below.
    const bool timed_out = TimedOut(attempt_ctx, g.error);
    std::move(release_attempt).Invoke();

    const llm::Usage& u = g.result.Usage;
    AddUsage(u);
    if (!g.result.Provider.empty()) meta_.Provider = g.result.Provider;
    if (!g.result.Model.empty()) meta_.Model = g.result.Model;
    ++attempts_;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - started);
    chat_.logger()->info("agent_attempt", {{"request_id", in_.request_id},
                                           {"attempt", attempt_ + 1},
                                           {"provider", g.result.Provider},
                                           {"model", g.result.Model},
                                           {"input_tokens", u.InputTokens},
                                           {"output_tokens", u.OutputTokens},
                                           {"cache_hit_tokens", u.CacheHitTokens},
                                           {"took_ms", took.count()},
                                           {"repair_reason", reason_}});

    // After a write failure Outcome is not run, so no frame is attempted.
    if (write_error_) return;
    // The budget derives from the run context, so this holds only when the caller canceled. A
    // budget that merely ran out goes on to Outcome as a timeout.
    if (budget_ctx.Done() && run_ctx.Done()) {
      meta_.ErrorCode = "canceled";
      state_ = kInterrupted;
      return;
    }
    if (Outcome(g, timed_out) == Next::End) return;
  }
}

Pipeline::Next Pipeline::Outcome(const GenerateResult& g, bool timed_out) {
  const bool last = attempt_ == kAttempts - 1;
  // The raw answer is the default text that Close sends.
  final_text_ = g.result.Content;
  // Generation failed; the failed-call reply replaces whatever content arrived.
  if (!g.error) {
    if (last) {
      final_text_ = kModelFailedReply;
      return Next::End;
    }
    reason_ = timed_out ? kReasonTimedOut : kReasonUpstream;
    return Next::Repair;
  }
  const std::string& answer = g.result.Content;
  if (trim_space(answer).empty()) {
    if (last) {
      FailAttempt(kEmptyResponse, kEmptyMessage);
      return Next::End;
    }
    reason_ = kReasonEmpty;
    return Next::Repair;
  }

  // The answer is kept in the conversation so a repair attempt sees what it is fixing.
  messages_.push_back(llm::Message{.Role = std::string(llm::RoleAssistant), .Content = answer});
  auto artifact = parseArtifact(answer, in_.today, zone_);
  if (!artifact) {
    // With a route, the route's wish or the answer's look decides whether an artifact was
    // expected; without one, hasArtifactIntent reads the answer and the input.
    const bool expected = routed_.ok ? routed_.verdict.wantsArtifact() || looksLikeArtifact(answer)
                                     : hasArtifactIntent(answer, in_);
    // A plain chat answer completes the turn, and its text goes out through Close.
    if (!expected && !RE2::PartialMatch(answer, ToolMarkup())) {
      state_ = kCompleted;
      w_ += 1;
      return Next::End;
    }
    if (last) {
      Reply(std::string(kNoPlanReply), attempt_);
      FailAttempt(kArtifactInvalid, kIncompleteMessage);
      return Next::End;
    }
    reason_ = kReasonNoArtifact;
    w_ += 1;
    return Next::Repair;
  }

  const std::string prose = splitText(answer).prose;
  const turnContext turn{.in = in_, .prose = prose, .now = now_};
  if (auto* p = std::get_if<patch>(&artifact->payload)) {
    p->ops = filterNoops(p->ops, turn);
    if (p->ops.empty()) {
      // The reply falls back from the summary, to the prose, to kNothingChangedReply.
      std::string reply = trimSentence(p->summary);
      if (reply.empty()) reply = prose;
      if (reply.empty()) reply = kNothingChangedReply;
      Reply(std::move(reply), attempt_);
      state_ = kCompleted;
      w_ += 1;
      return Next::End;
    }
  }

  const Validation v = validateSchedule(*artifact, zone_, turn);
  if (!v.problem.empty()) {
    if (last) {
      FailAttempt(kArtifactInvalid, kRejectedMessage);
      return Next::End;
    }
    // The validation problem becomes the next attempt's repair reason.
    reason_ = "\n" + v.problem;
    w_ += 1;
    return Next::Repair;
  }
  std::string reply = ConflictReply(v);
  // A conflict card gets its questions as the reply. Otherwise, with no prose from the model,
  // artifactProse describes the payload.
  if (reply.empty() && prose.empty()) reply = artifactProse(v.payload);
  if (!reply.empty()) Reply(std::move(reply), attempt_);
  // For example, with w_ 103 the artifact goes out at 105.
  Send(ArtifactFrame(w_ + 2, v));
  w_ += 2;
  state_ = kCompleted;
  return Next::End;
}

// Sends the final prose if it differs from what was streamed, an error frame if the turn failed
// without one, then status and done.
void Pipeline::Close() {
  if (state_ != kInterrupted) {
    const std::string prose = splitText(final_text_).prose;
    // The attempt number is clamped because attempt_ may be one past the last attempt here.
    if (!prose.empty() && prose != sent_) Delta(prose, std::min(attempt_ + 1, kAttempts));
  }
  if (state_ == kFailed && !error_sent_) {
    ErrorFrame(w_ + 1, kArtifactInvalid, kUnfinishedMessage);
    w_ += 1;
  }
  Send(w_ + 1, "status", statusFrame{w_ + 1, state_});
  Send(w_ + 2, "done", doneFrame{w_ + 2});
}

}  // namespace

// The router closure holds the same ChatInput as the pipeline, so it sees every change the
// pipeline makes to it.
TurnResult Chat::run(const Context& ctx, const Emit& emit, ChatInput& in) const {
  // The router call is Chat's own; the pipeline is handed it.
  return Pipeline(*this, emit, in, [this, &in](const Context& c) { return routeTurn(c, in); }).Run(ctx);
}

}  // namespace tarvo::agent
