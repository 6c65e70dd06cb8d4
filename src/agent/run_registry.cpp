/*
 * Tracks running agent turns so they can be cancelled and, once cancelled, waited on. RunRegistry
 * keys each run by id and stores its owner, a cancel callback and a done context that closes when
 * the run's unregister function is called. RunGroup owns one thread per spawned run: Spawn joins
 * threads that have already finished, and Stop cancels the rest and joins every thread.
 */
#include <pthread.h>

#include <atomic>
#include <thread>

#include "agent/chat.h"

namespace tarvo::agent {

struct RunRegistry::Run {
  std::string owner;
  std::function<void()> cancel;
  Context done;
  std::function<void()> end;  // makes done done
};

std::function<void()> RunRegistry::Register(std::string_view id, std::string_view owner,
                                            std::function<void()> cancel) {
  // With an empty id or no cancel callback nothing is recorded, and the returned function does
  // nothing.
  if (id.empty() || !cancel) return [] {};
  auto run = std::make_shared<Run>();
  run->owner = std::string(owner);
  run->cancel = std::move(cancel);
  // done is a context of its own, not tied to the request, so it closes only when end runs.
  std::tie(run->done, run->end) = Context::WithCancel(Context::Background());
  {
    absl::MutexLock lock(&mu_);
    // Registering an id again replaces the earlier run. The earlier run's unregister function then
    // leaves the new entry alone, because of the pointer check below.
    runs_.insert_or_assign(std::string(id), run);
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, key = std::string(id), run, once] {
    // Only the first call does anything, so callers may unregister more than once.
    if (once->exchange(true)) return;
    {
      absl::MutexLock lock(&mu_);
      auto it = runs_.find(key);
      if (it != runs_.end() && it->second == run) runs_.erase(it);
    }
    // end runs after the entry is removed and outside the lock, so waiters on done no longer find
    // the id once they wake.
    run->end();
  };
}

Result<Context> RunRegistry::Cancel(std::string_view id, std::string_view owner) {
  std::shared_ptr<Run> run;
  {
    absl::MutexLock lock(&mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return Fail(ErrRunNotFound);
    run = it->second;
  }
  // An empty owner lets any caller cancel the run.
  if (!run->owner.empty() && run->owner != owner) return Fail(ErrRunForbidden);
  run->cancel();
  // Cancel only asks the run to stop; the returned context tells the caller when the run has
  // actually unregistered.
  return run->done;
}

struct RunGroup::Member {
  std::thread thread;
  std::function<void()> cancel;  // emptied once the run has ended
};

bool RunGroup::Spawn(std::function<void()> cancel, std::function<void()> run) {
  std::vector<std::shared_ptr<Member>> ended;
  {
    absl::MutexLock lock(&mu_);
    // After Stop, new runs are refused, so no thread can start that Stop would miss.
    if (stopped_) return false;
    // Threads of runs that have ended are joined here, so they never pile up.
    std::erase_if(members_, [&](const std::shared_ptr<Member>& m) {
      if (m->cancel) return false;
      ended.push_back(m);
      return true;
    });
    auto m = std::make_shared<Member>();
    m->cancel = std::move(cancel);
    m->thread = std::thread([this, m, run = std::move(run)]() mutable {
      pthread_setname_np(pthread_self(), "agent-run");
      run();
      run = nullptr;  // what the run holds goes before it counts as ended
      absl::MutexLock lock(&mu_);
      // The cleared cancel is what marks the member as ended for the next Spawn and for Stop; it
      // is set under mu_ because both of them read it.
      m->cancel = nullptr;
    });
    members_.push_back(std::move(m));
  }
  // Joining happens outside the lock, so Spawn never holds mu_ while it waits on a thread.
  for (auto& m : ended) m->thread.join();
  return true;
}

void RunGroup::Stop() {
  std::vector<std::shared_ptr<Member>> all;
  std::vector<std::function<void()>> cancels;
  {
    absl::MutexLock lock(&mu_);
    stopped_ = true;
    all.swap(members_);
    for (const auto& m : all)
      if (m->cancel) cancels.push_back(m->cancel);
  }
  // Cancels and joins happen outside the lock, because each run thread takes mu_ as it finishes;
  // joining while holding mu_ would block forever.
  for (const auto& cancel : cancels) cancel();
  for (auto& m : all) m->thread.join();
}

}  // namespace tarvo::agent
