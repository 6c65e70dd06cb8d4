// A fresh directory for one test, removed afterwards.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace tarvo::desktop::testing {

class TempDir {
 public:
  // The name is built from the process id, the suite and the test name, so different tests and
  // processes get separate directories. It needs a running test, because current_test_info() is
  // null outside one.
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = std::filesystem::temp_directory_path() /
            ("tarvo-desktop-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
    // Removes any directory left under the same name, then creates it empty.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Not copyable, so only one destructor removes the directory.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tarvo::desktop::testing
