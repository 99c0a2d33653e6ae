/*
 * Exercises the reader for a single file, and the build function that picks it, against real files
 * in a temporary folder that each test makes for itself. Block contents are checked through the
 * helpers drain and readAll, which also enforce the block sizes. Fingerprints are compared with a
 * digest computed independently by the openssl tool, so that program must be installed.
 * Modification times are set after the content is written, because writing would replace them.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "TestFolder.hpp"
#include "bases/reader/FileSourceReader.hpp"
#include "bases/reader/SourceReader.hpp"

namespace qvn {
namespace {

using test::TestFolder;

// Expected fingerprint from the documented bytes, hashed by the openssl command-line tool.
std::string opensslFingerprint(const TestFolder& dir, const std::string& name, std::uint64_t size, std::int64_t nanos) {
  // The hashed bytes are the bare name, then size and time as eight bytes each, lowest byte first.
  // A size of 4 becomes 04 followed by seven zero bytes.
  std::string bytes = name;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(size >> (8 * i)));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(static_cast<std::uint64_t>(nanos) >> (8 * i)));
  std::string input = dir / "fingerprint.bin";
  test::writeBytes(input, bytes);
  std::string out;
  EXPECT_EQ(test::run("openssl dgst -sha256 -r '" + input + "'", &out), 0) << out;
  // With -r the tool prints the digest first and the file name after it, so the first 64
  // characters are the hex digest.
  return out.substr(0, 64);
}

TEST(FileSourceReader, FieldsOfAFile) {
  TestFolder dir;
  std::string path = dir.writeFile("report.pdf", "0123456789");
  reader::FileSourceReader reader(path);
  EXPECT_EQ(reader.contentName(), "report.pdf");
  EXPECT_EQ(reader.contentType(), "application/octet-stream");
  EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(10));
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.supportsUploadResume());
  EXPECT_EQ(reader.path(), path);
}

TEST(FileSourceReader, RejectsWhatIsNotARegularFile) {
  TestFolder dir;
  dir.makeDir("sub");
  // /dev/null exists and can be opened, yet is refused: existing is not enough.
  for (const std::string& path : {dir / "missing", dir / "sub", std::string("/dev/null")}) {
    try {
      reader::FileSourceReader reader(path);
      ADD_FAILURE() << "accepted " << path;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), "Not a file: " + path);
    }
  }
}

TEST(FileSourceReader, FollowsALinkToAFile) {
  TestFolder dir;
  std::string target = dir.writeFile("target.bin", "abc");
  // The name comes from the link, while size and bytes come from its target.
  ASSERT_EQ(::symlink(target.c_str(), (dir / "link").c_str()), 0);
  reader::FileSourceReader reader(dir / "link");
  EXPECT_EQ(reader.contentName(), "link");
  EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(3));
  EXPECT_EQ(test::readAll(reader), "abc");
}

TEST(FileSourceReader, BlocksFromEveryStart) {
  TestFolder dir;
  reader::FileSourceReader reader(dir.writeFile("ten", "0123456789"));
  struct Case {
    std::uint64_t start;
    std::vector<std::size_t> blocks;
    std::string bytes;
  };
  // From start 3 seven bytes remain, giving blocks of 4 and 3. Starts at the end (10) and beyond
  // it (11) give no block and no error.
  const Case cases[] = {
      {0, {4, 4, 2}, "0123456789"}, {3, {4, 3}, "3456789"}, {6, {4}, "6789"}, {9, {1}, "9"}, {10, {}, ""}, {11, {}, ""},
  };
  for (const auto& c : cases) {
    auto stream = reader.iterChunks(4, c.start);
    std::vector<std::size_t> sizes;
    EXPECT_EQ(test::drain(*stream, 4, &sizes), c.bytes) << "start " << c.start;
    EXPECT_EQ(sizes, c.blocks) << "start " << c.start;
  }
}

TEST(FileSourceReader, EmptyFileYieldsNoBlockButHasAFingerprint) {
  TestFolder dir;
  std::string path = dir.writeFile("empty", "");
  // A quarter second is exact in a double, so the loss below arises in the multiplication: near
  // 1.7e18 doubles lie 256 apart, and 1700000000250000000 falls halfway between two of them.
  test::setMtime(path, 1700000000, 250000000);
  reader::FileSourceReader reader(path);
  EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(0));
  std::vector<std::uint8_t> block;
  EXPECT_FALSE(reader.iterChunks(4)->next(block));
  // The nanoseconds come from the double 1700000000.25 times 1e9, which rounds to a multiple of 256.
  EXPECT_EQ(reader.getMetadataHash(), opensslFingerprint(dir, "empty", 0, 1700000000249999872LL));
}

TEST(FileSourceReader, ReadsTheFileAsItIsAtReadingTime) {
  TestFolder dir;
  std::string path = dir.writeFile("grows", "abc");
  reader::FileSourceReader reader(path);
  // The file grows after the reader was built, then shrinks below its first size. Both reads must
  // follow the disk, so a stream may not stop at, or insist on, the length seen at construction.
  test::writeBytes(path, "abcdefgh");
  EXPECT_EQ(test::readAll(reader, 3), "abcdefgh");
  test::writeBytes(path, "a");
  EXPECT_EQ(test::readAll(reader, 3), "a");
}

TEST(FileSourceReader, SequencesRunSideBySide) {
  TestFolder dir;
  reader::FileSourceReader reader(dir.writeFile("f", "abcdef"));
  auto first = reader.iterChunks(2);
  auto second = reader.iterChunks(2, 2);
  std::vector<std::uint8_t> a, b;
  ASSERT_TRUE(first->next(a));
  ASSERT_TRUE(second->next(b));
  EXPECT_EQ(std::string(a.begin(), a.end()), "ab");
  EXPECT_EQ(std::string(b.begin(), b.end()), "cd");
  // The second stream has read in between; getting "cd" here shows that each stream keeps its own
  // position.
  ASSERT_TRUE(first->next(a));
  EXPECT_EQ(std::string(a.begin(), a.end()), "cd");
}

TEST(FileSourceReader, FingerprintFollowsNameSizeAndTime) {
  TestFolder dir;
  std::string one = dir.writeFile("one", "same");
  std::string two = dir.writeFile("two", "same");
  // Equal content, size and time leave the name as the one difference between the two
  // fingerprints.
  test::setMtime(one, 1600000000);
  test::setMtime(two, 1600000000);
  reader::FileSourceReader readerOne(one), readerTwo(two);
  auto hashOne = readerOne.getMetadataHash();
  ASSERT_TRUE(hashOne);
  EXPECT_EQ(hashOne->size(), 64u);
  EXPECT_EQ(*hashOne, opensslFingerprint(dir, "one", 4, 1600000000000000000LL));
  EXPECT_NE(hashOne, readerTwo.getMetadataHash());
  test::setMtime(one, 1600000001);
  EXPECT_NE(hashOne, readerOne.getMetadataHash());
  ::unlink(one.c_str());
  EXPECT_EQ(readerOne.getMetadataHash(), std::nullopt);
}

TEST(FileSourceReader, ValidateIntegrity) {
  TestFolder dir;
  std::string path = dir.writeFile("f", "12345");
  test::setMtime(path, 1650000000, 500000000);
  reader::FileSourceReader reader(path);
  const std::string hash = *reader.getMetadataHash();
  const double mtime = 1650000000.5;
  struct Case {
    std::uint64_t size;
    double mtime;
    std::optional<std::string> hash;
    bool expected;
    std::string error;
  };
  // The columns are the stored size, time and hash, then the verdict and the strict-mode message.
  // With a non-empty hash the size and time are not consulted, as the row with 0 and 0 shows.
  const Case cases[] = {
      {5, mtime, std::nullopt, true, ""},
      {6, mtime, std::nullopt, false, "File size changed: " + path},
      {6, mtime + 1, std::nullopt, false, "File size changed: " + path},  // size is compared first
      {5, mtime + 1, std::nullopt, false, "File modified: " + path},
      {5, mtime, std::string(""), true, ""},  // an empty stored hash counts as none
      {0, 0, hash, true, ""},                 // a stored hash ignores size and time
      {5, mtime, std::string(64, '0'), false, "File modified: " + path},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reader.validateIntegrity(c.size, c.mtime, c.hash), c.expected) << c.error;
    if (c.expected) {
      // The fourth argument turns a mismatch from a false result into a runtime_error; on a match
      // it changes nothing.
      EXPECT_TRUE(reader.validateIntegrity(c.size, c.mtime, c.hash, true));
    } else {
      try {
        reader.validateIntegrity(c.size, c.mtime, c.hash, true);
        ADD_FAILURE() << "no error for " << c.error;
      } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), c.error);
      }
    }
  }
  ::unlink(path.c_str());
  // With the file gone even the right hash fails, and strict mode reports the absence rather than
  // a modification.
  EXPECT_FALSE(reader.validateIntegrity(5, mtime, hash));
  try {
    reader.validateIntegrity(5, mtime, hash, true);
    ADD_FAILURE();
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "File no longer exists: " + path);
  }
}

TEST(Build, FileOrMissingPath) {
  TestFolder dir;
  std::string path = dir.writeFile("a.txt", "x");
  auto reader = reader::build(path);
  ASSERT_NE(dynamic_cast<reader::FileSourceReader*>(reader.get()), nullptr);
  EXPECT_EQ(reader->contentName(), "a.txt");
  try {
    reader::build(dir / "nope");
    ADD_FAILURE();
  } catch (const std::invalid_argument& error) {
    EXPECT_EQ(std::string(error.what()), "Not a file: " + (dir / "nope"));
  }
}

}  // namespace
}  // namespace qvn
