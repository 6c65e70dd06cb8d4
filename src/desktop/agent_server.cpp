/*
 * This builds the chat's loopback server. An admit callback filters each request by path, method
 * and bearer token before the body is read, and then hands the request to the handler the router
 * picks. The serve callback wraps the exchange so that every answer and stream carries the CORS
 * headers. The token is generated freshly on each start and published with the server's URL
 * through endpoint_.
 */
#include "desktop/agent_server.h"

#include "base/random.h"

namespace tarvo::desktop {
namespace {

// A chat stream holds its worker for the whole run, so there are many.
constexpr size_t kChatWorkers = 256;

const std::vector<net::Header>& CorsHeaders() {
  static const std::vector<net::Header> kCors{
      {"Access-Control-Allow-Origin", "*"},
      {"Access-Control-Allow-Methods", "POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Authorization, Content-Type, Last-Event-ID"},
      {"Access-Control-Allow-Private-Network", "true"},
  };
  return kCors;
}

// The CORS headers are inserted at the front, ahead of the answer's own headers.
void AddCors(std::vector<net::Header>& hs) { hs.insert(hs.begin(), CorsHeaders().begin(), CorsHeaders().end()); }

net::Answer WithCors(net::Answer a) {
  AddCors(a.headers);
  return a;
}

// Every answer of the chat route carries the CORS headers, whoever writes it.
class CorsExchange : public net::Exchange {
 public:
  explicit CorsExchange(net::Exchange& x) : x_(x) {}
  const Context& context() const override { return x_.context(); }
  // Because every respond and stream passes through here, handlers never add CORS headers
  // themselves.
  void respond(net::Answer a) override { x_.respond(WithCors(std::move(a))); }
  std::shared_ptr<net::Stream> stream(int status, std::vector<net::Header> hs) override {
    AddCors(hs);
    return x_.stream(status, std::move(hs));
  }
  bool answered() const override { return x_.answered(); }

 private:
  net::Exchange& x_;
};

net::Answer NotFound() { return net::Answer::Text(404, "404 page not found"); }

}  // namespace

// 32 bytes make 256 bits, which is 42 full 6-bit characters with 4 bits left over, hence the 43
// characters.
std::string NewAgentToken() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string raw = random_bytes(32);
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    // acc may overflow and drop its high bits; this is harmless because the unsigned shift wraps
    // and only the low `bits` bits are still read.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // The leftover bits are shifted up to fill 6: 4 leftover bits are shifted left by 2, with zeros
  // filling the rest.
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

Result<std::unique_ptr<AgentServer>> AgentServer::Start(const Context& ctx, ChatRouter router) {
  std::unique_ptr<AgentServer> s(new AgentServer());
  s->endpoint_.token = NewAgentToken();
  s->router_ = std::move(router);
  // The callbacks capture a raw pointer; the destructor calls stop, which waits for running
  // handlers, so self stays valid while they run.
  AgentServer* self = s.get();

  net::ServerOptions o;
  o.name = "agent_server";
  o.base = ctx;
  o.max_workers = kChatWorkers;
  o.admit = [self](const net::RequestHead& head) {
    // The path is checked before the method, so an OPTIONS request to any other path gets 404, and
    // a preflight needs no token.
    if (head.path() != kChatPath) return net::Admission::Refuse(NotFound());
    if (head.method == "OPTIONS") return net::Admission::Refuse(WithCors(net::Answer::Empty(204)));
    if (head.method != "POST") return net::Admission::Refuse(NotFound());
    // Exactly one Authorization header is accepted; a missing or repeated header is refused with
    // 401.
    if (head.count("Authorization") != 1 ||
        !net::BearerMatches(*head.header("Authorization"), self->endpoint_.token))
      return net::Admission::Refuse(WithCors(net::Answer::Text(401, "Unauthorized")));
    // The handler decides the body limit; its refusal and too-large answers also get CORS headers,
    // so the page can read them.
    net::Admission a = self->router_.pick().admit(head);
    if (a.refuse) a.refuse = WithCors(std::move(*a.refuse));
    if (a.too_large) a.too_large = WithCors(std::move(*a.too_large));
    return a;
  };
  o.serve = [self](net::IncomingRequest& req, net::Exchange& x) {
    CorsExchange cx(x);
    self->router_.pick().serve(req, cx);
  };
  auto server = net::Server::Start(std::move(o));
  if (!server) return Fail(server.error());
  s->server_ = std::move(*server);
  // The published URL is the server's origin followed by the single chat path.
  s->endpoint_.url = s->server_->origin() + std::string(kChatPath);
  return s;
}

AgentServer::~AgentServer() { stop(); }

int AgentServer::port() const { return server_->port(); }

void AgentServer::stop() {
  if (server_) server_->stop();
}

}  // namespace tarvo::desktop
