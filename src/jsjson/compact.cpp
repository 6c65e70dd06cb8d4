/*
 * Checks that a text is exactly one JSON value and re-emits it without insignificant white space.
 * One Compactor walks the input once with a cursor and appends each token to the output as it
 * accepts it. Strings and numbers are copied byte for byte, so escapes and number spellings such
 * as 1E+2 come out unchanged. The first fault stops the walk and records a message with the "json:
 * " prefix and a byte offset, and run returns that message. Non-space text left after the value is
 * also an error.
 */
#include "jsjson/compact.h"

#include <fmt/format.h>

namespace tarvo::jsjson {
namespace {

// A strict recursive-descent pass that copies every token and drops the
// white space between them.
class Compactor {
 public:
  // The output is never longer than the input, so this single reservation covers it.
  explicit Compactor(std::string_view in) : in_(in) { out_.reserve(in.size()); }

  Result<std::string> run() {
    ws();
    if (!value(0)) return Fail(err_);
    ws();
    // For "1 2" the value ends at offset 1, white space is skipped, and this reports "'2' at
    // offset 2".
    if (pos_ != in_.size()) return Fail(fmt::format("json: invalid character {} after top-level value", show()));
    return std::move(out_);
  }

 private:
  // The reader's own limit; deeper text from outside would otherwise take
  // one stack frame per level.
  static constexpr int kMaxDepth = 1024;

  // Returns false so callers can write `return bad(...)` in a single step.
  bool bad(std::string what) {
    err_ = std::move(what);
    return false;
  }
  // A printable ASCII byte is shown as itself and any other byte in hex, so the message stays
  // readable for control bytes and non-ASCII input.
  std::string show() const {
    if (pos_ >= in_.size()) return "end of input";
    const char c = in_[pos_];
    if (c >= 0x20 && c < 0x7f) return fmt::format("'{}' at offset {}", c, pos_);
    return fmt::format("byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), pos_);
  }
  // Only the four JSON white space bytes are skipped; anything else, a form feed for one, stays
  // and is rejected by whatever comes next.
  void ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n' || in_[pos_] == '\r' || in_[pos_] == '\t')) ++pos_;
  }
  // Near the end of input substr returns fewer bytes, so "tru" fails here. "truex" passes this
  // check and fails later at the trailing-text or separator check.
  bool literal(std::string_view word) {
    if (in_.substr(pos_, word.size()) != word) return bad("json: invalid literal at offset " + std::to_string(pos_));
    out_ += word;
    pos_ += word.size();
    return true;
  }
  bool digits() {
    const size_t b = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > b;
  }
  // Called only when the current byte is '-' or a digit, so the first index is in range. A leading
  // 0 takes no more digits, so for "01" only "0" is taken and the '1' then fails as trailing text.
  bool number() {
    const size_t b = pos_;
    if (in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      return bad("json: invalid number at offset " + std::to_string(b));
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      if (!digits()) return bad("json: invalid number at offset " + std::to_string(b));
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return bad("json: invalid number at offset " + std::to_string(b));
    }
    out_.append(in_.substr(b, pos_ - b));
    return true;
  }
  static bool hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
  // Entered with pos_ on the opening quote; b marks it so that both quotes are copied along with
  // the body.
  bool string() {
    const size_t b = pos_++;
    while (pos_ < in_.size()) {
      const auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        out_.append(in_.substr(b, pos_ - b));
        return true;
      }
      if (c < 0x20) return bad("json: control character in string at offset " + std::to_string(pos_));
      if (c == '\\') {
        // A backslash as the last byte leaves the loop and is reported as an unterminated string.
        if (pos_ + 1 >= in_.size()) break;
        const char e = in_[pos_ + 1];
        // Exactly four hex digits must follow; whether surrogates pair up is not checked, and the
        // escape is copied as written.
        if (e == 'u') {
          if (pos_ + 5 >= in_.size() || !hex(in_[pos_ + 2]) || !hex(in_[pos_ + 3]) || !hex(in_[pos_ + 4]) ||
              !hex(in_[pos_ + 5]))
            return bad("json: invalid \\u escape at offset " + std::to_string(pos_));
          pos_ += 6;
          continue;
        }
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return bad("json: invalid escape at offset " + std::to_string(pos_));
        pos_ += 2;
        continue;
      }
      ++pos_;
    }
    return bad("json: unterminated string starting at offset " + std::to_string(b));
  }
  bool value(int depth) {
    // The outermost value has depth 0 and each member has one more than its container. The check
    // runs before the byte is examined, so any value at depth 1025, scalar or not, fails.
    if (depth > kMaxDepth) return bad("json: exceeded max depth");
    if (pos_ >= in_.size()) return bad("json: unexpected end of input");
    switch (in_[pos_]) {
      case '{': {
        ++pos_;
        out_ += '{';
        ws();
        // An empty object is handled before the loop because the loop demands a key; this also
        // rejects "{,}".
        if (pos_ < in_.size() && in_[pos_] == '}') {
          ++pos_;
          out_ += '}';
          return true;
        }
        for (;;) {
          ws();
          // A trailing comma, as in {"a":1,}, fails here because '}' does not start a key.
          if (pos_ >= in_.size() || in_[pos_] != '"') return bad("json: expected object key, found " + show());
          if (!string()) return false;
          ws();
          if (pos_ >= in_.size() || in_[pos_] != ':') return bad("json: expected ':', found " + show());
          ++pos_;
          out_ += ':';
          ws();
          if (!value(depth + 1)) return false;
          ws();
          if (pos_ < in_.size() && in_[pos_] == ',') {
            ++pos_;
            out_ += ',';
            continue;
          }
          if (pos_ < in_.size() && in_[pos_] == '}') {
            ++pos_;
            out_ += '}';
            return true;
          }
          return bad("json: expected ',' or '}', found " + show());
        }
      }
      case '[': {
        ++pos_;
        out_ += '[';
        ws();
        if (pos_ < in_.size() && in_[pos_] == ']') {
          ++pos_;
          out_ += ']';
          return true;
        }
        for (;;) {
          ws();
          // A trailing comma, as in [1,], fails inside value with "looking for beginning of
          // value".
          if (!value(depth + 1)) return false;
          ws();
          if (pos_ < in_.size() && in_[pos_] == ',') {
            ++pos_;
            out_ += ',';
            continue;
          }
          if (pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            out_ += ']';
            return true;
          }
          return bad("json: expected ',' or ']', found " + show());
        }
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        if (in_[pos_] == '-' || (in_[pos_] >= '0' && in_[pos_] <= '9')) return number();
        return bad("json: invalid character " + show() + " looking for beginning of value");
    }
  }

  // This is only a view, so the caller's text must outlive the Compactor; Compact meets this by
  // building and running it in one expression.
  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::string err_;
};

}  // namespace

Result<std::string> Compact(std::string_view json) { return Compactor(json).run(); }

}  // namespace tarvo::jsjson
