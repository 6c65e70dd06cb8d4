// The package's way in: which addresses it may come from, and the download
// that counts, hashes and bounds it on the way to disk.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "desktop/internal/update_text.h"
#include "desktop/updater.h"

namespace tarvo::desktop {
namespace {

using Clock = std::chrono::steady_clock;

// Get returns the redirect response itself once hop reaches this count, so at most 10 redirects
// are followed. An 11th 3xx reaches DownloadAndVerify, which refuses it because it is not 200.
constexpr int kMaxRedirects = 10;

using internal::SystemError;

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

// Yields an empty string when the part is absent or cannot be read. Callers treat that as a
// missing scheme or host. The buffer libcurl allocates is freed with curl_free.
std::string Part(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK) return {};
  std::string out(s);
  curl_free(s);
  return out;
}

bool LoopbackHost(std::string host) {
  if (ascii_iequal(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

// The address a redirect's Location names, relative ones against from.
Result<std::string> Resolve(const std::string& from, std::string_view location) {
  Url u(curl_url());
  const std::string loc(trim_space(location));
  if (curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, loc.c_str(), 0) != CURLUE_OK)
    return Fail(fmt::format("不支持的下载地址: {}", location));
  return Part(u.get(), CURLUPART_URL);
}

// The package's file while it is written: removed unless kept.
class PartFile {
 public:
  explicit PartFile(std::string path) : path_(std::move(path)) {}
  // Anything that returns before keep(), whether early or after a failed write, close or hash,
  // deletes the partial package.
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  Status open() {
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd_ < 0) {
      kept_ = true;  // not ours to remove
      return Fail(SystemError("open", path_, errno));
    }
    // The umask must not take away the right to run it.
    if (::fchmod(fd_, 0755) != 0) return Fail(SystemError("chmod", path_, errno));
    return {};
  }
  // Loops because write may take fewer bytes than asked; EINTR retries the same chunk.
  Status write(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return Fail(SystemError("write", path_, errno));
      p += k;
      n -= static_cast<size_t>(k);
    }
    return {};
  }
  Status close() {
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(SystemError("close", path_, errno));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void add(const char* p, size_t n) { EVP_DigestUpdate(ctx_.get(), p, n); }
  // Finalises the digest, so it must be called once. The output is lowercase, two digits per byte
  // (64 characters for SHA-256), to match the lowercased expected value.
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The answer to GET url, redirects followed only to addresses that pass
// the check themselves.
Result<std::unique_ptr<net::Response>> Get(const Context& ctx, net::Client& client, std::string url) {
  for (int hop = 0;; ++hop) {
    net::Request req;
    req.url = url;
    // Redirects are followed by hand so that every new address goes through CheckDownloadURL
    // before it is requested.
    req.follow_redirects = false;
    auto resp = TARVO_TRY(client.Do(ctx, req));
    const int status = resp->status();
    const bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    // A 3xx without Location is handed back as is, like any non-redirect status.
    if (!redirect || resp->header("Location").empty() || hop == kMaxRedirects) return resp;
    url = TARVO_TRY(Resolve(url, resp->header("Location")));
    TARVO_TRY(CheckDownloadURL(url));
  }
}

}  // namespace

Status CheckDownloadURL(std::string_view url) {
  auto refuse = [&] { return Fail(fmt::format("不支持的下载地址: {}", url)); };
  const std::string trimmed(trim_space(url));
  Url u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, trimmed.c_str(), 0) != CURLUE_OK) return refuse();
  const std::string scheme = Part(u.get(), CURLUPART_SCHEME), host = Part(u.get(), CURLUPART_HOST);
  // libcurl reads "https:///x" and "https:/x" as the host "x"; an address
  // names its host after exactly "scheme://".
  const size_t authority = scheme.size() + 3;
  if (host.empty() || !ascii_iequal(std::string_view(trimmed).substr(0, authority), scheme + "://") ||
      trimmed.size() == authority || trimmed[authority] == '/')
    return refuse();
  if (scheme == "https" || (scheme == "http" && LoopbackHost(host))) return {};
  return refuse();
}

Status DownloadAndVerify(const Context& ctx, net::Client& client, std::string_view url, std::string_view want,
                         const std::string& target, int64_t manifest_size,
                         const std::function<void(int64_t, int64_t)>& progress) {
  TARVO_TRY(CheckDownloadURL(url));
  const std::string expected = internal::AsciiLower(trim_space(want));
  if (expected.empty()) return Fail("更新清单缺少 SHA-256 校验值");

  auto resp = TARVO_TRY(Get(ctx, client, std::string(trim_space(url))));
  if (resp->status() != 200) return Fail(fmt::format("下载更新包失败（HTTP {}）", resp->status()));
  int64_t total = -1;
  const std::string_view length = resp->header("Content-Length");
  // An empty, non-numeric or non-positive Content-Length falls back to the manifest's size. When
  // neither is known, total is -1.
  if (std::from_chars(length.data(), length.data() + length.size(), total).ec != std::errc() || total < 1)
    total = manifest_size > 0 ? manifest_size : -1;

  PartFile file(target);
  TARVO_TRY(file.open());
  Sha256 digest;
  std::string buf(kDownloadChunk, '\0');
  int64_t got = 0;
  int64_t last_percent = -1;
  Clock::time_point last_call = Clock::now();
  for (;;) {
    const size_t n = TARVO_TRY(resp->Read(buf.data(), buf.size()));
    if (n == 0) break;
    got += static_cast<int64_t>(n);
    // Checked before writing, so no more than kPackageLimit bytes ever reach the disk. Failing
    // here removes the file.
    if (got > kPackageLimit) return Fail("更新包体积超出限制");
    TARVO_TRY(file.write(buf.data(), n));
    digest.add(buf.data(), n);
    // For example, 3,000,000 of 12,000,000 bytes gives 25. With an unknown total, percent stays
    // -1, so only kProgressInterval triggers calls.
    const int64_t percent = total > 0 ? got * 100 / total : -1;
    const Clock::time_point now = Clock::now();
    // With a known total, the first chunk always reports, since 0 differs from the initial -1.
    if (percent != last_percent || now - last_call >= kProgressInterval) {
      last_percent = percent;
      last_call = now;
      progress(got, total);
    }
  }
  // Closed before comparing so that a failed flush at close fails the update. keep() runs only
  // once the hash matches.
  TARVO_TRY(file.close());
  const std::string actual = digest.hex();
  if (actual != expected) return Fail(fmt::format("安装包校验失败（期望 {}，实际 {}）", expected, actual));
  file.keep();
  return {};
}

}  // namespace tarvo::desktop
