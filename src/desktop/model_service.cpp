/*
 * Holds one agent::Chat value under a reader-writer mutex. configure replaces its provider, router
 * and token limit under the writer lock, and each request works on a copy taken under the reader
 * lock.
 */
#include "desktop/model_service.h"

namespace tarvo::desktop {

ModelService::ModelService(std::shared_ptr<agent::Journal> journal, agent::TurnFn turn) {
  chat_.Journal = std::move(journal);
  chat_.Turn = std::move(turn);
}

Status ModelService::configure(const agent::Getenv& getenv) {
  // The provider and router are built before the lock is taken, so a failure returns with chat_
  // untouched.
  agent::ProviderSetup setup = TARVO_TRY(agent::ProviderFromEnvWith(getenv));
  llm::ProviderPtr router = agent::RouterFromEnv(setup.provider, getenv);
  absl::WriterMutexLock lock(&mu_);
  chat_.Provider = std::move(setup.provider);
  chat_.Router = std::move(router);
  chat_.MaxTokens = setup.maxTokens;
  return {};
}

bool ModelService::local() const {
  absl::ReaderMutexLock lock(&mu_);
  return chat_.Provider != nullptr;
}

agent::Chat ModelService::handler() const {
  absl::ReaderMutexLock lock(&mu_);
  return chat_;
}

net::Admission ModelService::admit(const net::RequestHead& head) { return handler().Admit(head); }

void ModelService::serve(net::IncomingRequest& req, net::Exchange& x) { handler().ServeHTTP(req, x); }

void ModelService::stop() { handler().Detached->Stop(); }

}  // namespace tarvo::desktop
