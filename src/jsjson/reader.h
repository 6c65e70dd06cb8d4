// Typed reading of JSON on simdjson's forward-only cursor.
#pragma once

#include <simdjson.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvo::jsjson {

enum class Kind { Null, Boolean, Number, String, Array, Object };
std::string_view kind_name(Kind k);

// Where in the document a value sits, for error texts.
class Path {
 public:
  void push(std::string_view key) { keys_.push_back(key); }
  void pop() { keys_.pop_back(); }
  std::string str() const;

 private:
  std::vector<std::string_view> keys_;
};

// One JSON value being read. It is a cursor: each value is consumed once,
// by exactly one of the read, raw, skip, fields or elements calls.
class Value {
 public:
  Value(simdjson::ondemand::value v, Path& path) : v_(v), path_(path) {}

  Result<Kind> kind();
  // Consumes the value when it is null.
  bool is_null();

  Status read(std::string& out);
  Status read(int64_t& out);
  Status read(double& out);
  Status read(bool& out);

  // The exact text of the value, validated and compacted.
  Result<std::string> raw();
  // Consumes the value, checking that it is valid JSON.
  Status skip();

  // Calls f(key, value) for every member, in document order.
  template <class F>
  Status fields(F&& f) {
    simdjson::ondemand::object obj;
    if (auto e = v_.get_object().get(obj)) return Fail(type_or_syntax_error(e, "object"));
    for (auto member : obj) {
      simdjson::ondemand::field fld;
      if (auto e = std::move(member).get(fld)) return Fail(syntax_error(e));
      std::string_view key;
      if (auto e = fld.unescaped_key().get(key)) return Fail(syntax_error(e));
      Value v(fld.value(), path_);
      path_.push(key);
      Status st = f(key, v);
      path_.pop();
      if (!st) return st;
    }
    return {};
  }

  // Calls f(value) for every element, in order.
  template <class F>
  Status elements(F&& f) {
    simdjson::ondemand::array arr;
    if (auto e = v_.get_array().get(arr)) return Fail(type_or_syntax_error(e, "array"));
    for (auto elem : arr) {
      simdjson::ondemand::value ev;
      if (auto e = std::move(elem).get(ev)) return Fail(syntax_error(e));
      Value v(ev, path_);
      TARVO_TRY(f(v));
    }
    return {};
  }

  // "json: cannot read <what the value is> into <field> of type <want>".
  Error type_error(std::string_view want);
  Error error(std::string_view message);
  Path& path() { return path_; }

 private:
  Error syntax_error(simdjson::error_code e);
  Error type_or_syntax_error(simdjson::error_code e, std::string_view want);

  simdjson::ondemand::value v_;
  Path& path_;
};

// Parses one JSON text and hands its root value to f(Value&) -> Status.
// Invalid UTF-8 inside strings reads as U+FFFD; anything after the value is
// an error.
Status ReadDocument(std::string_view json, const std::function<Status(Value&)>& f);

}  // namespace tarvo::jsjson
