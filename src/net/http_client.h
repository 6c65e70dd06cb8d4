// Outbound HTTP over libcurl: the answer's status and headers first, then its
// body read piece by piece on the calling thread, every wait ended promptly
// by the caller's Context, connections kept for reuse between exchanges.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/header.h"

namespace tarvo::net {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // Redirects are followed (at most 10) unless switched off; a 3xx answer
  // then comes back to the caller like any other.
  bool follow_redirects = true;
  // Bounds setting up the connection (TCP and TLS); zero: the client's own.
  std::chrono::milliseconds connect_timeout{0};
};

class Client;

// An answer whose status and headers have arrived. Its body is read with
// Read; destroying it before the end abandons the exchange (and closes
// the connection). It must not outlive its Client.
class Response {
 public:
  ~Response();
  Response(const Response&) = delete;
  Response& operator=(const Response&) = delete;

  int status() const;
  const std::vector<Header>& headers() const;
  // The first value of the named header (ASCII case ignored), or "".
  std::string_view header(std::string_view name) const;

  // Up to n bytes of the body into buf: the count, 0 at its end. A broken
  // connection and a cancelled Context are errors.
  Result<size_t> Read(char* buf, size_t n);
  // The body up to its end or up to limit bytes, whichever comes first.
  Result<std::string> ReadAll(size_t limit);

 private:
  friend class Client;
  struct Exchange;
  explicit Response(std::unique_ptr<Exchange> x);
  std::unique_ptr<Exchange> x_;
};

class Client {
 public:
  struct Options {
    size_t max_idle = 64;            // idle connections kept in total
    size_t max_idle_per_host = 32;   // idle connections kept per host
    size_t max_conns_per_host = 64;  // exchanges at once per host; more wait
    std::chrono::seconds idle_timeout{90};
    // TCP and TLS set-up together; libcurl does not time them apart.
    std::chrono::milliseconds connect_timeout{30000};
    // Only when the caller sends "Expect: 100-continue" itself.
    std::chrono::milliseconds expect_continue_timeout{1000};
    bool http2 = true;  // offered over TLS; plain connections stay HTTP/1.1
  };

  Client();
  explicit Client(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and returns once the final answer's headers are in. A
  // transport failure, or ctx ending first, is an error naming the method
  // and the address (never its query or credentials). ctx stays bound to
  // the answer: ending it also ends reading the body.
  Result<std::unique_ptr<Response>> Do(const Context& ctx, const Request& req);

 private:
  friend class Response;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

// The process's shared client, made on first use with the default options.
Client& DefaultClient();

}  // namespace tarvo::net
