/*
 * Renders a message and typed attributes as one key=value text line and hands it to every sink of
 * a Logger. Value::format picks format_text, format_duration or format_double by the held type,
 * and text is quoted only when needs_quoting finds something that would break parsing. emit builds
 * the whole line before taking the logger's mutex, so only the sink writes are serialized. A
 * process-wide default logger under its own mutex backs the free Info, Warn and Error functions.
 */
#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/text.h"

namespace tarvo::log {

namespace {

// Empty text is quoted so a value never vanishes after '='. ASCII space and controls, '=', '"',
// DEL and any byte that is not valid UTF-8 all force quoting.
bool needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b <= ' ' || b == '=' || b == '"' || b == 0x7F) return true;
      ++i;
      continue;
    }
    const Rune r = decode_rune(s, i);
    if (r.cp == 0xFFFD) return true;
    // quote() escapes exactly the code points that are not printable, Unicode
    // spaces other than ' ' among them.
    const std::string_view one = s.substr(i, r.width);
    if (quote(one).size() != one.size() + 2) return true;
    i += r.width;
  }
  return false;
}

// Appends the fraction of v / 10^prec without trailing zeros; returns v / 10^prec.
uint64_t append_fraction(std::string& rev, uint64_t v, int prec) {
  // Digits come out lowest first into the reversed buffer, and fraction digits are skipped until
  // the first nonzero one. Example: v=1500000, prec=6 puts "5." into rev and returns 1, which
  // reads forward as 1.5.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) rev += digit;
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// The do-while writes one '0' when v is zero.
void append_int_reversed(std::string& rev, uint64_t v) {
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
}

const char* level_name(Level level) {
  switch (level) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

}  // namespace

std::string format_text(std::string_view s) { return needs_quoting(s) ? quote(s) : std::string(s); }

std::string format_duration(std::chrono::nanoseconds d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  // Negating as unsigned also handles the minimum int64, whose magnitude does not fit in int64.
  uint64_t u = n < 0 ? -static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string rev;  // built from the end
  // Below one second the unit is picked by size, and the part below it becomes the fraction:
  // 1,500,000 ns gives "1.5ms". Larger spans split into hours, minutes and seconds: 123.5 s gives
  // "2m3.5s".
  if (u < 1'000'000'000) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev = "sn";
    } else if (u < 1'000'000) {
      prec = 3;
      rev = "s\xB5\xC2";  // "µs" reversed byte-wise
    } else {
      prec = 6;
      rev = "sm";
    }
    u = append_fraction(rev, u, prec);
    append_int_reversed(rev, u);
  } else {
    rev = "s";
    u = append_fraction(rev, u, 9);
    append_int_reversed(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      append_int_reversed(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        append_int_reversed(rev, u);
      }
    }
  }
  if (n < 0) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

std::string format_double(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // Shortest round-trip digits in scientific form: "-d.ddde±xx".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // Skips a leading '+', which from_chars for integers does not accept.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  std::string out;
  if (!mant.empty() && mant[0] == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // Exponent form is used for exponents below -4 or from 6 up: 1234567.0 gives "1.234567e+06".
  // Otherwise 0.001 gives "0." plus -exp-1 zeros and the digits, and 1500.0 pads "15" with zeros
  // to exp+1 places, giving "1500".
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
    return out;
  }
  const auto int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out += digits;
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len).append(".").append(digits, int_len);
  }
  return out;
}

// An Error value prints its text, quoted like any other text.
std::string Value::format() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return format_text(v);
        else if constexpr (std::is_same_v<T, int64_t>) return std::to_string(v);
        else if constexpr (std::is_same_v<T, double>) return format_double(v);
        else if constexpr (std::is_same_v<T, bool>) return v ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) return format_duration(v);
        else return format_text(v.text());
      },
      v_);
}

FdSink::FdSink(int fd, bool owned) : fd_(fd), owned_(owned) {}

FdSink::~FdSink() {
  if (owned_) ::close(fd_);
}

// Loops because write may take only part of the line or be interrupted first. Any other failure
// drops the rest of the line.
void FdSink::write(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(fd_, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::shared_ptr<Sink> StderrSink() {
  // One shared instance that is not owned, so standard error is never closed.
  static const auto sink = std::make_shared<FdSink>(STDERR_FILENO, false);
  return sink;
}

tarvo::Result<std::shared_ptr<Sink>> OpenFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  // open's mode only applies on creation, so fchmod also restricts a file that already existed.
  if (::fchmod(fd, 0600) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail("chmod " + path + ": " + std::strerror(e));
  }
  return std::make_shared<FdSink>(fd, true);
}

void MemorySink::write(std::string_view line) {
  absl::MutexLock lock(&mu_);
  text_.append(line);
}

std::string MemorySink::text() const {
  absl::MutexLock lock(&mu_);
  return text_;
}

std::vector<std::string> MemorySink::lines() const {
  const std::string all = text();
  std::vector<std::string> out;
  // A last line without a line feed is kept, and a trailing line feed adds no empty line.
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    out.emplace_back(all, start, end - start);
    start = end + 1;
  }
  return out;
}

Logger::Logger(std::vector<std::shared_ptr<Sink>> sinks, Clock clock, absl::TimeZone zone)
    : sinks_(std::move(sinks)), clock_(std::move(clock)), zone_(zone) {}

void Logger::log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  emit(level, msg, attrs.begin(), attrs.size());
}

void Logger::log(Level level, std::string_view msg, const std::vector<Attr>& attrs) const {
  emit(level, msg, attrs.data(), attrs.size());
}

void Logger::emit(Level level, std::string_view msg, const Attr* attrs, size_t n) const {
  // An empty clock falls back to system time, truncated to milliseconds for the timestamp.
  const auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  const absl::Time t = absl::FromUnixMillis(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  std::string line = "time=";
  line += absl::FormatTime("%Y-%m-%dT%H:%M:%E3S%Ez", t, zone_);
  // A zero offset is written as "Z", for example "…:00.123Z".
  if (line.ends_with("+00:00")) line.replace(line.size() - 6, 6, "Z");
  line += " level=";
  line += level_name(level);
  line += " msg=";
  line += format_text(msg);
  for (size_t i = 0; i < n; ++i) {
    line += ' ';
    line += format_text(attrs[i].key);
    line += '=';
    line += attrs[i].value.format();
  }
  line += '\n';
  // The line is complete before locking, so each sink receives it whole in one call.
  absl::MutexLock lock(&mu_);
  for (const auto& sink : sinks_) sink->write(line);
}

namespace {
absl::Mutex default_mu(absl::kConstInit);
std::shared_ptr<Logger>& default_slot() ABSL_EXCLUSIVE_LOCKS_REQUIRED(default_mu) {
  static std::shared_ptr<Logger> logger = std::make_shared<Logger>(std::vector{StderrSink()});
  return logger;
}
}  // namespace

std::shared_ptr<Logger> Default() {
  absl::MutexLock lock(&default_mu);
  return default_slot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  absl::MutexLock lock(&default_mu);
  default_slot() = std::move(logger);
}

// The shared_ptr returned by Default keeps the logger alive even if SetDefault replaces it
// mid-call.
void Info(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->log(Level::Info, msg, attrs); }
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->log(Level::Warn, msg, attrs); }
void Error(std::string_view msg, std::initializer_list<Attr> attrs) { Default()->log(Level::Error, msg, attrs); }

}  // namespace tarvo::log
