/*
 * Serves files registered with put over GET at exact paths: whole, in pieces with gaps between
 * them, cut after drop_after bytes, or held until a named gate opens. Every request is logged and
 * wakes wait_for callers. The destructor sets stopping_, which ends gate and gap waits so handlers
 * return before the server stops.
 */
#include "fakes/update_server.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include "desktop/updater.h"
#include "jsjson/writer.h"
#include "net/server.h"

namespace tarvo::fakes {

Served Served::Whole(std::string body, int status) {
  Served s;
  s.status = status;
  s.body = std::make_shared<const std::string>(std::move(body));
  return s;
}

Served Served::Streamed(std::string body, size_t piece, std::chrono::milliseconds gap) {
  Served s = Whole(std::move(body));
  s.piece = piece;
  s.gap = gap;
  return s;
}

// Nests url, sha256 and size under the platform member and then the architecture member taken from
// desktop/updater.h, next to fixed notes and a fixed publication time.
std::string ManifestJSON(std::string_view version, std::string_view url, std::string_view sha256, int64_t size) {
  jsjson::Writer w;
  w.begin_object();
  w.key("version");
  w.string(version);
  w.key("notes");
  w.string("修复了一些问题");
  w.key("published_at");
  w.string("2026-12-01T08:00:00Z");
  w.key(desktop::kPlatformMember);
  w.begin_object();
  w.key(desktop::kArchMember);
  w.begin_object();
  w.key("url");
  w.string(url);
  w.key("sha256");
  w.string(sha256);
  w.key("size");
  w.integer(size);
  w.end_object();
  w.end_object();
  w.end_object();
  return w.take();
}

// Two lowercase hex digits per byte, so a SHA-256 digest gives 64 characters.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
  return out;
}

UpdateServer::UpdateServer() {
  net::ServerOptions o;
  o.name = "fake_update_server";
  o.max_workers = 16;
  o.admit = [](const net::RequestHead& head) {
    // Any other method is refused with 405 as soon as its head arrives.
    if (head.method != "GET") return net::Admission::Refuse(net::Answer::Text(405, "GET only"));
    return net::Admission::Accept(0);
  };
  o.serve = [this](net::IncomingRequest& hr, net::Exchange& x) {
    // The request is logged before the lookup, so an unknown path still shows in requests and
    // satisfies wait_for.
    UpdateRequest req{std::string(hr.path()), hr.headers};
    std::optional<Served> found;
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
      // The entry is copied under the lock, so a later put does not change an answer already in
      // progress; the body itself is shared, not duplicated.
      if (auto it = files_.find(req.path); it != files_.end()) found = it->second;
    }
    cv_.notify_all();
    if (!found) return x.respond(net::Answer::Text(404, "not found"));
    const Served& s = *found;
    // A gated file waits until open_gate names its gate, and ends with no answer if the server
    // stops first.
    if (!s.gate.empty() && !wait_gate(s.gate)) return;
    const std::string_view body = *s.body;
    // For example, a 150 KiB body in 64 KiB pieces is written as 64, 64 and 22 KiB with the gap
    // between them; with drop_after at 100 KiB it becomes 64 and 36 KiB and then the connection is
    // aborted.
    const size_t end = std::min(body.size(), s.drop_after.value_or(body.size()));
    if (s.piece == 0 && !s.drop_after) {
      net::Answer a{.status = s.status, .headers = s.headers, .body = std::string(body)};
      return x.respond(std::move(a));
    }
    auto stream = x.stream(s.status, s.headers);
    // Piece 0 with drop_after set sends the kept bytes in one write.
    const size_t piece = s.piece == 0 ? end : s.piece;
    for (size_t at = 0; at < end; at += piece) {
      if (at > 0 && !wait(s.gap)) return stream->abort();
      if (!stream->write(body.substr(at, std::min(piece, end - at)))) return;
    }
    if (s.drop_after) return stream->abort();
    stream->finish();
  };
  auto server = net::Server::Start(std::move(o));
  if (!server) throw std::runtime_error("fake update server: " + server.error().text());
  server_ = std::move(*server);
  origin_ = server_->origin();
}

UpdateServer::~UpdateServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
}

// Replaces any earlier entry for the path.
void UpdateServer::put(std::string path, Served served) {
  std::lock_guard lock(mu_);
  files_.insert_or_assign(std::move(path), std::move(served));
}

void UpdateServer::open_gate(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    open_gates_.insert(name);
  }
  cv_.notify_all();
}

std::vector<UpdateRequest> UpdateServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool UpdateServer::wait_for(std::string_view path, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(requests_.begin(), requests_.end(), [&](const UpdateRequest& r) { return r.path == path; });
  });
}

bool UpdateServer::wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [&] { return stopping_; });
}

// An opened gate stays open, so every later request for a file behind it passes at once.
bool UpdateServer::wait_gate(const std::string& name) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || open_gates_.contains(name); });
  return !stopping_;
}

}  // namespace tarvo::fakes
