/*
 * Builds small directory trees under a temporary root and checks which base directory and
 * execution mode programPlace picks for a program directory inside them. The fixture owns the
 * root, and the one test rebuilds the tree for each row of its table.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/StartUp.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;

class BaseDirTest : public ::testing::Test {
 protected:
  BaseDirTest() {
    std::string pattern = (fs::temp_directory_path() / "qvn-startup-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern holds the real name only after this
    // call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ~BaseDirTest() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
};

TEST_F(BaseDirTest, ThePageIsFoundBesideTheProgramAboveItOrInTheInstalledShareDirectory) {
  struct Case {
    std::vector<std::string> staticDirs;  // where "static" exists, below the root
    std::string programDir;
    std::string expected;
    kernel::ExecutionMode mode;
  };
  using kernel::ExecutionMode;
  const std::vector<Case> cases = {
      {{"bin"}, "bin", "bin", ExecutionMode::DEVELOPMENT},
      {{"."}, "build", ".", ExecutionMode::DEVELOPMENT},
      {{"share/quorvane"}, "bin", "share/quorvane", ExecutionMode::EXECUTABLE},
      {{"bin", "share/quorvane"}, "bin", "bin", ExecutionMode::DEVELOPMENT},
      {{}, "bin", "bin", ExecutionMode::DEVELOPMENT},
  };
  for (const auto& c : cases) {
    // Without this, a "static" directory of the previous row could be found.
    fs::remove_all(root_);
    fs::create_directories(root_ / c.programDir);
    for (const auto& dir : c.staticDirs) fs::create_directories(root_ / dir / "static");
    const ProgramPlace place = programPlace((root_ / c.programDir).string());
    // Both sides are normalised, so a "." or a symbolic link in the path makes no difference.
    EXPECT_EQ(fs::weakly_canonical(place.baseDir), fs::weakly_canonical(root_ / c.expected))
        << c.programDir << " " << c.expected;
    EXPECT_EQ(place.mode, c.mode) << c.programDir;
  }
}

}  // namespace
}  // namespace qvn
