/*
 * Checks how a local file name is derived from a Content-Disposition header or a URL path, and how
 * a name that is already taken is avoided. The derivations are tables of input and expected name,
 * centred on the rule that a server can choose a name but not a directory. The free-name test
 * works on real files, a directory and a symbolic link in a temporary directory, and the last test
 * pins percent decoding of malformed input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "bases/downloader/OutputFile.hpp"
#include "bases/downloader/RemoteFileName.hpp"

namespace qvn {
namespace {

TEST(RemoteFileName, ContentDispositionNames) {
  // Order matters in the escaped cases: "..%2F..%2Fetc%2Fpasswd" must be decoded to
  // "../../etc/passwd" before the last component is taken, giving "passwd". Backslashes separate
  // components too, and input that leaves no usable name yields "download.bin".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"attachment; filename=a%20b%23.txt", "a b#.txt"},
      {"attachment; filename=\"quoted name.txt\"", "quoted name.txt"},
      {"attachment; filename=plain.txt; size=3", "plain.txt"},
      {"attachment; filename=\"fallback.txt\"; filename*=UTF-8''%E2%82%AC%20rates.txt", "\xE2\x82\xAC rates.txt"},
      {"attachment; filename*=utf-8''ext.bin;x=1", "ext.bin"},
      {"attachment; filename=../../x", "x"},
      {"attachment; filename=\"..%2F..%2Fetc%2Fpasswd\"", "passwd"},
      {"attachment; filename*=UTF-8''..%2F..", "download.bin"},
      {"attachment; filename=..", "download.bin"},
      {"attachment; filename=C:\\evil\\boot.ini", "boot.ini"},
      {"attachment; filename=dir/", "download.bin"},
      {"inline", "download.bin"},
      {"attachment; myfilename=z.txt", "download.bin"},
      // A server-chosen name never makes a dotfile or carries control characters.
      {"attachment; filename=.bashrc", "bashrc"},
      {"attachment; filename*=UTF-8''..%2E.profile", "profile"},
      {"attachment; filename=\". . x\"", "x"},
      {"attachment; filename=a%00b%0A.txt", "a_b_.txt"},
      // Quoted values keep their semicolons and unescape; the first of each parameter counts.
      {"attachment; filename=\"a;b \\\"c\\\".txt\"", "a;b \"c\".txt"},
      {"attachment; filename=first.txt; filename=second.txt", "first.txt"},
      // filename* with a language tag or ISO-8859-1; an unknown charset falls back to filename.
      {"attachment; filename*=UTF-8'en'na%C3%AFve.txt", "na\xC3\xAFve.txt"},
      {"attachment; filename*=iso-8859-1''caf%E9.txt", "caf\xC3\xA9.txt"},
      {"attachment; filename=plain.txt; filename*=koi8-r''%F0.txt", "plain.txt"},
  };
  for (const auto& [header, expected] : cases)
    EXPECT_EQ(downloader::parseContentDispositionName(header), expected) << header;
}

TEST(RemoteFileName, NamesFromURLPaths) {
  // An empty last segment gives "index.html", even before a query, whereas a segment that decodes
  // to ".." gives "download.bin".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8000/docs/report%20final.pdf", "report final.pdf"},
      {"http://127.0.0.1:8000/", "index.html"},
      {"http://127.0.0.1:8000", "index.html"},
      {"http://127.0.0.1:8000/dir/?q=1", "index.html"},
      {"http://127.0.0.1:8000/a.tar.gz?x=y#frag", "a.tar.gz"},
      {"http://127.0.0.1:8000/x/..%2F..%2Fup.txt", "up.txt"},
      {"http://127.0.0.1:8000/x/%2E%2E", "download.bin"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(downloader::nameFromURLPath(url), expected) << url;
}

TEST(RemoteFileName, FreeNamesBesideTakenOnesAreNumberedLikeBrowsersDo) {
  namespace fs = std::filesystem;
  // The process id keeps test runs that happen at the same time out of each other's directory.
  const fs::path dir = fs::temp_directory_path() / ("qvn-free-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (const char* taken : {"a.txt", "a (1).txt", "x.tar.gz", "noext", "dir"}) {
    if (std::string(taken) == "dir") {
      fs::create_directory(dir / taken);
    } else {
      std::ofstream(dir / taken) << "x";
    }
  }
  // The target is never created, so a plain existence check, which follows links, would report
  // this name as free.
  fs::create_symlink(dir / "nowhere", dir / "dangling.bin");
  // "a.txt" goes to (2) because "a (1).txt" exists as well, and the number is placed before the
  // whole ".tar.gz" rather than before its last part.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"free.txt", "free.txt"}, {"a.txt", "a (2).txt"}, {"x.tar.gz", "x (1).tar.gz"},
      {"noext", "noext (1)"},   {"dir", "dir (1)"},     {"dangling.bin", "dangling (1).bin"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(downloader::freePathBeside(dir / name), dir / expected) << name;
  // Writing never follows a link at the name itself.
  EXPECT_THROW(downloader::openOutputFile(dir / "dangling.bin", true), downloader::OutputFileError);
  // Opening through the link would have created the target, so its absence shows that the refusal
  // came before anything was written.
  EXPECT_FALSE(fs::exists(dir / "nowhere"));
  fs::remove_all(dir);
}

TEST(RemoteFileName, PercentDecodeKeepsMalformedSequences) {
  // A percent sign without two hex digits after it stays as it is: in "%zz%41%4" only "%41" is
  // decoded, to "A". A plus sign is not turned into a space.
  EXPECT_EQ(util::percentDecode("100%"), "100%");
  EXPECT_EQ(util::percentDecode("%zz%41%4"), "%zzA%4");
  EXPECT_EQ(util::percentDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace qvn
