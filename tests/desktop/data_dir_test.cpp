/*
 * Checks PrepareDataDir, which picks the desktop's data directory from an explicit path,
 * $XDG_CONFIG_HOME or $HOME, creates it with owner-only permissions and returns its path or an
 * error. Each test works in its own TempDir and inspects the result with stat.
 */
#include "desktop/data_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "testing/result.h"
#include "testing/temp_dir.h"

namespace tarvo::desktop {
namespace {

using tarvo::testing::TempDir;

TEST(DataDirTest, ChosenFromTheEnvironment) {
  TempDir tmp;
  const std::string t = tmp.str();
  struct Case {
    DataDirEnv env;
    std::string want;
  };
  // The cases give the precedence: a set first field is used as it stands, an absolute XDG value
  // gets /Tarvo appended, and a relative or empty XDG value falls back to HOME/.config/Tarvo.
  const Case cases[] = {
      {{t + "/own/dir", t + "/xdg", t + "/home"}, t + "/own/dir"},
      {{"", t + "/xdg", t + "/home"}, t + "/xdg/Tarvo"},
      {{"", "relative/xdg", t + "/home"}, t + "/home/.config/Tarvo"},
      {{"", "", t + "/home"}, t + "/home/.config/Tarvo"},
  };
  for (const auto& c : cases) {
    ASSERT_OK_AND_ASSIGN(const std::string dir, PrepareDataDir(c.env));
    EXPECT_EQ(dir, c.want);
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  // Missing parents are made owner-only as well.
  struct stat parent {};
  // HOME/.config did not exist before the third case, so this checks that PrepareDataDir created
  // it with mode 0700.
  ASSERT_EQ(::stat((t + "/home/.config").c_str(), &parent), 0);
  EXPECT_EQ(parent.st_mode & 0777, 0700u);
}

TEST(DataDirTest, AnExistingDirectoryBecomesOwnerOnlyAndItsParentStaysAsItWas) {
  TempDir tmp;
  const std::string parent = tmp.str() + "/shared", dir = parent + "/Tarvo";
  for (const std::string& d : {parent, dir}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0) << d;
    // chmod is needed because the umask may have narrowed the 0755 passed to mkdir.
    ASSERT_EQ(::chmod(d.c_str(), 0755), 0) << d;  // whatever the umask made of it
  }
  ASSERT_OK(PrepareDataDir({dir, "", ""}));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(parent.c_str(), &st), 0);
  // Only the leaf directory is tightened; an existing parent keeps its mode.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

TEST(DataDirTest, FailsWhenItCannotBeMade) {
  TempDir tmp;
  // One regular file serves two cases: a path beneath it cannot be made, and the file itself is
  // not a directory.
  std::ofstream(tmp.path() / "file") << "x";
  const std::string under_file = tmp.str() + "/file/Tarvo";
  auto dir = PrepareDataDir({under_file, "", ""});
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().text(), ::testing::HasSubstr("mkdir " + under_file));

  auto is_file = PrepareDataDir({tmp.str() + "/file", "", ""});
  ASSERT_FALSE(is_file);
  EXPECT_THAT(is_file.error().text(), ::testing::HasSubstr("not a directory"));

  auto unknown = PrepareDataDir({"", "", ""});
  ASSERT_FALSE(unknown);
  // With all three fields empty there is nothing to fall back to, and the error names both
  // variables.
  EXPECT_EQ(unknown.error().text(), "user configuration directory: neither $XDG_CONFIG_HOME nor $HOME is defined");
}

}  // namespace
}  // namespace tarvo::desktop
