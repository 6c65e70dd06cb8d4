// An update service on loopback: a release manifest and packages at paths
// the test chooses, each served whole or streamed slowly, cut short or held
// at a gate.
//
//   fakes::UpdateServer server;
//   server.put("/downloads/latest.json", fakes::Served::Whole(manifest));
//   server.put("/p.bin", fakes::Served::Streamed(bytes, 1 << 20));
//   source.origin = server.origin();
//
// Unknown paths get 404. Safe for concurrent use; the destructor opens every
// gate, ends every answer and joins the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/header.h"

namespace tarvo::net {
class Server;
}

namespace tarvo::fakes {

struct Served {
  int status = 200;
  std::shared_ptr<const std::string> body;
  // Streamed (chunked, no Content-Length) in pieces of this many bytes,
  // `gap` apart; 0: one whole answer with its length.
  size_t piece = 0;
  std::chrono::milliseconds gap{0};
  // The connection is cut after this many bytes of the body.
  std::optional<size_t> drop_after;
  // The body waits until the test opens this gate.
  std::string gate;
  std::vector<net::Header> headers;

  static Served Whole(std::string body, int status = 200);
  static Served Streamed(std::string body, size_t piece, std::chrono::milliseconds gap = {});
};

// A manifest for one package of this platform's "amd64".
std::string ManifestJSON(std::string_view version, std::string_view url, std::string_view sha256, int64_t size);
// Lower-case hex SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

struct UpdateRequest {
  std::string path;
  std::vector<net::Header> headers;
};

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // "http://127.0.0.1:PORT"
  const std::string& origin() const { return origin_; }
  void put(std::string path, Served served);
  void open_gate(const std::string& name);
  std::vector<UpdateRequest> requests() const;
  // True once a request for path has arrived, false after the timeout.
  bool wait_for(std::string_view path, std::chrono::milliseconds timeout) const;

 private:
  bool wait(std::chrono::milliseconds d);
  bool wait_gate(const std::string& name);

  std::unique_ptr<net::Server> server_;
  std::string origin_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Served, std::less<>> files_;
  std::set<std::string> open_gates_;
  std::vector<UpdateRequest> requests_;
};

}  // namespace tarvo::fakes
