/*
 * Runs an HTTP sync service on the net server. Every request is logged, then may be taken by a
 * one-shot injected fault, and otherwise goes to handle, which routes by method and path while
 * holding mu_. Sign-in, enrolment and pairing routes need no token; every other route needs the
 * bearer token of an unrevoked device and acts on that device's space. A space keeps one latest
 * record per store and key, each tagged with the space's running seq, so push advances seq and
 * pull reads records above a cursor in seq order. Test-side calls such as put, get and inject take
 * the same mutex as the handlers.
 */
#include "fakes/sync_service.h"

#include <absl/time/clock.h>
#include <absl/time/time.h>

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "base/random.h"
#include "jsjson/codec.h"
#include "net/server.h"

namespace tarvo::fakes {

namespace {

net::Answer Json(int status, std::string body) {
  return net::Answer::Text(status, std::move(body), "application/json");
}

// Builds the body {"error":{"message":...}} that every refusal below carries.
net::Answer Failure(int status, std::string_view message) {
  jsjson::Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.key("message");
  w.string(message);
  w.end_object();
  w.end_object();
  return Json(status, w.take());
}

template <class T>
net::Answer Ok(const T& value) {
  return Json(200, jsjson::Marshal(value).value());
}

std::string Rfc3339(absl::Time t) { return absl::FormatTime(absl::RFC3339_full, t, absl::UTCTimeZone()); }

int64_t NowMillis() { return absl::ToUnixMillis(absl::Now()); }

// Turns each "%" followed by two hex digits into one byte and copies everything else unchanged, so
// "dev%2D7" becomes "dev-7"; a "%" with fewer than two characters after it is kept as it is.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int v = 0;
    if (s[i] == '%' && i + 2 < s.size() && std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ec == std::errc()) {
      out += static_cast<char>(v);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

SyncService::SyncService() : SyncService(Options{}) {}

SyncService::SyncService(Options options) : options_(std::move(options)) {
  net::ServerOptions o;
  o.name = "fake_sync_service";
  o.max_workers = 16;
  o.admit = [](const net::RequestHead&) { return net::Admission::Accept(64u << 20); };
  o.serve = [this](net::IncomingRequest& hr, net::Exchange& x) {
    // The request is logged before any fault is looked at, so count and auth also see requests
    // that were dropped, delayed or answered by a fault.
    ReceivedRequest req{hr.method, hr.target, {}, std::move(hr.body)};
    for (auto& h : hr.headers) req.headers.emplace_back(std::move(h.name), std::move(h.value));
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // A fault matches by prefix against the whole target, query included. A delay with no status
    // falls through to the normal answer once it ends; if the service is being destroyed, wait
    // returns false and the request ends with no answer.
    if (std::optional<Fault> f = take_fault(req.path)) {
      if (f->delay.count() > 0 && !wait(f->delay)) return;
      if (f->drop) {
        // Opening a stream and aborting it at once cuts the connection after the head, so the
        // client sees a lost connection rather than an HTTP status.
        x.stream(200, {{"Content-Type", "application/json"}})->abort();
        return;
      }
      if (f->status != 0) {
        x.respond(Json(f->status, f->body));
        return;
      }
    }
    x.respond(handle(req));
  };
  auto server = net::Server::Start(std::move(o));
  if (!server) throw std::runtime_error("fake sync service: " + server.error().text());
  server_ = std::move(*server);
}

// stopping_ is set under the lock and cv_ is woken before the server stops, so handlers blocked in
// wait return at once instead of sleeping out their delay.
SyncService::~SyncService() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
}

std::string SyncService::origin() const { return server_->origin(); }

void SyncService::inject(Fault f) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(f));
}

// Replaces rather than adds to an earlier shift; pull subtracts it from every cursor it returns,
// including the cursor echoed back when nothing changed.
void SyncService::rewind_cursors(int64_t by) {
  std::lock_guard lock(mu_);
  cursor_shift_ = by;
}

void SyncService::set_max_push(size_t n) {
  std::lock_guard lock(mu_);
  options_.max_push = n;
}

void SyncService::set_page_size(size_t n) {
  std::lock_guard lock(mu_);
  options_.page_size = n;
}

std::string SyncService::code_for(const std::string& email) const {
  std::lock_guard lock(mu_);
  auto it = codes_.find(email);
  return it == codes_.end() ? std::string() : it->second;
}

// Each call gives the address a fresh space, so calling it again for an existing account replaces
// its password and leaves its earlier data behind.
void SyncService::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(mu_);
  accounts_[email] = Acct{password, new_space(email)};
}

// Writes as device id "other-device"; a nullopt value becomes a tombstone whose stored value is
// empty. The device is looked up by id without checking revocation, and an unknown id throws
// invalid_argument.
int64_t SyncService::put(const std::string& device_id, const std::string& store, const std::string& key,
                         std::optional<std::string> value) {
  std::lock_guard lock(mu_);
  const Dev* dev = device_by_id(device_id);
  if (!dev) throw std::invalid_argument("fake sync service: no device " + device_id);
  return write(spaces_[dev->space], "other-device", store, key, jsjson::Raw{value.value_or("")}, !value,
               NowMillis());
}

// Tombstones are returned too, so a deleted key yields a record with deleted set rather than
// nullopt.
std::optional<syncproto::Record> SyncService::get(const std::string& device_id, const std::string& store,
                                                  const std::string& key) const {
  std::lock_guard lock(mu_);
  const Dev* dev = device_by_id(device_id);
  if (!dev) return std::nullopt;
  const Space& space = spaces_.at(dev->space);
  auto it = space.records.find({store, key});
  if (it == space.records.end()) return std::nullopt;
  return it->second.second;
}

std::vector<syncproto::Device> SyncService::devices(const std::string& device_id) const {
  std::lock_guard lock(mu_);
  std::vector<syncproto::Device> out;
  const Dev* dev = device_by_id(device_id);
  if (!dev) return out;
  for (const Dev& d : devices_)
    if (d.space == dev->space) out.push_back(d.info);
  return out;
}

std::vector<ReceivedRequest> SyncService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The prefix is compared against the target as received, query included, so "/v1/sync/pull"
// matches every pull whatever its cursor.
std::vector<ReceivedRequest> SyncService::requests(const std::string& prefix) const {
  std::lock_guard lock(mu_);
  std::vector<ReceivedRequest> out;
  for (const auto& r : requests_)
    if (r.path.starts_with(prefix)) out.push_back(r);
  return out;
}

// Faults are tried in injection order and the first whose path prefixes the target is removed, so
// each fault affects one request; with faults for "/v1/sync" and then "/v1/sync/push", the next
// push takes the first.
std::optional<SyncService::Fault> SyncService::take_fault(const std::string& target) {
  std::lock_guard lock(mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (!target.starts_with(it->path)) continue;
    Fault f = std::move(*it);
    faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

// True when the whole delay elapsed; false as soon as the destructor sets stopping_.
bool SyncService::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// next_id_ is shared with new_device, so ids interleave: a first space is "space-1" and the device
// enrolled into it "dev-2".
std::string SyncService::new_space(const std::string& account) {
  const std::string id = "space-" + std::to_string(++next_id_);
  spaces_[id].account = account;
  return id;
}

SyncService::Dev& SyncService::new_device(const std::string& space, const std::string& name) {
  Dev& d = devices_.emplace_back();
  d.info = syncproto::Device{"dev-" + std::to_string(++next_id_), name, "desktop", ""};
  // This is the bearer secret device_by_token compares; sign_in replaces it, after which the old
  // token no longer authenticates.
  d.token = random_hex(16);
  d.space = space;
  return d;
}

SyncService::Dev* SyncService::device_by_id(const std::string& id) {
  for (Dev& d : devices_)
    if (d.info.id == id) return &d;
  return nullptr;
}

const SyncService::Dev* SyncService::device_by_id(const std::string& id) const {
  for (const Dev& d : devices_)
    if (d.info.id == id) return &d;
  return nullptr;
}

// Requires "Bearer " followed by a non-empty token and skips revoked devices, so requests from a
// revoked device get 401.
SyncService::Dev* SyncService::device_by_token(const ReceivedRequest& req) {
  const std::string auth = req.header("Authorization");
  if (!auth.starts_with("Bearer ") || auth.size() == 7) return nullptr;
  for (Dev& d : devices_)
    if (d.info.revoked_at.empty() && net::SameSecret(d.token, std::string_view(auth).substr(7))) return &d;
  return nullptr;
}

// Each write advances the space's seq and stores it with the record, replacing the key's earlier
// seq, so the log keeps only the latest change per key: writing a, b, then a again leaves b at seq
// 2 and a at seq 3. The version is one above the stored record's, and deletions keep the record as
// a tombstone so a later write continues its count.
int64_t SyncService::write(Space& space, const std::string& device_id, const std::string& store,
                           const std::string& key, const jsjson::Raw& value, bool deleted, int64_t modified_at) {
  auto& [seq, rec] = space.records[{store, key}];
  seq = ++space.seq;
  rec = syncproto::Record{store, key, deleted ? jsjson::Raw{} : value, deleted, rec.version + 1, modified_at,
                          device_id};
  return rec.version;
}

// All routing runs under mu_, so requests are handled one at a time even with several server
// workers.
net::Answer SyncService::handle(const ReceivedRequest& req) {
  std::lock_guard lock(mu_);
  const std::string& m = req.method;
  const std::string& p = req.path;
  if (m == "POST" && p == "/v1/auth/code") {
    auto body = jsjson::Decode<syncproto::CodeRequest>(req.body);
    if (!body || body->email.empty()) return Failure(400, "请输入邮箱");
    // Each request replaces the address's earlier code with six decimal digits, zero-padded, which
    // code_for reads back.
    codes_[body->email] = fmt::format("{:06}", std::stoul(random_hex(3), nullptr, 16) % 1000000);
    return Json(200, "{}");
  }
  for (const char* method : {"verify", "password", "register", "reset"})
    if (m == "POST" && p == std::string("/v1/auth/") + method) return sign_in(req, method);
  if (m == "POST" && p == "/v1/devices") {
    auto body = jsjson::Decode<syncproto::DeviceRequest>(req.body);
    if (!body || body->name.empty()) return Failure(400, "请输入设备名");
    return enrol(new_space(""), body->name);
  }
  if (m == "POST" && p == "/v1/pairings/claim") {
    auto body = jsjson::Decode<syncproto::DeviceRequest>(req.body);
    if (!body || body->name.empty()) return Failure(400, "请输入设备名");
    std::string space;
    // The fixed pairing code is checked first and creates the shared space on its first claim, so
    // every device using it lands in one space; codes made by POST /v1/pairings are erased when
    // claimed and work once.
    if (!options_.pairing_code.empty() && body->code == options_.pairing_code) {
      if (shared_space_.empty()) shared_space_ = new_space("");
      space = shared_space_;
    } else if (auto it = pairings_.find(body->code); it != pairings_.end()) {
      space = it->second;
      pairings_.erase(it);
    } else {
      return Failure(404, "配对码无效或已过期");
    }
    return enrol(space, body->name);
  }

  // Every route below requires an authenticated device.
  Dev* dev = device_by_token(req);
  if (!dev) return Failure(401, "设备已被移除");
  if (m == "POST" && p == "/v1/pairings") {
    std::string code = random_hex(4);
    pairings_[code] = dev->space;
    // Maps a fresh code to the caller's space; the answer carries an expiry ten minutes from now.
    return Ok(syncproto::Pairing{code, Rfc3339(absl::Now() + absl::Minutes(10))});
  }
  if (m == "GET" && p == "/v1/devices") {
    syncproto::DeviceList list{dev->info.id, {}};
    for (const Dev& d : devices_)
      if (d.space == dev->space) list.devices.push_back(d.info);
    return Ok(list);
  }
  if (m == "DELETE" && p.starts_with("/v1/devices/")) {
    // Offset 12 is the length of "/v1/devices/"; the rest is the percent-decoded id. Only an
    // unrevoked device of the caller's own space can be revoked, so revoking the same device twice
    // gets 404 the second time.
    Dev* target = device_by_id(PercentDecode(std::string_view(p).substr(12)));
    if (!target || target->space != dev->space || !target->info.revoked_at.empty())
      return Failure(404, "设备不存在");
    target->info.revoked_at = Rfc3339(absl::Now());
    return net::Answer::Empty(204);
  }
  if (m == "POST" && p == "/v1/sync/push") return push(*dev, req);
  // Pull is matched by prefix because its cursor travels in the query.
  if (m == "GET" && p.starts_with("/v1/sync/pull?since=")) return pull(*dev, req);
  return Failure(404, "no such route");
}

net::Answer SyncService::sign_in(const ReceivedRequest& req, const std::string& method) {
  auto body = jsjson::Decode<syncproto::SignInRequest>(req.body);
  if (!body || body->email.empty()) return Failure(400, "请输入邮箱");
  // A code is good if it is the last one sent to this address or the fixed login code from the
  // options.
  auto code = codes_.find(body->email);
  const bool code_ok = (code != codes_.end() && code->second == body->code) ||
                       (!options_.login_code.empty() && body->code == options_.login_code);
  auto acct = accounts_.find(body->email);
  bool created = false;
  // Password sign-in never creates an account and fails for accounts without a password, such as
  // those made through verify.
  if (method == "password") {
    if (acct == accounts_.end() || acct->second.password.empty() || acct->second.password != body->password)
      return Failure(400, "邮箱或密码错误");
  } else {
    if (!code_ok) return Failure(400, "验证码错误");
    // The sent code is used up before the checks below, so a refused register or reset needs a new
    // code.
    if (code != codes_.end()) codes_.erase(code);
    if (method == "register" && acct != accounts_.end()) return Failure(409, "账号已存在");
    if (method == "reset" && acct == accounts_.end()) return Failure(404, "账号不存在");
    if (acct == accounts_.end()) {
      acct = accounts_.emplace(body->email, Acct{}).first;
      created = true;
    }
    // verify leaves the password as it is; register and reset store the one given.
    if (method != "verify") acct->second.password = body->password;
  }

  // A bearer token on the sign-in request names the calling device, which is then kept or moved
  // instead of a new one being made.
  Dev* dev = device_by_token(req);
  bool space_changed = false;
  if (created && dev && spaces_[dev->space].account.empty()) {
    // A new account adopts the data space the paired device already has.
    acct->second.space = dev->space;
    spaces_[dev->space].account = body->email;
  } else if (acct->second.space.empty()) {
    acct->second.space = new_space(body->email);
  }
  // A device already in the account's space only gets a new token and space_changed stays false. A
  // device from another space is moved in, and without a token a new device is made; in both cases
  // space_changed is true unless the account was just created.
  if (dev && dev->space == acct->second.space) {
    dev->token = random_hex(16);
  } else {
    space_changed = !created;
    if (dev) {
      dev->space = acct->second.space;
      dev->token = random_hex(16);
    } else {
      dev = &new_device(acct->second.space, body->name);
    }
  }
  return Ok(syncproto::loginResult{dev->token, created, space_changed, dev->info, syncproto::Account{body->email}});
}

net::Answer SyncService::enrol(const std::string& space, const std::string& name) {
  Dev& d = new_device(space, name);
  syncproto::Enrollment e{std::nullopt, d.info, d.token};
  // The answer names an account only when the space belongs to one.
  if (!spaces_[space].account.empty()) e.account = syncproto::Account{spaces_[space].account};
  return Ok(e);
}

net::Answer SyncService::push(Dev& dev, const ReceivedRequest& req) {
  auto body = jsjson::Decode<syncproto::PushRequest>(req.body);
  if (!body) return Failure(400, "无效的推送");
  // The size check refuses the whole batch with 413 before any change is applied.
  if (options_.max_push > 0 && body->changes.size() > options_.max_push) return Failure(413, "推送批次过大");
  Space& space = spaces_[dev.space];
  syncproto::PushResult out;
  for (const syncproto::Change& c : body->changes) {
    syncproto::ChangeResult r{c.store, c.key, "applied", 0, std::nullopt};
    auto it = space.records.find({c.store, c.key});
    // known is 0 for a key never written, and such a change is applied whatever its base_version.
    const int64_t known = it == space.records.end() ? 0 : it->second.second.version;
    // With stored version 3, a change with base_version 2 is rejected and answered with version 3
    // and the current record.
    if (known > 0 && c.base_version != known) {
      r.status = "rejected";
      r.version = known;
      r.current = it->second.second;
    } else if (known > 0 && it->second.second.deleted == c.deleted &&
               (c.deleted || it->second.second.value == c.value)) {
      r.status = "unchanged";
      r.version = known;
    } else {
      r.version = write(space, dev.info.id, c.store, c.key, c.value, c.deleted, c.modified_at);
    }
    out.results.push_back(std::move(r));
  }
  // The cursor is the space's seq after all writes, which also counts writes from other devices.
  out.cursor = space.seq;
  return Ok(out);
}

net::Answer SyncService::pull(Dev& dev, const ReceivedRequest& req) {
  // The cursor must be a whole decimal integer with nothing after it, else 400.
  const std::string_view since_text = std::string_view(req.path).substr(std::string_view("/v1/sync/pull?since=").size());
  int64_t since = 0;
  const auto [end, ec] = std::from_chars(since_text.data(), since_text.data() + since_text.size(), since);
  if (ec != std::errc() || end != since_text.data() + since_text.size()) return Failure(400, "无效游标");
  const Space& space = spaces_[dev.space];
  // Records are reordered by seq so a page holds the oldest changes after since: with seqs 2 and 3
  // above since 0 and page_size 1, the page holds seq 2 with cursor 2 and has_more, and a pull
  // from 2 then gets seq 3.
  std::map<int64_t, const syncproto::Record*> after;
  for (const auto& [k, entry] : space.records)
    if (entry.first > since) after.emplace(entry.first, &entry.second);
  // With no newer records the cursor stays at since.
  syncproto::PullResult out{{}, since, false};
  for (const auto& [seq, rec] : after) {
    // has_more is set only when a record remains after a full page, so a page that exactly uses up
    // the records reports false.
    if (out.changes.size() == options_.page_size) {
      out.has_more = true;
      break;
    }
    out.changes.push_back(*rec);
    out.cursor = seq;
  }
  out.cursor -= cursor_shift_;
  return Ok(out);
}

}  // namespace tarvo::fakes
