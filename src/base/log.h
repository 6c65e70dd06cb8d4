// Structured logging: one key=value line per event, to a set of sinks.
//
//   time=2024-05-01T09:30:00.123+08:00 level=INFO msg=llm_call provider=deepseek elapsed=1.5s
#pragma once

#include <absl/base/thread_annotations.h>
#include <absl/synchronization/mutex.h>
#include <absl/time/time.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tarvo::log {

enum class Level { Info, Warn, Error };

// An attribute value: text, integer, number, flag, time span or error.
class Value {
 public:
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  Value(T n) : v_(static_cast<int64_t>(n)) {}
  template <std::floating_point T>
  Value(T d) : v_(static_cast<double>(d)) {}
  template <class Rep, class Period>
  Value(std::chrono::duration<Rep, Period> d)
      : v_(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
  Value(const tarvo::Error& e) : v_(e) {}

  // The value as it appears after "key=", quoted where needed.
  std::string format() const;

 private:
  std::variant<std::string, int64_t, double, bool, std::chrono::nanoseconds, tarvo::Error> v_;
};

struct Attr {
  std::string key;
  Value value;
};

// Receives whole lines, each ending in a line feed.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view line) = 0;
};

// Writes to a file descriptor with one write per line.
class FdSink : public Sink {
 public:
  // Takes ownership of fd when owned is true.
  FdSink(int fd, bool owned);
  ~FdSink() override;
  FdSink(const FdSink&) = delete;
  FdSink& operator=(const FdSink&) = delete;
  void write(std::string_view line) override;

 private:
  int fd_;
  bool owned_;
};

std::shared_ptr<Sink> StderrSink();
// Opens path for appending, created readable and writable by its owner only.
tarvo::Result<std::shared_ptr<Sink>> OpenFile(const std::string& path);

// Keeps every line in memory; for tests. Safe for concurrent use.
class MemorySink : public Sink {
 public:
  void write(std::string_view line) override;
  std::string text() const;
  std::vector<std::string> lines() const;

 private:
  mutable absl::Mutex mu_;
  std::string text_ ABSL_GUARDED_BY(mu_);
};

// Safe for concurrent use: lines from different threads never interleave.
class Logger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The clock defaults to the system clock, the zone to the machine's own.
  explicit Logger(std::vector<std::shared_ptr<Sink>> sinks, Clock clock = {},
                  absl::TimeZone zone = absl::LocalTimeZone());

  void log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const;
  void log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;
  void info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Info, msg, attrs); }
  void warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Warn, msg, attrs); }
  void error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { log(Level::Error, msg, attrs); }

 private:
  void emit(Level level, std::string_view msg, const Attr* attrs, size_t n) const;

  std::vector<std::shared_ptr<Sink>> sinks_;
  Clock clock_;
  absl::TimeZone zone_;
  mutable absl::Mutex mu_;  // one line at a time through the sinks
};

// The process-wide logger; writes to standard error until replaced.
std::shared_ptr<Logger> Default();
void SetDefault(std::shared_ptr<Logger> logger);

void Info(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {});
void Error(std::string_view msg, std::initializer_list<Attr> attrs = {});

// A text value written bare or quoted, the way a line shows it.
std::string format_text(std::string_view s);
// A time span the way lines show it: "1.5s", "2m3s", "150ms", "0s".
std::string format_duration(std::chrono::nanoseconds d);
// A number in the shortest form that reads back, exponent from 1e21 / 1e-5.
std::string format_double(double d);

}  // namespace tarvo::log
