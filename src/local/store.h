// The local record store: JSON values filed under a store name and a key,
// a revision counter that grows with every accepted change, and the
// bookkeeping that tells the synchroniser what changed here. Used by the
// desktop (the page's bound methods) and the synchroniser.
#pragma once

#include <absl/synchronization/mutex.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "jsjson/codec.h"
#include "local/database.h"
#include "syncproto/wire.h"

namespace tarvo::net {
class Client;
}
namespace tarvo::syncproto {
class Client;
}

namespace tarvo::local {

extern const Error ErrUnknownStore;   // "未知本地存储"
extern const Error ErrInvalidRecord;  // "无效的本地记录"
// The stored connection changed while an account or sync call was in flight.
extern const Error ErrConnectionChanged;  // "同步连接已改变"
extern const Error ErrNotConnected;       // "请先开启同步或配对"
// The issue stored when the service refuses this device's token.
inline constexpr std::string_view kIssueRemoved = "本机已被移除，请重新配对";

// The five record stores; every operation refuses other names.
bool KnownStore(std::string_view store);

struct Entry {
  std::string key;
  jsjson::Raw value;  // the record's JSON, embedded as it is
};

struct Mutation {
  std::string store;
  std::string key;
  jsjson::Raw value;  // ignored when deleted
  bool deleted = false;
};

struct Snapshot {
  int64_t revision = 0;
  std::vector<Entry> plans;
  std::vector<Entry> kv;
};

// The sync_state row: where this device synchronises, and how far it got.
struct SyncState {
  int64_t id = 1;
  std::string origin;
  std::string token;  // empty: not connected
  std::string device_id;
  int64_t cursor = 0;
  int64_t last_sync = 0;  // Unix milliseconds of the last completed pull
  std::string issue;
  std::string account;  // e-mail; empty when connected by pairing only

  bool connected() const { return !token.empty(); }
};

// What the interface shows of the stored connection.
struct SyncStatus {
  std::string origin;  // kept after a logout or removal
  bool connected = false;
  int64_t last_sync = 0;
  std::string issue;
  std::string account;
};

// The outcome of one synchronisation pass. Both parts count: a pass that
// pulled some pages and then failed has changed local data too.
struct SyncResult {
  bool changed = false;  // local records were modified: the page must reload
  std::optional<Error> error;
};

// The computer's host name, or "我的电脑" when it is unreadable or blank.
std::string DeviceName();

// Safe for concurrent use: calls take turns on the one connection, and the
// account operations (SignIn, Enroll, Remove, Logout) take turns on syncMu,
// which they hold across their network calls.
class Store {
 public:
  // Prepares the tables (creating what is missing, adding columns that older
  // files lack) and closes runs a previous process left running. Database
  // errors are returned unchanged.
  // http: the client every sync request goes through; null: the process's
  // default client.
  static Result<std::unique_ptr<Store>> New(std::shared_ptr<Database> db, net::Client* http = nullptr);

  void Close();

  // Records of one store ordered by key (byte order).
  Result<std::vector<Entry>> List(const Context& ctx, std::string_view store);
  // The record's JSON text, or nothing when there is no such record.
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view store, std::string_view key);
  Result<local::Snapshot> Snapshot(const Context& ctx);
  // Applies every mutation or none. With a base that is not the current
  // revision nothing happens and the result is false.
  Result<bool> Write(const Context& ctx, const std::vector<Mutation>& mutations, std::optional<int64_t> base);
  // Wipes records, runs, sync bookkeeping and the sign-in; the revision grows.
  Status Clear(const Context& ctx);

  // The pieces the synchronisation code builds its transactions from.
  const std::shared_ptr<Database>& database() const { return db_; }
  Status transact(const Context& ctx, const std::function<Status(Conn&)>& fn) { return db_->transact(ctx, fn); }
  static Result<int64_t> revision(Conn& conn);
  static Status bump(Conn& conn);
  static Result<SyncState> state(Conn& conn);
  static Result<std::vector<Entry>> list(Conn& conn, std::string_view store);
  static Status apply(Conn& conn, std::string_view store, std::string_view key, std::string_view value, bool deleted);
  // The stored connection, read on its own.
  Result<SyncState> connection(const Context& ctx);
  // Account, enrolment and devices. Origins and e-mails as typed; the
  // texts of failures are for the user.
  //
  // Asks the service to mail a sign-in code.
  Status RequestCode(const Context& ctx, std::string_view origin, std::string_view email);
  // method: "verify", "password", "register" or "reset". A device paired
  // with the same origin sends its token, so the service can keep its space.
  Status SignIn(const Context& ctx, std::string_view origin, std::string_view email, std::string_view code,
                       std::string_view device_name, std::string_view method, std::string_view password);
  // SignIn with "verify" and no password.
  Status Login(const Context& ctx, std::string_view origin, std::string_view email, std::string_view code,
                      std::string_view device_name);
  // Enrols this device: into a space of its own (empty code) or the space
  // of the device that showed the pairing code.
  Status Enroll(const Context& ctx, std::string_view origin, std::string_view device_name,
                       std::string_view code);
  Result<syncproto::Pairing> Pairing(const Context& ctx);
  // Active devices of this space, in the service's order.
  Result<syncproto::DeviceList> Devices(const Context& ctx);
  // Revokes a device; revoking this one disconnects it.
  Status Remove(const Context& ctx, std::string_view device_id);
  // Disconnects, revoking this device at the service when it can; a signed-in
  // device removes its synchronised records (archiving unconfirmed ones).
  Status Logout(const Context& ctx);
  Result<local::SyncStatus> SyncStatus(const Context& ctx);

  // One synchronisation pass: pending local changes are pushed in batches,
  // then other devices' changes are pulled page by page. Returns at once
  // (unchanged, no error) while another pass or an account operation runs,
  // and does nothing while the device is not connected. A failure becomes
  // the stored issue; a 401 disconnects the device.
  SyncResult Sync(const Context& ctx);

  // The device token when origin (as typed) is the stored sync origin and the
  // device is connected; otherwise "". For the AI service on the same origin.
  std::string AuthToken(const Context& ctx, std::string_view origin);

 private:
  Store(std::shared_ptr<Database> db, net::Client* http) : db_(std::move(db)), http_(http) {}
  std::shared_ptr<Database> db_;
  // A request with the stored token; a 401 answer disconnects the device.
  // The answer's body when want_answer.
  Result<std::string> authenticated(const Context& ctx, std::string_view method, std::string_view path,
                                    bool want_answer);
  // Forgets the connection that token belongs to (nothing when another
  // operation replaced it already), with the issue to show. True when the
  // account's synchronised records were removed.
  Result<bool> removed(const Context& ctx, const std::string& token, std::string_view issue);
  // Inside a transaction: archives syncable records the service lacks, then
  // deletes every syncable record, the sync bookkeeping and the run journal.
  static Status dropSynced(Conn& conn);
  // Inside a transaction: stores the new connection and marks every
  // syncable record for upload with edit n + 1.
  static Status joinSpace(Conn& conn, int64_t n, int64_t modified_at, const SyncState& joined);

  // A local change waiting for its push, with the edit number its
  // bookkeeping row had when it was read.
  struct Pending {
    syncproto::Change change;
    int64_t edit = 0;
  };
  // A record's bookkeeping row; a missing row reads as version 0, edit 0.
  struct Meta {
    bool found = false;
    int64_t version = 0;
    int64_t edit = 0;
  };
  SyncResult sync(const Context& ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(syncMu);
  Result<std::vector<Pending>> pending(const Context& ctx);
  SyncResult push(const Context& ctx, const syncproto::Client& client, const std::string& token,
                  std::span<const Pending> batch);
  SyncResult pull(const Context& ctx, const syncproto::Client& client, const std::string& token, int64_t cursor);
  static Result<Meta> meta(Conn& conn, std::string_view store, std::string_view key);
  // Runs fn in one transaction once the stored token is still `token`;
  // otherwise fails with ErrConnectionChanged.
  Status update(const Context& ctx, const std::string& token, const std::function<Status(Conn&)>& fn);
  // Applies one pulled record unless a local change waits or the version is
  // known; true when local data changed.
  static Result<bool> applyRemote(Conn& conn, const syncproto::Record& rec);

  net::Client* http_;
  // Held by the account operations for their whole run, network included;
  // a synchronisation pass only tries it.
  absl::Mutex syncMu;
};

// Unix milliseconds now.
int64_t NowMillis();

}  // namespace tarvo::local

namespace tarvo::jsjson {
template <>
struct Fields<local::Entry> {
  static constexpr auto list =
      std::make_tuple(field("key", &local::Entry::key), field("value", &local::Entry::value));
};
template <>
struct Fields<local::Mutation> {
  static constexpr auto list = std::make_tuple(
      field("store", &local::Mutation::store), field("key", &local::Mutation::key),
      field("value", &local::Mutation::value, OmitEmpty), field("deleted", &local::Mutation::deleted, OmitEmpty));
};
template <>
struct Fields<local::SyncStatus> {
  using T = local::SyncStatus;
  static constexpr auto list = std::make_tuple(
      field("origin", &T::origin, OmitEmpty), field("connected", &T::connected),
      field("lastSync", &T::last_sync, OmitEmpty), field("issue", &T::issue, OmitEmpty),
      field("account", &T::account, OmitEmpty));
};
template <>
struct Fields<local::Snapshot> {
  static constexpr auto list =
      std::make_tuple(field("revision", &local::Snapshot::revision), field("plans", &local::Snapshot::plans),
                      field("kv", &local::Snapshot::kv));
};
}  // namespace tarvo::jsjson
