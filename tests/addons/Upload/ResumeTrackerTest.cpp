// The resume state: one owner-only file per source path, atomic rewrites, the source and age checks
// on load, and the chunk bookkeeping.
#include <sys/stat.h>
#include <utime.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "addons/Upload/ResumeTracker.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/reader/SourceReader.hpp"
#include "tests/addons/Upload/TestStorage.hpp"
#include "tests/kernel/KernelTestSupport.hpp"

namespace qvn::addons::upload {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The directory that QVN_STORAGE_LOCATION is set to, needed here to work out where the state files
// should land.
const test::TempDir& storage() { return test::uploadTestStorage(); }

double now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Gives each test its own source file and makes the temporary directory the working directory, so
// that the relative path "a/b.txt" and its absolute form name the same file.
class ResumeTrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(work.path() / "a" / "b.txt", std::string(3000, 'x'));
    previous = fs::current_path();
    fs::current_path(work.path());
  }
  // The working directory is put back before work is destroyed, so the process does not stay
  // inside a temporary directory that is going away.
  void TearDown() override { fs::current_path(previous); }

  // Writes a fresh state that matches the source from SetUp: 3000 bytes in chunks of 1024 make 3
  // chunks, the last one 952 bytes. Calling it again for the same path replaces whatever state was
  // there.
  std::unique_ptr<ResumeTracker> saved(const std::string& path = "a/b.txt") {
    auto tracker = ResumeTracker::create("uid1", "6 hours", path, 3000, 1024, 3, std::nullopt,
                                         {"upload", "upload", "upload"}, "POST", std::string("ctx"), nullptr);
    tracker->save();
    return tracker;
  }
  // Turns the outcome of load() into text. The bool result is dropped, so a missing state file
  // would also read as "accepted"; tests that rely on that word save a state first.
  std::string loadError(const std::string& path = "a/b.txt") {
    ResumeTracker tracker(path, 3000, nullptr, 7);
    try {
      tracker.load();
    } catch (const ResumeValidationError& e) {
      return e.what();
    }
    return "accepted";
  }
  void setCreated(double created) {
    auto tracker = saved();
    tracker->data()["created"] = created;
    tracker->save();
  }

  test::TempDir work;
  fs::path previous;
};

TEST_F(ResumeTrackerTest, RelativeAndAbsolutePathsShareOneOwnerOnlyStateFile) {
  auto tracker = saved();
  const ResumeTracker absolute((work.path() / "a" / "b.txt").string(), 3000);
  EXPECT_EQ(tracker->stateFile(), absolute.stateFile());
  EXPECT_EQ(tracker->stateFile().parent_path(), storage().path() / "resume");
  EXPECT_EQ(tracker->stateFile().filename().string().size(), 16u + 5u);
  struct stat st {};
  ASSERT_EQ(::stat(tracker->stateFile().c_str(), &st), 0);
  // The mask drops the file type bits; 0600 leaves read and write to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(tracker->stateFile().string() + ".tmp"));
  const auto text = test::readFile(tracker->stateFile());
  // The keys keep this order rather than the alphabetical one, and filePath holds the path as it
  // was passed, not the resolved one.
  EXPECT_THAT(text, StartsWith("{\n  \"uid\": \"uid1\",\n  \"t\": \"6 hours\",\n  \"filePath\": \"a/b.txt\""));
  EXPECT_EQ(loadError(), "accepted");
}

TEST_F(ResumeTrackerTest, AgeLimit) {
  // 7 × 86400 is 604800 seconds, and one second more is already too old. The accepted case below
  // stays 30 seconds inside the limit, so a slow run does not cross it.
  setCreated(now() - 7 * 86400 - 1);
  EXPECT_EQ(loadError(), "Cannot resume upload for b.txt: resume state has expired (older than 7 days)");
  setCreated(now() - 7 * 86400 + 30);
  EXPECT_EQ(loadError(), "accepted");
}

TEST_F(ResumeTrackerTest, WithoutCreatedTheFileTimeDecides) {
  auto tracker = saved();
  tracker->data().erase("created");
  const std::string text = tracker->data().dump(2);
  // The text goes straight to the file without save(), so the state on disk really lacks "created"
  // and its age has to come from the file's modification time.
  test::writeFile(tracker->stateFile(), text);
  EXPECT_EQ(loadError(), "accepted");
  const auto old = static_cast<time_t>(now() - 8 * 86400);
  utimbuf times{old, old};
  ASSERT_EQ(::utime(tracker->stateFile().c_str(), &times), 0);
  EXPECT_THAT(loadError(), HasSubstr("resume state has expired"));
}

TEST_F(ResumeTrackerTest, CorruptedMissingSourceAndChangedSource) {
  auto tracker = saved();
  test::writeFile(tracker->stateFile(), "not json");
  EXPECT_THAT(loadError(), StartsWith("Cannot resume upload for b.txt: corrupted resume state file: "));
  // A good state replaces the corrupted one, so the next refusal can only come from the changed
  // source.
  saved();
  // The caller still passes 3000 as the size, so the change has to be found from the file on disk.
  test::writeFile(work.path() / "a" / "b.txt", std::string(3001, 'y'));
  const std::string changed = loadError();
  EXPECT_THAT(changed, StartsWith("Cannot resume upload for b.txt: "));
  EXPECT_NE(changed, "accepted");
  saved();
  fs::remove(work.path() / "a" / "b.txt");
  EXPECT_EQ(loadError(), "Cannot resume upload for b.txt: file no longer exists");
}

TEST_F(ResumeTrackerTest, NoStateFileIsNotAnError) {
  ResumeTracker tracker("a/b.txt", 3000);
  tracker.cleanup();
  EXPECT_FALSE(tracker.load());
  tracker.cleanup();
}

TEST_F(ResumeTrackerTest, ChunkBookkeeping) {
  auto tracker = saved();
  // The tag counts blocks from 0 while markDone counts chunks from 1, so block 2 belongs to chunk
  // 3.
  const e2ee::TagEntry tag{2, "dGFn"};
  tracker->markDone(3, {{"success", true}, {"n", 1}}, tag);
  // Marking a chunk twice replaces its result and its tag: n becomes 2 and there is still one tag.
  tracker->markDone(3, {{"success", true}, {"n", 2}}, tag);
  tracker->markDone(1, {{"success", true}});
  EXPECT_EQ(tracker->data()["e2eeTags"].size(), 1u);
  EXPECT_EQ(tracker->data()["results"]["3"]["n"], 2);
  EXPECT_TRUE(tracker->isDone(3));
  EXPECT_FALSE(tracker->isDone(2));
  EXPECT_EQ(tracker->getCompletedCount(), 2u);
  try {
    tracker->getUploadResponses();
    FAIL() << "no error for a missing chunk";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Missing result for chunk 2");
  }
  tracker->markDone(2, {{"success", true}, {"n", 9}});
  tracker->save();
  ResumeTracker again("a/b.txt", 3000);
  ASSERT_TRUE(again.load());
  const auto replies = again.getUploadResponses();
  ASSERT_EQ(replies.size(), 3u);
  // The replies come in chunk order, so position 1 is chunk 2 although it was finished last.
  EXPECT_EQ(replies[1]["n"], 9);
  EXPECT_EQ(again.data()["serverContext"], "ctx");
  again.cleanup();
  EXPECT_FALSE(fs::exists(again.stateFile()));
}

}  // namespace
}  // namespace qvn::addons::upload
