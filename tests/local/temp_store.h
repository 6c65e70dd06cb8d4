// A store on a fresh database file in a private temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "local/journal.h"
#include "local/store.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::local::testing {

using tarvo::testing::TempDir;

inline std::unique_ptr<Store> OpenStore(const std::string& path, Database::Options options = {}) {
  auto db = Database::Open(path, std::move(options));
  EXPECT_OK(db);
  if (!db) return nullptr;
  auto store = Store::New(*db);
  EXPECT_OK(store);
  return store ? std::move(*store) : nullptr;
}

// Runs one query and returns its first column of every row, as text.
inline std::vector<std::string> Column(Store& store, std::string_view sql) {
  std::vector<std::string> out;
  const Status st = store.database()->run(Context::Background(), [&](Conn& conn) {
    return conn.query(sql, {}, [&](const Row& row) { out.push_back(row.is_null(0) ? "NULL" : row.text(0)); });
  });
  EXPECT_OK(st);
  return out;
}

inline Status Exec(Store& store, std::string_view sql) {
  return store.database()->run(Context::Background(), [&](Conn& conn) { return conn.script(sql); });
}

inline Mutation Put(std::string store, std::string key, std::string value) {
  return Mutation{std::move(store), std::move(key), jsjson::Raw{std::move(value)}, false};
}
inline Mutation Delete(std::string store, std::string key) {
  return Mutation{std::move(store), std::move(key), jsjson::Raw{}, true};
}

}  // namespace tarvo::local::testing
