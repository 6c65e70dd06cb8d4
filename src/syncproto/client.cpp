/*
 * Parses and checks the sync origin the user types, sends every sync request and turns failed
 * answers into errors. NormalizeOrigin splits the text into scheme, authority and tail, checks
 * each part by hand, and allows plain http only when LocalHost accepts the host. Client::Send
 * builds the request under its own time limit, uses the injected HTTP client or the process
 * default, and caps how much of an answer it reads. A non-2xx answer becomes an error that carries
 * an HTTPError, whose message ErrorMessage takes from the body through the jsjson field tables
 * declared here. PathEscape encodes one path segment for callers that put ids into paths.
 */
#include "syncproto/client.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>

#include "base/text.h"
#include "net/http_client.h"

namespace tarvo::syncproto {

const Error ErrOriginRoot("请输入同步服务根地址");
const Error ErrOriginHTTPS("请输入 HTTPS 同步服务地址。本机和局域网调试可使用 HTTP。");
const Error ErrBadPath("无效同步接口");
const Error ErrAnswerTooLarge("同步服务应答过大");

namespace {

constexpr size_t kMaxErrorBody = 65536;

// The first character must be a letter; later ones may also be digits, '+', '-' or '.'. For
// example "h" and "svn+ssh" pass, but "1http" stops at once.
bool SchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return first ? alpha : alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Letters, digits, "-._~" and any non-ASCII byte (internationalised names).
bool HostNameChar(char c) {
  // Each byte is tested on its own, so every byte of a multi-byte UTF-8 name passes through the u
  // >= 0x80 test.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

bool Digits(std::string_view s) {
  // Empty is false, so "host:" with nothing after the colon is refused by NormalizeOrigin's port
  // check.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool LocalIPv4(const std::array<unsigned char, 4>& a) {
  // The ranges are 127/8, 10/8, 172.16/12 and 192.168/16. The 172 range is found by masking the
  // second octet's high nibble: 172.31 gives 31 & 0xF0 = 16 and passes, while 172.32 gives 32 and
  // fails.
  return a[0] == 127 || a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168);
}

// localhost, loopback addresses and private IPv4 ranges (also written as
// IPv4-mapped IPv6). Private IPv6 ranges do not count.
bool LocalHost(std::string_view host, bool bracketed) {
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string h(host);
  if (!bracketed) {
    if (ascii_iequal(h, "localhost")) return true;
    std::array<unsigned char, 4> v4{};
    return inet_pton(AF_INET, h.c_str(), v4.data()) == 1 && LocalIPv4(v4);
  }
  std::array<unsigned char, 16> v6{};
  if (inet_pton(AF_INET6, h.c_str(), v6.data()) != 1) return false;
  static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Only ::1 counts as IPv6 loopback; link-local and unique-local IPv6 addresses fall through and
  // are refused.
  if (v6 == kLoopback) return true;
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  // An IPv4-mapped address is ten zero bytes, then 0xFF 0xFF, then the IPv4 address in the last
  // four bytes, which LocalIPv4 then judges.
  return std::memcmp(v6.data(), kMapped, 12) == 0 && LocalIPv4({v6[12], v6[13], v6[14], v6[15]});
}

// ErrorDetail and ErrorBody mirror the shape {"error": {"message": …}}, so jsjson can decode an
// error answer's body through the field tables that follow.
struct ErrorDetail {
  std::string message;
};
struct ErrorBody {
  ErrorDetail error;
};

}  // namespace

}  // namespace tarvo::syncproto

namespace tarvo::jsjson {
template <>
struct Fields<syncproto::ErrorDetail> {
  static constexpr auto list = std::make_tuple(field("message", &syncproto::ErrorDetail::message));
};
template <>
struct Fields<syncproto::ErrorBody> {
  static constexpr auto list = std::make_tuple(field("error", &syncproto::ErrorBody::error));
};
}  // namespace tarvo::jsjson

namespace tarvo::syncproto {

Result<std::string> NormalizeOrigin(std::string_view typed) {
  const std::string_view s = trim_space(typed);
  size_t colon = 0;
  while (colon < s.size() && SchemeChar(s[colon], colon == 0)) ++colon;
  if (colon == 0 || colon >= s.size() || s[colon] != ':' || s.substr(colon + 1, 2) != "//") return Fail(ErrOriginRoot);
  std::string scheme(s.substr(0, colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));

  const std::string_view rest = s.substr(colon + 3);
  const size_t end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, end);
  // With no '/', '?' or '#' the whole rest is the authority and the tail is empty.
  const std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // Only an empty path or "/" is a root; "?" and "#" (even bare) are not.
  if (!tail.empty() && tail != "/") return Fail(ErrOriginRoot);
  // Anything with userinfo (user@host) is refused outright.
  if (authority.find('@') != std::string_view::npos) return Fail(ErrOriginRoot);

  std::string_view host;
  std::string_view port_part;
  const bool bracketed = !authority.empty() && authority.front() == '[';
  if (bracketed) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Fail(ErrOriginRoot);
    // The host excludes the brackets. port_part is whatever follows ']', so "[::1]x" fails the
    // port check because it does not start with ':'.
    host = authority.substr(1, close - 1);
    port_part = authority.substr(close + 1);
    std::array<unsigned char, 16> v6{};
    if (inet_pton(AF_INET6, std::string(host).c_str(), v6.data()) != 1) return Fail(ErrOriginRoot);
  } else {
    // Splitting at the last colon makes "host:port" work. Any other colon stays in the host and
    // fails HostNameChar, so "a:b:1" gives the host "a:b" and is refused.
    const size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    // port_part keeps its leading ':' so that the later check can tell "host:" from "host".
    port_part = c == std::string_view::npos ? std::string_view() : authority.substr(c);
    for (char ch : host)
      if (!HostNameChar(ch)) return Fail(ErrOriginRoot);
  }
  if (host.empty()) return Fail(ErrOriginRoot);
  if (!port_part.empty() && (port_part.front() != ':' || !Digits(port_part.substr(1)))) return Fail(ErrOriginRoot);

  if (scheme != "https" && !(scheme == "http" && LocalHost(host, bracketed))) return Fail(ErrOriginHTTPS);
  return scheme + "://" + std::string(authority);
}

// The text is copied before message is moved into HTTPError, so the error's text and its detail
// both hold the message alone.
Error MakeHTTPError(int status, std::string message) {
  std::string text = message;
  return Error::WithDetail(std::move(text), HTTPError{status, std::move(message)});
}

const HTTPError* AsHTTPError(const Error& err) { return As<HTTPError>(err); }

bool IsStatus(const Error& err, int status) {
  // Errors without an HTTPError, such as transport failures or timeouts, give null here and so
  // never match a status.
  const HTTPError* h = AsHTTPError(err);
  return h && h->status == status;
}

std::string ErrorMessage(std::string_view body) {
  auto decoded = jsjson::Decode<ErrorBody>(body);
  return decoded ? decoded->error.message : std::string();
}

Result<std::string> Client::Send(const Context& ctx, std::string_view method, std::string_view path,
                                 const std::optional<std::string>& body, bool want_answer) const {
  // The path is appended straight after origin + "/v1", so it must supply its own leading '/'.
  if (path.empty() || path.front() != '/') return Fail(ErrBadPath);
  auto [limited, cancel] = Context::WithTimeout(ctx, kRequestLimit);
  // The guard calls cancel on every return, including the early returns inside TARVO_TRY, so the
  // timeout context is always released.
  struct Cancel {
    std::function<void()>& f;
    ~Cancel() { f(); }
  } release{cancel};

  net::Request req;
  req.method = std::string(method);
  req.url = origin_ + "/v1" + std::string(path);
  // Redirects are not followed: a 3xx answer goes to the non-2xx branch and becomes an HTTPError.
  req.follow_redirects = false;
  if (body) {
    req.headers.push_back({"Content-Type", "application/json"});
    req.body = *body;
  }
  if (!token_.empty()) req.headers.push_back({"Authorization", "Bearer " + token_});

  // A null http_ means the process's default client.
  net::Client& http = http_ ? *http_ : net::DefaultClient();
  std::unique_ptr<net::Response> resp = TARVO_TRY(http.Do(limited, req));
  const int status = resp->status();
  if (status >= 200 && status <= 299) {
    // When the caller wants no answer, the body is never read.
    if (!want_answer) return std::string();
    // Asking for one byte more than the limit lets an answer of exactly kMaxAnswerBytes through,
    // while one more byte comes back longer than the limit and is refused.
    std::string answer = TARVO_TRY(resp->ReadAll(kMaxAnswerBytes + 1));
    if (answer.size() > kMaxAnswerBytes) return Fail(ErrAnswerTooLarge);
    return answer;
  }
  // A body cut short reads like one that does not decode: no message.
  auto text = resp->ReadAll(kMaxErrorBody);
  std::string message = text ? ErrorMessage(*text) : std::string();
  // Without a message from the service, the text carries the status number, for example 503.
  if (message.empty()) message = "同步请求失败（" + std::to_string(status) + "）";
  return Fail(MakeHTTPError(status, std::move(message)));
}

// Every byte outside the kept set becomes '%' and two upper-case hex digits, high nibble first.
// For example '/' (0x2F) becomes "%2F", a space becomes "%20" and a UTF-8 byte 0xE5 becomes "%E5",
// so no id can add a path segment.
std::string PathEscape(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ',' ||
                      c == ':' || c == '=' || c == '@';
    if (keep) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace tarvo::syncproto
