/*
 * Finds, downloads and installs a newer build of the executable. CheckUpdate fetches the manifest
 * from the configured origin, turns it through InfoFromManifest into an UpdateInfo and caches that
 * under info_mu_. ApplyUpdate admits one apply at a time under apply_mu_. Apply reuses the cached
 * info or checks again; it downloads and verifies the artifact beside the executable, swaps it in
 * and relaunches, reporting each stage to the progress callback. Last it starts a thread that
 * calls quit after kQuitDelay.
 */
#include "desktop/updater.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "base/log.h"
#include "base/text.h"
#include "desktop/internal/update_text.h"

namespace tarvo::desktop {
namespace {

std::string EnvTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return std::string(trim_space(v ? v : ""));
}

bool Installable(const UpdateInfo& info) {
  return info.available && !info.downloadUrl.empty() && !info.sha256.empty();
}

// Capped at 99 so that 100 is reported only from the verifying stage on. 50 of 200 bytes give 25,
// 200 of 200 give 99, and a zero or negative total gives 0.
int64_t DownloadPercent(int64_t downloaded, int64_t total) {
  if (total <= 0) return 0;
  return std::min<int64_t>(downloaded * 100 / total, 99);
}

}  // namespace

std::optional<std::array<int64_t, 3>> ParseVersion(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  v = trim_space(v);
  v = v.substr(0, v.find_first_of("-+"));
  std::array<int64_t, 3> parts{};
  size_t n = 0;
  for (size_t start = 0;; ++n) {
    const size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (n == 3 || part.empty() || !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    if (std::from_chars(part.data(), part.data() + part.size(), parts[n]).ec != std::errc()) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (n < 1) return std::nullopt;  // one part only
  return parts;
}

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto x = ParseVersion(a), y = ParseVersion(b);
  if (!x || !y) return std::nullopt;
  // Compares part by part in array order: "1.10" is newer than "1.9.5", and "v1.2" equals "1.2.0".
  return *x < *y ? -1 : *x > *y ? 1 : 0;
}

// Trailing slashes are dropped so paths can be appended. A custom origin, or TARVO_UPDATE_DEV=1,
// lets a development build take any published version.
UpdateSource UpdateSourceFromEnv(std::string_view version) {
  const std::string env_origin = EnvTrimmed("TARVO_UPDATE_ORIGIN");
  std::string origin = env_origin.empty() ? std::string(kDefaultUpdateOrigin) : env_origin;
  while (origin.ends_with('/')) origin.pop_back();
  return {.origin = std::move(origin),
          .version = std::string(version),
          .dev_default = EnvTrimmed("TARVO_UPDATE_DEV") == "1" || !env_origin.empty()};
}

Result<updateManifest> DecodeUpdateManifest(std::string_view json) { return jsjson::Decode<updateManifest>(json); }

UpdateInfo InfoFromManifest(const updateManifest& m, const UpdateSource& source) {
  updateArtifact art;
  // Only the package under kArchMember is used. Without it the artifact stays empty, so there is
  // no URL or hash and no update is available.
  if (auto it = m.packages.find(std::string(kArchMember)); it != m.packages.end()) art = it->second;
  std::string url(trim_space(art.url));
  // A URL starting with / is taken relative to the update origin.
  if (url.starts_with('/')) url = source.origin + url;
  UpdateInfo info{.currentVersion = source.version,
                  .latestVersion = std::string(trim_space(m.version)),
                  .available = false,
                  .notes = std::string(trim_space(m.notes)),
                  .downloadUrl = std::move(url),
                  .sha256 = internal::AsciiLower(trim_space(art.sha256)),
                  .size = art.size,
                  .publishedAt = std::string(trim_space(m.published_at))};
  const std::optional<int> order = CompareVersions(source.version, info.latestVersion);
  // The running build counts as development when its version is empty, "dev", or either version
  // fails to parse.
  const bool development = source.version.empty() || source.version == "dev" || !order;
  // Current 1.2.0 and latest 1.3.0 give order -1 and an available update. A current "dev" needs
  // dev_default, and even then the latest version must parse and come with a URL and hash.
  info.available = ParseVersion(info.latestVersion) && !info.downloadUrl.empty() && !info.sha256.empty() &&
                   ((order && *order < 0) || (development && source.dev_default));
  return info;
}

UpdaterOptions UpdaterOptionsFromEnv(std::string_view version, Context ctx) {
  UpdaterOptions o;
  o.source = UpdateSourceFromEnv(version);
  o.ctx = std::move(ctx);
  return o;
}

Updater::Updater(UpdaterOptions options) : options_(std::move(options)) {}

// Taking apply_mu_ waits for any Apply still running, so quitter_ is not reassigned while it is
// joined.
Updater::~Updater() {
  absl::MutexLock lock(&apply_mu_);
  if (quitter_.joinable()) quitter_.join();
}

Result<UpdateInfo> Updater::CheckUpdate() {
  const UpdateSource& source = options_.source;
  if (source.origin.empty()) return Fail("未配置更新服务地址");
  // The timeout covers both the request and reading the body. cancel runs on every path, once the
  // body is read or the request fails.
  auto [ctx, cancel] = Context::WithTimeout(options_.ctx, kCheckTimeout);
  std::string body;
  {
    net::Request req;
    req.url = source.origin + std::string(kManifestPath);
    req.headers = {{"Cache-Control", "no-cache"}, {"Pragma", "no-cache"}};
    auto resp = options_.client->Do(ctx, req);
    if (!resp) {
      cancel();
      return Fail(resp.error());
    }
    if ((*resp)->status() != 200) {
      const int status = (*resp)->status();
      cancel();
      return Fail(fmt::format("检查更新失败（HTTP {}）", status));
    }
    auto read = (*resp)->ReadAll(kManifestLimit);
    cancel();
    if (!read) return Fail(Wrap(read.error(), "解析更新清单失败"));
    body = std::move(*read);
  }
  auto manifest = DecodeUpdateManifest(body);
  if (!manifest) return Fail(Wrap(manifest.error(), "解析更新清单失败"));
  UpdateInfo info = InfoFromManifest(*manifest, source);
  // Only a manifest that was fetched and decoded replaces the cached info.
  absl::MutexLock lock(&info_mu_);
  cached_ = info;
  return info;
}

Status Updater::ApplyUpdate(const Progress& progress, std::function<void()> quit) {
  // TryLock refuses a second concurrent apply at once with a message instead of queuing it behind
  // a download.
  if (!apply_mu_.TryLock()) return Fail("正在更新中，请稍候");
  Status st = Apply(progress, std::move(quit));
  apply_mu_.Unlock();
  return st;
}

Status Updater::Apply(const Progress& progress, std::function<void()> quit) {
  auto failed = [&](const Error& err, int64_t total) -> Status {
    progress({.stage = "error", .percent = 0, .downloaded = 0, .total = total, .message = err.text()});
    return Fail(err);
  };
  std::optional<UpdateInfo> info;
  {
    absl::MutexLock lock(&info_mu_);
    info = cached_;
  }
  // Cached info is reused only when it is installable; otherwise the manifest is fetched again.
  if (!info || !Installable(*info)) {
    auto checked = CheckUpdate();
    if (!checked) return failed(checked.error(), 0);
    info = std::move(*checked);
  }
  if (!Installable(*info)) return failed(Error("当前没有可安装的更新"), 0);
  const int64_t size = info->size;

  auto exe = options_.executable();
  if (!exe) return failed(exe.error(), size);
  // The download goes beside the executable as <exe>.new, and ReplaceExecutable then swaps it in.
  const std::string target = *exe + ".new";

  progress({.stage = "downloading", .percent = 0, .downloaded = 0, .total = size, .message = {}});
  Status got = DownloadAndVerify(options_.ctx, *options_.client, info->downloadUrl, info->sha256, target, size,
                                 [&](int64_t downloaded, int64_t total) {
                                   progress({.stage = "downloading",
                                             .percent = DownloadPercent(downloaded, total),
                                             .downloaded = downloaded,
                                             .total = total,
                                             .message = {}});
                                 });
  if (!got) return failed(got.error(), size);
  progress({.stage = "verifying", .percent = 100, .downloaded = size, .total = size, .message = {}});
  progress({.stage = "installing", .percent = 100, .downloaded = size, .total = size, .message = {}});

  // If the swap fails, the downloaded file is removed. After a successful swap, a relaunch failure
  // is still reported as the update's error.
  if (Status replaced = ReplaceExecutable(*exe, target); !replaced) {
    std::remove(target.c_str());
    return failed(replaced.error(), size);
  }
  // Windows only, in the WebView2 build: the installer's uninstall entry of
  // the current user, HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\{APP-GUID}_is1,
  // gets "DisplayVersion" = the new version without a leading "v" or "V";
  // a missing or read-only key is ignored. Linux has no such entry.
  if (Status relaunched = options_.relaunch(*exe); !relaunched) {
    log::Error("relaunch_after_update", {{"error", relaunched.error()}});
    return failed(relaunched.error(), size);
  }
  progress({.stage = "done", .percent = 100, .downloaded = size, .total = size, .message = {}});
  log::Info("update_applied", {{"from", options_.source.version}, {"to", info->latestVersion}});

  // The page gets the answer before the app goes; shutdown (the context
  // ending) stops the wait.
  if (quitter_.joinable()) quitter_.join();
  // Any earlier quitter thread is joined before this one replaces it. quit runs only when Wait
  // returns false, which per the comment above is when the delay passes without the context
  // ending.
  quitter_ = std::thread([ctx = options_.ctx, quit = std::move(quit)] {
    if (!ctx.Wait(kQuitDelay) && quit) quit();
  });
  return {};
}

}  // namespace tarvo::desktop
