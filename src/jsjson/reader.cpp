/*
 * Wraps simdjson's on-demand parser behind Value and ReadDocument, and turns its error codes into
 * messages that start with "json: " and name the field path when there is one. ReadDocument
 * repairs invalid UTF-8 and wraps the text in brackets. It then iterates with a parser borrowed
 * from a per-thread pool and hands the single root element to the caller's function. Value's read
 * methods pull typed values from the cursor. raw passes an object's or array's text span through
 * Compact, so both kept and skipped values are checked strictly.
 */
#include "jsjson/reader.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <memory>

#include "base/text.h"
#include "jsjson/compact.h"

namespace tarvo::jsjson {

std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Boolean: return "bool";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
  }
  // Reached only for a Kind value outside the listed cases.
  return "value";
}

// Keys are joined with dots, so keys "plan" and "title" give "plan.title"; an empty path gives "",
// which error treats as the top level.
std::string Path::str() const {
  std::string s;
  for (auto k : keys_) {
    if (!s.empty()) s += '.';
    s += k;
  }
  return s;
}

Result<Kind> Value::kind() {
  simdjson::ondemand::json_type t;
  if (auto e = v_.type().get(t)) return Fail(syntax_error(e));
  switch (t) {
    case simdjson::ondemand::json_type::array: return Kind::Array;
    case simdjson::ondemand::json_type::object: return Kind::Object;
    case simdjson::ondemand::json_type::number: return Kind::Number;
    case simdjson::ondemand::json_type::string: return Kind::String;
    case simdjson::ondemand::json_type::boolean: return Kind::Boolean;
    case simdjson::ondemand::json_type::null: return Kind::Null;
  }
  return Fail(error("unknown value type"));
}

bool Value::is_null() {
  bool null = false;
  // A failure to test for null is reported as "not null", so the typed read that follows reports
  // the real fault.
  if (v_.is_null().get(null)) return false;
  return null;
}

Error Value::error(std::string_view message) {
  const std::string where = path_.str();
  if (where.empty()) return Error(fmt::format("json: {}", message));
  return Error(fmt::format("json: field {}: {}", quote(where), message));
}

Error Value::syntax_error(simdjson::error_code e) {
  return error(fmt::format("malformed JSON ({})", simdjson::error_message(e)));
}

Error Value::type_error(std::string_view want) {
  auto k = kind();
  // type_error calls kind itself, so when the type cannot be read the syntax error is returned in
  // place of a type error.
  if (!k) return k.error();
  return error(fmt::format("cannot read {} as {}", kind_name(*k), want));
}

Error Value::type_or_syntax_error(simdjson::error_code e, std::string_view want) {
  if (e == simdjson::INCORRECT_TYPE) return type_error(want);
  return syntax_error(e);
}

Status Value::read(std::string& out) {
  std::string_view s;
  if (auto e = v_.get_string().get(s)) return Fail(type_or_syntax_error(e, "string"));
  out.assign(s);
  return {};
}

Status Value::read(int64_t& out) {
  // Checking the kind first means a string such as "5" gets a type error instead of a numeric one.
  if (TARVO_TRY(kind()) != Kind::Number) return Fail(type_error("integer"));
  std::string_view tok = v_.raw_json_token();
  // The raw token can carry trailing white space, which is trimmed so that messages show the
  // number alone.
  while (!tok.empty() && (tok.back() == ' ' || tok.back() == '\n' || tok.back() == '\r' || tok.back() == '\t'))
    tok.remove_suffix(1);
  // Integers must be written without a fraction or exponent: 5.0 and 1e3 are refused even though
  // their values are whole.
  if (tok.find_first_of(".eE") != std::string_view::npos)
    return Fail(error(fmt::format("cannot read number {} as integer", tok)));
  if (auto e = v_.get_int64().get(out)) {
    // The token is already known to be a plain number, so both codes mean it does not fit, as with
    // 9223372036854775808.
    if (e == simdjson::NUMBER_OUT_OF_RANGE || e == simdjson::INCORRECT_TYPE)
      return Fail(error(fmt::format("number {} is out of range for an integer", tok)));
    return Fail(syntax_error(e));
  }
  return {};
}

Status Value::read(double& out) {
  if (auto e = v_.get_double().get(out)) return Fail(type_or_syntax_error(e, "number"));
  return {};
}

Status Value::read(bool& out) {
  if (auto e = v_.get_bool().get(out)) return Fail(type_or_syntax_error(e, "bool"));
  return {};
}

// Objects and arrays yield their whole text span and scalars yield their token; Compact then
// validates that text strictly and strips white space from it.
Result<std::string> Value::raw() {
  const Kind k = TARVO_TRY(kind());
  std::string_view text;
  if (k == Kind::Object) {
    simdjson::ondemand::object obj;
    if (auto e = v_.get_object().get(obj)) return Fail(syntax_error(e));
    if (auto e = obj.raw_json().get(text)) return Fail(syntax_error(e));
  } else if (k == Kind::Array) {
    simdjson::ondemand::array arr;
    if (auto e = v_.get_array().get(arr)) return Fail(syntax_error(e));
    if (auto e = arr.raw_json().get(text)) return Fail(syntax_error(e));
  } else {
    text = v_.raw_json_token();
  }
  auto c = Compact(text);
  // Every Compact error begins with "json: " (six bytes), and error adds the prefix again along
  // with the path.
  if (!c) return Fail(error(c.error().text().substr(6)));  // drop the repeated "json: "
  return c;
}

// A value is skipped by reading its raw text, so the value of an unknown key is still validated,
// at the cost of one copy.
Status Value::skip() {
  TARVO_TRY(raw());
  return {};
}

namespace {

// Parsers are costly to set up; each thread keeps a few for nested reads.
class ParserPool {
 public:
  // A new parser is made when the pool is empty; give keeps at most four, and any beyond that are
  // destroyed when give returns.
  std::unique_ptr<simdjson::ondemand::parser> take() {
    if (free_.empty()) return std::make_unique<simdjson::ondemand::parser>();
    auto p = std::move(free_.back());
    free_.pop_back();
    return p;
  }
  void give(std::unique_ptr<simdjson::ondemand::parser> p) {
    if (free_.size() < 4) free_.push_back(std::move(p));
  }

 private:
  std::vector<std::unique_ptr<simdjson::ondemand::parser>> free_;
};

// Per thread, so no locking is needed, and a nested ReadDocument takes a second parser while the
// outer one is still in use.
thread_local ParserPool pool;

}  // namespace

Status ReadDocument(std::string_view json, const std::function<Status(Value&)>& f) {
  // The text is read inside a one-element array: simdjson's cursor cannot
  // hand out a scalar root as a value, and the wrapper keeps every root alike.
  std::string fixed;
  // Invalid UTF-8 is repaired, not rejected; fixed owns the repaired text so that json stays
  // valid.
  if (!simdjson::validate_utf8(json.data(), json.size())) {
    fixed = to_valid_utf8(json);
    json = fixed;
  }
  // Two extra bytes for the brackets; padded_string adds the tail padding simdjson requires.
  simdjson::padded_string padded(json.size() + 2);
  char* d = padded.data();
  d[0] = '[';
  std::memcpy(d + 1, json.data(), json.size());
  d[json.size() + 1] = ']';

  auto parser = pool.take();
  // The destructor returns the parser to the pool on every exit, including each early Fail below.
  struct Return {
    std::unique_ptr<simdjson::ondemand::parser>& p;
    ~Return() { pool.give(std::move(p)); }
  } ret{parser};

  Path path;
  simdjson::ondemand::document doc;
  if (auto e = parser->iterate(padded).get(doc))
    return Fail(fmt::format("json: malformed JSON ({})", simdjson::error_message(e)));
  simdjson::ondemand::array arr;
  if (auto e = doc.get_array().get(arr)) return Fail(fmt::format("json: malformed JSON ({})", simdjson::error_message(e)));
  size_t count = 0;
  for (auto elem : arr) {
    simdjson::ondemand::value v;
    if (auto e = std::move(elem).get(v)) return Fail(fmt::format("json: malformed JSON ({})", simdjson::error_message(e)));
    // Input such as "1 2" becomes two array elements, and the second is refused here.
    if (++count > 1) return Fail("json: invalid character after top-level value");
    Value root(v, path);
    TARVO_TRY(f(root));
  }
  // Empty input wraps to "[]", which has no elements.
  if (count == 0) return Fail("json: unexpected end of JSON input");
  // Once the wrapping array is consumed, nothing should remain. Input such as 1]x closes the
  // wrapper early as [1]x], and the leftover text fails here.
  if (doc.current_location().error() != simdjson::OUT_OF_BOUNDS)
    return Fail("json: invalid character after top-level value");
  return {};
}

}  // namespace tarvo::jsjson
