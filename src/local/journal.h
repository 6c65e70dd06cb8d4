// The run journal on the local database: every frame of a chat run, so that
// a client can replay a run from any point while it goes on.
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <map>
#include <memory>
#include <string>

#include "agent/journal.h"
#include "local/database.h"

namespace tarvo::local {

// The desktop has one local user, so owners are accepted and ignored.
// Readers that subscribe are woken after every frame and at the end of the
// run, as soon as it is committed. Safe for concurrent use.
class Journal final : public agent::Journal, public agent::Subscribable {
 public:
  explicit Journal(std::shared_ptr<Database> db) : db_(std::move(db)) {}

  Result<bool> Begin(const Context& ctx, std::string_view request_id, std::string_view conversation_id,
                     std::string_view owner) override;
  // Fails with "运行 <id> 已结束或已清除" unless the run is running.
  Status Append(const Context& ctx, std::string_view request_id, std::string_view frame) override;
  // A run that is not running is left as it is, without error.
  Status Finish(const Context& ctx, std::string_view request_id, std::string_view state,
                const agent::RunMeta& meta) override;
  Result<agent::JournalRead> Read(const Context& ctx, std::string_view request_id, std::string_view owner,
                                  int64_t n) override;

  std::pair<std::shared_ptr<Signal>, std::function<void()>> Subscribe(std::string_view request_id) override;

 private:
  void wake(std::string_view request_id);

  std::shared_ptr<Database> db_;
  absl::Mutex mu_;
  std::multimap<std::string, std::shared_ptr<Signal>, std::less<>> readers_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tarvo::local
