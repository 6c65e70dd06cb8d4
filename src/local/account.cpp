// Signing in, enrolling and leaving a sync space. Every transaction that
// writes the connection first re-reads it and compares the token it started
// from, so an operation that raced with another either fails or does nothing.
#include <absl/time/clock.h>
#include <absl/time/time.h>
#include <unistd.h>

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "local/store.h"
#include "syncproto/client.h"

namespace tarvo::local {

const Error ErrConnectionChanged("同步连接已改变");
const Error ErrNotConnected("请先开启同步或配对");

namespace {

const Error ErrEmailMissing("请输入邮箱");
const Error ErrUnknownMethod("未知登录方式");
const Error ErrCredentialsMissing("请输入邮箱和验证码");
const Error ErrSignedIn("已经登录，请先退出");
const Error ErrLoginIncomplete("登录结果不完整");
const Error ErrEnrolWhileConnected("请先移除当前设备");
const Error ErrNameMissing("请输入设备名");
const Error ErrEnrolmentIncomplete("配对结果不完整");
const Error ErrConnectedMeanwhile("此设备已连接同步服务");
const Error ErrDataChanged("连接时本机数据已变化，请重试");

constexpr std::string_view kIssueDisconnected = "本机已断开同步";

// The records that synchronise, as SQL over the records table's columns.
const std::string kSyncable =
    "(store IN ('plans','conversations','messages','shared') OR "
    "store='kv' AND key IN ('profile','block_history','shared_deletions'))";
// Copies each syncable record into offline_archive under the batch name, leaving out a record
// whose sync_meta row has a version above 0 and an edit of 0.
const std::string kArchive =
    "INSERT INTO offline_archive(batch, store, key, value) SELECT ?, store, key, value FROM records WHERE " +
    kSyncable +
    " AND NOT EXISTS (SELECT 1 FROM sync_meta m WHERE m.store = records.store AND m.key = records.key"
    " AND m.version > 0 AND m.edit = 0)";
const std::string kDeleteSyncable = "DELETE FROM records WHERE " + kSyncable;
// Gives each syncable record whose stored value is not the text 'null' a fresh sync_meta row with
// the given edit and modified_at.
const std::string kMarkSyncable =
    "INSERT INTO sync_meta(store,key,edit,modified_at)\n\t  SELECT store,key,?,? FROM records WHERE value != 'null' AND\n\t  " +
    kSyncable;

// The archive's batch name: the local time of the move in RFC 3339 with
// fractional seconds, trailing zeros dropped.
std::string BatchTime() {
  const absl::Time now = absl::Now();
  const absl::TimeZone zone = absl::LocalTimeZone();
  // A zero offset is written as Z, otherwise as +hh:mm; %E*S keeps only the significant fractional
  // digits.
  if (zone.At(now).offset == 0) return absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", now, zone);
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*S%Ez", now, zone);
}

std::string Trimmed(std::string_view s) { return std::string(trim_space(s)); }

// Fails with ErrConnectionChanged unless the stored token is still `token`.
Result<SyncState> Recheck(Conn& conn, const std::string& token) {
  SyncState now = TARVO_TRY(Store::state(conn));
  if (now.token != token) return Fail(ErrConnectionChanged);
  return now;
}

}  // namespace

std::string DeviceName() {
  std::array<char, 256> buf{};
  // One byte is kept back from gethostname so the zero-filled buffer always ends in a terminator;
  // a failed call or a blank name falls back to a fixed name.
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return "我的电脑";
  const std::string name = Trimmed(buf.data());
  return name.empty() ? "我的电脑" : name;
}

// The archive is written before the delete, since afterwards the records are gone; sync_meta,
// run_events and runs are cleared too, and bump ends the change.
Status Store::dropSynced(Conn& conn) {
  TARVO_TRY(conn.exec("CREATE TABLE IF NOT EXISTS offline_archive (batch TEXT, store TEXT, key TEXT, value TEXT)"));
  const std::string batch = BatchTime();
  TARVO_TRY(conn.exec(kArchive, {std::string_view(batch)}));
  TARVO_TRY(conn.exec(kDeleteSyncable));
  for (const char* sql : {"DELETE FROM sync_meta", "DELETE FROM run_events", "DELETE FROM runs"})
    TARVO_TRY(conn.exec(sql));
  return bump(conn);
}

Status Store::joinSpace(Conn& conn, int64_t n, int64_t modified_at, const SyncState& joined) {
  const int64_t now = TARVO_TRY(revision(conn));
  // n is the revision read before the network call, so any local write since then fails the join
  // rather than being marked with a stale edit.
  if (now != n) return Fail(ErrDataChanged);
  TARVO_TRY(conn.exec("DELETE FROM sync_meta"));
  // Every record is marked with edit n + 1; for n = 7 that is 8.
  TARVO_TRY(conn.exec(kMarkSyncable, {n + 1, modified_at}));
  TARVO_TRY(conn.exec(
      "UPDATE sync_state SET origin = ?, token = ?, device_id = ?, account = ?, cursor = 0, last_sync = 0, "
      "issue = '' WHERE id = 1",
      {std::string_view(joined.origin), std::string_view(joined.token), std::string_view(joined.device_id),
       std::string_view(joined.account)}));
  return bump(conn);
}

Status Store::RequestCode(const Context& ctx, std::string_view origin, std::string_view email) {
  const std::string normalized = TARVO_TRY(syncproto::NormalizeOrigin(origin));
  const std::string address = Trimmed(email);
  if (address.empty()) return Fail(ErrEmailMissing);
  // Needs no lock and no token: it only asks the server to send a code to the trimmed address.
  return syncproto::Client(normalized, "", http_).Request(ctx, "POST", "/auth/code",
                                                          syncproto::CodeRequest{address});
}

Status Store::Login(const Context& ctx, std::string_view origin, std::string_view email, std::string_view code,
                    std::string_view device_name) {
  return SignIn(ctx, origin, email, code, device_name, "verify", "");
}

Status Store::SignIn(const Context& ctx, std::string_view origin, std::string_view email, std::string_view code,
                     std::string_view device_name, std::string_view method, std::string_view password) {
  if (method != "verify" && method != "password" && method != "register" && method != "reset")
    return Fail(ErrUnknownMethod);
  absl::MutexLock lock(&syncMu);
  const std::string normalized = TARVO_TRY(syncproto::NormalizeOrigin(origin));
  syncproto::SignInRequest req{"desktop", Trimmed(email), Trimmed(code), Trimmed(device_name),
                               std::string(password)};
  // Only the password method may go without a code.
  if (req.email.empty() || (req.code.empty() && method != "password")) return Fail(ErrCredentialsMissing);
  if (req.name.empty()) req.name = DeviceName();

  const SyncState before = TARVO_TRY(connection(ctx));
  // A device connected without an account may sign in; one already signed in must log out first.
  if (before.connected() && !before.account.empty()) return Fail(ErrSignedIn);
  // The current token is sent only to the same origin, so it never goes to another server.
  const bool same_space = before.connected() && before.origin == normalized;
  syncproto::loginResult answer;
  TARVO_TRY(syncproto::Client(normalized, same_space ? before.token : "", http_)
                .Request(ctx, "POST", "/auth/" + std::string(method), req, &answer));
  if (answer.token.empty() || answer.device.id.empty() || answer.account.email.empty())
    return Fail(ErrLoginIncomplete);

  return transact(ctx, [&](Conn& conn) -> Status {
    // Another operation may have changed the connection while the request was out; then this one
    // fails and writes nothing.
    TARVO_TRY(Recheck(conn, before.token));
    TARVO_TRY(conn.exec(
        "UPDATE sync_state SET origin = ?, token = ?, device_id = ?, account = ?, issue = '' WHERE id = 1",
        {std::string_view(normalized), std::string_view(answer.token), std::string_view(answer.device.id),
         std::string_view(answer.account.email)}));
    // When the server reports a different space, the sync cursor is reset and the local synced
    // data archived and dropped.
    if (!answer.space_changed) return {};
    TARVO_TRY(conn.exec("UPDATE sync_state SET cursor = 0, last_sync = 0 WHERE id = 1"));
    return dropSynced(conn);
  });
}

Status Store::Enroll(const Context& ctx, std::string_view origin, std::string_view device_name,
                     std::string_view code) {
  absl::MutexLock lock(&syncMu);
  const SyncState before = TARVO_TRY(connection(ctx));
  if (before.connected()) return Fail(ErrEnrolWhileConnected);
  const std::string normalized = TARVO_TRY(syncproto::NormalizeOrigin(origin));
  const std::string name = Trimmed(device_name);
  if (name.empty()) return Fail(ErrNameMissing);
  int64_t n = 0;
  // The revision is read before the request so that joinSpace can tell whether local data changed
  // while the device was being enrolled.
  TARVO_TRY(db_->run(ctx, [&](Conn& conn) -> Status {
    n = TARVO_TRY(revision(conn));
    return {};
  }));

  const syncproto::DeviceRequest req{"desktop", name, std::string(code)};
  syncproto::Enrollment answer;
  TARVO_TRY(syncproto::Client(normalized, "", http_)
                .Request(ctx, "POST", code.empty() ? "/devices" : "/pairings/claim", req, &answer));
  if (answer.token.empty() || answer.device.id.empty()) return Fail(ErrEnrolmentIncomplete);
  // Records of a space started here are new edits; records taken into a
  // claimed space carry no edit time of their own.
  const int64_t modified_at = code.empty() ? NowMillis() : 0;
  const std::string email = answer.account ? answer.account->email : std::string();

  return transact(ctx, [&](Conn& conn) -> Status {
    const SyncState now = TARVO_TRY(state(conn));
    if (now.connected()) return Fail(ErrConnectedMeanwhile);
    int64_t base = n;
    // Joining a space that belongs to an account replaces local synced data, so it is dropped
    // first and the revision after the drop becomes the base; otherwise base stays n and joinSpace
    // rejects any change since.
    if (!email.empty()) {
      const int64_t current = TARVO_TRY(revision(conn));
      if (current != base) return Fail(ErrDataChanged);
      TARVO_TRY(dropSynced(conn));
      base = TARVO_TRY(revision(conn));
    }
    SyncState joined;
    joined.origin = normalized;
    joined.token = answer.token;
    joined.device_id = answer.device.id;
    joined.account = email;
    return joinSpace(conn, base, modified_at, joined);
  });
}

Result<bool> Store::removed(const Context& ctx, const std::string& token, std::string_view issue) {
  bool dropped = false;
  TARVO_TRY(transact(ctx, [&](Conn& conn) -> Status {
    // Set fresh at the start of the body, so it reflects only the last run of the body.
    dropped = false;
    const SyncState now = TARVO_TRY(state(conn));
    // A token that no longer matches means another operation already changed the connection, so
    // this does nothing and reports false.
    if (now.token != token) return {};
    // Only a connection with an account drops local synced data; a device-only one keeps it.
    if (!now.account.empty()) {
      TARVO_TRY(dropSynced(conn));
      dropped = true;
    }
    TARVO_TRY(conn.exec(
        "UPDATE sync_state SET token = '', account = '', device_id = '', issue = ?, cursor = 0, last_sync = 0 "
        "WHERE id = 1 AND token = ?",
        {issue, std::string_view(token)}));
    return {};
  }));
  return dropped;
}

Result<std::string> Store::authenticated(const Context& ctx, std::string_view method, std::string_view path,
                                         bool want_answer) {
  const SyncState conn = TARVO_TRY(connection(ctx));
  if (!conn.connected()) return Fail(ErrNotConnected);
  auto answer = syncproto::Client(conn.origin, conn.token, http_).Send(ctx, method, path, std::nullopt, want_answer);
  // Only a 401 is treated as this device having been removed: the connection is cleared and the
  // original error still returned, joined with the clearing error if that fails.
  if (answer || !syncproto::IsStatus(answer.error(), 401)) return answer;
  if (auto gone = removed(ctx, conn.token, kIssueRemoved); !gone) return Fail(Join(answer.error(), gone.error()));
  return answer;
}

Result<syncproto::Pairing> Store::Pairing(const Context& ctx) {
  const std::string body = TARVO_TRY(authenticated(ctx, "POST", "/pairings", true));
  return jsjson::Decode<syncproto::Pairing>(body);
}

Result<syncproto::DeviceList> Store::Devices(const Context& ctx) {
  const std::string body = TARVO_TRY(authenticated(ctx, "GET", "/devices", true));
  syncproto::DeviceList list = TARVO_TRY(jsjson::Decode<syncproto::DeviceList>(body));
  // Revoked devices, those with a revocation time, are left out of the list.
  std::erase_if(list.devices, [](const syncproto::Device& d) { return !d.revoked_at.empty(); });
  return list;
}

Status Store::Remove(const Context& ctx, std::string_view device_id) {
  absl::MutexLock lock(&syncMu);
  const SyncState before = TARVO_TRY(connection(ctx));
  TARVO_TRY(authenticated(ctx, "DELETE", "/devices/" + syncproto::PathEscape(device_id), false));
  // Removing another device touches only the server; removing this one also disconnects locally
  // with its own issue.
  if (device_id != before.device_id) return {};
  TARVO_TRY(removed(ctx, before.token, kIssueDisconnected));
  return {};
}

Status Store::Logout(const Context& ctx) {
  absl::MutexLock lock(&syncMu);
  const SyncState before = TARVO_TRY(connection(ctx));
  if (!before.connected()) return {};
  if (!before.device_id.empty()) {
    const syncproto::Client client(before.origin, before.token, http_);
    // A failed revoke is only logged, so the local logout goes ahead even without the server.
    if (Status st = client.Request(ctx, "DELETE", "/devices/" + syncproto::PathEscape(before.device_id),
                                   syncproto::kNoBody);
        !st)
      log::Warn("logout_revoke", {{"error", st.error()}});
  }
  // A device-only connection is cleared without dropping local data.
  if (before.account.empty()) {
    TARVO_TRY(removed(ctx, before.token, ""));
    return {};
  }
  return transact(ctx, [&](Conn& conn) -> Status {
    const int64_t changed = TARVO_TRY(conn.exec(
        "UPDATE sync_state SET token = '', device_id = '', account = '', issue = '', cursor = 0, last_sync = 0 "
        "WHERE id = 1 AND token = ?",
        {std::string_view(before.token)}));
    // No row changed means the token had already changed, so nothing is dropped.
    if (changed == 0) return {};
    return dropSynced(conn);
  });
}

Result<local::SyncStatus> Store::SyncStatus(const Context& ctx) {
  const SyncState s = TARVO_TRY(connection(ctx));
  // connected is derived from the stored state, not stored on its own.
  return local::SyncStatus{s.origin, s.connected(), s.last_sync, s.issue, s.account};
}

}  // namespace tarvo::local
