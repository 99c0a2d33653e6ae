// Archives checked and extracted by the standard tools: unzip, zipinfo, Python's zipfile and bsdtar.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>

#include "TestFolder.hpp"
#include "bases/reader/ZipDirSourceReader.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using test::TestFolder;

// Put in front of shell commands so that the tools handle the non-ASCII names as UTF-8. The
// trailing space separates it from the command.
const std::string UTF8_ENV = "LC_ALL=C.UTF-8 ";
const std::string PYTHON = "/usr/bin/python3";

// Makes one shell word of any text by closing the quotes around each single quote: it's becomes
// 'it'\''s'. Spaces, newlines and backslashes need no treatment inside single quotes.
std::string quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The same seed gives the same bytes on every call, so the folder and the expected map can each
// generate the content separately. Such data hardly shrinks under deflate.
std::string randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// What one archive entry must become on disk. For a directory only isDir counts; content is not
// compared.
struct Expected {
  bool isDir;
  std::string content;
};

// Unicode names, empty files, empty and nested directories, links to a directory and to a file,
// a dangling link, a name that is not UTF-8 and one with a backslash.
std::map<std::string, Expected> makeAwkwardFolder(const TestFolder& root) {
  root.writeFile("awk/Grüße/日本語.txt", "konnichiwa\n");
  root.writeFile("awk/emoji 😀.bin", randomBytes(700000, 7));
  root.writeFile("awk/empty.txt", "");
  root.makeDir("awk/empty dir");
  root.writeFile("awk/a/b/c/deep.txt", "deep");
  root.makeDir("awk/a/b/empty");
  root.writeFile("awk/spaces and 'quotes'.txt", "q");
  // The single byte E9 is not valid UTF-8 and is expected back as %E9; the backslash in the next
  // name is expected as %5C.
  root.writeFile("awk/caf\xE9.txt", "latin-1 name");
  root.writeFile("awk/back\\slash", "bs");
  // Link targets are relative to the folder holding the link, so this one leads to awk/a. In the
  // archive it becomes a directory entry without children, while linkfile becomes a regular file
  // with the content of its target.
  fs::create_symlink("a", root / "awk/linkdir");
  fs::create_symlink("a/b/c/deep.txt", root / "awk/linkfile");
  // The target does not exist, and the entry is expected as an empty regular file.
  fs::create_symlink("nowhere", root / "awk/dangling");
  // Keys are the entry names in the archive, with a trailing slash for directories. The top folder
  // "awk/" is absent because it has no entry of its own.
  return {
      {"awk/Grüße/", {true, ""}},
      {"awk/Grüße/日本語.txt", {false, "konnichiwa\n"}},
      {"awk/emoji 😀.bin", {false, randomBytes(700000, 7)}},
      {"awk/empty.txt", {false, ""}},
      {"awk/empty dir/", {true, ""}},
      {"awk/a/", {true, ""}},
      {"awk/a/b/", {true, ""}},
      {"awk/a/b/c/", {true, ""}},
      {"awk/a/b/c/deep.txt", {false, "deep"}},
      {"awk/a/b/empty/", {true, ""}},
      {"awk/spaces and 'quotes'.txt", {false, "q"}},
      {"awk/caf%E9.txt", {false, "latin-1 name"}},
      {"awk/back%5Cslash", {false, "bs"}},
      {"awk/linkdir/", {true, ""}},  // listed, never entered
      {"awk/linkfile", {false, "deep"}},
      {"awk/dangling", {false, ""}},
  };
}

// Every extracted item matches, and nothing else was extracted.
void expectExtracted(const std::string& outDir, const std::map<std::string, Expected>& expected,
                     const std::string& tool) {
  // Names are collected in the form of the map keys, relative to outDir and with a slash after
  // directories, so the two sets can be compared directly.
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(outDir); it != fs::recursive_directory_iterator(); ++it) {
    std::string relative = fs::relative(it->path(), outDir).string();
    found.insert(it->is_directory() ? relative + "/" : relative);
  }
  std::set<std::string> wanted;
  for (const auto& [name, item] : expected) wanted.insert(name);
  // Extraction creates this folder as the parent of all entries, though the archive does not list
  // it.
  wanted.insert("awk/");
  EXPECT_EQ(found, wanted) << tool;
  for (const auto& [name, item] : expected) {
    const std::string path = outDir + "/" + name;
    if (item.isDir) {
      EXPECT_TRUE(fs::is_directory(path)) << tool << ": " << name;
    } else {
      // Stops this function at the first missing file, before its content is read.
      ASSERT_TRUE(fs::is_regular_file(path)) << tool << ": " << name;
      // Compared inside EXPECT_TRUE so that a mismatch does not print the 700000 random bytes.
      EXPECT_TRUE(test::slurp(path) == item.content) << tool << ": " << name;
    }
  }
}

// Tests the archive first, then its listing and compression methods, and at last extracts it with
// three tools. The mode selects the expected methods and keeps the output folders of the two modes
// apart.
void checkWithTools(const TestFolder& root, const std::string& archive, const std::map<std::string, Expected>& expected,
                    const std::string& mode) {
  std::string out;
  EXPECT_EQ(test::run(UTF8_ENV + "unzip -t " + quote(archive), &out), 0) << out;
  EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;
  EXPECT_EQ(test::run(UTF8_ENV + "zipinfo " + quote(archive), &out), 0) << out;
  // zipinfo counts directories as files too, so the 16 items of the awkward folder must give "16
  // files".
  EXPECT_NE(out.find(std::to_string(expected.size()) + " files"), std::string::npos) << out;
  EXPECT_EQ(test::run(UTF8_ENV + PYTHON + " -m zipfile -t " + quote(archive), &out), 0) << out;
  EXPECT_EQ(out.find("Bad CRC"), std::string::npos) << out;
  EXPECT_EQ(test::run(UTF8_ENV + "bsdtar -tf " + quote(archive), &out), 0) << out;
  std::set<std::string> listed;
  std::size_t from = 0;
  // Cuts the output at each newline, with from moving to the start of the next name.
  for (std::size_t nl; (nl = out.find('\n', from)) != std::string::npos; from = nl + 1)
    listed.insert(out.substr(from, nl - from));
  std::set<std::string> names;
  for (const auto& [name, item] : expected) names.insert(name);
  // A set hides repeated names, but together with the entry count from zipinfo this also rules out
  // duplicates.
  EXPECT_EQ(listed, names);

  // The program reduces all entries to the distinct pairs of "is a directory" and compression
  // method. They are sorted, so files (False) come before directories (True); 0 means stored and 8
  // deflated.
  const std::string methods = PYTHON + " -c " +
                              quote(
                                  "import sys, zipfile\n"
                                  "infos = zipfile.ZipFile(sys.argv[1]).infolist()\n"
                                  "print(sorted({(i.is_dir(), i.compress_type) for i in infos}))") +
                              " " + quote(archive);
  EXPECT_EQ(test::run(methods, &out), 0) << out;
  // Directories are stored in both modes; files are deflated in deflate mode.
  EXPECT_EQ(out, mode == "store" ? "[(False, 0), (True, 0)]\n" : "[(False, 8), (True, 0)]\n");

  // Each command ends just where the output folder is appended, so the last option and the
  // trailing space have to stay.
  const struct {
    std::string name;
    std::string command;
  } extractors[] = {
      {"unzip", "unzip -q " + quote(archive) + " -d "},
      {"python zipfile", PYTHON + " -m zipfile -e " + quote(archive) + " "},
      {"bsdtar", "bsdtar -xf " + quote(archive) + " -C "},
  };
  for (const auto& extractor : extractors) {
    // Every tool gets a folder of its own, as leftovers from another would count as unexpected
    // items. One name contains a space, hence the quoting below.
    const std::string outDir = root / ("out-" + mode + "-" + extractor.name);
    // bsdtar -C changes into the folder and does not create it.
    fs::create_directories(outDir);
    ASSERT_EQ(test::run(UTF8_ENV + extractor.command + quote(outDir), &out), 0) << extractor.name << ": " << out;
    expectExtracted(outDir, expected, extractor.name + " (" + mode + ")");
  }
}

TEST(ZipTools, AwkwardFolderInStoreMode) {
  TestFolder root;
  reader::ZipDirSourceReader::clearCache();
  const auto expected = makeAwkwardFolder(root);
  reader::ZipDirSourceReader reader(root / "awk");
  // Written beside "awk", not inside it, so the archive does not become part of the folder being
  // read.
  const std::string archive = root / "store.zip";
  test::writeStream(reader, archive, 65536);
  // Stored files keep their length, so the size can be announced ahead and must match the bytes
  // written.
  EXPECT_EQ(fs::file_size(archive), *reader.size());
  checkWithTools(root, archive, expected, "store");
}

TEST(ZipTools, AwkwardFolderInDeflateMode) {
  TestFolder root;
  const auto expected = makeAwkwardFolder(root);
  reader::ZipDirSourceReader reader(root / "awk", "deflate");
  const std::string archive = root / "deflate.zip";
  // Blocks of 4096 bytes are far smaller than the 700000 byte file, so its compressed data spans
  // many of them.
  test::writeStream(reader, archive, 4096);
  checkWithTools(root, archive, expected, "deflate");
}

// The failing member must neither end the stream nor damage its neighbours: the archive passes two
// checkers, and the healthy files come out whole.
TEST(ZipTools, DeflateFileFailingWhileBeingReadStillLeavesAValidArchive) {
  TestFolder root;
  root.writeFile("r/before.txt", std::string(5000, 'x'));
  root.writeFile("r/sub/after.txt", "after");
  // Reading this member fails with an I/O error once its compression has started.
  fs::create_symlink("/proc/self/mem", root / "r/failing");
  reader::ZipDirSourceReader reader(root / "r", "deflate");
  const std::string archive = root / "r.zip";
  test::writeStream(reader, archive, 1000);
  std::string out;
  EXPECT_EQ(test::run("unzip -t " + quote(archive), &out), 0) << out;
  EXPECT_EQ(test::run(PYTHON + " -m zipfile -t " + quote(archive), &out), 0) << out;
  const std::string extracted = root / "x";
  fs::create_directories(extracted);
  ASSERT_EQ(test::run("bsdtar -xf " + quote(archive) + " -C " + quote(extracted), &out), 0) << out;
  EXPECT_EQ(test::slurp(extracted + "/r/before.txt"), std::string(5000, 'x'));
  EXPECT_EQ(test::slurp(extracted + "/r/sub/after.txt"), "after");
  // The failed member is still present, as an empty file.
  EXPECT_EQ(test::slurp(extracted + "/r/failing"), "");
}

}  // namespace
}  // namespace qvn
