// What the sender says about one response: the bytes the recipient acknowledged, never more, and a
// transfer that did not end well is reported as cut.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bases/server/TransferProgress.hpp"

namespace qvn {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(TransferProgressTest, CountsAcknowledgedBytesAndReportsCuts) {
  struct Case {
    const char* name;
    std::uint64_t expected;
    // Both numbers are running totals, so an update yields written minus unacknowledged: 5000000 -
    // 3300000 = 1700000 delivered.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> updates;  // (written, unacknowledged)
    std::optional<std::uint64_t> finishedAt;                       // finish(written), or left unfinished
    std::uint64_t delivered;
    std::string errors;
  };
  // In the second row the difference falls from 600000 to 900000 - 400000 = 500000, and the count
  // stays at 600000. An expected size of 0 means the length is unknown, so the cut message leaves
  // out the total. In the last row the update acknowledges nothing, and finish alone brings the
  // count to 1000000.
  const std::vector<Case> cases = {
      {"the kernel took it all, the recipient 1.7 MB",
       5000000,
       {{2000000, 800000}, {5000000, 3300000}},
       std::nullopt,
       1700000,
       "Transfer cut at 1.7M of 5.0M\n"},
      {"an acknowledgement never moves the count back",
       1000000,
       {{600000, 0}, {900000, 400000}},
       std::nullopt,
       600000,
       "Transfer cut at 600.0K of 1.0M\n"},
      {"a stream of unknown length", 0, {{3000, 0}}, std::nullopt, 3000, "Transfer cut at 3.0K\n"},
      {"a range that arrived", 1000000, {{1000000, 1000000}}, 1000000, 1000000, ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // Declared outside the inner block because progress must be destroyed before the captured
    // streams are read: an unfinished transfer gets no closing call, so its cut message has to be
    // out by the end of that block.
    std::uint64_t delivered = 0;
    {
      server::TransferProgress progress(c.expected, false);
      for (const auto& [written, pending] : c.updates) progress.update(written, pending);
      if (c.finishedAt) progress.finish(*c.finishedAt);
      delivered = progress.delivered();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.errors) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
    if (c.finishedAt)
      EXPECT_THAT(out, HasSubstr("(100.00%)")) << c.name;
    else
      EXPECT_THAT(out, Not(HasSubstr("100.00%"))) << c.name;
  }
}

}  // namespace
}  // namespace qvn
