// One synchronisation pass: push pending local changes, then pull. The
// network calls run outside transactions; each batch and each page is applied
// in a short transaction of its own that first checks the stored token is
// still the one the pass started with, so a pass never writes into a
// connection that was cleared or replaced meanwhile. Answers are checked
// before anything is applied: a bad verdict or page changes nothing.
#include <algorithm>

#include "local/store.h"
#include "syncproto/client.h"
#include "syncproto/syncable.h"

namespace tarvo::local {

namespace {

// Errors for answers or pages that do not fit what was sent or stored. Push and pull return them
// as the pass's error.
const Error ErrVerdictCount("推送结果数量不一致");
const Error ErrVerdictRecord("推送结果记录不一致");
const Error ErrConflictRecord("冲突结果缺少对应记录");
const Error ErrUnknownVerdict("未知同步裁决");
const Error ErrBadCursor("同步游标无效");
const Error ErrMetaMissing("sql: no rows in result set");

// At most 200 pending changes go in one push request: 450 changes go out as 200, 200 and 50. A 413
// answer splits a batch further inside push.
constexpr size_t kBatch = 200;

SyncResult Failed(bool changed, Error err) { return SyncResult{changed, std::move(err)}; }

}  // namespace

// Only one pass runs at a time. A caller that finds a pass already running gets an empty result at
// once (nothing changed, no error) and does not wait.
SyncResult Store::Sync(const Context& ctx) {
  if (!syncMu.TryLock()) return {};
  SyncResult r = sync(ctx);
  syncMu.Unlock();
  return r;
}

SyncResult Store::sync(const Context& ctx) {
  // Failing to read the connection is an error. A store that is not connected simply returns an
  // empty result.
  auto conn = connection(ctx);
  if (!conn) return Failed(false, conn.error());
  if (!conn->connected()) return {};
  // The token is copied so that every later write can be checked against the connection this pass
  // started with.
  const std::string token = conn->token;
  const syncproto::Client client(conn->origin, token, http_);

  auto changes = pending(ctx);
  if (!changes) return Failed(false, changes.error());
  SyncResult r;
  const std::span<const Pending> all(*changes);
  // Batches go out in order, and the loop stops at the first error. The remaining batches and the
  // pull are then skipped, while changed keeps what earlier batches applied.
  for (size_t at = 0; at < all.size() && !r.error; at += kBatch) {
    SyncResult batch = push(ctx, client, token, all.subspan(at, std::min(kBatch, all.size() - at)));
    r.changed = r.changed || batch.changed;
    r.error = std::move(batch.error);
  }
  if (!r.error) {
    // The pull starts from the cursor that was stored when the pass began.
    SyncResult pulled = pull(ctx, client, token, conn->cursor);
    r.changed = r.changed || pulled.changed;
    r.error = std::move(pulled.error);
  }

  // A connection that was cleared or replaced during the pass is not reported: the pass just ends
  // with what it applied.
  if (!r.error || Is(*r.error, ErrConnectionChanged)) return {r.changed, std::nullopt};
  if (syncproto::IsStatus(*r.error, 401)) {
    // A 401 drops the connection for this token. The original error is still returned, joined with
    // any failure to drop it. The bool in dropped counts as a change.
    auto dropped = removed(ctx, token, kIssueRemoved);
    if (!dropped) return Failed(r.changed, Join(*r.error, dropped.error()));
    return Failed(r.changed || *dropped, *r.error);
  }
  // Any other error is stored as the issue text, but only while the token still matches. A
  // replacement connection keeps its own issue.
  const std::string issue = r.error->text();
  Status st = db_->run(ctx, [&](Conn& c) -> Status {
    TARVO_TRY(c.exec("UPDATE sync_state SET issue = ? WHERE id = 1 AND token = ?",
                     {std::string_view(issue), std::string_view(token)}));
    return {};
  });
  if (!st) return Failed(r.changed, Join(*r.error, st.error()));
  return r;
}

// Lists every key whose edit is non-zero, in ascending edit, then store, then key. The LEFT JOIN
// still yields a row when the record itself is gone.
Result<std::vector<Store::Pending>> Store::pending(const Context& ctx) {
  std::vector<Pending> out;
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) {
    return conn.query(
        "SELECT m.store, m.key, m.version, m.modified_at, m.edit, r.value FROM sync_meta m "
        "LEFT JOIN records r ON r.store = m.store AND r.key = m.key WHERE m.edit > 0 "
        "ORDER BY m.edit, m.store, m.key",
        {}, [&](const Row& row) {
          Pending& p = out.emplace_back();
          p.change.store = row.text(0);
          p.change.key = row.text(1);
          p.change.base_version = row.integer(2);
          p.change.modified_at = row.integer(3);
          p.edit = row.integer(4);
          // A missing record and a stored null both travel as deletions.
          std::string value = row.is_null(5) ? std::string() : row.text(5);
          // A stored empty text is also sent as a deletion. Only changes that are not deletions
          // carry a value.
          p.change.deleted = value.empty() || value == "null";
          if (!p.change.deleted) p.change.value.text = std::move(value);
        });
  }));
  return out;
}

// found stays false when no row exists, and version and edit then keep their defaults. Callers
// must check found before using them.
Result<Store::Meta> Store::meta(Conn& conn, std::string_view store, std::string_view key) {
  Meta m;
  TARVO_TRY(conn.query("SELECT version, edit FROM sync_meta WHERE store = ? AND key = ?", {store, key},
                       [&](const Row& row) { m = Meta{true, row.integer(0), row.integer(1)}; }));
  return m;
}

// Runs fn in one transaction only while the stored token still equals the one the pass started
// with. Otherwise it fails with ErrConnectionChanged before fn runs. Both push and pull write
// through it.
Status Store::update(const Context& ctx, const std::string& token, const std::function<Status(Conn&)>& fn) {
  return transact(ctx, [&](Conn& conn) -> Status {
    const SyncState now = TARVO_TRY(state(conn));
    if (now.token != token) return Fail(ErrConnectionChanged);
    return fn(conn);
  });
}

SyncResult Store::push(const Context& ctx, const syncproto::Client& client, const std::string& token,
                       std::span<const Pending> batch) {
  syncproto::PushRequest req;
  req.changes.reserve(batch.size());
  for (const Pending& p : batch) req.changes.push_back(p.change);
  syncproto::PushResult answer;
  if (Status st = client.Request(ctx, "POST", "/sync/push", req, &answer); !st) {
    // Only a 413 on a batch of two or more is split into halves pushed one after the other: 200
    // becomes 100 and 100, then 50s, and so on. A single change that still gets a 413 returns the
    // error. If the first half fails, the second half is not sent.
    if (!syncproto::IsStatus(st.error(), 413) || batch.size() < 2) return Failed(false, st.error());
    const size_t half = batch.size() / 2;
    SyncResult first = push(ctx, client, token, batch.first(half));
    if (first.error) return first;
    SyncResult rest = push(ctx, client, token, batch.subspan(half));
    return {first.changed || rest.changed, std::move(rest.error)};
  }
  // Verdicts are matched to changes by position, so the counts must agree before anything is
  // written.
  if (answer.results.size() != batch.size()) return Failed(false, ErrVerdictCount);

  bool changed = false;
  Status st = update(ctx, token, [&](Conn& conn) -> Status {
    changed = false;
    for (size_t i = 0; i < batch.size(); ++i) {
      const syncproto::ChangeResult& v = answer.results[i];
      const Pending& p = batch[i];
      // Each verdict must name the same store and key as the change at its position, and carry a
      // version above zero.
      if (v.store != p.change.store || v.key != p.change.key || v.version <= 0) return Fail(ErrVerdictRecord);
      const Meta row = TARVO_TRY(meta(conn, v.store, v.key));
      if (!row.found) return Fail(ErrMetaMissing);
      // Nothing pending any more, or an older verdict than what is known.
      if (row.edit == 0 || v.version < row.version) continue;
      // A rejection carries the server's current record, which must match the verdict's store, key
      // and version. It overwrites the local value only while the pushed edit is still the latest.
      if (v.status == "rejected") {
        const auto& cur = v.current;
        if (!cur || cur->store != v.store || cur->key != v.key || cur->version != v.version)
          return Fail(ErrConflictRecord);
        // Written again locally while on the wire: the newer edit waits.
        if (row.edit != p.edit) continue;
        TARVO_TRY(apply(conn, v.store, v.key, cur->value.text, cur->deleted));
        changed = true;
      } else if (v.status != "applied" && v.status != "unchanged") {
        return Fail(ErrUnknownVerdict);
      }
      // The edit is cleared only if it is still the one that was pushed. If the pushed edit was 4
      // and the row now says 6, edit 6 stays pending on the new base version and goes out in a
      // later pass.
      const int64_t edit = row.edit == p.edit ? 0 : row.edit;
      TARVO_TRY(conn.exec("UPDATE sync_meta SET version = ?, edit = ? WHERE store = ? AND key = ?",
                          {v.version, edit, std::string_view(v.store), std::string_view(v.key)}));
    }
    // bump runs once per transaction, and only when a rejection overwrote a local value.
    if (changed) TARVO_TRY(bump(conn));
    return {};
  });
  // A failed transaction reports no change, since none of its writes count.
  if (!st) return Failed(false, st.error());
  return {changed, std::nullopt};
}

// Applies one pulled record and returns whether it wrote. A record is skipped if Syncable refuses
// its key, or if its key has a pending local edit. It is also skipped when the stored version is
// at or above the record's, so stored 9 against incoming 9 is ignored.
Result<bool> Store::applyRemote(Conn& conn, const syncproto::Record& rec) {
  if (!syncproto::Syncable(rec.store, rec.key)) return false;
  const Meta row = TARVO_TRY(meta(conn, rec.store, rec.key));
  if (row.edit != 0 || row.version >= rec.version) return false;
  TARVO_TRY(apply(conn, rec.store, rec.key, rec.value.text, rec.deleted));
  // A key first seen from the server gets a meta row with edit 0 and modified_at 0. An existing
  // row changes only its version.
  TARVO_TRY(conn.exec("INSERT INTO sync_meta(store, key, version, edit, modified_at) VALUES(?, ?, ?, 0, 0) "
                      "ON CONFLICT(store, key) DO UPDATE SET version = excluded.version",
                      {std::string_view(rec.store), std::string_view(rec.key), rec.version}));
  return true;
}

// Follows pages from cursor until a page has has_more false. Each page is checked first, then
// applied in its own update transaction.
SyncResult Store::pull(const Context& ctx, const syncproto::Client& client, const std::string& token,
                       int64_t cursor) {
  bool changed = false;
  for (;;) {
    syncproto::PullResult page;
    if (Status st = client.Request(ctx, "GET", "/sync/pull?since=" + std::to_string(cursor), syncproto::kNoBody,
                                   &page);
        !st)
      return Failed(changed, st.error());
    // The cursor may never go back, and a page that promises more must advance it, or the loop
    // would fetch the same page forever. With since=10, a page cursor of 8 fails and 10 with
    // has_more fails, while 10 without more is accepted.
    if (page.cursor < cursor || (page.has_more && page.cursor == cursor)) return Failed(changed, ErrBadCursor);

    bool page_changed = false;
    Status st = update(ctx, token, [&](Conn& conn) -> Status {
      page_changed = false;
      for (const syncproto::Record& rec : page.changes) {
        const bool applied = TARVO_TRY(applyRemote(conn, rec));
        page_changed = page_changed || applied;
      }
      // The cursor is saved with every page, so an interrupted pass resumes after the last applied
      // page. Only the final page sets last_sync and clears issue.
      if (page.has_more)
        TARVO_TRY(conn.exec("UPDATE sync_state SET cursor = ? WHERE id = 1", {page.cursor}));
      else
        TARVO_TRY(conn.exec("UPDATE sync_state SET cursor = ?, last_sync = ?, issue = '' WHERE id = 1",
                            {page.cursor, NowMillis()}));
      if (page_changed) TARVO_TRY(bump(conn));
      return {};
    });
    if (!st) return Failed(changed, st.error());
    // Only pages whose transaction committed count toward changed.
    changed = changed || page_changed;
    if (!page.has_more) return {changed, std::nullopt};
    cursor = page.cursor;
  }
}

}  // namespace tarvo::local
