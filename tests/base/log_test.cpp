/*
 * Tests the key=value line logger. Captured pairs a Logger with an in-memory sink, a fixed clock
 * and a chosen time zone, so every line is fully predictable. The tests check the line layout,
 * time offsets, when text is quoted, how durations and numbers are written, and swapping the
 * process-wide default logger. They also check that a file sink appends whole lines under
 * concurrent writes and leaves the file readable only by its owner.
 */
#include "base/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::log {
namespace {

using namespace std::chrono_literals;

// 2024-05-01T01:30:00.123Z
const auto kInstant = std::chrono::system_clock::time_point(1714527000123ms);

// sink is declared before logger, so it already exists when the logger's initializer uses it. The
// default zone is a fixed +8h offset (8 × 3600 seconds).
struct Captured {
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  Logger logger;
  explicit Captured(absl::TimeZone zone = absl::FixedTimeZone(8 * 3600))
      : logger({sink}, [] { return kInstant; }, zone) {}
};

TEST(Log, LineFormat) {
  Captured c;
  c.logger.info("tarvo_desktop_start", {{"version", "0.1.6"}, {"data_dir", "/home/u/My Data"}});
  c.logger.warn("ai_remote", {{"error", tarvo::Error("dial tcp: connection refused")}});
  c.logger.error("llm_call", {{"attempt", 2}, {"ok", false}, {"elapsed", 1500ms}, {"ratio", 0.25}});
  // Values with spaces are quoted, an Error prints as its text, 1500ms prints as 1.5s, and the
  // +08:00 zone shows 01:30 UTC as 09:30.
  EXPECT_EQ(c.sink->text(),
            "time=2024-05-01T09:30:00.123+08:00 level=INFO msg=tarvo_desktop_start version=0.1.6 "
            "data_dir=\"/home/u/My Data\"\n"
            "time=2024-05-01T09:30:00.123+08:00 level=WARN msg=ai_remote error=\"dial tcp: connection refused\"\n"
            "time=2024-05-01T09:30:00.123+08:00 level=ERROR msg=llm_call attempt=2 ok=false elapsed=1.5s "
            "ratio=0.25\n");
}

TEST(Log, TimeInOtherZones) {
  Captured utc(absl::UTCTimeZone());
  utc.logger.info("x");
  EXPECT_EQ(utc.sink->text(), "time=2024-05-01T01:30:00.123Z level=INFO msg=x\n");
  // -(3 × 3600 + 30 × 60) = -12600 seconds, which is -03:30. 01:30 minus 3:30 crosses midnight
  // back to 22:00 on the previous day.
  Captured west(absl::FixedTimeZone(-(3 * 3600 + 30 * 60)));
  west.logger.info("x");
  EXPECT_EQ(west.sink->text(), "time=2024-04-30T22:00:00.123-03:30 level=INFO msg=x\n");
}

TEST(Log, QuotingOfTexts) {
  struct Case {
    std::string in, out;
  };
  // Quotes are added for empty text, spaces (ASCII or not), '=', '"', control bytes and invalid
  // bytes. Backslashes and printable non-ASCII text pass unquoted.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\dir", "C:\\dir"},  // a lone backslash needs no quotes
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"bell\x07", "\"bell\\a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"<&>", "<&>"},
      {"运行不存在", "运行不存在"},
      {"日本 語", "\"日本 語\""},
      {"nbsp\u00a0", "\"nbsp\\u00a0\""},
      {"ideographic\u3000space", "\"ideographic\\u3000space\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(format_text(c.in), c.out) << c.in;

  Captured cap;
  // A key with a space is quoted like a value, and an empty value becomes "".
  cap.logger.info("needs quoting", {{"odd key", ""}});
  EXPECT_EQ(cap.sink->text(), "time=2024-05-01T09:30:00.123+08:00 level=INFO msg=\"needs quoting\" \"odd key\"=\"\"\n");
}

TEST(Log, Durations) {
  struct Case {
    std::chrono::nanoseconds in;
    std::string out;
  };
  // The largest value, int64 max nanoseconds, is 2562047h47m16.854775807s. The minimum is one
  // nanosecond larger in magnitude and must print without overflowing when negated.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {1500us, "1.5ms"},
      {150ms, "150ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.in), c.out) << c.in.count();
}

TEST(Log, Numbers) {
  struct Case {
    double in;
    std::string out;
  };
  // Exponent form starts at 1e6 (123456 stays plain) and below 1e-4. Otherwise the shortest digits
  // that read back to the same double are used, as with 0.1 + 0.2.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {0.25, "0.25"},
      {-1.5, "-1.5"},
      {123456, "123456"},
      {1e6, "1e+06"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_double(c.in), c.out) << c.in;
  // 9007199254740993 is 2^53 + 1 and has no exact double, so an int64 value must print as an
  // integer rather than through format_double.
  EXPECT_EQ(Value(int64_t{-9007199254740993}).format(), "-9007199254740993");
  EXPECT_EQ(Value(true).format(), "true");
  EXPECT_EQ(Value(tarvo::Error("a=b")).format(), "\"a=b\"");
}

TEST(Log, DefaultLoggerCanBeReplaced) {
  const auto saved = Default();
  Captured c;
  // The no-op deleter lets the shared_ptr point at the stack Logger without owning it. The saved
  // logger must be restored before c goes out of scope.
  SetDefault(std::shared_ptr<Logger>(&c.logger, [](Logger*) {}));
  Info("one", {{"k", 1}});
  Warn("two");
  Error("three", {{"error", tarvo::Error("boom")}});
  SetDefault(saved);
  Info("not captured");
  EXPECT_EQ(c.sink->lines(), (std::vector<std::string>{
                                 "time=2024-05-01T09:30:00.123+08:00 level=INFO msg=one k=1",
                                 "time=2024-05-01T09:30:00.123+08:00 level=WARN msg=two",
                                 "time=2024-05-01T09:30:00.123+08:00 level=ERROR msg=three error=boom",
                             }));
}

// Lines written at once from many threads to a file stay whole.
TEST(Log, FileSinkKeepsLinesWholeAndPrivate) {
  const tarvo::testing::TempDir dir;
  const std::string path = dir.file("tarvo.log");
  {
    // A file that already has a line and mode 0644 shows that OpenFile appends instead of
    // truncating and narrows the mode to 0600.
    std::ofstream(path) << "old line\n";
    std::filesystem::permissions(path, std::filesystem::perms(0644));
  }
  ASSERT_OK_AND_ASSIGN(auto file, OpenFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const auto mem = std::make_shared<MemorySink>();
  Logger logger({file, mem});
  constexpr int kThreads = 8, kLines = 300;
  // The 200-character payload makes each line long enough that an interleaved write would show up
  // as a broken line.
  const std::string payload(200, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.info("line", {{"t", t}, {"i", i}, {"p", payload}});
    });
  for (auto& th : threads) th.join();
  file.reset();

  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "old line");
  std::vector<int> next(kThreads, 0);
  int total = 0;
  while (std::getline(in, line)) {
    int t = -1, i = -1;
    // Parsing starts at " level" because the time prefix depends on the real clock.
    const auto at = line.find(" level=INFO msg=line t=");
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(std::sscanf(line.c_str() + at, " level=INFO msg=line t=%d i=%d", &t, &i), 2) << line;
    ASSERT_TRUE(line.ends_with(" p=" + payload)) << line;
    ASSERT_TRUE(t >= 0 && t < kThreads);
    EXPECT_EQ(i, next[t]++);  // each thread's lines in its own order
    ++total;
  }
  EXPECT_EQ(total, kThreads * kLines);
  EXPECT_EQ(mem->lines().size(), static_cast<size_t>(kThreads * kLines));
}

TEST(Log, OpenFileReportsFailure) {
  auto file = OpenFile("/nonexistent-dir/tarvo.log");
  ASSERT_FALSE(file);
  // The error text names the path that failed to open.
  EXPECT_NE(file.error().text().find("/nonexistent-dir/tarvo.log"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::log
