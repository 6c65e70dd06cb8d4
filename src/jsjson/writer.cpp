/*
 * Builds one compact JSON text by appending to out_ in the order calls are made. first_ holds one
 * flag per open container, and after_key_ marks that a key was just written; together they place
 * the commas, so every begin needs its matching end and each object member needs a key before its
 * value. Failures are kept by fail, and a null takes the place of the value that failed.
 */
#include "jsjson/writer.h"

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tarvo::jsjson {

// A value right after a key takes no comma; inside a container every value but the first gets one;
// at top level first_ is empty and nothing is added.
void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::boolean(bool b) {
  separate();
  out_ += b ? "true" : "false";
}

void Writer::integer(int64_t v) {
  separate();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, end);
}

void Writer::number(double v) {
  separate();
  if (!std::isfinite(v)) {
    fail(Error("json: unsupported value: " + std::string(std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"))));
    out_ += "null";
    return;
  }
  char buf[40];
  const double a = std::fabs(v);
  // Plain decimal notation in the usual range, exponent form outside it.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, end);
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const auto e = s.find("e-0");
    // Example: 1.5e-7 prints as 1.5e-07. There "e-0" starts 4 characters from the end, so that
    // zero is erased, giving 1.5e-7. Three-digit exponents such as -100 do not match.
    if (e != std::string::npos && s.size() - e == 4) s.erase(e + 2, 1);
    out_ += s;
    return;
  }
  // Shortest digits first, then laid out without an exponent (to_chars'
  // fixed form would print every digit of the exact binary value).
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const auto epos = sci.find('e');
  int exp = std::stoi(std::string(sci.substr(epos + 1)));
  std::string digits;
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  // Examples: 123.45 gives digits 12345 and exp 2, so 123.45; 1e20 gives digit 1 and exp 20, so 1
  // followed by 20 zeros; 0.00123 gives exp -3, so "0." and two zeros before 123.
  if (exp >= 0) {
    if (static_cast<int>(digits.size()) <= exp + 1) {
      out += digits;
      out.append(exp + 1 - digits.size(), '0');
    } else {
      out += digits.substr(0, exp + 1);
      out += '.';
      out += digits.substr(exp + 1);
    }
  } else {
    out += "0.";
    out.append(-exp - 1, '0');
    out += digits;
  }
  out_ += out;
}

// Runs of plain ASCII are copied in one append, with start marking the first byte not yet copied.
// Only width-1 results are replaced, so a correctly encoded U+FFFD, which is three bytes wide, is
// copied as it is.
void append_quoted(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const Rune r = decode_rune(s, i);
      if (r.cp == 0xFFFD && r.width == 1) {
        out.append(s.substr(start, i - start));
        out += "\\ufffd";
        i += 1;
        start = i;
      } else {
        i += r.width;
      }
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
    ++i;
    start = i;
  }
  out.append(s.substr(start));
  out += '"';
}

void Writer::string(std::string_view s) {
  separate();
  append_quoted(out_, s);
}

void Writer::raw(std::string_view json) {
  separate();
  if (json.find("\\u202") == std::string_view::npos) {
    out_ += json;
    return;
  }
  for (size_t i = 0; i < json.size(); ++i) {
    if (json[i] != '\\') {
      out_ += json[i];
      continue;
    }
    if (i + 5 < json.size() && json.compare(i + 1, 4, "u202") == 0 && (json[i + 5] == '8' || json[i + 5] == '9')) {
      append_utf8(out_, json[i + 5] == '8' ? 0x2028 : 0x2029);
      i += 5;
    } else if (i + 1 < json.size()) {
      out_ += json[i];
      out_ += json[++i];
    } else {
      out_ += json[i];
    }
  }
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::key(std::string_view k) {
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
  append_quoted(out_, k);
  out_ += ':';
  after_key_ = true;
}

void Writer::end_object() {
  first_.pop_back();
  out_ += '}';
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  first_.pop_back();
  out_ += ']';
}

}  // namespace tarvo::jsjson
