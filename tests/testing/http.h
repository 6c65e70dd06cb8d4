// A whole HTTP exchange through the app's own client, for tests that need
// a well-behaved client rather than raw bytes.
#pragma once

#include <string>
#include <vector>

#include "net/http_client.h"

namespace tarvo::testing {

struct Fetched {
  int status = 0;  // 0: the exchange failed (see error)
  std::vector<net::Header> headers;
  std::string body;
  std::string error;

  std::string header(std::string_view name) const { return std::string(net::FindHeader(headers, name).value_or("")); }
};

inline Fetched Fetch(const std::string& method, const std::string& url, std::vector<net::Header> headers = {},
                     std::string body = {}) {
  static net::Client client;
  Fetched f;
  net::Request req;
  req.method = method;
  req.url = url;
  req.headers = std::move(headers);
  req.body = std::move(body);
  auto resp = client.Do(Context::Background(), req);
  if (!resp) {
    f.error = resp.error().text();
    return f;
  }
  auto all = (*resp)->ReadAll(size_t{1} << 30);
  if (!all) {
    f.error = all.error().text();
    return f;
  }
  f.status = (*resp)->status();
  f.headers = (*resp)->headers();
  f.body = std::move(*all);
  return f;
}

}  // namespace tarvo::testing
