// Compact JSON writer with the system's own escaping rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::jsjson {

// Writes one JSON text. Strings keep "<", ">", "&", U+2028 and U+2029 as
// they are; invalid UTF-8 becomes \ufffd; numbers take their shortest
// round-trip form. The first failure (a NaN, say) is kept and reported by
// error(); writing goes on so callers need not check after every call.
class Writer {
 public:
  void null();
  void boolean(bool b);
  void integer(int64_t v);
  void number(double v);
  void string(std::string_view s);
  // A JSON text that is already valid and compact, written as it is apart
  // from turning escaped line and paragraph separators into the characters.
  void raw(std::string_view json);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }
  const std::optional<Error>& error() const { return err_; }
  void fail(Error e) {
    if (!err_) err_ = std::move(e);
  }

 private:
  void separate();
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  std::optional<Error> err_;
};

// Appends s as a JSON string literal (with quotes) to out.
void append_quoted(std::string& out, std::string_view s);

}  // namespace tarvo::jsjson
