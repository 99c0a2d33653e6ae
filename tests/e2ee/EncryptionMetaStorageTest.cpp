/*
 * Pins down how the tag store behaves: saving under an existing chunk index replaces the entry,
 * lists come back sorted by index, and ranges skip indices that were not saved. Each test fills
 * its own store under a string key with 16-byte tags made of one repeated byte, then compares what
 * load, loadRange and the JSON helpers return. The last test runs a writer against a reader
 * thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bases/crypto/Base64.hpp"
#include "bases/e2ee/EncryptionMetaStorage.hpp"

namespace qvn {
namespace {

crypto::Bytes tagOf(std::uint8_t fill) { return crypto::Bytes(16, fill); }

TEST(EncryptionMetaStorage, ReplacesAndOrders) {
  e2ee::EncryptionMetaStorage store;
  EXPECT_FALSE(store.exists("global"));
  EXPECT_TRUE(store.load("global").empty());
  store.save("global", 4, tagOf(1));
  store.save("global", 4, tagOf(2));
  auto only = store.load("global");
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0], (e2ee::TagEntry{4, crypto::base64Encode(tagOf(2))}));
  e2ee::EncryptionMetaStorage ordered;
  // Saved as 2, 0, 1 to prove that load sorts. The index doubles as the fill byte, so the JSON
  // below shows which tag belongs to which chunk.
  for (std::uint64_t i : {2, 0, 1}) ordered.save("global", i, tagOf(static_cast<std::uint8_t>(i)));
  auto list = ordered.load("global");
  ASSERT_EQ(list.size(), 3u);
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(list[i].chunkIndex, i);
  EXPECT_TRUE(ordered.exists("global"));
  EXPECT_FALSE(ordered.exists("other"));
  EXPECT_EQ(e2ee::tagListToJson(list).dump(),
            R"([{"chunkIndex":0,"tag":"AAAAAAAAAAAAAAAAAAAAAA=="},{"chunkIndex":1,"tag":"AQEBAQEBAQEBAQEBAQEBAQ=="},)"
            R"({"chunkIndex":2,"tag":"AgICAgICAgICAgICAgICAg=="}])");
  EXPECT_EQ(e2ee::tagListFromJson(nlohmann::json::parse(e2ee::tagListToJson(list).dump())), list);
}

TEST(EncryptionMetaStorage, RangeIsHalfOpenAndSkipsGaps) {
  e2ee::EncryptionMetaStorage store;
  for (std::uint64_t i : {0, 1, 2, 5}) store.save("global", i, tagOf(0));
  auto indices = [&](std::uint64_t start, std::uint64_t count) {
    std::vector<std::uint64_t> out;
    for (const auto& e : store.loadRange("global", start, count)) out.push_back(e.chunkIndex);
    return out;
  };
  EXPECT_EQ(indices(0, 100), (std::vector<std::uint64_t>{0, 1, 2, 5}));
  EXPECT_EQ(indices(2, 1), (std::vector<std::uint64_t>{2}));
  // Covers 3 and 4 only, both in the gap; 5 is the excluded end.
  EXPECT_EQ(indices(3, 2), (std::vector<std::uint64_t>{}));
  // 1 + UINT64_MAX wraps to 0 in 64 bits, so an end bound computed by plain addition would make
  // this range empty.
  EXPECT_EQ(indices(1, UINT64_MAX), (std::vector<std::uint64_t>{1, 2, 5}));
  EXPECT_TRUE(store.loadRange("nothing", 0, 10).empty());
}

TEST(EncryptionMetaStorage, ConcurrentSavesAndLoadsSeeConsistentSnapshots) {
  e2ee::EncryptionMetaStorage store;
  std::atomic<bool> done{false};
  std::atomic<bool> inconsistent{false};
  std::thread reader([&] {
    while (!done) {
      auto list = store.load("global");
      // Writers save indices in increasing order, so every snapshot is a prefix 0..n-1.
      for (std::size_t i = 0; i < list.size(); ++i)
        if (list[i].chunkIndex != i) inconsistent = true;
    }
  });
  for (std::uint64_t i = 0; i < 2000; ++i) store.save("global", i, tagOf(static_cast<std::uint8_t>(i)));
  // Ends the reader's loop once the last save is through; the join then ensures that no late
  // snapshot can still change the verdict.
  done = true;
  reader.join();
  EXPECT_FALSE(inconsistent);
  EXPECT_EQ(store.load("global").size(), 2000u);
}

}  // namespace
}  // namespace qvn
