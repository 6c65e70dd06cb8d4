/*
 * Records each chat run as a row of runs and its frames as rows of run_events, and lets readers
 * replay and follow them. Begin inserts the run row, Append adds a frame with the next ordinal
 * only while the run's state is still 'running', and Finish moves the run out of that state. After
 * Append or Finish succeeds, wake notifies every signal subscribed under that request id;
 * Subscribe adds such signals to readers_ under mu_ and returns a one-shot unsubscribe. Read takes
 * the state and the frames in one transaction so that the two agree.
 */
#include "local/journal.h"

#include <fmt/format.h>

#include "local/store.h"

namespace tarvo::local {

Result<bool> Journal::Begin(const Context& ctx, std::string_view request_id, std::string_view conversation_id,
                            std::string_view owner) {
  bool started = false;
  // One transaction, so a clear cannot slip between the insert and the check.
  TARVO_TRY(db_->transact(ctx, [&](Conn& conn) -> Status {
    // ON CONFLICT DO NOTHING turns a repeated request id into zero changed rows instead of an
    // error, so inserted is 1 only when this call created the run.
    const int64_t inserted = TARVO_TRY(conn.exec(
        "INSERT INTO runs(request_id, conversation_id, state, started_at, finished_at) "
        "VALUES(?, ?, 'running', ?, NULL) ON CONFLICT DO NOTHING",
        {request_id, conversation_id, NowMillis()}));
    if (inserted == 1) {
      started = true;
      return {};
    }
    // A repeat is accepted, returning false, only when the stored row names the same conversation;
    // any other conversation fails with ErrRequestConflict and rolls back.
    std::string existing;
    TARVO_TRY(conn.query("SELECT conversation_id FROM runs WHERE request_id = ?", {request_id},
                         [&](const Row& row) { existing = row.text(0); }));
    if (existing != conversation_id) return Fail(agent::ErrRequestConflict);
    return {};
  }));
  return started;
}

// COALESCE makes a run's first frame ordinal 1; with frames 1 to 3 stored, MAX is 3 and the new
// frame gets 4. The SELECT from runs yields no row when the run is missing or no longer running,
// so nothing is inserted.
Status Journal::Append(const Context& ctx, std::string_view request_id, std::string_view frame) {
  // Frames come many a second; a power cut may take the last ones of a run
  // that could not have finished anyway.
  TARVO_TRY(db_->run_unflushed(ctx, [&](Conn& conn) -> Status {
    // The next ordinal is computed and used by the one statement.
    const int64_t inserted = TARVO_TRY(conn.exec(
        "INSERT INTO run_events(request_id,ordinal,frame)\n\t  SELECT "
        "request_id,COALESCE((SELECT MAX(ordinal) FROM run_events WHERE request_id=?),0)+1,?\n\t  FROM runs WHERE "
        "request_id=? AND state='running'",
        {request_id, Blob{frame}, request_id}));
    if (inserted != 1) return Fail(fmt::format("运行 {} 已结束或已清除", request_id));
    return {};
  }));
  // Reached only after the write has returned, so a woken reader can already read the new frame.
  wake(request_id);
  return {};
}

Status Journal::Finish(const Context& ctx, std::string_view request_id, std::string_view state,
                       const agent::RunMeta&) {
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) -> Status {
    // The state = 'running' condition makes a second Finish, or a Finish after a clear, change
    // nothing; the changed-row count is not checked, so this is not an error.
    TARVO_TRY(conn.exec("UPDATE runs SET state = ?, finished_at = ? WHERE request_id = ? AND state = 'running'",
                        {state, NowMillis(), request_id}));
    return {};
  }));
  wake(request_id);
  return {};
}

std::pair<std::shared_ptr<Signal>, std::function<void()>> Journal::Subscribe(std::string_view request_id) {
  auto signal = std::make_shared<Signal>();
  absl::MutexLock lock(&mu_);
  auto it = readers_.emplace(std::string(request_id), signal);
  // The iterator stays valid until this entry itself is erased.
  auto once = std::make_shared<std::once_flag>();
  return {signal, [this, it, once] {
            std::call_once(*once, [&] {
              absl::MutexLock lock(&mu_);
              readers_.erase(it);
            });
          }};
}

void Journal::wake(std::string_view request_id) {
  absl::MutexLock lock(&mu_);
  auto [from, to] = readers_.equal_range(request_id);
  // Notifying under mu_ stops a concurrent unsubscribe from erasing an entry while the range is
  // walked.
  for (auto it = from; it != to; ++it) it->second->notify();
}

Result<agent::JournalRead> Journal::Read(const Context& ctx, std::string_view request_id, std::string_view,
                                         int64_t n) {
  agent::JournalRead out;
  TARVO_TRY(db_->transact(ctx, [&](Conn& conn) -> Status {
    std::optional<std::string> state;
    TARVO_TRY(conn.query("SELECT state FROM runs WHERE request_id = ?", {request_id},
                         [&](const Row& row) { state = row.text(0); }));
    if (!state) return Fail(agent::ErrRunNotFound);
    // Any state other than 'running', such as 'interrupted', counts as finished.
    out.finished = *state != "running";
    // n is the last ordinal the reader holds; n = 0 returns every frame, because ordinals start at
    // 1.
    return conn.query("SELECT frame FROM run_events WHERE request_id = ? AND ordinal > ? ORDER BY ordinal",
                      {request_id, n}, [&](const Row& row) { out.frames.push_back(row.text(0)); });
  }));
  return out;
}

}  // namespace tarvo::local
