// Any bytes either fail to decode with an error or decode into a record
// whose encoding reads back to the same encoding.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "jsjson/codec.h"
#include "jsjson/compact.h"

namespace {

struct Item {
  std::string name;
  std::optional<int64_t> at;
  std::vector<int64_t> list;
};

struct Doc {
  std::string title;
  int64_t count = 0;
  bool flag = false;
  double ratio = 0;
  std::vector<Item> items;
  std::map<std::string, std::string> tags;
  tarvo::jsjson::Raw extra;
};

}  // namespace

template <>
struct tarvo::jsjson::Fields<Item> {
  static constexpr auto list = std::make_tuple(field("name", &Item::name), field("at", &Item::at, OmitEmpty),
                                               field("list", &Item::list, OmitEmpty));
};
template <>
struct tarvo::jsjson::Fields<Doc> {
  static constexpr auto list =
      std::make_tuple(field("title", &Doc::title), field("count", &Doc::count), field("flag", &Doc::flag),
                      field("ratio", &Doc::ratio), field("items", &Doc::items), field("tags", &Doc::tags),
                      field("extra", &Doc::extra, OmitEmpty));
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)tarvo::jsjson::Compact(in);
  auto doc = tarvo::jsjson::Decode<Doc>(in);
  if (!doc) return 0;
  auto once = tarvo::jsjson::Marshal(*doc);
  if (!once) return 0;  // a NaN cannot come from JSON, but an error is still an answer
  auto again = tarvo::jsjson::Decode<Doc>(*once);
  if (!again) std::abort();
  auto twice = tarvo::jsjson::Marshal(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
