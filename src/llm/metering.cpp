/*
 * Times and records each model call. Metered wraps a provider and watches its events; after Stream
 * returns, it builds one CallRecord from the result, the request and the call info on the context,
 * and hands it to a Recorder. LogRecorder gives a Recorder that writes each record as one llm_call
 * log line.
 */
#include "llm/metering.h"

namespace tarvo::llm {

namespace {

// duration_cast truncates, so 1.9 ms reads as 1.
int64_t whole_ms(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

class logRecorder : public Recorder {
 public:
  explicit logRecorder(std::shared_ptr<log::Logger> logger) : logger_(std::move(logger)) {}

  void RecordCall(const CallRecord& r) const override {
    std::vector<log::Attr> attrs = {
        {"request_id", r.RequestID},
        {"attempt", r.Attempt},
        {"step", r.Step},
        {"provider", r.Provider},
        {"model", r.Model},
        {"outcome", r.Outcome},
        {"input_tokens", r.Usage.InputTokens},
        {"output_tokens", r.Usage.OutputTokens},
        {"cache_hit_tokens", r.Usage.CacheHitTokens},
        {"cache_hit_rate", cacheHitRate(r.Usage)},
        {"tool_calls", r.ToolCalls},
        {"web", r.Web},
        {"web_used", r.WebUsed},
        {"took_ms", whole_ms(r.Duration)},
        {"first_event_ms", whole_ms(r.FirstEvent)},
    };
    if (r.Err) attrs.push_back({"error", r.Err->text()});
    // A null logger falls back to the default logger on every call. Records with an error log at
    // Warn, and all others at Info.
    const auto logger = logger_ ? logger_ : log::Default();
    logger->log(r.Err ? log::Level::Warn : log::Level::Info, "llm_call", attrs);
  }

 private:
  std::shared_ptr<log::Logger> logger_;
};

}  // namespace

Outcome outcomeOf(const Context& ctx, const std::optional<tarvo::Error>& err) {
  if (!err) return OutcomeOK;
  // Any error counts as cancelled once the context is done, and so does ErrCanceled while the
  // context is still running.
  if (ctx.Done() || tarvo::Is(*err, ErrCanceled)) return OutcomeCanceled;
  return OutcomeError;
}

Middleware Metered(std::shared_ptr<const Recorder> recorder) {
  return [recorder](ProviderPtr next) -> ProviderPtr {
    return std::make_shared<providerFunc>(
        next, [recorder, next](const Context& ctx, const Request& req, const EventFn& onEvent) {
          firstEventWatch watch;
          auto r = next->Stream(ctx, req, watch.wrap(onEvent));
          const CallInfo call = CallFrom(ctx);
          CallRecord rec;
          rec.RequestID = call.RequestID;
          rec.Attempt = call.Attempt;
          rec.Step = call.Step;
          rec.Web = req.Web;
          rec.Duration = watch.elapsed();
          rec.FirstEvent = watch.first();
          if (r) {
            rec.Provider = r->Provider;
            rec.Model = r->Model;
            rec.Usage = r->Usage;
            rec.ToolCalls = static_cast<int64_t>(r->ToolCalls.size());
            rec.WebUsed = !r->ServerToolCalls.empty();
          } else {
            rec.Err = r.error();
          }
          // Failed calls, and results that name no provider, take the wrapped provider's Name.
          if (rec.Provider.empty()) rec.Provider = next->Name();
          rec.Outcome = outcomeOf(ctx, rec.Err);
          // A record is made once per call, after Stream returns, and the result is passed back
          // unchanged.
          recorder->RecordCall(rec);
          return r;
        });
  };
}

std::shared_ptr<const Recorder> LogRecorder(std::shared_ptr<log::Logger> logger) {
  return std::make_shared<logRecorder>(std::move(logger));
}

}  // namespace tarvo::llm
