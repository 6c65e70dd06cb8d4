// The tool loop of one attempt: model calls until the model answers
// without tools, submits an artifact that passes its checks, or runs out of
// steps; planner tool calls answered in parallel between the calls; a
// watchdog that ends an attempt whose stream has gone quiet.
#include <absl/base/thread_annotations.h>

#include <atomic>
#include <thread>

#include "agent/internal/artifact.h"
#include "agent/internal/generate.h"
#include "agent/internal/validate.h"
#include "base/signal.h"
#include "base/text.h"

namespace tarvo::agent {
namespace {

// At this step the request loses its tools and web access and gains kLastCall. With no tools the
// loop returns after that answer, so one attempt makes at most seven model calls.
constexpr int64_t kMaxModelCalls = 7;  // the last one without tools

constexpr std::string_view kLastCall =
    "工具步数已用完，不要再调用工具。现在直接作答：需要交付产物时用 ```json 代码块输出完整产物。";
constexpr std::string_view kNoSuchTool = "没有这个工具";
constexpr std::string_view kOneSubmission = "一次只能提交一个产物";
constexpr std::string_view kThinking = "Thinking";

// The answer to a submission; members in key order.
struct submissionAnswer {
  bool accepted = false;
  std::string hint;
  std::string problem;
};

}  // namespace
}  // namespace tarvo::agent

namespace tarvo::jsjson {
template <>
struct Fields<agent::submissionAnswer> {
  // hint is left out of the JSON when empty, as in the reply to arguments that do not parse.
  static constexpr auto list = std::make_tuple(field("accepted", &agent::submissionAnswer::accepted),
                                               field("hint", &agent::submissionAnswer::hint, OmitEmpty),
                                               field("problem", &agent::submissionAnswer::problem));
};
}  // namespace tarvo::jsjson

namespace tarvo::agent {
namespace {

// Cancels the attempt once no kick has come for a whole limit. The attempt
// is cancelled and the thread joined when it goes out of scope.
class StallWatchdog {
 public:
  StallWatchdog(Context ctx, std::function<void()> cancel, std::chrono::nanoseconds limit)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), limit_(limit), thread_([this] { Watch(); }) {}
  // Cancelling first lets Watch see its context done and return, so the join can finish; in
  // GenerateWith, cancel_ cancels ctx_ itself.
  ~StallWatchdog() {
    cancel_();
    thread_.join();
  }
  StallWatchdog(const StallWatchdog&) = delete;
  StallWatchdog& operator=(const StallWatchdog&) = delete;

  // Restarts the timer; never blocks.
  void Kick() { kicks_.notify(); }
  bool Stalled() const { return stalled_.load(); }

 private:
  void Watch() {
    for (;;) {
      auto [timer, release] = Context::WithTimeout(ctx_, limit_);
      // A kick that lands just as the timer runs out is still taken, unless the attempt is already
      // over.
      const bool kicked = kicks_.wait(timer) || (!ctx_.Done() && kicks_.try_take());
      release();
      if (ctx_.Done()) return;
      if (kicked) continue;
      // stalled_ is set before cancelling, so the loop that sees its stream fail from the cancel
      // also reads Stalled() as true and reports a deadline.
      stalled_.store(true);
      cancel_();
      return;
    }
  }

  const Context ctx_;
  const std::function<void()> cancel_;
  const std::chrono::nanoseconds limit_;
  Signal kicks_;
  std::atomic<bool> stalled_{false};
  std::thread thread_;  // last: starts once everything it reads exists
};

void AddUsage(llm::Usage& total, const llm::Usage& u) {
  total.InputTokens += u.InputTokens;
  total.OutputTokens += u.OutputTokens;
  total.CacheHitTokens += u.CacheHitTokens;
  total.CacheMissTokens += u.CacheMissTokens;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const std::string& t : texts) {
    if (!out.empty()) out += "\n\n";
    out += t;
  }
  return out;
}

// The texts and the artifact below them in a json fence.
std::string WithArtifact(const std::vector<std::string>& texts, std::string_view artifact) {
  const std::string all = Joined(texts) + "\n\n```json\n" + std::string(artifact) + "\n```";
  return std::string(trim_space(all));
}

std::string Answer(const submissionAnswer& a) {
  // Two strings and a flag always encode.
  return jsjson::Marshal(a).value_or(std::string());
}

}  // namespace

GenerateResult GenerateWith(const Context& ctx, const Chat& chat, const toolEnv* env, const llm::EventFn& on_event,
                            const std::function<void(std::string_view label)>& on_progress, const llm::Request& req,
                            const GenerateOptions& options) {
  GenerateResult out;
  if (!chat.Provider) {
    out.error = Fail("agent: 没有配置模型");
    return out;
  }
  // The watchdog cancels gen_ctx on a stall, and again when it leaves scope at any return.
  auto [gen_ctx, cancel] = Context::WithCancel(ctx);
  StallWatchdog watchdog(gen_ctx, cancel, options.stall);
  // Every streamed event restarts the stall timer before it is passed on.
  const llm::EventFn forward = [&](const llm::Event& e) {
    watchdog.Kick();
    llm::emit(on_event, e);
  };
  const llm::CallInfo call = llm::CallFrom(ctx);

  // When options.tools is set, it answers every admitted planner call; otherwise the planner in
  // env does.
  ToolHandler inner = options.tools;
  if (!inner && env)
    inner = [planner = &env->planner](const Context&, std::string_view name, std::string_view args) {
      return planner->run(name, args);
    };
  const ToolHandler tools = chainTools(std::move(inner), {auditTools(chat.logger()), observeTools(chat.Observer),
                                                          recoverTools, timeoutTools(options.tool_limit)});
  // One budget covers the whole attempt: once admit refuses, each later planner call gets the
  // refusal text as its result.
  toolBudget budget(kToolBudget);

  std::vector<llm::Message> messages = req.Messages;
  std::vector<std::string> texts;
  int64_t submissions = 0;
  std::string last_rejected;
  const auto fail = [&](Error err) {
    out.result.Content = Joined(texts);
    out.error = Fail(std::move(err));
    return out;
  };
  const auto succeed = [&](std::string content) {
    out.result.Content = std::move(content);
    return out;
  };

  for (int64_t step = 1;; ++step) {
    // Each call resends the whole conversation so far; each step, messages grows by the assistant
    // turn and one tool result per call.
    llm::Request call_req = req;
    call_req.Messages = messages;
    if (step >= kMaxModelCalls) {
      call_req.Tools.clear();
      call_req.Web = false;
      call_req.Messages.push_back(llm::Message{.Role = std::string(llm::RoleSystem), .Content = std::string(kLastCall)});
    }
    const Context step_ctx =
        llm::WithCall(gen_ctx, llm::CallInfo{.RequestID = call.RequestID, .Attempt = call.Attempt, .Step = step});
    auto answer = chat.Provider->Stream(step_ctx, call_req, forward);
    if (answer) {
      AddUsage(out.result.Usage, answer->Usage);
      out.result.Provider = answer->Provider;
      out.result.Model = answer->Model;
    }
    // This is checked before the error: a stall cancels the stream, and that failure is reported
    // as a deadline rather than as the stream's own error.
    if (watchdog.Stalled()) return fail(ErrDeadlineExceeded);
    if (!answer) return fail(answer.error());
    if (std::string_view text = trim_space(answer->Content); !text.empty()) texts.emplace_back(text);
    // The attempt ends here with the prose so far when the model calls no tools, when this was the
    // tool-less last step, or when there is no environment to answer tools.
    if (answer->ToolCalls.empty() || call_req.Tools.empty() || !env) return succeed(Joined(texts));

    messages.push_back(llm::Message{.Role = std::string(llm::RoleAssistant),
                                    .Content = answer->Content,
                                    .ToolCalls = answer->ToolCalls,
                                    .Reasoning = answer->Reasoning,
                                    .ServerToolCalls = answer->ServerToolCalls});

    const std::vector<llm::ToolCall>& calls = answer->ToolCalls;
    std::vector<std::string> results(calls.size());
    {
      // results was sized before any thread starts and is not resized while they run, so each slot
      // pointer stays valid.
      std::vector<std::jthread> running;
      for (size_t i = 0; i < calls.size(); ++i) {
        const llm::FunctionCall& fn = calls[i].Function;
        if (IsSubmitTool(fn.Name)) continue;
        // Names that are neither submissions nor planner tools get an error and never touch the
        // budget; calls over the budget are refused without running.
        if (!IsPlannerTool(fn.Name)) {
          results[i] = toolError(kNoSuchTool);
        } else if (std::string refusal = budget.admit(); !refusal.empty()) {
          results[i] = std::move(refusal);
        } else {
          if (on_progress) on_progress(kThinking);
          // Each thread writes only its own slot; all are joined before the slots are read.
          running.emplace_back([&tools, &step_ctx, &fn, slot = &results[i]] { *slot = tools(step_ctx, fn.Name, fn.Arguments); });
        }
      }
    }
    // Nothing kicks while the tools run, so the stall limit also bounds a tool batch; this kick
    // restarts the timer for the next model call.
    watchdog.Kick();
    if (gen_ctx.Done()) return fail(watchdog.Stalled() ? ErrDeadlineExceeded : *gen_ctx.Err());

    bool submitted = false;
    for (size_t i = 0; i < calls.size(); ++i) {
      const llm::FunctionCall& fn = calls[i].Function;
      if (!IsSubmitTool(fn.Name)) continue;
      // Only the first submission of a step is checked; later ones in the same answer are refused.
      if (submitted) {
        results[i] = toolError(kOneSubmission);
        continue;
      }
      submitted = true;
      ++submissions;
      auto raw = submissionRaw(fn.Name, fn.Arguments);
      // Arguments that do not read as an object are answered with the error text, but they still
      // count as a submission.
      if (!raw) {
        results[i] = Answer(submissionAnswer{.accepted = false, .hint = "", .problem = raw.error().text()});
        continue;
      }
      const turnContext turn{.in = env->planner.request, .prose = "", .now = env->planner.now};
      // The artifact is checked against all prose of the attempt so far, so the text and the
      // artifact must agree.
      Validation v = checkArtifact(*raw, Joined(texts), env->planner.zone, turn);
      if (v.problem.empty()) return succeed(WithArtifact(texts, *raw));
      results[i] = Answer(submissionAnswer{
          .accepted = false,
          .hint = "按问题修正后重新调用 " + fn.Name + "；正文与产物要一致", .problem = std::move(v.problem)});
      last_rejected = std::move(*raw);
    }
    // This allows at most one retry after a rejection. Example: the first submission is rejected
    // (count 1) and the loop goes on. If the second is rejected too (count 2), that second
    // artifact is returned as the result anyway. If the second only failed to parse, the first
    // rejected one is returned.
    if (submissions >= 2 && !last_rejected.empty()) return succeed(WithArtifact(texts, last_rejected));

    // Every call, submissions included, gets its result message in call order, matched by its ID.
    for (size_t i = 0; i < calls.size(); ++i)
      messages.push_back(llm::Message{
          .Role = std::string(llm::RoleTool), .Content = std::move(results[i]), .ToolCallID = calls[i].ID});
  }
}

GenerateResult Chat::generate(const Context& ctx, const toolEnv* env, const llm::EventFn& on_event,
                              const std::function<void(std::string_view label)>& on_progress,
                              const llm::Request& req) const {
  return GenerateWith(ctx, *this, env, on_event, on_progress, req, GenerateOptions{});
}

}  // namespace tarvo::agent
