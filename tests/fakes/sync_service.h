// A sync service on loopback for tests: accounts with sign-in codes and
// passwords, data spaces with per-record versions and a change log read in
// cursor pages, push verdicts, device enrolment, pairing codes, device lists
// and revocation — the wire of syncproto/wire.h.
//
//   fakes::SyncService service;
//   store->Enroll(ctx, service.origin(), "pc", "");
//   service.put(device_id, "plans", "p1", R"({"id":"p1"})");  // another device's write
//   service.inject(Fault::Answer("/v1/sync/push", 413));           // the next push only
//
// Faults are taken by the first request whose path starts with theirs: a
// status with a body (a hostile 200 answer too), a delay before the normal
// answer, or a dropped connection. Safe for concurrent use; the destructor
// ends delays and stops the server.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fakes/openai_server.h"
#include "syncproto/wire.h"

namespace tarvo::net {
class Server;
class Exchange;
struct IncomingRequest;
struct Answer;
}  // namespace tarvo::net

namespace tarvo::fakes {

class SyncService {
 public:
  struct Options {
    size_t page_size = 100;  // records per pull page
    size_t max_push = 0;     // changes per push before 413; 0: any number
    // Accepted for every e-mail besides the codes sent by /auth/code.
    std::string login_code;
    // A pairing code that never expires and always joins the same space.
    std::string pairing_code;
  };

  struct Fault {
    std::string path;  // a prefix of the request path (query included)
    int status = 0;    // 0: the normal answer (after the delay)
    std::string body;  // with a status: the answer's body as given
    std::chrono::milliseconds delay{0};
    bool drop = false;  // close the connection without an answer

    static Fault Answer(std::string path, int status, std::string body = {}) {
      return {std::move(path), status, std::move(body), {}, false};
    }
    static Fault Delay(std::string path, std::chrono::milliseconds d) { return {std::move(path), 0, {}, d, false}; }
    static Fault Drop(std::string path) { return {std::move(path), 0, {}, {}, true}; }
  };

  SyncService();
  explicit SyncService(Options options);
  ~SyncService();
  SyncService(const SyncService&) = delete;
  SyncService& operator=(const SyncService&) = delete;

  // "http://127.0.0.1:PORT"
  std::string origin() const;

  void inject(Fault f);
  // Later pull answers give cursors this much lower than the truth.
  void rewind_cursors(int64_t by);
  void set_max_push(size_t n);
  void set_page_size(size_t n);

  // The last code /auth/code sent to the address ("" when none).
  std::string code_for(const std::string& email) const;
  void add_account(const std::string& email, const std::string& password);
  // Writes a record into the device's space as another device would; the
  // new version. nullopt value: a deletion.
  int64_t put(const std::string& device_id, const std::string& store, const std::string& key,
              std::optional<std::string> value);
  std::optional<syncproto::Record> get(const std::string& device_id, const std::string& store,
                                       const std::string& key) const;
  // The devices sharing the device's space, revoked ones included.
  std::vector<syncproto::Device> devices(const std::string& device_id) const;
  std::vector<ReceivedRequest> requests() const;
  // Requests whose path starts with the prefix.
  std::vector<ReceivedRequest> requests(const std::string& prefix) const;

 private:
  struct Dev {
    syncproto::Device info;
    std::string token;
    std::string space;
  };
  struct Space {
    std::string account;  // e-mail; "" for a space of paired devices only
    int64_t seq = 0;      // position of the latest change
    std::map<std::pair<std::string, std::string>, std::pair<int64_t, syncproto::Record>> records;  // seq, record
  };
  struct Acct {
    std::string password;
    std::string space;
  };

  net::Answer handle(const ReceivedRequest& req);
  net::Answer sign_in(const ReceivedRequest& req, const std::string& method) /* mu_ held */;
  net::Answer enrol(const std::string& space, const std::string& name) /* mu_ held */;
  net::Answer push(Dev& dev, const ReceivedRequest& req) /* mu_ held */;
  net::Answer pull(Dev& dev, const ReceivedRequest& req) /* mu_ held */;
  Dev* device_by_token(const ReceivedRequest& req) /* mu_ held */;
  Dev* device_by_id(const std::string& id) /* mu_ held */;
  const Dev* device_by_id(const std::string& id) const /* mu_ held */;
  Dev& new_device(const std::string& space, const std::string& name) /* mu_ held */;
  std::string new_space(const std::string& account) /* mu_ held */;
  int64_t write(Space& space, const std::string& device_id, const std::string& store, const std::string& key,
                const jsjson::Raw& value, bool deleted, int64_t modified_at) /* mu_ held */;
  std::optional<Fault> take_fault(const std::string& target);
  bool wait(std::chrono::milliseconds d);

  std::unique_ptr<net::Server> server_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  Options options_;
  int64_t cursor_shift_ = 0;
  int next_id_ = 0;
  std::deque<Fault> faults_;
  std::vector<ReceivedRequest> requests_;
  std::map<std::string, std::string> codes_;  // e-mail → code
  std::map<std::string, Acct> accounts_;
  std::map<std::string, Space> spaces_;
  std::deque<Dev> devices_;                       // in enrolment order; stable references
  std::map<std::string, std::string> pairings_;  // code → space
  std::string shared_space_;                     // joined by options_.pairing_code
};

}  // namespace tarvo::fakes
