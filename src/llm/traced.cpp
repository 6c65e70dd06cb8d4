/*
 * Wraps each model call in one client span, setting the call's identity and request flags when it
 * starts and its usage, outcome and time to first event when it ends.
 */
#include "llm/traced.h"

#include "llm/metering.h"

namespace tarvo::llm {

Middleware Traced(trace::Tracer tracer) {
  return [tracer](ProviderPtr next) -> ProviderPtr {
    return std::make_shared<providerFunc>(
        next, [tracer, next](const Context& ctx, const Request& req, const EventFn& onEvent) {
          const CallInfo call = CallFrom(ctx);
          const std::string name = next->Name();
          // The inner provider gets the span's context, so inner spans nest under this one.
          auto [spanCtx, span] = tracer.Start(ctx, "llm.stream", trace::SpanKind::Client,
                                              {{"llm.provider", name},
                                               {"llm.request_id", call.RequestID},
                                               {"llm.attempt", call.Attempt},
                                               {"llm.step", call.Step},
                                               {"llm.light", req.Light},
                                               {"llm.web", req.Web}});
          firstEventWatch watch;
          // The watch and onEvent outlive the wrapped callback, which holds references to both and
          // is only used during this Stream call.
          auto r = next->Stream(spanCtx, req, watch.wrap(onEvent));
          const std::optional<tarvo::Error> err = r ? std::nullopt : std::optional(r.error());
          const Result empty;
          // A failed call reports zero usage and an empty model through a default Result.
          const Result& res = r ? *r : empty;
          span.SetAttributes({
              {"llm.provider", res.Provider.empty() ? name : res.Provider},
              {"llm.model", res.Model},
              {"llm.input_tokens", res.Usage.InputTokens},
              {"llm.output_tokens", res.Usage.OutputTokens},
              {"llm.cache_hit_tokens", res.Usage.CacheHitTokens},
              {"llm.tool_calls", static_cast<int64_t>(res.ToolCalls.size())},
              {"llm.first_event_ms", std::chrono::duration_cast<std::chrono::milliseconds>(watch.first()).count()},
              {"llm.outcome", std::string(outcomeOf(ctx, err))},
          });
          if (err) {
            span.RecordError(*err);
            span.SetStatus(trace::StatusCode::Error, err->text());
          }
          span.End();
          return r;
        });
  };
}

}  // namespace tarvo::llm
