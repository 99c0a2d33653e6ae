// Where the archive needs ZIP64: more than 65535 entries, and a file of 4294967295 bytes.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "TestFolder.hpp"
#include "bases/reader/ZipDirSourceReader.hpp"
#include "bases/util/UniqueFd.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::TestFolder;

const std::string PYTHON = "/usr/bin/python3";

// The path travels as an argument, so the script needs no quoting of it. run merges stderr into
// the output, so a Python error also shows in the compared text.
std::string pythonCount(const std::string& archive) {
  std::string out;
  test::run(PYTHON + " -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' '" + archive + "'",
            &out);
  return out;
}

TEST(Zip64, EntryCountLimit) {
  struct Case {
    std::size_t entries;
    bool zip64;
  };
  TestFolder root;
  const std::string dir = root.makeDir("many");
  // Kept across the cases: the second adds one file to the first 65535 instead of starting over.
  std::size_t created = 0;
  for (const Case c : {Case{65535, false}, Case{65536, true}}) {
    // The folder path is the same in both rounds; a cached scan would still list 65535 entries in
    // the second.
    reader::ZipDirSourceReader::clearCache();
    for (; created < c.entries; ++created)
      util::UniqueFd(::open((dir + "/" + std::to_string(created)).c_str(), O_CREAT | O_WRONLY, 0644));
    reader::ZipDirSourceReader reader(dir);
    const reader::SegmentIndex& index = *reader.segmentIndex();
    ASSERT_EQ(index.entries.size(), c.entries);
    // ZIP64 puts a 56-byte end record and a 20-byte locator before the ordinary 22 bytes, 98 in
    // total.
    const std::size_t endRecords = c.zip64 ? 56 + 20 + 22 : 22;
    const std::string tail = test::readAll(reader, 65536, index.totalSize - endRecords);
    const std::string eocd = tail.substr(tail.size() - 22);
    EXPECT_EQ(test::le32(eocd, 0), 0x06054b50u);
    // The same in both cases: the true count of 65535 entries, or the 16-bit maximum, which sends
    // a reader to the ZIP64 record for the 65536.
    EXPECT_EQ(test::le16(eocd, 8), 65535u);
    EXPECT_EQ(test::le16(eocd, 10), 65535u);
    // Directory size and start still fit 32 bits and are written as they are, even beside ZIP64
    // records.
    EXPECT_EQ(test::le32(eocd, 12), index.centralDirSize);
    EXPECT_EQ(test::le32(eocd, 16), index.centralDirStart);
    if (c.zip64) {
      EXPECT_EQ(index.segments[index.segments.size() - 3].type, reader::SegmentType::ZIP64_EOCD);
      EXPECT_EQ(test::le32(tail, 0), 0x06064b50u);
      // The record's size field leaves out its first 12 bytes: 56 - 12 = 44.
      EXPECT_EQ(test::le64(tail, 4), 44u);
      EXPECT_EQ(test::le16(tail, 12), 45u);
      EXPECT_EQ(test::le16(tail, 14), 45u);
      EXPECT_EQ(test::le64(tail, 24), 65536u);
      EXPECT_EQ(test::le64(tail, 32), 65536u);
      EXPECT_EQ(test::le64(tail, 40), index.centralDirSize);
      EXPECT_EQ(test::le64(tail, 48), index.centralDirStart);
      EXPECT_EQ(test::le32(tail, 56), 0x07064b50u);
      // The locator starts at 56, so this is its field at 8: where the ZIP64 end record lies,
      // directly behind the central directory.
      EXPECT_EQ(test::le64(tail, 64), index.centralDirStart + index.centralDirSize);
      EXPECT_EQ(test::le32(tail, 72), 1u);
    } else {
      EXPECT_EQ(index.segments[index.segments.size() - 2].type, reader::SegmentType::CENTRAL_DIR);
    }
    if (!c.zip64) continue;  // the tools are the judges where the ZIP64 records appear
    const std::string archive = root / "many.zip";
    test::writeStream(reader, archive);
    EXPECT_EQ(pythonCount(archive), std::to_string(c.entries) + "\n");
    std::string out;
    EXPECT_EQ(test::run("unzip -tqq '" + archive + "'", &out), 0) << out;
  }
}

// A sparse file of exactly the 32-bit limit: only its records are written out, the data stays a hole.
TEST(Zip64, FileOfExactly4294967295Bytes) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  // The largest 32-bit value doubles as the ZIP64 marker, so a file of this size already needs the
  // wide fields.
  const std::uint64_t L = 4294967295ull;
  {
    util::UniqueFd fd(::open((root.makeDir("z") + "/big.bin").c_str(), O_CREAT | O_WRONLY, 0644));
    // Extends the file without writing data; the hole reads as zeros.
    ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(L)), 0);
  }
  reader::ZipDirSourceReader reader(root / "z");
  const reader::SegmentIndex& index = *reader.segmentIndex();
  ASSERT_EQ(index.entries.size(), 1u);
  const reader::IndexedEntry& entry = index.entries[0];
  const std::size_t n = std::string("z/big.bin").size();
  EXPECT_TRUE(entry.needs_zip64_descriptor);
  // Signature and CRC take 8 bytes and two 64-bit sizes 16; with 32-bit sizes it would be 16
  // altogether.
  EXPECT_EQ(entry.descriptor_length, 24u);
  // The 20 are a 4-byte extra field header plus two 64-bit sizes; n is 9, so this is 75.
  EXPECT_EQ(entry.central_dir_length, 46 + n + 20);
  EXPECT_EQ(*reader.size(), (30 + n) + L + 24 + (46 + n + 20) + 56 + 20 + 22);

  // The CRC of 4294967295 zero bytes is 0 (GNU gzip reports the same for that input); knowing it spares
  // the test a 4 GiB read. The cached value is what the records must carry.
  entry.crc.set(0);
  std::vector<std::uint8_t> block;
  // A block of 30 + n bytes ends exactly where the local header does, so no file data is in it.
  ASSERT_TRUE(reader.iterChunks(30 + n)->next(block));
  const std::string header(block.begin(), block.end());
  EXPECT_EQ(test::le16(header, 4), 45u);  // version needed: the size reaches the limit
  EXPECT_EQ(header.substr(30), "z/big.bin");
  // The last data bytes are the file's, then the records.
  const std::string tail = test::readAll(reader, 262144, *entry.data_offset + L - 3);
  // 200 bytes: 3 of data, 24 of descriptor, 75 of central record, 98 of end records.
  ASSERT_EQ(tail.size(), 3 + 24 + (46 + n + 20) + 56 + 20 + 22);
  EXPECT_EQ(tail.substr(0, 3), std::string(3, '\0'));
  const std::string descriptor = tail.substr(3, 24);
  EXPECT_EQ(test::le32(descriptor, 0), 0x08074b50u);
  EXPECT_EQ(test::le64(descriptor, 8), L);
  EXPECT_EQ(test::le64(descriptor, 16), L);
  const std::string central = tail.substr(27, 46 + n + 20);
  EXPECT_EQ(test::le16(central, 4), 45u);
  EXPECT_EQ(test::le16(central, 6), 45u);
  EXPECT_EQ(test::le32(descriptor, 4), 0u);
  EXPECT_EQ(test::le32(central, 16), 0u);
  EXPECT_EQ(test::le32(central, 20), L);
  EXPECT_EQ(test::le32(central, 24), L);
  EXPECT_EQ(test::le16(central, 30), 20u);
  // The header offset is 0 and fits, so the extra field below carries the two sizes and no offset:
  // 16 bytes.
  EXPECT_EQ(test::le32(central, 42), 0u);
  EXPECT_EQ(test::le16(central, 46 + n), 1u);
  EXPECT_EQ(test::le16(central, 48 + n), 16u);
  EXPECT_EQ(test::le64(central, 50 + n), L);
  EXPECT_EQ(test::le64(central, 58 + n), L);
  const std::string ends = tail.substr(27 + 46 + n + 20);
  EXPECT_EQ(test::le32(ends, 0), 0x06064b50u);
  EXPECT_EQ(test::le32(ends, 56), 0x07064b50u);
  EXPECT_EQ(test::le32(ends, 76), 0x06054b50u);

  // The archive on disk: header, a hole for the zero bytes, the records.
  const std::string archive = root / "z.zip";
  {
    util::UniqueFd fd(::open(archive.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644));
    ASSERT_EQ(::pwrite(fd.get(), header.data(), header.size(), 0), static_cast<ssize_t>(header.size()));
    // The descriptor follows the data directly; writing at this offset leaves the zeros between as
    // a hole.
    const off_t at = static_cast<off_t>(*entry.data_offset + L);
    ASSERT_EQ(::pwrite(fd.get(), tail.data() + 3, tail.size() - 3, at), static_cast<ssize_t>(tail.size() - 3));
  }
  ASSERT_EQ(fs::file_size(archive), *reader.size());
  std::string out;
  EXPECT_EQ(test::run("zipinfo '" + archive + "'", &out), 0) << out;
  EXPECT_NE(out.find("4294967295"), std::string::npos) << out;
  EXPECT_EQ(test::run("bsdtar -tvf '" + archive + "'", &out), 0) << out;
  // The line break inside the quotes is needed: Python does not accept a for statement after
  // import on one line. The last two printed zeros are header offset and CRC.
  const std::string sizes = PYTHON +
                            " -c 'import sys, zipfile\n"
                            "for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.filename, i.file_size, "
                            "i.compress_size, i.header_offset, i.CRC)' '" +
                            archive + "'";
  EXPECT_EQ(test::run(sizes, &out), 0) << out;
  EXPECT_EQ(out, "z/big.bin 4294967295 4294967295 0 0\n");
}

}  // namespace
}  // namespace qvn
