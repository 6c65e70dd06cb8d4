// The self-updater: reads the release manifest of the update service, and on
// the page's request downloads the package for this platform, checks its
// SHA-256, swaps it in for the running executable (rolled back on failure)
// and starts it as a detached process before the app quits.
//
//   Updater u(UpdaterOptionsFromEnv(kAppVersion, ctx));
//   UpdateInfo info = TARVO_TRY(u.CheckUpdate());
//   TARVO_TRY(u.ApplyUpdate(progress, quit));  // quits 150 ms later
//
// Used by App (the bound methods CheckUpdate and ApplyUpdate) and by
// start-up (cleanupOldExecutable). Updater is safe for concurrent use: the
// cached information has a lock of its own, and at most one ApplyUpdate runs
// at a time (a second one fails at once).
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "jsjson/codec.h"
#include "net/http_client.h"

namespace tarvo::desktop {

// The product's update service when TARVO_UPDATE_ORIGIN is not set.
inline constexpr std::string_view kDefaultUpdateOrigin = "https://api.tarvo.app";
inline constexpr std::string_view kManifestPath = "/downloads/latest.json";
// The manifest's member for this platform and, inside it, the processor's.
#ifdef _WIN32
inline constexpr std::string_view kPlatformMember = "windows";
#else
inline constexpr std::string_view kPlatformMember = "linux";
#endif
inline constexpr std::string_view kArchMember = "amd64";

inline constexpr size_t kManifestLimit = 1 << 20;
inline constexpr int64_t kPackageLimit = int64_t{120} << 20;
inline constexpr size_t kDownloadChunk = 32 << 10;
inline constexpr std::chrono::milliseconds kProgressInterval{120};
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::milliseconds kQuitDelay{150};

// The event that carries UpdateProgress to the page.
inline constexpr std::string_view kUpdateProgressEvent = "tarvo:update-progress";

struct updateArtifact {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

struct updateManifest {
  std::string version;
  std::string notes;
  std::string published_at;
  // Packages of this platform by processor architecture.
  std::map<std::string, updateArtifact> packages;
};

struct UpdateInfo {
  std::string currentVersion;
  std::string latestVersion;
  bool available = false;
  std::string notes;
  std::string downloadUrl;
  std::string sha256;
  int64_t size = 0;
  std::string publishedAt;
};

struct UpdateProgress {
  std::string stage;  // "downloading", "verifying", "installing", "done", "error"
  int64_t percent = 0;
  int64_t downloaded = 0;
  int64_t total = 0;
  std::string message;  // omitted when empty
};

// Major, minor and patch; nullopt when the text is not a version.
std::optional<std::array<int64_t, 3>> ParseVersion(std::string_view v);
// Negative, zero or positive as a is lower, equal or higher; nullopt when
// either does not parse.
std::optional<int> CompareVersions(std::string_view a, std::string_view b);

// Where updates come from and how this build judges them.
struct UpdateSource {
  std::string origin;        // trimmed, without trailing "/"; empty: none
  std::string version;       // the application's
  bool dev_default = false;  // installable when the version is not comparable
};

// TARVO_UPDATE_ORIGIN (or the product's default) and TARVO_UPDATE_DEV.
UpdateSource UpdateSourceFromEnv(std::string_view version);

// The manifest as the service sends it: wrong JSON types and integers out
// of range are errors, unknown members are ignored.
Result<updateManifest> DecodeUpdateManifest(std::string_view json);
// What the page is shown of a manifest.
UpdateInfo InfoFromManifest(const updateManifest& m, const UpdateSource& source);

// Refuses anything but https with a host, or http to localhost or a
// loopback address.
Status CheckDownloadURL(std::string_view url);

// Downloads url into target (created 0755), at most kPackageLimit bytes,
// and checks its SHA-256 against want (hex, any case). progress gets (bytes
// so far, total) whenever the whole percentage changes or kProgressInterval
// passed. On failure target is removed.
Status DownloadAndVerify(const Context& ctx, net::Client& client, std::string_view url, std::string_view want,
                         const std::string& target, int64_t manifest_size,
                         const std::function<void(int64_t, int64_t)>& progress);

// Swaps downloaded in for exe, keeping the old one as exe + ".old"; on
// failure exe is what it was.
Status ReplaceExecutable(const std::string& exe, const std::string& downloaded);

// The running executable's path, symbolic links resolved.
Result<std::string> ExecutablePath();

// Starts exe as a detached process once this one has exited.
Status RelaunchDetached(const std::string& exe);

// Removes exe + ".old" and exe + ".new" left by an earlier update; failures
// are ignored.
void cleanupOldExecutable(const std::string& exe);

struct UpdaterOptions {
  UpdateSource source;
  Context ctx;  // the application context
  net::Client* client = &net::DefaultClient();
  std::function<Result<std::string>()> executable = ExecutablePath;
  std::function<Status(const std::string&)> relaunch = RelaunchDetached;
};

UpdaterOptions UpdaterOptionsFromEnv(std::string_view version, Context ctx);

class Updater {
 public:
  using Progress = std::function<void(const UpdateProgress&)>;

  explicit Updater(UpdaterOptions options);
  // Waits for a pending quit task (it gives up when ctx ends).
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The manifest now; kept as the cached information when it succeeds.
  Result<UpdateInfo> CheckUpdate();
  // Installs the available update, reporting to progress, and calls quit
  // 150 ms after it succeeded.
  Status ApplyUpdate(const Progress& progress, std::function<void()> quit);

 private:
  Status Apply(const Progress& progress, std::function<void()> quit) ABSL_EXCLUSIVE_LOCKS_REQUIRED(apply_mu_);

  const UpdaterOptions options_;
  absl::Mutex apply_mu_;
  absl::Mutex info_mu_;
  std::optional<UpdateInfo> cached_ ABSL_GUARDED_BY(info_mu_);
  std::thread quitter_ ABSL_GUARDED_BY(apply_mu_);
};

}  // namespace tarvo::desktop

namespace tarvo::jsjson {

template <>
struct Fields<desktop::updateArtifact> {
  static constexpr auto list = std::make_tuple(field("url", &desktop::updateArtifact::url),
                                               field("sha256", &desktop::updateArtifact::sha256),
                                               field("size", &desktop::updateArtifact::size));
};
template <>
struct Fields<desktop::updateManifest> {
  static constexpr auto list = std::make_tuple(field("version", &desktop::updateManifest::version),
                                               field("notes", &desktop::updateManifest::notes),
                                               field("published_at", &desktop::updateManifest::published_at),
                                               field(desktop::kPlatformMember, &desktop::updateManifest::packages));
};
template <>
struct Fields<desktop::UpdateInfo> {
  static constexpr auto list = std::make_tuple(field("currentVersion", &desktop::UpdateInfo::currentVersion),
                                               field("latestVersion", &desktop::UpdateInfo::latestVersion),
                                               field("available", &desktop::UpdateInfo::available),
                                               field("notes", &desktop::UpdateInfo::notes),
                                               field("downloadUrl", &desktop::UpdateInfo::downloadUrl),
                                               field("sha256", &desktop::UpdateInfo::sha256),
                                               field("size", &desktop::UpdateInfo::size),
                                               field("publishedAt", &desktop::UpdateInfo::publishedAt));
};
template <>
struct Fields<desktop::UpdateProgress> {
  static constexpr auto list = std::make_tuple(field("stage", &desktop::UpdateProgress::stage),
                                               field("percent", &desktop::UpdateProgress::percent),
                                               field("downloaded", &desktop::UpdateProgress::downloaded),
                                               field("total", &desktop::UpdateProgress::total),
                                               field("message", &desktop::UpdateProgress::message, OmitEmpty));
};

}  // namespace tarvo::jsjson
