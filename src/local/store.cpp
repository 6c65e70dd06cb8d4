/*
 * Implements the record store on the shared Database. Public calls check the store name and run
 * their statements through run or transact, while the static helpers (revision, bump, state, list,
 * apply) take a Conn so that several can share one transaction. Write checks the caller's base
 * against the revision row, applies each mutation, stamps sync_meta for syncable records while
 * connected, and bumps the revision once. New must come first, since it creates and migrates the
 * tables the other calls read.
 */
#include "local/store.h"

#include <chrono>

#include "jsjson/compact.h"
#include "local/schema.h"
#include "syncproto/client.h"
#include "syncproto/syncable.h"

namespace tarvo::local {

const Error ErrUnknownStore("未知本地存储");
const Error ErrInvalidRecord("无效的本地记录");

bool KnownStore(std::string_view store) {
  return store == "plans" || store == "kv" || store == "conversations" || store == "messages" || store == "shared";
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<std::unique_ptr<Store>> Store::New(std::shared_ptr<Database> db, net::Client* http) {
  // Uses run, not transact, so each schema statement stands alone; a failure stops New and no
  // Store is returned.
  TARVO_TRY(db->run(Context::Background(), [](Conn& conn) -> Status {
    TARVO_TRY(create_schema(conn));
    return migrate(conn);
  }));
  return std::unique_ptr<Store>(new Store(std::move(db), http));
}

void Store::Close() { db_->Close(); }

Result<int64_t> Store::revision(Conn& conn) {
  int64_t value = 0;
  bool found = false;
  TARVO_TRY(conn.query("SELECT value FROM revision WHERE id = 1", {}, [&](const Row& row) {
    value = row.integer(0);
    found = true;
  }));
  // The schema script seeds this row, so its absence is reported as an error rather than read as
  // revision 0.
  if (!found) return Fail("revision row is missing");
  return value;
}

Status Store::bump(Conn& conn) {
  TARVO_TRY(conn.exec("UPDATE revision SET value = value + 1 WHERE id = 1"));
  return {};
}

Result<SyncState> Store::state(Conn& conn) {
  SyncState s;
  bool found = false;
  TARVO_TRY(conn.query(
      "SELECT id, origin, token, device_id, cursor, last_sync, issue, account FROM sync_state WHERE id = 1", {},
      [&](const Row& row) {
        s = SyncState{row.integer(0), row.text(1), row.text(2), row.text(3),
                      row.integer(4), row.integer(5), row.text(6), row.text(7)};
        found = true;
      }));
  if (!found) return Fail("sync state row is missing");
  return s;
}

Result<std::vector<Entry>> Store::list(Conn& conn, std::string_view store) {
  std::vector<Entry> out;
  TARVO_TRY(conn.query("SELECT key, value FROM records WHERE store = ? ORDER BY key", {store},
                       [&](const Row& row) { out.push_back(Entry{row.text(0), jsjson::Raw{row.text(1)}}); }));
  return out;
}

Status Store::apply(Conn& conn, std::string_view store, std::string_view key, std::string_view value, bool deleted) {
  // Rejects an unknown store, an empty key, or a value that jsjson::Compact refuses; a delete
  // never looks at its value.
  if (!KnownStore(store) || key.empty() || (!deleted && !jsjson::Compact(value))) return Fail(ErrInvalidRecord);
  TARVO_TRY(deleted ? conn.exec("DELETE FROM records WHERE store = ? AND key = ?", {store, key})
                    : conn.exec("INSERT INTO records(store, key, value) VALUES(?, ?, ?) "
                                "ON CONFLICT(store, key) DO UPDATE SET value = excluded.value",
                                {store, key, value}));
  return {};
}

Result<std::vector<Entry>> Store::List(const Context& ctx, std::string_view store) {
  if (!KnownStore(store)) return Fail(ErrUnknownStore);
  std::vector<Entry> out;
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) -> Status {
    out = TARVO_TRY(list(conn, store));
    return {};
  }));
  return out;
}

Result<std::optional<std::string>> Store::Get(const Context& ctx, std::string_view store, std::string_view key) {
  if (!KnownStore(store)) return Fail(ErrUnknownStore);
  std::optional<std::string> value;
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) {
    return conn.query("SELECT value FROM records WHERE store = ? AND key = ?", {store, key},
                      [&](const Row& row) { value = row.text(0); });
  }));
  return value;
}

Result<local::Snapshot> Store::Snapshot(const Context& ctx) {
  local::Snapshot snap;
  TARVO_TRY(db_->transact(ctx, [&](Conn& conn) -> Status {
    const int64_t rev = TARVO_TRY(revision(conn));
    std::vector<Entry> plans = TARVO_TRY(list(conn, "plans"));
    std::vector<Entry> kv = TARVO_TRY(list(conn, "kv"));
    snap = local::Snapshot{rev, std::move(plans), std::move(kv)};
    return {};
  }));
  return snap;
}

Result<bool> Store::Write(const Context& ctx, const std::vector<Mutation>& mutations, std::optional<int64_t> base) {
  bool applied = false;
  TARVO_TRY(db_->transact(ctx, [&](Conn& conn) -> Status {
    const int64_t n = TARVO_TRY(revision(conn));
    // A stale base succeeds with applied still false and writes nothing: base 5 against revision 6
    // leaves both the records and the revision unchanged.
    if (base && *base != n) return {};
    const SyncState sync = TARVO_TRY(state(conn));
    // Every mutation of one Write shares edit n + 1, which equals the revision after the bump
    // below: revision 6 gives edit 7. Because transact rolls back on any error, one invalid
    // mutation undoes all earlier ones.
    const int64_t edit = n + 1;
    const int64_t now = NowMillis();
    for (const Mutation& m : mutations) {
      TARVO_TRY(apply(conn, m.store, m.key, m.value.text, m.deleted));
      if (!sync.connected() || !syncproto::Syncable(m.store, m.key)) continue;
      // On conflict only edit and modified_at change, so the version already stored for the record
      // is kept.
      TARVO_TRY(conn.exec(
          "INSERT INTO sync_meta(store, key, version, edit, modified_at) VALUES(?, ?, 0, ?, ?) "
          "ON CONFLICT(store, key) DO UPDATE SET edit = excluded.edit, modified_at = excluded.modified_at",
          {std::string_view(m.store), std::string_view(m.key), edit, now}));
    }
    applied = true;
    // An empty list counts as applied but leaves the revision unchanged.
    if (mutations.empty()) return {};
    return bump(conn);
  }));
  return applied;
}

Status Store::Clear(const Context& ctx) {
  return db_->transact(ctx, [](Conn& conn) -> Status {
    TARVO_TRY(conn.exec("DROP TABLE IF EXISTS offline_archive"));
    for (const char* sql : {"DELETE FROM run_events", "DELETE FROM runs", "DELETE FROM records", "DELETE FROM sync_meta",
                            "DELETE FROM sync_state", "INSERT INTO sync_state(id) VALUES (1)"}) {
      if (auto r = conn.exec(sql); !r) return Fail(Wrap(r.error(), "清空本机数据"));
    }
    // The revision grows even though records are gone, so a Write based on the revision from
    // before the clear returns false.
    if (Status st = bump(conn); !st) return Fail(Wrap(st.error(), "清空本机数据"));
    return {};
  });
}

Result<SyncState> Store::connection(const Context& ctx) {
  SyncState s;
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) -> Status {
    s = TARVO_TRY(state(conn));
    return {};
  }));
  return s;
}

}  // namespace tarvo::local

namespace tarvo::local {

// Every failure, whether an origin that does not normalize, a failed read, no connection or
// another origin, yields an empty string, and no error is reported.
std::string Store::AuthToken(const Context& ctx, std::string_view origin) {
  auto normalized = syncproto::NormalizeOrigin(origin);
  if (!normalized) return {};
  auto conn = connection(ctx);
  if (!conn || !conn->connected() || conn->origin != *normalized) return {};
  return conn->token;
}

}  // namespace tarvo::local
