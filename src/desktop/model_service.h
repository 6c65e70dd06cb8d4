// The local planning agent behind the chat server. The agent's handler is a
// value: configured once from the environment, then copied for every
// request, so a request never sees a later change. Safe for concurrent use.
#pragma once

#include <memory>

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include "agent/chat.h"
#include "agent/provider_env.h"
#include "desktop/agent_server.h"

namespace tarvo::desktop {

class ModelService : public ChatHandler {
 public:
  // Frames of every run go to journal; turn is the agent's turn pipeline.
  ModelService(std::shared_ptr<agent::Journal> journal, agent::TurnFn turn);

  // Provider, router and output limit from the environment. An error
  // changes nothing; no key at all is no error (and no local model).
  Status configure(const agent::Getenv& getenv);
  // True when a model provider is configured here.
  bool local() const;

  net::Admission admit(const net::RequestHead& head) override;
  void serve(net::IncomingRequest& req, net::Exchange& x) override;

  // Cancels the runs that go on without a client and waits for them; for
  // shutdown, once the chat server has stopped.
  void stop();

 private:
  agent::Chat handler() const;

  mutable absl::Mutex mu_;
  agent::Chat chat_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarvo::desktop
