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
  };
  const std::vector<Case> cases = {
      {{"bin"}, "bin", "bin"},
      {{"."}, "build", "."},
      {{"share/quorvane"}, "bin", "share/quorvane"},
      {{"bin", "share/quorvane"}, "bin", "bin"},
      {{}, "bin", "bin"},
  };
  for (const auto& c : cases) {
    fs::remove_all(root_);
    fs::create_directories(root_ / c.programDir);
    for (const auto& dir : c.staticDirs) fs::create_directories(root_ / dir / "static");
    EXPECT_EQ(fs::weakly_canonical(developmentBaseDir((root_ / c.programDir).string())),
              fs::weakly_canonical(root_ / c.expected))
        << c.programDir << " " << c.expected;
  }
}

}  // namespace
}  // namespace qvn
