// The number and size texts of the service's options and requests.
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tools/service/NumberText.hpp"
#include "tools/service/TunnelService.hpp"

namespace qvn::service {
namespace {

TEST(NumberText, DecimalNumbersAreDigitsOnlyThatFit) {
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"0", 0},
      {"0042", 42},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},  // one past the type
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decimalNumber<std::int64_t>(c.text), c.value) << "'" << c.text << "'";
  EXPECT_EQ(decimalNumber<std::uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(decimalNumber<unsigned>("4294967296"), std::nullopt);
}

TEST(NumberText, SizesTakeBinarySuffixesAndRefuseOverflow) {
  const struct {
    std::string text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"1048576", 1048576},
      {"512K", 512 << 10},
      {"100m", std::int64_t(100) << 20},
      {"10G", std::int64_t(10) << 30},
      {"2T", std::int64_t(2) << 40},
      {"0", 0},
      {"8388607T", std::int64_t(8388607) << 40},  // the largest count of T that fits
      {"8388608T", std::nullopt},
      {"K", std::nullopt},
      {"", std::nullopt},
      {"1.5G", std::nullopt},
      {"10GB", std::nullopt},
      {"-1M", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSize<std::int64_t>(c.text), c.value) << "'" << c.text << "'";
}

TEST(NumberText, ARelayEntryNamesItsLargestShareAsASize) {
  EXPECT_EQ(parseRelayEntry("R1.Example=2G").domain, "r1.example");
  EXPECT_EQ(parseRelayEntry("r1.example=2G").maxSize, std::uint64_t(2) << 30);
  EXPECT_EQ(parseRelayEntry("r1.example=1000").maxSize, 1000u);
  EXPECT_FALSE(parseRelayEntry("r1.example").maxSize);
  for (const char* bad : {"r1.example=", "r1.example=2X", "r1.example=17179869184G", "=1G", "bad_name=1G"})
    EXPECT_THROW(parseRelayEntry(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace qvn::service
