/*
 * Decides whether a record is synchronised from its store name and key. Three stores need only a
 * non-empty key, "kv" allows a fixed list of keys, and "messages" keys must parse as a JSON array
 * of a string and a whole number, checked through jsjson's streaming reader.
 */
#include "syncproto/syncable.h"

#include <charconv>

#include "jsjson/reader.h"

namespace tarvo::syncproto {

namespace {

constexpr int64_t kMaxSequence = 9007199254740991;  // 2^53 - 1

// A JSON number written as a whole number from 0 to 2^53 - 1.
bool sequence_number(std::string_view token) {
  // A fraction or exponent is refused even when the value is whole, so "7.0" and "1e2" fail.
  if (token.find_first_of(".eE") != std::string_view::npos) return false;
  int64_t n = -1;
  // from_chars refuses a leading '+' and reports overflow as an error. "-1" parses but fails n >=
  // 0.
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), n);
  return ec == std::errc() && end == token.data() + token.size() && n >= 0 && n <= kMaxSequence;
}

bool message_key(std::string_view key) {
  int index = 0;
  bool ok = true;
  // Each element moves index forward, and any element past the second clears ok. A key that is not
  // an array, or is malformed, makes st fail instead.
  const Status st = jsjson::ReadDocument(key, [&](jsjson::Value& v) -> Status {
    return v.elements([&](jsjson::Value& e) -> Status {
      const jsjson::Kind kind = TARVO_TRY(e.kind());
      const std::string text = TARVO_TRY(e.raw());
      if (index == 0)
        ok = ok && kind == jsjson::Kind::String;
      else if (index == 1)
        ok = ok && kind == jsjson::Kind::Number && sequence_number(text);
      else
        ok = false;
      ++index;
      return {};
    });
  });
  // index == 2 demands exactly two elements, so a key such as ["c"] is refused.
  return st && ok && index == 2;
}

}  // namespace

bool Syncable(std::string_view store, std::string_view key) {
  if (store == "plans" || store == "conversations" || store == "shared") return !key.empty();
  if (store == "kv") return key == "profile" || key == "block_history" || key == "shared_deletions";
  if (store == "messages") return message_key(key);
  return false;
}

}  // namespace tarvo::syncproto
