#include <gtest/gtest.h>

#include "bases/p2p/RemoteFileName.hpp"

namespace qvn {
namespace {

TEST(RemoteFileName, ContentDispositionNames) {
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
  };
  for (const auto& [header, expected] : cases) EXPECT_EQ(parseContentDispositionName(header), expected) << header;
}

TEST(RemoteFileName, NamesFromURLPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8000/docs/report%20final.pdf", "report final.pdf"},
      {"http://127.0.0.1:8000/", "index.html"},
      {"http://127.0.0.1:8000", "index.html"},
      {"http://127.0.0.1:8000/dir/?q=1", "index.html"},
      {"http://127.0.0.1:8000/a.tar.gz?x=y#frag", "a.tar.gz"},
      {"http://127.0.0.1:8000/x/..%2F..%2Fup.txt", "up.txt"},
      {"http://127.0.0.1:8000/x/%2E%2E", "download.bin"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(nameFromURLPath(url), expected) << url;
}

TEST(RemoteFileName, PercentDecodeKeepsMalformedSequences) {
  EXPECT_EQ(percentDecode("100%"), "100%");
  EXPECT_EQ(percentDecode("%zz%41%4"), "%zzA%4");
  EXPECT_EQ(percentDecode("a+b"), "a+b");
}

}  // namespace
}  // namespace qvn
