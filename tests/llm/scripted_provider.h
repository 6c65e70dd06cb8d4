// An in-process provider whose calls run a function of the test, for the
// layers that sit above the model clients.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "llm/provider.h"

namespace tarvo::llm {

class ScriptedProvider : public Provider {
 public:
  using Fn = std::function<tarvo::Result<Result>(const Context&, const Request&, const EventFn&)>;
  ScriptedProvider(std::string name, Fn fn) : name_(std::move(name)), fn_(std::move(fn)) {}

  std::string Name() const override { return name_; }
  tarvo::Result<Result> Stream(const Context& ctx, const Request& req, const EventFn& onEvent) const override {
    ++calls_;
    return fn_(ctx, req, onEvent);
  }
  int calls() const { return calls_; }

  // Sends the text as one event and answers with it.
  static std::shared_ptr<ScriptedProvider> answering(std::string name, std::string text) {
    return std::make_shared<ScriptedProvider>(name, [name, text](const Context&, const Request&, const EventFn& on) {
      emit(on, Event{EventText, text, {}});
      Result r;
      r.Content = text;
      r.Provider = name;
      return tarvo::Result<Result>(r);
    });
  }

  // Sends the events, then fails with err.
  static std::shared_ptr<ScriptedProvider> failing(std::string name, Error err, std::vector<Event> events = {}) {
    return std::make_shared<ScriptedProvider>(
        std::move(name), [err, events](const Context&, const Request&, const EventFn& on) -> tarvo::Result<Result> {
          for (const auto& e : events) emit(on, e);
          return Fail(err);
        });
  }

 private:
  std::string name_;
  Fn fn_;
  mutable std::atomic<int> calls_{0};
};

}  // namespace tarvo::llm
