/*
 * Forwards the page's chat requests to a remote service. New checks and normalises the service
 * origin, and admit accepts bodies up to kMaxBody. serve rebuilds each request for base_ plus
 * "/v1/ai/chat", filters headers in both directions, adds a bearer token and a client tag, and
 * streams the answer back piece by piece.
 */
#include "desktop/remote_chat.h"

#include <array>

#include "base/log.h"
#include "base/text.h"
#include "desktop/app.h"

namespace tarvo::desktop {
namespace {

// What the page sends is at most a few hundred kilobytes; the service
// judges the rest.
constexpr size_t kMaxBody = 4u << 20;

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && ascii_iequal(s.substr(0, prefix.size()), prefix);
}

// Headers that belong to one connection, or that would tell the service
// about hops it has no business with; and the ones the proxy sets itself.
bool Dropped(std::string_view name) {
  // Names are compared without regard to ASCII case.
  static constexpr std::array<std::string_view, 14> kNames{
      "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Proxy-Connection", "TE",
      "Trailer",    "Transfer-Encoding", "Upgrade", "Forwarded", "Host", "Authorization", "Origin", "Content-Length"};
  for (std::string_view n : kNames)
    if (ascii_iequal(n, name)) return true;
  // Any X-Forwarded- header, such as X-Forwarded-For, is dropped as well.
  return StartsWithNoCase(name, "X-Forwarded-");
}

bool DroppedFromAnswer(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kNames{"Connection", "Keep-Alive", "Proxy-Authenticate",
                                                          "Proxy-Connection", "TE", "Trailer", "Transfer-Encoding",
                                                          "Content-Length"};
  for (std::string_view n : kNames)
    if (ascii_iequal(n, name)) return true;
  // A header with no name is not passed on.
  return name.empty();
}

// Sent when the service could not be reached at all; the body is a JSON error with the code
// upstream_unavailable.
net::Answer Unavailable() {
  return {.status = 502,
          .headers = {{"Content-Type", "application/json"}},
          .body = R"({"error":{"code":"upstream_unavailable","diagnostic_id":"","message":"暂时连不上 Tarvo 服务，请检查网络后重试"}})"
                  "\n"};
}

}  // namespace

Result<std::unique_ptr<RemoteChat>> RemoteChat::New(std::string origin, std::function<std::string()> token,
                                                    net::Client* client) {
  const std::string given = origin;
  while (origin.ends_with('/')) origin.pop_back();
  const size_t scheme_end = origin.find("://");
  std::string scheme = scheme_end == std::string::npos ? "" : origin.substr(0, scheme_end);
  for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string rest = scheme_end == std::string::npos ? "" : origin.substr(scheme_end + 3);
  // The query and fragment are cut from the kept base; any path before them is kept.
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  const std::string host = rest.substr(0, slash);
  // A host containing whitespace or "@" is refused.
  const bool clean = host.find_first_of(" \t\r\n@") == std::string::npos;
  if ((scheme != "https" && scheme != "http") || host.empty() || !clean)
    return Fail("AI 服务地址无效: " + quote(given));
  std::unique_ptr<RemoteChat> r(new RemoteChat());
  r->base_ = scheme + "://" + rest;
  r->token_ = std::move(token);
  r->client_ = client ? client : &net::DefaultClient();
  return r;
}

net::Admission RemoteChat::admit(const net::RequestHead&) { return net::Admission::Accept(kMaxBody); }

void RemoteChat::serve(net::IncomingRequest& req, net::Exchange& x) {
  net::Request out;
  out.method = req.method;
  const size_t query = req.target.find('?');
  // The page's query string, if any, is carried over; its path is replaced.
  out.url = base_ + "/v1/ai/chat" + (query == std::string::npos ? "" : req.target.substr(query));
  out.follow_redirects = false;
  for (net::Header& h : req.headers)
    if (!Dropped(h.name)) out.headers.push_back(std::move(h));
  // An empty token adds no Authorization header, and the page's own Authorization header was
  // already dropped above.
  if (std::string token = token_(); !token.empty()) out.headers.push_back({"Authorization", "Bearer " + token});
  out.headers.push_back({"X-Tarvo-Client", "tarvo-desktop/" + std::string(kAppVersion)});
  out.body = std::move(req.body);

  auto resp = client_->Do(x.context(), out);
  if (!resp) {
    log::Warn("ai_remote", {{"error", resp.error()}});
    return x.respond(Unavailable());
  }
  std::vector<net::Header> headers;
  for (const net::Header& h : (*resp)->headers())
    if (!DroppedFromAnswer(h.name)) headers.push_back(h);
  // The status and headers go out before any of the body is read.
  auto stream = x.stream((*resp)->status(), std::move(headers));
  char buf[16384];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof buf);
    if (!n) {
      log::Warn("ai_remote", {{"error", n.error()}});
      // A read error after the headers were sent aborts the stream instead of finishing it.
      return stream->abort();
    }
    // A zero-byte read marks the end of the answer.
    if (*n == 0) return stream->finish();
    // Each piece goes to the page as soon as it arrives.
    if (!stream->write(std::string_view(buf, *n))) return;
  }
}

}  // namespace tarvo::desktop
