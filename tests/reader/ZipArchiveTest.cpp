// Byte-exact archives, random access and the scan cache of the store-mode folder reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "TestFolder.hpp"
#include "bases/reader/FolderScan.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/reader/ZipDirSourceReader.hpp"

namespace qvn {
namespace {

using test::TestFolder;

// The parts add up to 37 + 5 + 16 + 53 + 22 = 133 bytes. CRC and sizes are zero in the local
// header and follow in the descriptor, which flag bit 3 announces; bit 11 marks the name as UTF-8.
// Time 0x70e4 is 14 * 2048 + 7 * 32 + 4 and date 0x5865 is 44 * 512 + 3 * 32 + 5. The end record
// gives the directory's size, 0x35 = 53, and start, 0x3a = 58. Adjacent literals join without a
// space, which fromHex tolerates because it pairs digits.
const char* HELLO_ARCHIVE =
    // local header, 37 bytes
    "50 4b 03 04 14 00 08 08 00 00 e4 70 65 58 00 00 00 00 00 00 00 00 00 00 00 00 07 00 00 00"
    "64 2f 61 2e 74 78 74"
    // data
    "68 65 6c 6c 6f"
    // descriptor, 16 bytes
    "50 4b 07 08 86 a6 10 36 05 00 00 00 05 00 00 00"
    // central directory header, 53 bytes
    "50 4b 01 02 14 00 14 00 08 08 00 00 e4 70 65 58 86 a6 10 36 05 00 00 00 05 00 00 00 07 00"
    "00 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 64 2f 61 2e 74 78 74"
    // end record, 22 bytes
    "50 4b 05 06 00 00 00 00 01 00 01 00 35 00 00 00 3a 00 00 00 00 00";

// The folder "d" holding a.txt = "hello", dated 2024-03-05 14:07:09 local time.
struct HelloFolder {
  TestFolder root;
  std::string dir;
  std::string file;
  HelloFolder() {
    // The zone must be pinned before localEpoch is used, and the time set after the file is
    // written, since writing updates it. Clearing the static cache keeps scans of earlier tests
    // out.
    test::pinTimeZone();
    reader::ZipDirSourceReader::clearCache();
    dir = root.makeDir("d");
    file = root.writeFile("d/a.txt", "hello");
    test::setMtime(file, test::localEpoch(2024, 3, 5, 14, 7, 9));
  }
};

TEST(ZipArchive, EmptyFolderIsTheEndRecordAlone) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  // The folder itself gets no entry, so with nothing inside there is no header and no directory
  // record.
  reader::ZipDirSourceReader reader(root.makeDir("empty"));
  EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(22));
  EXPECT_EQ(test::toHex(test::readAll(reader)),
            test::toHex(test::fromHex("50 4b 05 06 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00")));
}

TEST(ZipArchive, HelloArchiveByteForByte) {
  HelloFolder hello;
  reader::ZipDirSourceReader reader(hello.dir);
  EXPECT_EQ(reader.size(), std::optional<std::uint64_t>(133));  // before any byte is read
  EXPECT_EQ(reader.contentName(), "d.zip");
  EXPECT_EQ(reader.contentType(), "application/zip");
  EXPECT_TRUE(reader.supportsRange());
  EXPECT_TRUE(reader.supportsUploadResume());
  EXPECT_TRUE(reader.strictMode());
  for (std::size_t chunk : {1, 7, 133, 262144})
    EXPECT_EQ(test::toHex(test::readAll(reader, chunk)), test::toHex(test::fromHex(HELLO_ARCHIVE))) << chunk;
}

TEST(ZipArchive, SubfolderAddsA36ByteHeaderAndA52ByteCentralRecord) {
  HelloFolder hello;
  std::string sub = hello.root.makeDir("d/sub");
  test::setMtime(sub, test::localEpoch(2024, 3, 5, 14, 7, 9));
  reader::ZipDirSourceReader reader(hello.dir);
  // The name d/sub/ has 6 bytes: 30 + 6 for the local header and 46 + 6 for the central record. A
  // directory has no data and no descriptor, so the total is 221.
  ASSERT_EQ(reader.size(), std::optional<std::uint64_t>(133 + 36 + 52));
  const std::string bytes = test::readAll(reader);
  // Subdirectories come before the folder's other members.
  EXPECT_EQ(test::toHex(bytes.substr(0, 36)),
            test::toHex(test::fromHex("50 4b 03 04 14 00 00 08 00 00 e4 70 65 58 00 00 00 00 00 00 00 00 00 00"
                                      "00 00 06 00 00 00") +
                        "d/sub/"));
  const auto& index = *reader.segmentIndex();
  ASSERT_EQ(index.entries.size(), 2u);
  EXPECT_EQ(index.entries[0].arcname, "d/sub/");
  EXPECT_EQ(index.entries[1].arcname, "d/a.txt");
  EXPECT_FALSE(index.entries[0].data_offset.has_value());
  EXPECT_EQ(index.entries[0].central_dir_length, 52u);
  // 94 here: 36 for the directory's header plus 58 for the file's header, data and descriptor. The
  // central records follow the local part of both entries.
  const std::size_t central = index.entries[0].central_dir_offset;
  // The hex byte 10 at offset 38 is the DOS directory attribute.
  EXPECT_EQ(test::toHex(bytes.substr(central, 52)),
            test::toHex(test::fromHex("50 4b 01 02 14 00 14 00 00 08 00 00 e4 70 65 58 00 00 00 00 00 00 00 00"
                                      "00 00 00 00 06 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00 00") +
                        "d/sub/"));
  // The file's own records are those of the hello archive, shifted by the directory's header.
  const std::string hello133 = test::fromHex(HELLO_ARCHIVE);
  EXPECT_EQ(bytes.substr(36, 58), hello133.substr(0, 58));
  // The file's record is the second one, after 52 bytes; its field at 42 must point past the
  // directory's header.
  EXPECT_EQ(test::le16(bytes, 36 + 58 + 52 + 42), 36u);  // local header offset in the central record
}

TEST(ZipArchive, DosDateAndTimeInTheCentralRecord) {
  test::pinTimeZone();
  struct Case {
    std::int64_t mtime;
    std::uint16_t time;
    std::uint16_t date;
  };
  // Time packs as hour * 2048 + minute * 32 + second / 2, date as (year - 1980) * 512 + month * 32
  // + day. Odd seconds round down: 31 gives 15. Years past 2107 are held at 127, the largest 7-bit
  // value, with month and day kept. An mtime of 0 is a case of its own: it yields date 33, 1
  // January 1980, at midnight, although the local clock showed 01:00 at that moment.
  const Case cases[] = {
      {test::localEpoch(2024, 3, 5, 14, 7, 9), 28900, 22629},
      // 1975 is clamped to 1980 with its own month, day and time.
      {test::localEpoch(1975, 6, 15, 10, 20, 31), 10 * 2048 + 20 * 32 + 15, 0 * 512 + 6 * 32 + 15},
      // Summer time: the local clock, not UTC.
      {test::localEpoch(2021, 7, 1, 23, 59, 58), 23 * 2048 + 59 * 32 + 29, 41 * 512 + 7 * 32 + 1},
      {test::localEpoch(2150, 1, 2, 3, 4, 6), 3 * 2048 + 4 * 32 + 3, 127 * 512 + 1 * 32 + 2},
      {0, 0, 33},
  };
  for (const auto& c : cases) {
    TestFolder root;
    reader::ZipDirSourceReader::clearCache();
    std::string file = root.writeFile("t/f", "x");
    test::setMtime(file, c.mtime);
    reader::ZipDirSourceReader reader(root / "t");
    const std::string bytes = test::readAll(reader);
    const std::size_t central = reader.segmentIndex()->centralDirStart;
    EXPECT_EQ(test::le16(bytes, 10), c.time) << c.mtime;
    EXPECT_EQ(test::le16(bytes, 12), c.date) << c.mtime;
    EXPECT_EQ(test::le16(bytes, central + 12), c.time) << c.mtime;
    EXPECT_EQ(test::le16(bytes, central + 14), c.date) << c.mtime;
  }
}

TEST(ZipArchive, TrailingSeparatorAndNames) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  root.writeFile("photos/2024/b.jpg", "jpg");
  auto reader = reader::build(root / "photos/");
  auto* folder = dynamic_cast<reader::ZipDirSourceReader*>(reader.get());
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(folder->contentName(), "photos.zip");
  EXPECT_EQ(folder->dirPath(), root / "photos");
  std::vector<std::string> names;
  for (const auto& e : folder->segmentIndex()->entries) names.push_back(e.arcname);
  // Names start with the folder's own name, and subdirectories end in a slash; photos/ itself is
  // not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"photos/2024/", "photos/2024/b.jpg"}));
}

TEST(ZipArchive, ScanOrderIsSubdirectoriesFirstThenDepthFirst) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  root.writeFile("s/f1", "1");
  root.writeFile("s/x/inner", "2");
  root.writeFile("s/y/z/deep", "3");
  root.makeDir("s/y/empty");
  reader::ZipDirSourceReader reader(root / "s");
  std::vector<std::string> names;
  for (const auto& e : reader.segmentIndex()->entries) names.push_back(e.arcname);
  // Three files and four subdirectories; s itself has no entry.
  ASSERT_EQ(names.size(), 7u);
  // Per directory: its subdirectories, then its files; then each subdirectory completely.
  auto at = [&](const std::string& name) { return std::find(names.begin(), names.end(), name) - names.begin(); };
  // The listing order of x and y depends on the file system, so the checks state relations and not
  // fixed positions.
  EXPECT_LT(std::max(at("s/x/"), at("s/y/")), at("s/f1"));
  EXPECT_LT(at("s/f1"), std::min(at("s/x/inner"), at("s/y/z/")));
  EXPECT_LT(at("s/y/z/"), at("s/y/z/deep"));
  EXPECT_LT(at("s/y/empty/"), at("s/y/z/deep"));
  const bool xFirst = at("s/x/") < at("s/y/");
  EXPECT_EQ(at("s/x/inner") < at("s/y/z/"), xFirst) << "subdirectories are visited in listing order";
}

TEST(ZipArchive, StreamFromEveryOffsetIsTheTailOfTheWholeStream) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  root.writeFile("w/a.txt", "alpha");
  root.writeFile("w/sub/b.bin", std::string(300, 'b') + "end");
  root.writeFile("w/empty", "");
  root.makeDir("w/sub/none");
  reader::ZipDirSourceReader reader(root / "w");
  const std::string whole = test::readAll(reader, 262144);
  ASSERT_EQ(whole.size(), *reader.size());
  for (std::size_t chunk : {1, 3, 64, 1000}) {
    // Runs to one past the size: a start at the end and one beyond it both give an empty stream.
    for (std::uint64_t start = 0; start <= whole.size() + 1; ++start) {
      reader::ZipDirSourceReader::clearCache();  // every resume also recomputes what it needs from disk
      reader::ZipDirSourceReader fresh(root / "w");
      std::vector<std::size_t> sizes;
      auto stream = fresh.iterChunks(chunk, start);
      const std::string tail = test::drain(*stream, chunk, &sizes);
      ASSERT_EQ(tail, start < whole.size() ? whole.substr(start) : "") << "start " << start << " chunk " << chunk;
    }
  }
}

TEST(ZipArchive, ResumePointsOfTheHelloArchive) {
  HelloFolder hello;
  reader::ZipDirSourceReader reader(hello.dir);
  const std::string whole = test::fromHex(HELLO_ARCHIVE);
  struct Case {
    std::uint64_t start;
    std::string expected;
  };
  // The data occupies 37 to 41, so 40 begins with its last two bytes, "lo". 120 lies 9 bytes into
  // the end record and leaves 13. 133 and 200 give an empty stream, whereas locate throws for 133.
  const Case cases[] = {
      {133, ""}, {200, ""}, {5, whole.substr(5)}, {40, "lo" + whole.substr(42)}, {120, whole.substr(120)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(test::toHex(test::readAll(reader, 16, c.start)), test::toHex(c.expected)) << c.start;
  }
  EXPECT_EQ(test::readAll(reader, 16, 120).size(), 13u);
}

TEST(ZipArchive, LocateFindsEverySegmentAndRefusesOutsideOffsets) {
  HelloFolder hello;
  reader::ZipDirSourceReader reader(hello.dir);
  const reader::SegmentIndex& index = *reader.segmentIndex();
  struct Case {
    std::int64_t offset;
    reader::SegmentType type;
    std::uint64_t inSegment;
    std::size_t segmentIndex;
  };
  // The segments span: header 0 to 36, data 37 to 41, descriptor 42 to 57, central directory 58 to
  // 110, end record 111 to 132. Offset 41 is 4 bytes into the data, as 41 - 37 = 4.
  const Case cases[] = {
      {0, reader::SegmentType::LFH, 0, 0},
      {36, reader::SegmentType::LFH, 36, 0},
      {37, reader::SegmentType::FILE_DATA, 0, 1},
      {41, reader::SegmentType::FILE_DATA, 4, 1},
      {42, reader::SegmentType::DESCRIPTOR, 0, 2},
      {58, reader::SegmentType::CENTRAL_DIR, 0, 3},
      {110, reader::SegmentType::CENTRAL_DIR, 52, 3},
      {111, reader::SegmentType::EOCD, 0, 4},
      {132, reader::SegmentType::EOCD, 21, 4},
  };
  for (const auto& c : cases) {
    reader::Location location = index.locate(c.offset);
    EXPECT_EQ(location.segment->type, c.type) << c.offset;
    EXPECT_EQ(location.offset_in_segment, c.inSegment) << c.offset;
    EXPECT_EQ(location.segment_index, c.segmentIndex) << c.offset;
    EXPECT_EQ(location.entry == nullptr, c.type == reader::SegmentType::EOCD) << c.offset;
  }
  for (std::int64_t bad : {-1, 133}) {
    try {
      index.locate(bad);
      ADD_FAILURE() << bad;
    } catch (const std::out_of_range& error) {
      EXPECT_EQ(std::string(error.what()), "Offset " + std::to_string(bad) + " out of range [0, 133)");
    }
  }
}

TEST(ZipArchive, ResumeInsideTheCentralDirectoryComputesMissingCrcs) {
  HelloFolder hello;
  reader::ZipDirSourceReader reader(hello.dir);
  const reader::SegmentIndex& index = *reader.segmentIndex();
  // The scan leaves the CRC unset; it is filled in when something needs it.
  ASSERT_FALSE(index.entries[0].crc.get().has_value());
  // 60 is 2 bytes into the central directory, past the file's data, so the reader must go through
  // the file for the CRC although it sends none of those bytes.
  const std::string tail = test::readAll(reader, 8, 60);
  EXPECT_EQ(index.entries[0].crc.get(), std::optional<std::uint32_t>(0x3610a686));
  EXPECT_EQ(test::toHex(tail), test::toHex(test::fromHex(HELLO_ARCHIVE).substr(60)));
}

TEST(ZipArchive, SecondDownloadUsesTheCachedScanAndCrcs) {
  HelloFolder hello;
  reader::ZipDirSourceReader first(hello.dir);
  const std::string one = test::readAll(first);
  // Same size and time, other bytes: only a recomputed CRC could notice.
  test::writeBytes(hello.file, "HELLO");
  // Writing moved the time, so it is put back; size and time now match the scan again.
  test::setMtime(hello.file, test::localEpoch(2024, 3, 5, 14, 7, 9));
  reader::ZipDirSourceReader second(hello.dir);
  // Both readers hold the same index object, so a CRC set by one is seen by the other.
  EXPECT_EQ(second.segmentIndex(), first.segmentIndex());
  const std::string two = test::readAll(second);
  EXPECT_EQ(two.substr(0, 37), one.substr(0, 37));
  EXPECT_EQ(two.substr(37, 5), "HELLO");
  EXPECT_EQ(two.substr(42), one.substr(42));  // the cached CRC of "hello"
  // Two downloads of an unchanged folder are identical.
  test::writeBytes(hello.file, "hello");
  test::setMtime(hello.file, test::localEpoch(2024, 3, 5, 14, 7, 9));
  EXPECT_EQ(test::readAll(second), one);
}

TEST(ZipArchive, CacheStatsAndClearing) {
  HelloFolder hello;
  reader::ZipDirSourceReader::clearCache();
  EXPECT_EQ(reader::ZipDirSourceReader::getCacheStats().size, 0u);
  reader::ZipDirSourceReader reader(hello.dir);
  auto stats = reader::ZipDirSourceReader::getCacheStats();
  EXPECT_EQ(stats.size, 1u);
  EXPECT_EQ(stats.paths, std::vector<std::string>{hello.dir});
  reader::ZipDirSourceReader deflate(hello.dir, "deflate");
  test::readAll(deflate);
  EXPECT_EQ(reader::ZipDirSourceReader::getCacheStats().size, 1u) << "deflate mode never caches";
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(hello.root.path());
  // The relative "d/" must be resolved against the working directory and lose its slash to match
  // the cached absolute path. The old directory is restored before the check, so a failure there
  // does not leave later tests in the wrong place.
  reader::ZipDirSourceReader::clearCache("d/");
  std::filesystem::current_path(cwd);
  EXPECT_EQ(reader::ZipDirSourceReader::getCacheStats().size, 0u);
}

TEST(ZipArchive, EditedFileAfterTheScanKeepsTheSizeAndAbortsTheSecondDownload) {
  HelloFolder hello;
  reader::ZipDirSourceReader first(hello.dir);
  test::readAll(first);
  test::writeBytes(hello.file, "hello, world");
  reader::ZipDirSourceReader second(hello.dir);
  // The size still comes from the cached scan, which a new reader does not compare with the disk.
  EXPECT_EQ(second.size(), std::optional<std::uint64_t>(133));
  // The file's size is already fixed in the archive's layout, so a file that no longer matches
  // ends the transfer with an error.
  try {
    test::readAll(second);
    ADD_FAILURE();
  } catch (const reader::FolderChangedException& error) {
    EXPECT_EQ(std::string(error.what()), "File size changed during transfer: " + hello.file + " (expected 5, got 12)");
    EXPECT_EQ(error.filePath(), hello.file);
  }
}

TEST(ZipArchive, ConcurrentReadersShareOneIndexSafely) {
  HelloFolder hello;
  for (int i = 0; i < 20; ++i) hello.root.writeFile("d/f" + std::to_string(i), std::string(1000 + i, 'a' + i % 26));
  // Read by a lone reader first; clearing the cache then makes the next scan start without CRCs.
  const std::string expected = [&] {
    reader::ZipDirSourceReader reader(hello.dir);
    auto bytes = test::readAll(reader);
    reader::ZipDirSourceReader::clearCache();
    return bytes;
  }();
  // This scan goes into the cache, so the readers made in the threads for the same path pick up
  // its index.
  reader::ZipDirSourceReader shared(hello.dir);  // cold CRCs, raced for by every thread
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  // t is captured by value, as the loop changes it. Each thread writes its own preallocated
  // element of results, so no lock is needed.
  for (std::size_t t = 0; t < results.size(); ++t)
    threads.emplace_back([&, t] {
      reader::ZipDirSourceReader reader(hello.dir);
      std::string out;
      // Odd threads read from 0; even ones start halfway, and still need CRCs of files whose data
      // they skip. Block sizes of 100 to 107 keep them out of step.
      auto stream = reader.iterChunks(100 + t, t % 2 ? 0 : expected.size() / 2);
      std::vector<std::uint8_t> block;
      while (stream->next(block)) out.append(block.begin(), block.end());
      results[t] = out;
    });
  for (auto& thread : threads) thread.join();
  for (std::size_t t = 0; t < results.size(); ++t)
    EXPECT_EQ(results[t], t % 2 ? expected : expected.substr(expected.size() / 2)) << t;
}

TEST(ZipArchive, MetadataHashOfTheScan) {
  HelloFolder hello;
  reader::ZipDirSourceReader reader(hello.dir);
  const auto hash = reader.getMetadataHash();
  ASSERT_TRUE(hash);
  // The documented bytes, hashed by openssl: name, size (u64 LE), mtime in ns (i64 LE).
  const std::int64_t nanos =
      static_cast<std::int64_t>(static_cast<double>(test::localEpoch(2024, 3, 5, 14, 7, 9)) * 1000000000.0);
  // The archive name enters the hash, with the folder's prefix, not the bare file name as for a
  // single file.
  std::string input = "d/a.txt";
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(std::uint64_t{5} >> (8 * i)));
  for (int i = 0; i < 8; ++i) input.push_back(static_cast<char>(static_cast<std::uint64_t>(nanos) >> (8 * i)));
  test::writeBytes(hello.root / "input.bin", input);
  std::string out;
  ASSERT_EQ(test::run("openssl dgst -sha256 -r '" + (hello.root / "input.bin") + "'", &out), 0);
  EXPECT_EQ(*hash, out.substr(0, 64));

  // For a folder, size and time are ignored; the stored hash alone decides, and without one the
  // check passes.
  EXPECT_TRUE(reader.validateIntegrity(0, 0));
  EXPECT_TRUE(reader.validateIntegrity(999, 1.5, hash));
  EXPECT_FALSE(reader.validateIntegrity(0, 0, std::string(64, 'f')));
  try {
    reader.validateIntegrity(0, 0, std::string(64, 'f'), true);
    ADD_FAILURE();
  } catch (const reader::FolderChangedException& error) {
    EXPECT_EQ(std::string(error.what()), "Folder contents have changed (files added/removed/modified)");
    EXPECT_EQ(error.filePath(), hello.dir);
  }
  // A new scan of a changed folder gives another fingerprint.
  hello.root.writeFile("d/b.txt", "new");
  reader::ZipDirSourceReader::clearCache();
  reader::ZipDirSourceReader rescanned(hello.dir);
  EXPECT_NE(rescanned.getMetadataHash(), hash);
  EXPECT_FALSE(rescanned.validateIntegrity(0, 0, hash));
}

TEST(ZipArchive, ModesAndArgumentErrors) {
  HelloFolder hello;
  struct Case {
    std::function<void()> action;
    std::string message;
  };
  // A cast -1 becomes the largest 64-bit value and is reported as negative. In deflate mode it
  // gets that message and not the one for offset 1, so the sign check comes first.
  const Case cases[] = {
      {[&] { reader::ZipDirSourceReader r(hello.file); }, "Not a directory: " + hello.file},
      {[&] { reader::ZipDirSourceReader r(hello.dir, "zstd"); }, "Invalid compression: zstd"},
      {[&] { reader::ZipDirSourceReader(hello.dir, "deflate").iterChunks(10, 1); },
       "Range/offset resume only supported for store mode"},
      {[&] { reader::ZipDirSourceReader(hello.dir, "deflate").iterChunks(10, static_cast<std::uint64_t>(-1)); },
       "Negative offset not supported"},
      {[&] { reader::ZipDirSourceReader(hello.dir).iterChunks(10, static_cast<std::uint64_t>(-1)); },
       "Negative offset not supported"},
      {[&] { reader::build(hello.dir, std::string("gzip")); }, "Invalid compression: gzip"},
  };
  for (const auto& c : cases) {
    try {
      // No block is requested, so a bad offset has to fail in iterChunks itself and not at the
      // first read.
      c.action();
      ADD_FAILURE() << c.message;
    } catch (const std::exception& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
  reader::ZipDirSourceReader deflate(hello.dir, "deflate");
  // The compressed length is not known before the data is read, so there is no size and no
  // resuming.
  EXPECT_EQ(deflate.size(), std::nullopt);
  EXPECT_FALSE(deflate.supportsRange());
  EXPECT_FALSE(deflate.supportsUploadResume());
  EXPECT_FALSE(deflate.strictMode());
  EXPECT_EQ(deflate.getMetadataHash(), std::nullopt);
  // With no fingerprint there is nothing to compare, so even strict mode accepts an arbitrary
  // hash.
  EXPECT_TRUE(deflate.validateIntegrity(1, 2, std::string("x"), true));
  EXPECT_EQ(deflate.contentName(), "d.zip");
}

TEST(ZipArchive, BuildReadsTheCompressionFromTheEnvironmentAtEachCall) {
  HelloFolder hello;
  struct Case {
    const char* env;
    bool hasSize;
    std::string error;
  };
  // A null env means the variable is unset, which acts like store. hasSize tells the modes apart,
  // as store knows its size in advance and deflate does not.
  const Case cases[] = {
      {nullptr, true, ""}, {"deflate", false, ""}, {"store", true, ""}, {"bzip2", false, "Invalid compression: bzip2"}};
  for (const auto& c : cases) {
    if (c.env)
      ::setenv("READER_FOLDER_COMPRESSION", c.env, 1);
    else
      ::unsetenv("READER_FOLDER_COMPRESSION");
    try {
      auto reader = reader::build(hello.dir + "/");
      EXPECT_TRUE(c.error.empty());
      EXPECT_NE(dynamic_cast<reader::ZipDirSourceReader*>(reader.get()), nullptr);
      EXPECT_EQ(reader->size().has_value(), c.hasSize) << (c.env ? c.env : "unset");
      EXPECT_EQ(reader->supportsRange(), c.hasSize);
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()), c.error);
    }
  }
  ::unsetenv("READER_FOLDER_COMPRESSION");
  EXPECT_TRUE(reader::build(hello.dir, std::string("deflate"))->size() == std::nullopt);
}

}  // namespace
}  // namespace qvn

namespace qvn {
namespace {

TEST(ArchiveNames, BytesThatAreNotUtf8AndBackslashesAreEscaped) {
  struct Case {
    std::string disk;
    std::string archive;
  };
  // Bytes that do not form valid UTF-8 become % and two hex digits each. C0 AF would decode to a
  // slash under a lax decoder, ED A0 80 is U+D800, and F4 90 80 80 would be U+110000. E6 97 lacks
  // the third byte of its character. Other valid text passes unchanged, and an existing % is not
  // escaped, so "100%" stays.
  const Case cases[] = {
      {"plain.txt", "plain.txt"},
      {"Grüße 日本 😀", "Grüße 日本 😀"},
      {"caf\xE9", "caf%E9"},                 // Latin-1 byte
      {"\xC0\xAF", "%C0%AF"},                // overlong "/"
      {"\xED\xA0\x80", "%ED%A0%80"},         // a surrogate
      {"\xF4\x90\x80\x80", "%F4%90%80%80"},  // above U+10FFFF
      {"\xE6\x97", "%E6%97"},                // cut short
      {"\x80x", "%80x"},                     // lone continuation byte
      {"..\\..\\evil", "..%5C..%5Cevil"},    // no separators, so no way out of the folder
      {"100%", "100%"},
  };
  for (const auto& c : cases) EXPECT_EQ(reader::archiveNameComponent(c.disk), c.archive) << test::toHex(c.disk);
}

}  // namespace
}  // namespace qvn
