// Raw HTTP/1.1 over loopback, byte for byte, so tests can send exactly what
// a client library would fix up on its own and see exactly what came back.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::testing {

struct RawResponse {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;  // as sent (chunked bodies still chunked)

  // The body with the chunked coding removed, when it was chunked.
  std::string decoded() const {
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return body;
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
      const size_t eol = body.find("\r\n", at);
      if (eol == std::string::npos) break;
      const size_t n = std::stoul(body.substr(at, eol - at), nullptr, 16);
      if (n == 0) break;
      out.append(body, eol + 2, n);
      at = eol + 2 + n + 2;
    }
    return out;
  }
};

// One client connection that the test drives step by step.
class RawConnection {
 public:
  explicit RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view bytes) {
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Reads until the peer closes, `until` appears in what was read, or the
  // timeout passes; everything read so far.
  std::string read(std::chrono::milliseconds timeout, std::string_view until = {}) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    char buf[16384];
    while (fd_ >= 0) {
      if (!until.empty() && got_.find(until) != std::string::npos) break;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_by_peer_ = true;
        break;
      }
      got_.append(buf, static_cast<size_t>(n));
    }
    return got_;
  }
  bool closed_by_peer() const { return closed_by_peer_; }

  // Splits what was read into a response.
  RawResponse response() const {
    RawResponse r;
    const size_t split = got_.find("\r\n\r\n");
    if (split == std::string::npos) return r;
    r.head = got_.substr(0, split);
    r.body = got_.substr(split + 4);
    if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
    return r;
  }

 private:
  int fd_ = -1;
  std::string got_;
  bool closed_by_peer_ = false;
};

// Sends the request and reads the answer until the server closes the
// connection (so send "Connection: close") or five seconds pass.
inline RawResponse RawRequest(int port, std::string_view request,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  RawConnection c(port);
  if (!c.send(request)) return {};
  c.read(timeout);
  return c.response();
}

}  // namespace tarvo::testing
