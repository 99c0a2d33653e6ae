/*
 * Checks the upload service's helpers that need no running server: chunk size and layout
 * arithmetic, the text form of an expiry, and the switches that inject faults. Each test calls
 * them directly with fixed values, mostly at the edges where a result changes.
 */
#include "tools/service/UploadService.hpp"

#include <gtest/gtest.h>

#include "tools/service/FaultSwitches.hpp"
#include "tools/service/ItemStorage.hpp"

namespace qvn::service {
namespace {

constexpr std::int64_t MIB = 1 << 20;
constexpr std::int64_t GIB = std::int64_t(1) << 30;

TEST(ChunkSize, FollowsTheSizeTableWithInclusiveBoundsAndIsNeverBelowOneMebibyte) {
  // Bounds belong to the smaller chunk size: 500 MiB still gives 4 MiB, one byte more gives 8 MiB.
  const std::pair<std::int64_t, std::int64_t> cases[] = {
      {100 * 1024, 4 * MIB}, {3 * MIB, 4 * MIB},      {500 * MIB, 4 * MIB},   {500 * MIB + 1, 8 * MIB},
      {2 * GIB, 8 * MIB},    {2 * GIB + 1, 16 * MIB}, {8 * GIB, 16 * MIB},    {32 * GIB, 32 * MIB},
      {128 * GIB, 64 * MIB}, {512 * GIB, 128 * MIB},  {600 * GIB, 256 * MIB},
  };
  for (const auto& [size, chunk] : cases) EXPECT_EQ(chunkSizeFor(size), chunk) << "size " << size;
}

TEST(ChunkLayout, TheLastChunkHoldsTheRest) {
  // Chunks are numbered from 1, so chunk 6 starts at 5 MiB and holds the remaining 7 bytes.
  // Numbers outside 1 to 6 have length 0.
  ItemLayout layout{"u", 5 * MIB + 7, MIB, 6};
  EXPECT_EQ(layout.chunkOffset(6), 5 * MIB);
  EXPECT_EQ(layout.chunkLength(1), MIB);
  EXPECT_EQ(layout.chunkLength(6), 7);
  EXPECT_EQ(layout.chunkLength(7), 0);
  EXPECT_EQ(layout.chunkLength(0), 0);
  ItemLayout small{"s", 100, 4 * MIB, 1};
  EXPECT_EQ(small.chunkLength(1), 100);
}

TEST(Until, IsUtcYearMonthDayHourMinuteWithUnderscores) {
  EXPECT_EQ(untilText(0), "1970_01_01-00_00");
  EXPECT_EQ(untilText(1767225540), "2025_12_31-23_59");
}

TEST(FaultSwitchesTest, CountDownAndRefuseUnknownNames) {
  FaultSwitches faults("chunk-fail=2,chunk-fail-index=3,stall=1,stall-seconds=7,processing=1");
  EXPECT_TRUE(faults.any());
  // Asking about chunk 2 must not use up one of the two failures reserved for chunk 3.
  EXPECT_FALSE(faults.takeChunkFailure(2));
  EXPECT_TRUE(faults.takeChunkFailure(3));
  EXPECT_TRUE(faults.takeChunkFailure(3));
  EXPECT_FALSE(faults.takeChunkFailure(3));
  EXPECT_EQ(faults.takeStall(), 7);
  EXPECT_EQ(faults.takeStall(), 0);
  EXPECT_TRUE(faults.takeProcessing());
  EXPECT_FALSE(faults.takeProcessing());
  EXPECT_FALSE(FaultSwitches("").any());
  EXPECT_THROW(FaultSwitches("chunk-fial=1"), std::invalid_argument);
  EXPECT_THROW(FaultSwitches("stall=x"), std::invalid_argument);
}

}  // namespace
}  // namespace qvn::service
