/*
 * Tests the desktop updater, from its pure helpers up to the App methods the page calls. Version
 * parsing and comparison, manifest decoding, InfoFromManifest's record for the page and
 * CheckDownloadURL's acceptance of https or loopback http are checked on their own.
 * DownloadAndVerify runs against a fake update server for size limits, digests, redirects,
 * cancellation and progress reports. ReplaceExecutable and cleanupOldExecutable are run on files
 * named after the executable with .new and .old. UpdaterApply joins these through CheckUpdate and
 * ApplyUpdate: fetch the manifest, download and verify, swap the executable, relaunch and quit,
 * with each stage emitted to the shell as a progress event.
 */
#include "desktop/updater.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "desktop/app.h"
#include "fakes/update_server.h"
#include "local/database.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;

// Reads a whole file as bytes; a file that cannot be opened yields an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  // The temporary stream is closed at the end of the statement, so the bytes are on disk before
  // the next line; an existing file is truncated.
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(UpdaterVersion, ParsesTwoOrThreeNumbersAndIgnoresSuffixes) {
  using V = std::array<int64_t, 3>;
  // Surrounding spaces are trimmed, text after - or + is ignored, a missing third number becomes 0
  // and leading zeros still read as decimal (010 is 10). One number, four numbers, empty parts,
  // inner spaces, non-digits and a value past int64 are refused.
  const std::vector<std::pair<std::string, std::optional<V>>> cases = {
      {"0.1.6", V{0, 1, 6}},       {"v0.2", V{0, 2, 0}},       {"V1.2.3", V{1, 2, 3}},
      {"vV1.2", V{1, 2, 0}},       {" 1.2.3 ", V{1, 2, 3}},    {"1.2.3-beta.4", V{1, 2, 3}},
      {"1.2+build.7", V{1, 2, 0}}, {"010.2", V{10, 2, 0}},     {"1", std::nullopt},
      {"1.2.3.4", std::nullopt},   {"1..2", std::nullopt},     {"1.2.", std::nullopt},
      {"abc", std::nullopt},       {"", std::nullopt},         {"dev", std::nullopt},
      {"1.x", std::nullopt},       {"Vv1.2", std::nullopt},    {"1. 2", std::nullopt},
      {"99999999999999999999.1", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseVersion(text), want) << text;
  // Comparison ignores suffixes and compares numerically: 6 is less than 10, although "10" sorts
  // first as text. It has no answer when either side does not parse.
  EXPECT_EQ(CompareVersions("0.1.6", "0.1.6-beta"), 0);
  EXPECT_EQ(CompareVersions("0.1.6", "0.1.10"), -1);
  EXPECT_EQ(CompareVersions("1.0", "0.9.9"), 1);
  EXPECT_EQ(CompareVersions("0.1.6", "abc"), std::nullopt);
}

// Builds a manifest with one amd64 package of size 10, which the tests take as installable here; a
// blank url or sha makes it uninstallable.
updateManifest Manifest(std::string version, std::string url = "/p.bin", std::string sha = "AB12") {
  updateManifest m;
  m.version = std::move(version);
  m.packages["amd64"] = {.url = std::move(url), .sha256 = std::move(sha), .size = 10};
  return m;
}

TEST(UpdaterInfo, AvailableOnlyForAnInstallableNewerVersion) {
  // Against release 0.1.6 only a strictly newer version counts: v0.2 reads as 0.2.0 and is newer,
  // 0.1 reads as 0.1.0 and is older, and a beta suffix compares equal.
  const UpdateSource release{.origin = "https://u.example", .version = "0.1.6", .dev_default = true};
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0.1.7", true}, {"v0.2", true}, {"0.1.6", false}, {"0.1.6-beta", false}, {"0.1", false}, {"abc", false}};
  for (const auto& [version, want] : cases)
    EXPECT_EQ(InfoFromManifest(Manifest(version), release).available, want) << version;

  // A development build takes whatever parses, but only with the default on.
  for (const std::string v : {"", "dev", "nightly"}) {
    EXPECT_TRUE(InfoFromManifest(Manifest("0.0.1"), {.origin = "o", .version = v, .dev_default = true}).available);
    EXPECT_FALSE(InfoFromManifest(Manifest("0.0.1"), {.origin = "o", .version = v, .dev_default = false}).available);
    EXPECT_FALSE(InfoFromManifest(Manifest("abc"), {.origin = "o", .version = v, .dev_default = true}).available);
  }
  // An empty download URL or a blank digest makes even a newer version unavailable.
  EXPECT_FALSE(InfoFromManifest(Manifest("0.2", ""), release).available);
  EXPECT_FALSE(InfoFromManifest(Manifest("0.2", "/p", "  "), release).available);
}

TEST(UpdaterInfo, FillsThePagesRecordFromTheManifest) {
  const UpdateSource source{.origin = "http://127.0.0.1:9", .version = "0.1.6", .dev_default = false};
  // Every field is padded. The record trims version, URL, digest, notes and date, keeps the
  // version's v, lowercases the digest and joins the relative URL onto the origin.
  updateManifest m = Manifest(" v0.2.0 ", "  /downloads/t.bin ", " ABCDEF ");
  m.notes = "  新版本 \n";
  m.published_at = " 2026-12-01 ";
  ASSERT_OK_AND_ASSIGN(std::string json, jsjson::Marshal(InfoFromManifest(m, source)));
  EXPECT_EQ(json, R"({"currentVersion":"0.1.6","latestVersion":"v0.2.0","available":true,"notes":"新版本",)"
                  R"("downloadUrl":"http://127.0.0.1:9/downloads/t.bin","sha256":"abcdef","size":10,)"
                  R"("publishedAt":"2026-12-01"})");

  // No package for this platform, or none for the processor.
  for (const std::string body : {R"({"version":"0.2"})", R"({"version":"0.2","windows":{"amd64":{"url":"/w"}}})",
                                 R"({"version":"0.2","linux":{"arm64":{"url":"/a","sha256":"ab"}}})"}) {
    // Decoding these succeeds; only InfoFromManifest finds nothing to install.
    ASSERT_OK_AND_ASSIGN(updateManifest decoded, DecodeUpdateManifest(body));
    const UpdateInfo info = InfoFromManifest(decoded, source);
    EXPECT_FALSE(info.available) << body;
    EXPECT_EQ(info.downloadUrl, "") << body;
  }
}

TEST(UpdaterManifest, RefusesMalformedManifests) {
  // These are refused: empty or unterminated text, a non-object top level, members of the wrong
  // type, a size that is a string, fractional, in exponent form or beyond int64, text after the
  // object, and input that begins with bytes invalid in UTF-8.
  for (const std::string body : {
           "", "{", "[]", R"("0.2")", R"({"version":2})", R"({"version":"0.2","linux":[]})",
           R"({"linux":{"amd64":{"size":"10"}}})", R"({"linux":{"amd64":{"size":1.5}}})",
           R"({"linux":{"amd64":{"size":1e30}}})", R"({"linux":{"amd64":{"size":99999999999999999999}}})",
           R"({"linux":{"amd64":{"url":["/p"]}}})", R"({"version":"0.2"} trailing)", "\xff\xfe{}",
       })
    EXPECT_FALSE(DecodeUpdateManifest(body).has_value()) << body;
}

TEST(UpdaterURL, AcceptsHttpsAndLoopbackHttpOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://dl.example.com/t.bin", true},
      {"  https://dl.example.com/t.bin ", true},
      {"http://127.0.0.1:8080/t.bin", true},
      {"http://127.9.8.7/t.bin", true},
      {"http://localhost/t.bin", true},
      {"http://[::1]:99/t.bin", true},
      {"http://192.168.1.10/t.bin", false},
      {"http://10.0.0.1/t.bin", false},
      {"http://dl.example.com/t.bin", false},
      {"http://127.0.0.1.example.com/t.bin", false},
      {"http://localhost.example.com/t.bin", false},
      {"ftp://dl.example.com/t.bin", false},
      {"file:///etc/passwd", false},
      {"https:///t.bin", false},
      {"https:/dl.example.com/t.bin", false},
      {"http://0x7f000001/t.bin", true},
      {"/downloads/t.bin", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    Status st = CheckDownloadURL(url);
    EXPECT_EQ(st.has_value(), ok) << url;
    // The error text is checked only for refused URLs, and it quotes the URL as passed.
    if (!ok && !st) {
      EXPECT_EQ(st.error().text(), "不支持的下载地址: " + url);
    }
  }
}

// A download target in a fresh directory and a server to fetch from.
class UpdaterDownload : public ::testing::Test {
 protected:
  // Clears the recorded progress first, so calls_ holds the reports of one download only; a
  // manifest_size of 0 gives no total.
  Status Download(const std::string& path, std::string_view digest, int64_t manifest_size = 0) {
    calls_.clear();
    return DownloadAndVerify(Context::Background(), net::DefaultClient(), server_.origin() + path, digest, target_,
                             manifest_size, [&](int64_t got, int64_t total) { calls_.push_back({got, total}); });
  }

  fakes::UpdateServer server_;
  tarvo::testing::TempDir dir_;
  // Initialised from dir_, so dir_ must stay declared before it.
  std::string target_ = dir_.file("tarvo.new");
  std::vector<std::pair<int64_t, int64_t>> calls_;
};

TEST_F(UpdaterDownload, AcceptsExactlyTheLimitAndNotOneByteMore) {
  // Tests both sides of the limit. The body is streamed in 1 MiB pieces, so the limit applies to
  // bytes read rather than to a declared length.
  for (const int64_t size : {kPackageLimit, kPackageLimit + 1}) {
    std::string bytes(static_cast<size_t>(size), 'x');
    const std::string digest = fakes::Sha256Hex(bytes);
    server_.put("/big.bin", fakes::Served::Streamed(std::move(bytes), 1 << 20));
    Status st = Download("/big.bin", digest);
    if (size == kPackageLimit) {
      ASSERT_OK(st);
      EXPECT_EQ(fs::file_size(target_), static_cast<uintmax_t>(size));
      // A successful download is made executable: 0755 once the permission bits are masked.
      EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "更新包体积超出限制");
      // An oversized download leaves no partial file behind.
      EXPECT_FALSE(fs::exists(target_));
    }
  }
}

TEST_F(UpdaterDownload, ChecksTheDigestInAnyCase) {
  const std::string bytes = "new executable";
  const std::string digest = fakes::Sha256Hex(bytes);
  server_.put("/t.bin", fakes::Served::Whole(bytes));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The expected digest is matched ignoring case and surrounding spaces, so an uppercased, padded
  // copy still passes.
  ASSERT_OK(Download("/t.bin", " " + upper + " "));
  EXPECT_EQ(ReadFile(target_), bytes);

  const std::string wrong = fakes::Sha256Hex("something else");
  // A different digest, a short one and one with extra characters all fail. The message shows the
  // expected value as given and the actual value in lowercase, and the file is removed.
  for (const std::string& want : {wrong, std::string("abc123"), digest + "00"}) {
    Status st = Download("/t.bin", want);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "安装包校验失败（期望 " + want + "，实际 " + digest + "）");
    EXPECT_FALSE(fs::exists(target_));
  }
  // A blank digest counts as missing rather than as a mismatch.
  Status none = Download("/t.bin", "  ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "更新清单缺少 SHA-256 校验值");
}

TEST_F(UpdaterDownload, FailuresLeaveNoFile) {
  const std::string bytes(200000, 'y');
  const std::string digest = fakes::Sha256Hex(bytes);
  fakes::Served dropped = fakes::Served::Streamed(bytes, 50000);
  // 200000 bytes in 50000-byte pieces, cut after 120000, so the connection ends partway through
  // the third piece.
  dropped.drop_after = 120000;
  server_.put("/dropped.bin", dropped);
  // A redirect to a private http address is refused by the same URL check, and the error names the
  // redirect target.
  fakes::Served redirect = fakes::Served::Whole("", 302);
  redirect.headers = {{"Location", "http://192.168.1.10/t.bin"}};
  server_.put("/redirect.bin", redirect);
  server_.put("/gone.bin", fakes::Served::Whole("gone", 410));

  struct Case {
    std::string path;
    std::string error;  // the start of its text
  };
  // An empty expected prefix accepts any error text, so only the dropped transfer's wording is
  // left unchecked.
  for (const Case& c : std::vector<Case>{{"/dropped.bin", ""},
                                         {"/redirect.bin", "不支持的下载地址: http://192.168.1.10/t.bin"},
                                         {"/gone.bin", "下载更新包失败（HTTP 410）"},
                                         {"/missing.bin", "下载更新包失败（HTTP 404）"}}) {
    Status st = Download(c.path, digest);
    ASSERT_FALSE(st) << c.path;
    EXPECT_THAT(st.error().text(), StartsWith(c.error)) << c.path;
    EXPECT_FALSE(fs::exists(target_)) << c.path;
  }
}

TEST_F(UpdaterDownload, ShutdownAbortsAStalledDownload) {
  const std::string bytes(64 << 10, 's');
  // Two 32 KiB pieces a minute apart: the first arrives at once, the second only after the pause.
  server_.put("/stalled.bin", fakes::Served::Streamed(bytes, 32 << 10, std::chrono::minutes(1)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // ctx is copied into the task, so the download holds its own handle to the cancellable context.
  auto done = std::async(std::launch::async, [&, ctx = ctx] {
    return DownloadAndVerify(ctx, net::DefaultClient(), server_.origin() + "/stalled.bin", fakes::Sha256Hex(bytes),
                             target_, 0, [](int64_t, int64_t) {});
  });
  // Half of it is on disk before the application context ends.
  for (int i = 0; i < 500 && !(fs::exists(target_) && fs::file_size(target_) == (32u << 10)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop polls up to 500 times 10 ms, 5 s in all, for exactly the first piece; cancelling only
  // then shows that the stalled read itself is interrupted.
  ASSERT_EQ(fs::file_size(target_), 32u << 10);
  cancel();
  Status st = done.get();
  ASSERT_FALSE(st);
  // The error is the cancellation, and the partial file is gone.
  EXPECT_TRUE(Is(st.error(), ErrCanceled)) << st.error().text();
  EXPECT_FALSE(fs::exists(target_));
}

TEST_F(UpdaterDownload, FollowsRedirectsThatPassTheCheck) {
  const std::string bytes = "moved package";
  server_.put("/real.bin", fakes::Served::Whole(bytes));
  fakes::Served redirect = fakes::Served::Whole("", 307);
  // The relative Location is resolved against the server's origin and passes the URL check as
  // loopback http.
  redirect.headers = {{"Location", "/real.bin"}};
  server_.put("/old.bin", redirect);
  ASSERT_OK(Download("/old.bin", fakes::Sha256Hex(bytes)));
  EXPECT_EQ(ReadFile(target_), bytes);
}

TEST_F(UpdaterDownload, ReportsProgressByPercentAndOtherwiseByTime) {
  // Streamed without a length: the manifest's size is the total.
  const std::string bytes(100 << 10, 'z');
  // 100 KiB in 1 KiB reads, with the total taken from the manifest. Reports come at most once per
  // percent, 0 through 100, hence at most 101.
  server_.put("/steps.bin", fakes::Served::Streamed(bytes, 1 << 10));
  ASSERT_OK(Download("/steps.bin", fakes::Sha256Hex(bytes), static_cast<int64_t>(bytes.size())));
  ASSERT_FALSE(calls_.empty());
  EXPECT_LE(calls_.size(), 101u);
  for (size_t i = 1; i < calls_.size(); ++i) EXPECT_LT(calls_[i - 1].first, calls_[i].first);
  // The last report gives the full size against the total.
  EXPECT_EQ(calls_.back(), std::make_pair(int64_t{100 << 10}, int64_t{100 << 10}));

  // No total at all: only the clock, so a slow stream is reported piece by
  // piece but a fast one not at every read.
  server_.put("/slow.bin", fakes::Served::Streamed(bytes.substr(0, 4096), 1024, std::chrono::milliseconds(200)));
  // 4 KiB in 1 KiB pieces 200 ms apart with no manifest size, so every report has total -1 and the
  // pauses allow at least two reports by time.
  ASSERT_OK(Download("/slow.bin", fakes::Sha256Hex(bytes.substr(0, 4096))));
  ASSERT_GE(calls_.size(), 2u);
  for (const auto& [got, total] : calls_) EXPECT_EQ(total, -1);
}

TEST(UpdaterReplace, SwapsAndRollsBack) {
  tarvo::testing::TempDir dir;
  const std::string exe = dir.file("tarvo"), fresh = dir.file("tarvo.new");
  WriteFile(exe, "A");
  WriteFile(fresh, "B");
  // A stale .old from an earlier install must not block the swap.
  WriteFile(exe + ".old", "older");
  // The current file moves to .old and the fresh one into place, so no fresh file is left.
  ASSERT_OK(ReplaceExecutable(exe, fresh));
  EXPECT_EQ(ReadFile(exe), "B");
  EXPECT_EQ(ReadFile(exe + ".old"), "A");
  EXPECT_FALSE(fs::exists(fresh));

  // The new file is missing: the old executable goes back in place.
  Status st = ReplaceExecutable(exe, fresh);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("写入新版本失败: rename "));
  // The failed rename is rolled back: .old returns to the executable's name, so the executable
  // still holds B and no .old remains.
  EXPECT_EQ(ReadFile(exe), "B");
  EXPECT_FALSE(fs::exists(exe + ".old"));

  // A ".old" that cannot be removed stops it before anything moves.
  fs::create_directories(exe + ".old/x");
  // A fresh file is present this time, so the only step that can fail is the cleanup.
  WriteFile(fresh, "C");
  st = ReplaceExecutable(exe, fresh);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().text(), StartsWith("清理旧版本失败: "));
  EXPECT_EQ(ReadFile(exe), "B");
}

TEST(UpdaterCleanup, RemovesTheOldAndNewFilesOnly) {
  tarvo::testing::TempDir dir;
  const std::string exe = dir.file("tarvo");
  // The executable and both files beside it exist, and only the two beside it are removed.
  for (const std::string& f : {exe, exe + ".old", exe + ".new"}) WriteFile(f, "x");
  cleanupOldExecutable(exe);
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_FALSE(fs::exists(exe + ".old"));
  EXPECT_FALSE(fs::exists(exe + ".new"));
  cleanupOldExecutable(exe);  // nothing left: no harm
  EXPECT_TRUE(fs::exists(exe));
}

// An App whose updater installs into a fake executable in a temporary
// directory from the fake service, relaunching and quitting into records.
class UpdaterApply : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake executable starts as version A, which ExpectUntouched checks after each failure.
    WriteFile(exe_, "version A");
    ASSERT_OK_AND_ASSIGN(auto db, local::Database::Open(dir_.file("tarvo.db")));
    ASSERT_OK_AND_ASSIGN(store_, local::Store::New(db));
    app_ = std::make_unique<App>(*store_, Context::Background(), std::make_shared<Signal>());
    // Events are kept under mu_ and quits are counted atomically, because the quit comes from a
    // task of its own.
    app_->set_shell(
        [this](std::string_view name, std::string_view data) {
          std::lock_guard lock(mu_);
          events_.push_back(std::string(name) + " " + std::string(data));
        },
        [this] { quits_++; });
    // The updater reports itself as 0.1.6 with no development default and installs over exe_ from
    // the fake server. relaunch only records the path and fails when relaunch_fails_ is set.
    UpdaterOptions o;
    o.source = {.origin = server_.origin(), .version = "0.1.6", .dev_default = false};
    o.executable = [this]() -> Result<std::string> { return exe_; };
    o.relaunch = [this](const std::string& exe) -> Status {
      relaunched_.push_back(exe);
      if (relaunch_fails_) return Fail("relaunch refused");
      return {};
    };
    app_->set_updater(std::make_unique<Updater>(std::move(o)));
    app_->bind(methods_);
  }
  void TearDown() override {
    app_.reset();
    store_->Close();
  }

  void Offer(std::string_view version, std::string_view digest, fakes::Served package) {
    // The size is read before package is moved into the server, and it goes into the manifest so
    // the download has a total.
    const int64_t size = static_cast<int64_t>(package.body->size());
    server_.put("/downloads/latest.json", fakes::Served::Whole(fakes::ManifestJSON(version, "/b.bin", digest, size)));
    server_.put("/b.bin", std::move(package));
  }

  std::string Call(std::string_view name) {
    auto r = (*methods_.find(std::string(kMethodPrefix) + std::string(name)))({});
    return r ? *r : "error: " + r.error().text();
  }

  // Returns a copy, so the caller reads it without holding the lock while the updater may still
  // emit.
  std::vector<std::string> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  // The data of the last event, which must be an update's progress.
  UpdateProgress LastProgress() {
    const std::string last = Events().back();
    const std::string name = std::string(kUpdateProgressEvent) + " ";
    EXPECT_THAT(last, StartsWith(name));
    // A body that does not decode yields a default record, so the checks that follow fail instead
    // of aborting the test.
    return jsjson::Decode<UpdateProgress>(last.substr(name.size())).value_or(UpdateProgress{});
  }

  void ExpectUntouched() {
    // Each failure must leave version A in place with no .new or .old beside it.
    EXPECT_EQ(ReadFile(exe_), "version A");
    EXPECT_FALSE(fs::exists(exe_ + ".new"));
    EXPECT_FALSE(fs::exists(exe_ + ".old"));
  }

  fakes::UpdateServer server_;
  tarvo::testing::TempDir dir_;
  std::string exe_ = dir_.file("tarvo");
  std::unique_ptr<local::Store> store_;
  std::unique_ptr<App> app_;
  Methods methods_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::atomic<int> quits_{0};
  std::vector<std::string> relaunched_;
  bool relaunch_fails_ = false;
};

TEST_F(UpdaterApply, InstallsRelaunchesAndQuits) {
  const std::string b(300000, 'B');
  // 300000 bytes in ten 30000-byte pieces, offered as 0.1.7 over the current 0.1.6.
  Offer("0.1.7", fakes::Sha256Hex(b), fakes::Served::Streamed(b, 30000));
  const std::string size = std::to_string(b.size());
  EXPECT_EQ(Call("CheckUpdate"),
            R"({"currentVersion":"0.1.6","latestVersion":"0.1.7","available":true,"notes":"修复了一些问题",)"
            R"("downloadUrl":")" + server_.origin() + R"(/b.bin","sha256":")" + fakes::Sha256Hex(b) +
                R"(","size":)" + size + R"(,"publishedAt":"2026-12-01T08:00:00Z"})");
  const auto manifest_requests = server_.requests();
  // So far there is one request, the manifest, sent with no-cache headers so a cached copy cannot
  // hide a new release.
  ASSERT_EQ(manifest_requests.size(), 1u);
  EXPECT_EQ(FindHeader(manifest_requests[0].headers, "Cache-Control"), "no-cache");
  EXPECT_EQ(FindHeader(manifest_requests[0].headers, "Pragma"), "no-cache");

  EXPECT_EQ(Call("ApplyUpdate"), "null");
  EXPECT_EQ(ReadFile(exe_), b);
  EXPECT_EQ(ReadFile(exe_ + ".old"), "version A");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));
  // The relaunch receives the executable path.
  EXPECT_EQ(relaunched_, std::vector<std::string>{exe_});
  // The cached information was used: no second look at the manifest.
  EXPECT_EQ(server_.requests().size(), 2u);

  const std::vector<std::string> events = Events();
  // Expects at least the opening 0 percent report, one more download report, and the verifying,
  // installing and done stages.
  ASSERT_GE(events.size(), 5u);
  const std::string prefix = "tarvo:update-progress ";
  EXPECT_EQ(events.front(), prefix + R"({"stage":"downloading","percent":0,"downloaded":0,"total":)" + size + "}");
  int64_t last = 0;
  // The reports between the first one and the last three are downloading reports whose percent
  // never falls and stays at most 99, ending at 99; 100 appears only from verifying on.
  for (size_t i = 1; i + 3 < events.size(); ++i) {
    ASSERT_THAT(events[i], StartsWith(prefix + R"({"stage":"downloading","percent":)"));
    const int64_t percent = std::stoll(events[i].substr(events[i].find("\"percent\":") + 10));
    EXPECT_LE(percent, 99);
    EXPECT_GE(percent, last);
    last = percent;
  }
  EXPECT_EQ(last, 99);
  const std::string whole = R"(,"percent":100,"downloaded":)" + size + R"(,"total":)" + size + "}";
  EXPECT_EQ(events[events.size() - 3], prefix + R"({"stage":"verifying")" + whole);
  EXPECT_EQ(events[events.size() - 2], prefix + R"({"stage":"installing")" + whole);
  EXPECT_EQ(events[events.size() - 1], prefix + R"({"stage":"done")" + whole);

  // The quit comes a little later, from a task of its own.
  for (int i = 0; i < 200 && quits_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Exactly one quit, after waiting up to 200 times 10 ms.
  EXPECT_EQ(quits_, 1);
}

TEST_F(UpdaterApply, AWrongDigestReplacesNothing) {
  const std::string b = "version B";
  // The manifest names the digest of other content, so the downloaded bytes fail verification.
  const std::string wrong = fakes::Sha256Hex("version C");
  Offer("0.1.7", wrong, fakes::Served::Whole(b));
  const std::string want = "安装包校验失败（期望 " + wrong + "，实际 " + fakes::Sha256Hex(b) + "）";
  EXPECT_EQ(Call("ApplyUpdate"), "error: " + want);
  ExpectUntouched();
  EXPECT_TRUE(relaunched_.empty());
  // The error event has percent and downloaded at 0 and total 9, the length of version B, plus the
  // message the call returned.
  EXPECT_EQ(Events().back(), R"(tarvo:update-progress {"stage":"error","percent":0,"downloaded":0,"total":9,)"
                             R"("message":")" + want + R"("})");
  // Waiting twice kQuitDelay shows that no delayed quit was scheduled.
  std::this_thread::sleep_for(2 * kQuitDelay);
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterApply, RefusesWhatCannotBeInstalled) {
  struct Case {
    std::string name;
    std::function<void()> offer;
    std::string error;
  };
  const std::string b = "version B";
  // The cases run in order against one App and one server, and each replaces what the server
  // offers before checking and installing.
  const std::vector<Case> cases = {
      {"same version", [&] { Offer("0.1.6", fakes::Sha256Hex(b), fakes::Served::Whole(b)); },
       "当前没有可安装的更新"},
      {"no manifest", [&] { server_.put("/downloads/latest.json", fakes::Served::Whole("", 404)); },
       "检查更新失败（HTTP 404）"},
      {"malformed", [&] { server_.put("/downloads/latest.json", fakes::Served::Whole(R"({"version":)")); },
       "解析更新清单失败: "},
      // Bigger than a manifest may be: cut at the limit, it no longer parses.
      {"huge member",
       [&] {
         server_.put("/downloads/latest.json",
                     fakes::Served::Whole(R"({"version":"0.1.7","notes":")" + std::string(kManifestLimit, 'n') + "\"}"));
       },
       "解析更新清单失败: "},
      {"other host",
       [&] {
         server_.put("/downloads/latest.json",
                     fakes::Served::Whole(fakes::ManifestJSON("0.1.7", "http://192.168.1.10/b.bin", "ab", 9)));
       },
       "不支持的下载地址: http://192.168.1.10/b.bin"},
      {"other scheme",
       [&] {
         server_.put("/downloads/latest.json",
                     fakes::Served::Whole(fakes::ManifestJSON("0.1.7", "file:///bin/sh", "ab", 9)));
       },
       "不支持的下载地址: file:///bin/sh"},
      {"short digest", [&] { Offer("0.1.7", "abc", fakes::Served::Whole(b)); }, "安装包校验失败（期望 abc，实际 "},
      {"dropped",
       [&] {
         // Four-byte pieces with the connection cut after five bytes end the download early; any
         // error text is accepted.
         fakes::Served s = fakes::Served::Streamed(b, 4);
         s.drop_after = 5;
         Offer("0.1.7", fakes::Sha256Hex(b), s);
       },
       ""},
  };
  for (const Case& c : cases) {
    c.offer();
    (void)Call("CheckUpdate");  // as the page does; a failing one keeps the last information
    const std::string got = Call("ApplyUpdate");
    // Each refusal returns an error, ends the progress events with an error stage carrying the
    // same text and leaves the executable untouched.
    EXPECT_THAT(got, StartsWith("error: " + c.error)) << c.name;
    const UpdateProgress last = LastProgress();
    EXPECT_EQ(last.stage, "error") << c.name;
    EXPECT_EQ("error: " + last.message, got) << c.name;
    ExpectUntouched();
  }
  // No case relaunched or quit.
  EXPECT_TRUE(relaunched_.empty());
  EXPECT_EQ(quits_, 0);
}

TEST_F(UpdaterApply, OneInstallationAtATime) {
  const std::string b = "version B";
  fakes::Served held = fakes::Served::Whole(b);
  // The gate holds the package response until it is opened, keeping the first install inside its
  // download.
  held.gate = "package";
  Offer("0.1.7", fakes::Sha256Hex(b), held);
  auto first = std::async(std::launch::async, [&] { return Call("ApplyUpdate"); });
  // Waiting for the package request proves that the first install is running before the second
  // call.
  ASSERT_TRUE(server_.wait_for("/b.bin", std::chrono::seconds(10)));
  // A concurrent ApplyUpdate is refused at once rather than queued.
  EXPECT_EQ(Call("ApplyUpdate"), "error: 正在更新中，请稍候");
  server_.open_gate("package");
  // Opening the gate lets the first install finish and replace the executable.
  EXPECT_EQ(first.get(), "null");
  EXPECT_EQ(ReadFile(exe_), b);
}

TEST_F(UpdaterApply, AFailedRelaunchIsReported) {
  const std::string b = "version B";
  Offer("0.1.7", fakes::Sha256Hex(b), fakes::Served::Whole(b));
  relaunch_fails_ = true;
  // The refused relaunch's text becomes both the call's error and the last progress message.
  EXPECT_EQ(Call("ApplyUpdate"), "error: relaunch refused");
  EXPECT_EQ(LastProgress().stage, "error");
  EXPECT_EQ(LastProgress().message, "relaunch refused");
  // No quit follows a failed relaunch.
  EXPECT_EQ(quits_, 0);
}

// Starting one for real is the end-to-end script's part (scripts/update-e2e):
// the new process waits for this one to end.
TEST(UpdaterRelaunch, RefusesWhatCannotRun) {
  tarvo::testing::TempDir dir;
  WriteFile(dir.file("plain"), "not a program");
  // A missing path and a file that is not a program both fail, with an error naming the path.
  for (const std::string& path : {dir.file("missing"), dir.file("plain")}) {
    Status st = RelaunchDetached(path);
    ASSERT_FALSE(st) << path;
    EXPECT_THAT(st.error().text(), StartsWith("relaunch " + path + ": ")) << path;
  }
}

TEST(UpdaterCheck, NeedsAnOrigin) {
  UpdaterOptions o;
  o.source = {.origin = "", .version = "0.1.6", .dev_default = true};
  Updater u(std::move(o));
  // With an empty origin, CheckUpdate fails with its fixed error.
  auto info = u.CheckUpdate();
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().text(), "未配置更新服务地址");
}

}  // namespace
}  // namespace tarvo::desktop
