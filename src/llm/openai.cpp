/*
 * Turns a Request into one streamed POST to the service's chat-completions endpoint and reads the
 * answer back into events and a Result. NewOpenAI checks and defaults the configuration once, and
 * each Stream call then builds the JSON body with chatRequest, sends it under a context of its
 * own, and reads either an event stream or a plain JSON answer. A connect timer bounds the wait
 * for the first bytes of the answer, and once any byte arrives only the caller's context limits
 * the call. The API key is masked out of every error body before it is returned.
 */
#include "llm/openai.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "jsjson/writer.h"

namespace tarvo::llm {

const tarvo::Error ErrConnectTimeout("llm_connect_timeout");

namespace {

constexpr int64_t kDefaultMaxTokens = 3200;
constexpr std::chrono::seconds kDefaultConnectTimeout{20};
constexpr size_t kErrorBodyBytes = 512;

// Cancels the call with ErrConnectTimeout unless stopped first. It runs on
// the process's deadline thread, so waiting for it costs no thread per call.
class connectTimer {
 public:
  // The timer's context hangs off the background context, not the caller's, so it runs out after
  // `after` whatever the caller does, and its callback cancels the call with ErrConnectTimeout as
  // the cause.
  connectTimer(std::function<void(tarvo::Error)> cancel, std::chrono::nanoseconds after) {
    auto [ctx, stop] = Context::WithTimeout(Context::Background(), after);
    ctx_ = std::move(ctx);
    stop_ = std::move(stop);
    fired_ = ctx_.OnDone([cancel = std::move(cancel)] { cancel(ErrConnectTimeout); });
  }
  ~connectTimer() { stop(); }
  connectTimer(const connectTimer&) = delete;
  connectTimer& operator=(const connectTimer&) = delete;

  // Idempotent: a stopped timer has a null stop_ and returns at once.
  void stop() {
    if (!stop_) return;
    // Order matters: stop_ ends the timer's context, and that would itself run the OnDone callback
    // if the registration were still held.
    fired_.reset();  // after this the cancel cannot happen any more
    stop_();
    stop_ = nullptr;
  }

 private:
  Context ctx_;
  std::function<void()> stop_;
  Context::Registration fired_;
};

}  // namespace

tarvo::Result<std::shared_ptr<OpenAI>> NewOpenAI(OpenAIConfig cfg) {
  if (cfg.BaseURL.empty() || cfg.APIKey.empty() || cfg.Model.empty())
    return Fail(fmt::format("llm: 提供方 {} 缺少 BaseURL/APIKey/Model", quote(cfg.Name)));
  // Name is defaulted only after the check, so a missing Name is never an error.
  if (cfg.Name.empty()) cfg.Name = cfg.Model;
  if (cfg.MaxTokens <= 0) cfg.MaxTokens = kDefaultMaxTokens;
  if (cfg.ConnectTimeout <= std::chrono::nanoseconds::zero()) cfg.ConnectTimeout = kDefaultConnectTimeout;
  if (!cfg.HTTPClient) cfg.HTTPClient = &net::DefaultClient();
  std::string endpoint = cfg.BaseURL;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  endpoint += "/chat/completions";
  return std::shared_ptr<OpenAI>(new OpenAI(std::move(cfg), std::move(endpoint)));
}

tarvo::Result<std::string> OpenAI::chatRequest(const Request& req) const {
  const bool functionTools = !req.Tools.empty();
  const bool webTools = req.Web && cfg_.WebTools;
  const bool toolMessage =
      std::any_of(req.Messages.begin(), req.Messages.end(), [](const Message& m) { return m.Role == RoleTool; });
  // Thinking is switched off for a light call when the service takes the switch, or whenever tool
  // specs are sent or any message comes from a tool and the configuration asks for that.
  const bool thinkingOff =
      (req.Light && cfg_.ThinkingToggle) || (cfg_.DisableThinkingWithTools && (functionTools || toolMessage));

  jsjson::Writer w;
  w.begin_object();
  if (thinkingOff) {
    w.key("thinking");
    w.begin_object();
    w.key("type");
    w.string("disabled");
    w.end_object();
  }
  w.key("model");
  w.string(cfg_.Model);
  w.key("stream");
  w.boolean(true);
  w.key("stream_options");
  w.begin_object();
  w.key("include_usage");
  w.boolean(true);
  w.end_object();
  w.key("max_tokens");
  // A request MaxTokens of 0 or less falls back to the configured value, 3200 unless set.
  w.integer(req.MaxTokens > 0 ? req.MaxTokens : cfg_.MaxTokens);
  w.key("messages");
  w.begin_array();
  for (const Message& m : req.Messages) {
    // Without EchoReasoning, earlier reasoning and server tool records are stripped from each
    // message; a copy is made only for a message that carries either.
    if (cfg_.EchoReasoning || (m.Reasoning.empty() && m.ServerToolCalls.empty())) {
      jsjson::Write(w, m);
    } else {
      Message plain = m;
      plain.Reasoning.clear();
      plain.ServerToolCalls.clear();
      jsjson::Write(w, plain);
    }
  }
  w.end_array();
  // The tools array holds the function specs, followed by the two raw server-side web tool entries
  // when the request and the configuration both allow web tools; tool_choice is sent only with
  // function specs.
  if (functionTools || webTools) {
    w.key("tools");
    w.begin_array();
    for (const ToolSpec& t : req.Tools) jsjson::Write(w, t);
    if (webTools) {
      w.raw(R"({"type":"deepseek_web_search"})");
      w.raw(R"({"type":"deepseek_read_url"})");
    }
    w.end_array();
  }
  if (functionTools) {
    w.key("tool_choice");
    w.string("auto");
  }
  w.end_object();
  if (w.error()) return Fail(*w.error());
  return w.take();
}

std::string OpenAI::masked(std::string text) const {
  // The search resumes after the three-byte replacement, so the mask is never searched again;
  // NewOpenAI refuses an empty key, so the loop always advances.
  for (size_t at = text.find(cfg_.APIKey); at != std::string::npos; at = text.find(cfg_.APIKey, at + 3))
    text.replace(at, cfg_.APIKey.size(), "***");
  return text;
}

std::string OpenAI::errorBody(net::Response& answer) const {
  // Masking before the cut, so that a key straddling the cut cannot show in
  // part. Of the masked text of what has been read, all but the last
  // key-length bytes stay as they are however the body goes on.
  const size_t enough = kErrorBodyBytes + cfg_.APIKey.size();
  std::string read, text;
  while (text.size() < enough) {
    auto more = answer.ReadAll(enough - text.size());
    if (!more || more->empty()) break;
    read += *more;
    text = masked(read);
  }
  if (text.size() > kErrorBodyBytes) text.resize(kErrorBodyBytes);
  return text;
}

tarvo::Result<Result> OpenAI::Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const {
  auto body = chatRequest(req);
  if (!body) return Fail(tarvo::Wrap(body.error(), "llm: 编码请求"));

  // Every path out of Stream cancels callCtx with ErrCanceled through cancelOnExit; timer is
  // declared after it, so the timer is stopped before that cancel runs.
  auto [callCtx, cancel] = Context::WithCancelCause(ctx);
  struct CancelOnExit {
    std::function<void(tarvo::Error)>& cancel;
    ~CancelOnExit() { cancel(ErrCanceled); }
  } cancelOnExit{cancel};
  connectTimer timer(cancel, cfg_.ConnectTimeout);
  // Tells a failure caused by the connect timer apart from one caused by the caller's context,
  // both of which end callCtx.
  auto timedOut = [&] {
    auto cause = callCtx.Cause();
    return cause && tarvo::Is(*cause, ErrConnectTimeout);
  };

  net::Request hr;
  hr.method = "POST";
  hr.url = endpoint_;
  hr.headers = {{"Content-Type", "application/json"},
                {"Authorization", "Bearer " + cfg_.APIKey},
                {"Accept", "text/event-stream"}};
  hr.body = std::move(*body);
  auto resp = cfg_.HTTPClient->Do(callCtx, hr);
  if (!resp) return Fail(timedOut() ? ErrConnectTimeout : resp.error());
  net::Response& answer = **resp;

  if (answer.status() < 200 || answer.status() > 299) {
    return Fail(NewHTTPError(cfg_.Name, answer.status(), errorBody(answer)));
  }

  tarvo::Result<Result> out;
  if (answer.header("Content-Type").find("text/event-stream") != std::string_view::npos) {
    BufferedReader reader([&](char* buf, size_t n) {
      auto got = answer.Read(buf, n);
      // The first successful read stops the timer, so a slow but streaming answer is never cut off
      // by it.
      if (got) timer.stop();  // the first line has begun: only the caller's context bounds the rest
      return got;
    });
    out = readStream(reader, onEvent);
    // A line-too-long error keeps its own identity even if the timer had fired before any byte was
    // read.
    if (!out && !tarvo::Is(out.error(), ErrLineTooLong) && timedOut()) return Fail(ErrConnectTimeout);
  } else {
    // A plain answer is bounded by the time limit as a whole.
    auto text = answer.ReadAll(std::numeric_limits<size_t>::max());
    timer.stop();
    if (!text) return Fail(timedOut() ? ErrConnectTimeout : tarvo::Wrap(text.error(), "llm: 解析非流式响应"));
    out = readPlainAnswer(*text, onEvent);
    if (!out) return Fail(tarvo::Wrap(out.error(), "llm: 解析非流式响应"));
  }
  if (!out) return out;
  out->Provider = cfg_.Name;
  out->Model = cfg_.Model;
  return out;
}

}  // namespace tarvo::llm
