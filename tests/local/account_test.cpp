#include <gtest/gtest.h>

#include "local/store.h"
#include "local/temp_store.h"
#include "testing/result.h"

namespace tarvo::local {
namespace {

using testing::Exec;
using testing::OpenStore;
using testing::TempDir;

const Context bg = Context::Background();

TEST(AuthToken, OnlyForTheStoredOrigin) {
  TempDir dir;
  auto store = OpenStore(dir.file("tarvo.db"));
  EXPECT_EQ(store->AuthToken(bg, "https://sync.example"), "");
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET origin='https://sync.example', token='tok'"));
  EXPECT_EQ(store->AuthToken(bg, " https://sync.example/ "), "tok");
  EXPECT_EQ(store->AuthToken(bg, "HTTPS://sync.example"), "tok");
  EXPECT_EQ(store->AuthToken(bg, "https://other.example"), "");
  EXPECT_EQ(store->AuthToken(bg, "not a url"), "");
  ASSERT_TRUE(Exec(*store, "UPDATE sync_state SET token=''"));
  EXPECT_EQ(store->AuthToken(bg, "https://sync.example"), "");
}

}  // namespace
}  // namespace tarvo::local
