// A list of mutations as the page sends it, decoded and written: either the
// whole list is applied or nothing changes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "local/store.h"
#include "testing/temp_dir.h"

namespace {

using namespace tarvo;
using namespace tarvo::local;

// One database for the whole run, removed at exit.
struct Fixture {
  Fixture() {
    auto db = Database::Open(dir.file("tarvo.db"));
    if (!db) std::abort();
    // Durability is not under test here; speed is welcome.
    if (!(*db)->run(Context::Background(), [](Conn& c) { return c.script("PRAGMA synchronous=OFF"); })) std::abort();
    store = std::move(Store::New(*db).value());
  }
  ~Fixture() { store->Close(); }
  tarvo::testing::TempDir dir;
  std::unique_ptr<Store> store;
};

Store& store() {
  static Fixture fixture;
  return *fixture.store;
}

std::map<std::string, std::string> contents(Store& s) {
  std::map<std::string, std::string> out;
  for (const char* name : {"plans", "kv", "conversations", "messages", "shared"}) {
    const auto list = s.List(Context::Background(), name).value();
    for (const auto& e : list) out[std::string(name) + '\0' + e.key] = e.value.text;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto mutations = jsjson::Decode<std::vector<Mutation>>(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!mutations) return 0;
  Store& s = store();
  const Context bg = Context::Background();
  if (!s.Clear(bg)) std::abort();
  const auto before = contents(s);
  const int64_t revision = s.Snapshot(bg).value().revision;

  auto applied = s.Write(bg, *mutations, revision);
  const auto after = contents(s);
  const int64_t new_revision = s.Snapshot(bg).value().revision;
  if (!applied) {
    if (!Is(applied.error(), ErrInvalidRecord) || after != before || new_revision != revision) __builtin_trap();
    return 0;
  }
  if (!*applied || new_revision != revision + (mutations->empty() ? 0 : 1)) __builtin_trap();
  // The last mutation of each record decides what is stored.
  std::map<std::string, std::optional<std::string>> want;
  for (const auto& m : *mutations)
    want[m.store + '\0' + m.key] = m.deleted ? std::nullopt : std::optional<std::string>(m.value.text);
  for (const auto& [k, v] : want) {
    auto it = after.find(k);
    if (v ? (it == after.end() || it->second != *v) : it != after.end()) __builtin_trap();
  }
  return 0;
}
