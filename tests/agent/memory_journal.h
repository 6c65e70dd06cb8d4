// A run journal in memory that keeps the journal's promises and tells
// subscribers about new frames, with switches that make each call fail.
#pragma once

#include <absl/synchronization/mutex.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent/journal.h"

namespace tarvo::agent::testing {

// Runs live in a map keyed by run id, and subscriber signals live in a separate map keyed by the
// same id, both under one mutex. Append and Finish wake that id's subscribers, and Read reports
// what has accumulated so far. Begin, Read and Finish each have a failure switch that keeps
// returning the stored error until it is reset with nullopt; Append has none.
class MemoryJournal : public Journal, public Subscribable {
 public:
  // A run keeps state "running" until its first Finish. finishes counts every Finish call,
  // including later ones that change nothing else.
  struct Run {
    std::string conversation;
    std::string owner;
    std::string state = "running";
    std::vector<std::string> frames;
    RunMeta meta;
    int finishes = 0;
  };

  // Begin returns true when it creates the run, and false when a run with this id already exists
  // and this owner may resume it with the same conversation.
  Result<bool> Begin(const Context&, std::string_view id, std::string_view conversation,
                     std::string_view owner) override {
    absl::MutexLock lock(&mu_);
    // The counter goes up before the failure switch is checked, so refused calls are counted too.
    ++begins_;
    if (fail_begin_) return Fail(*fail_begin_);
    auto it = runs_.find(id);
    if (it == runs_.end()) {
      Run run;
      run.conversation = std::string(conversation);
      run.owner = std::string(owner);
      runs_.emplace(std::string(id), std::move(run));
      return true;
    }
    // The owner is checked before the conversation, so a stranger naming another conversation gets
    // ErrRunForbidden. A run stored with an empty owner accepts any owner.
    if (!it->second.owner.empty() && it->second.owner != owner) return Fail(ErrRunForbidden);
    if (it->second.conversation != conversation) return Fail(ErrRequestConflict);
    return false;
  }

  Status Append(const Context&, std::string_view id, std::string_view frame) override {
    absl::MutexLock lock(&mu_);
    auto it = runs_.find(id);
    // A finished run takes no more frames, so frames never follow the end state.
    if (it == runs_.end() || it->second.state != "running") return Fail("run " + std::string(id) + " is not running");
    it->second.frames.emplace_back(frame);
    wake(id);
    return {};
  }

  Status Finish(const Context&, std::string_view id, std::string_view state, const RunMeta& meta) override {
    absl::MutexLock lock(&mu_);
    // The switch is checked before the lookup, so it fails even for an unknown id.
    if (fail_finish_) return Fail(*fail_finish_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Fail(ErrRunNotFound);
    ++it->second.finishes;
    // Only the first Finish sets the state and meta; repeats only count and wake.
    if (it->second.state == "running") {
      it->second.state = std::string(state);
      it->second.meta = meta;
    }
    wake(id);
    return {};
  }

  // Read returns the frames from index n onward: with 5 frames and n = 3 it yields frames 3 and 4,
  // and with n >= 5 it yields none.
  Result<JournalRead> Read(const Context&, std::string_view id, std::string_view owner, int64_t n) override {
    absl::MutexLock lock(&mu_);
    if (fail_read_) return Fail(*fail_read_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Fail(ErrRunNotFound);
    if (!it->second.owner.empty() && it->second.owner != owner) return Fail(ErrRunForbidden);
    JournalRead r;
    const auto& frames = it->second.frames;
    for (size_t i = static_cast<size_t>(n); i < frames.size(); ++i) r.frames.push_back(frames[i]);
    r.finished = it->second.state != "running";
    return r;
  }

  // Subscribing does not need the run to exist. The returned function removes only this signal and
  // uses this journal, so it must run while the journal lives.
  std::pair<std::shared_ptr<Signal>, std::function<void()>> Subscribe(std::string_view id) override {
    auto signal = std::make_shared<Signal>();
    absl::MutexLock lock(&mu_);
    auto& subs = subscribers_[std::string(id)];
    subs.push_back(signal);
    return {signal, [this, key = std::string(id), signal] {
              absl::MutexLock lock(&mu_);
              std::erase(subscribers_[key], signal);
            }};
  }

  // A copy of the run, or nothing.
  std::optional<Run> run(std::string_view id) const {
    absl::MutexLock lock(&mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return std::nullopt;
    return it->second;
  }
  int begins() const {
    absl::MutexLock lock(&mu_);
    return begins_;
  }
  // This drops back once a subscription's cancel function has run.
  size_t subscribers(std::string_view id) const {
    absl::MutexLock lock(&mu_);
    auto it = subscribers_.find(id);
    return it == subscribers_.end() ? 0 : it->second.size();
  }

  void fail_begin(std::optional<Error> e) {
    absl::MutexLock lock(&mu_);
    fail_begin_ = std::move(e);
  }
  void fail_read(std::optional<Error> e) {
    absl::MutexLock lock(&mu_);
    fail_read_ = std::move(e);
  }
  void fail_finish(std::optional<Error> e) {
    absl::MutexLock lock(&mu_);
    fail_finish_ = std::move(e);
  }

 private:
  // The caller holds mu_; an id with no subscribers is a no-op.
  void wake(std::string_view id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    auto it = subscribers_.find(id);
    if (it == subscribers_.end()) return;
    for (auto& s : it->second) s->notify();
  }

  mutable absl::Mutex mu_;
  // std::less<> lets find take a string_view without building a string.
  std::map<std::string, Run, std::less<>> runs_ ABSL_GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::shared_ptr<Signal>>, std::less<>> subscribers_ ABSL_GUARDED_BY(mu_);
  int begins_ ABSL_GUARDED_BY(mu_) = 0;
  std::optional<Error> fail_begin_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> fail_read_ ABSL_GUARDED_BY(mu_);
  std::optional<Error> fail_finish_ ABSL_GUARDED_BY(mu_);
};

// The same journal without subscriptions: its readers poll.
class PollingJournal : public Journal {
 public:
  // Each call forwards to the shared MemoryJournal, so tests can inspect runs through their own
  // pointer while the code under test sees no Subscribable.
  explicit PollingJournal(std::shared_ptr<MemoryJournal> j) : j_(std::move(j)) {}
  Result<bool> Begin(const Context& c, std::string_view id, std::string_view conv, std::string_view owner) override {
    return j_->Begin(c, id, conv, owner);
  }
  Status Append(const Context& c, std::string_view id, std::string_view frame) override {
    return j_->Append(c, id, frame);
  }
  Status Finish(const Context& c, std::string_view id, std::string_view state, const RunMeta& meta) override {
    return j_->Finish(c, id, state, meta);
  }
  Result<JournalRead> Read(const Context& c, std::string_view id, std::string_view owner, int64_t n) override {
    return j_->Read(c, id, owner, n);
  }

 private:
  std::shared_ptr<MemoryJournal> j_;
};

}  // namespace tarvo::agent::testing
