// A folder that changes under its archive: strict streams abort, the others log and keep every offset.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "TestFolder.hpp"
#include "bases/reader/ZipDirSourceReader.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::TestFolder;

// "c/z/target" comes after the entries of "c/" itself, so a stream can be paused before it.
struct ChangingFolder {
  TestFolder root;
  std::string dir, target, other;
  ChangingFolder() {
    // The cache is static and so shared between readers; clearing it keeps results of an earlier
    // case out of this one.
    reader::ZipDirSourceReader::clearCache();
    dir = root.makeDir("c");
    other = root.writeFile("c/other.txt", "other file");
    target = root.writeFile("c/z/target", "0123456789");
    // A fixed time gives the mutations a known value, which they either restore exactly or move by
    // one second.
    test::setMtime(target, 1700000000);
  }
};

// One way of changing a file behind the reader's back. Both functions take the same path: apply
// alters the file, and message builds the text expected for it, without the "error: " or "warning:
// " that the tests put in front when they search the log.
struct Mutation {
  std::string name;
  std::function<void(const std::string&)> apply;
  std::function<std::string(const std::string&)> message;
};

// Each case trips one check alone. "shortened" cuts 10 bytes to 3 but puts the old time back, so
// only the size differs; "touched" keeps the 10 bytes and moves the time from 1700000000 to
// 1700000001.
const std::vector<Mutation>& mutations() {
  static const std::vector<Mutation> all = {
      {"shortened", [](const std::string& p) { test::writeBytes(p, "012"), test::setMtime(p, 1700000000); },
       [](const std::string& p) { return "File size changed during transfer: " + p + " (expected 10, got 3)"; }},
      {"touched", [](const std::string& p) { test::setMtime(p, 1700000001); },
       [](const std::string& p) { return "File modified during transfer: " + p + " (mtime changed)"; }},
      {"deleted", [](const std::string& p) { fs::remove(p); },
       [](const std::string& p) { return "File disappeared during transfer: " + p; }},
  };
  return all;
}

// The file changes after the reader is constructed but before anything is read. As the message
// expects 10 bytes, the reader must have recorded the size by the time apply runs.
TEST(ZipChange, StrictStoreStreamAbortsWithTheFileNamed) {
  for (const auto& mutation : mutations()) {
    ChangingFolder folder;
    reader::ZipDirSourceReader reader(folder.dir);
    mutation.apply(folder.target);
    test::LogCapture log;
    try {
      test::readAll(reader, 64);
      // Reached only when reading ends without an exception; without this line such a run would
      // skip the checks in the catch block.
      ADD_FAILURE() << mutation.name;
    } catch (const reader::FolderChangedException& error) {
      EXPECT_EQ(std::string(error.what()), mutation.message(folder.target)) << mutation.name;
      EXPECT_EQ(error.filePath(), folder.target) << mutation.name;
    }
    // The abort has to be logged as well as thrown, with the same text. The capture is declared
    // outside the try block so that it can still be searched here.
    EXPECT_TRUE(log.contains("error: " + mutation.message(folder.target))) << mutation.name;
  }
}

TEST(ZipChange, DeflateStreamOnlyWarnsAndStaysReadable) {
  for (const auto& mutation : mutations()) {
    ChangingFolder folder;
    reader::ZipDirSourceReader reader(folder.dir, "deflate");
    test::LogCapture log;
    auto stream = reader.iterChunks(1);
    std::vector<std::uint8_t> block;
    std::string bytes;
    ASSERT_TRUE(stream->next(block));  // the folder is scanned now
    bytes.append(block.begin(), block.end());
    // The change has to fall between two blocks: made before the first one, it would already be
    // part of the scan and there would be no difference to report.
    mutation.apply(folder.target);
    while (stream->next(block)) bytes.append(block.begin(), block.end());
    EXPECT_TRUE(log.contains("warning: " + mutation.message(folder.target))) << mutation.name;
    const std::string archive = folder.root / "c.zip";
    test::writeBytes(archive, bytes);
    std::string out;
    // unzip -t reads every member and checks its CRC, so exit status 0 shows that the headers
    // still agree with the data, even for the deleted file.
    EXPECT_EQ(test::run("unzip -t '" + archive + "'", &out), 0) << mutation.name << out;
  }
}

// The reader is as strict as in the first test, yet a file of zero bytes contributes no content,
// so the stream must still complete at exactly the announced size.
TEST(ZipChange, EmptyFileDeletedAfterTheScanDoesNotAbort) {
  ChangingFolder folder;
  std::string empty = folder.root.writeFile("c/empty", "");
  reader::ZipDirSourceReader reader(folder.dir);
  fs::remove(empty);
  EXPECT_EQ(test::readAll(reader).size(), *reader.size());
}

TEST(ZipChange, NonStrictStoreStreamZeroFillsAShortenedFile) {
  ChangingFolder folder;
  reader::ZipDirSourceReader reader(folder.dir, "store", false);
  // Fetched before the file is changed, so the offsets and the total checked below are those of
  // the original 10 byte file.
  const reader::SegmentIndex& index = *reader.segmentIndex();
  // The time is not restored here, so size and time both differ; the message expected at the end
  // is the one about the size.
  test::writeBytes(folder.target, "012");
  test::LogCapture log;
  const std::string bytes = test::readAll(reader, 4);
  ASSERT_EQ(bytes.size(), index.totalSize);
  for (const auto& entry : index.entries) {
    // Finding both signatures at the offsets from the index shows that no header has moved,
    // including those that follow the shortened file.
    EXPECT_EQ(test::le32(bytes, entry.lfh_offset), 0x04034b50u) << entry.arcname;
    EXPECT_EQ(test::le32(bytes, entry.central_dir_offset), 0x02014b50u) << entry.arcname;
    if (entry.path == folder.target) {
      // The 3 bytes that are left plus 7 zero bytes fill the 10 bytes reserved for the file.
      EXPECT_EQ(bytes.substr(*entry.data_offset, 10), std::string("012") + std::string(7, '\0'));
    }
  }
  EXPECT_TRUE(log.contains("warning: File size changed during transfer: " + folder.target + " (expected 10, got 3)"));
}

// A directory stands in for the file: same size and time pass the file test, but reading it fails.
void replaceByDirectory(const std::string& path, std::int64_t mtime) {
  // The file has to go first, because a directory cannot be created under a name that a file still
  // holds. The time is set last, since creating the directory gives it the current one.
  fs::remove(path);
  fs::create_directory(path);
  test::setMtime(path, mtime);
}

// Measures what stat reports for a new empty directory, which depends on the file system. The test
// writes a file of just that size, so that the directory replacing it passes the size check.
std::uint64_t directorySize(const TestFolder& root) {
  std::string probe = root.makeDir("probe");
  // Zeroed, so that a failed stat also yields 0 and the caller skips the test.
  struct stat st {};
  ::stat(probe.c_str(), &st);
  fs::remove(probe);
  return static_cast<std::uint64_t>(st.st_size);
}

// Crosses strict and non-strict with two starting points. From offset 0 the failure occurs while
// file data is sent; from the central directory no file data is sent, but the entries there need
// the CRC, so the file is read for that alone.
TEST(ZipChange, ReadAndCrcFailures) {
  struct Case {
    bool strict;
    bool resumeInCentralDirectory;
    std::string error;  // empty: the stream completes
    // Start of the expected log line; the path and ": " are added to it. Strict cases leave it
    // empty because they end in the catch block, which does not look at the log.
    std::string logged;
  };
  const Case cases[] = {
      {true, false, "File read failed in strict mode (permissions/I/O error): ", ""},
      {false, false, "", "error: Error during file read for "},
      {true, true, "CRC computation failed in strict mode (permissions/I/O error): ", ""},
      {false, true, "", "error: Error during crc computation for "},
  };
  for (const auto& c : cases) {
    TestFolder root;
    reader::ZipDirSourceReader::clearCache();
    const std::uint64_t size = directorySize(root);
    // With size 0 the data file would be empty and there would be nothing to fail on.
    if (size == 0) GTEST_SKIP() << "directories have no size on this file system";
    std::string path = root.writeFile("f/data.bin", std::string(size, 'd'));
    test::setMtime(path, 1700000000);
    root.writeFile("f/sub/later.txt", "later");
    reader::ZipDirSourceReader reader(root / "f", "store", c.strict);
    const reader::SegmentIndex& index = *reader.segmentIndex();
    replaceByDirectory(path, 1700000000);
    const std::uint64_t start = c.resumeInCentralDirectory ? index.centralDirStart : 0;
    test::LogCapture log;
    try {
      const std::string bytes = test::readAll(reader, 1000, start);
      EXPECT_TRUE(c.error.empty()) << "no error raised: " << c.error;
      EXPECT_EQ(bytes.size(), index.totalSize - start);
      bool logged = false;
      // rfind with position 0 is a "starts with" test. The rest of the line, after the path and ":
      // ", is left unchecked.
      for (const auto& line : log.lines()) logged = logged || line.rfind(c.logged + path + ": ", 0) == 0;
      EXPECT_TRUE(logged) << c.logged;
      for (const auto& entry : index.entries) {
        if (entry.path != path) continue;
        // A failed computation yields an optional that holds 0, not an empty one.
        EXPECT_EQ(entry.crc.get(), std::optional<std::uint32_t>(0u));  // cached like any CRC
        if (!c.resumeInCentralDirectory) {
          EXPECT_EQ(bytes.substr(*entry.data_offset, size), std::string(size, '\0'));
        }
      }
    } catch (const reader::FolderChangedException& error) {
      EXPECT_EQ(std::string(error.what()), c.error + path);
      // Unlike the aborts for a changed file, a read or CRC failure carries the path only in its
      // message.
      EXPECT_EQ(error.filePath(), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace qvn
