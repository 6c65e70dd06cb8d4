// The one way the desktop talks to the sync service: the address rules for
// the origin the user types, and a request routine every sync call goes
// through (time limit, no redirects, bounded answers, the service's error
// messages). Used by the store's account and sync operations.
//
// Client is a value and safe for concurrent use: each call builds its own
// request.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <functional>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "jsjson/codec.h"

namespace tarvo::net {
class Client;
}

namespace tarvo::syncproto {

extern const Error ErrOriginRoot;      // "请输入同步服务根地址"
extern const Error ErrOriginHTTPS;     // "请输入 HTTPS 同步服务地址。本机和局域网调试可使用 HTTP。"
extern const Error ErrBadPath;         // "无效同步接口"
extern const Error ErrAnswerTooLarge;  // "同步服务应答过大"

// "scheme://host[:port]" with the scheme in lower case and the host as typed.
// Plain HTTP only to localhost, loopback and private IPv4 addresses.
Result<std::string> NormalizeOrigin(std::string_view typed);

// A non-success answer; the error's text is the message alone.
struct HTTPError {
  int status = 0;
  std::string message;
};
Error MakeHTTPError(int status, std::string message);
// The HTTPError inside err (at any depth), or nullptr.
const HTTPError* AsHTTPError(const Error& err);
// True when err carries an HTTPError with this status.
bool IsStatus(const Error& err, int status);

// Marks a request without a body.
struct NoBody {};
inline constexpr NoBody kNoBody{};

// Answers larger than this are refused rather than decoded.
inline constexpr size_t kMaxAnswerBytes = 32u << 20;
inline constexpr std::chrono::seconds kRequestLimit{20};

class Client {
 public:
  // http null: the process's default client.
  Client(std::string origin, std::string token, net::Client* http = nullptr)
      : origin_(std::move(origin)), token_(std::move(token)), http_(http) {}

  const std::string& origin() const { return origin_; }

  // Sends `in` as JSON (unless it is kNoBody) to origin + "/v1" + path, with
  // the bearer token when there is one, and decodes a 2xx answer into *out
  // when out is given. Any other status is an HTTPError; transport failures
  // and the 20 s limit come back unchanged.
  template <class In, class Out = NoBody>
  Status Request(const Context& ctx, std::string_view method, std::string_view path, const In& in,
                 Out* out = nullptr) const {
    std::optional<std::string> body;
    if constexpr (!std::is_same_v<In, NoBody>) {
      std::string json = TARVO_TRY(jsjson::Marshal(in));
      json += '\n';
      body = std::move(json);
    }
    const std::string answer = TARVO_TRY(Send(ctx, method, path, body, out != nullptr));
    if constexpr (!std::is_same_v<Out, NoBody>) {
      if (out) *out = TARVO_TRY(jsjson::Decode<Out>(answer));
    }
    return {};
  }

  // The exchange behind Request: the 2xx answer's body (read only when
  // wanted), or the error.
  Result<std::string> Send(const Context& ctx, std::string_view method, std::string_view path,
                           const std::optional<std::string>& body, bool want_answer) const;

 private:
  std::string origin_;
  std::string token_;
  net::Client* http_;
};

// A device id as one path segment: everything but unreserved characters
// and "$&+,:=@" percent-encoded.
std::string PathEscape(std::string_view segment);

// The message of an error answer's body {"error": {"message": "…"}} (names
// in any letter case), or "" when the body does not have that shape.
std::string ErrorMessage(std::string_view body);

}  // namespace tarvo::syncproto
