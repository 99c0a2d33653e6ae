// The device identifier: validity, hashing (against Python's hashlib.blake2b), the hardware-address
// rule, and each system's sources through their parsers and fixture outputs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "addons/auth/DeviceIdentifier.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using namespace addons::auth;

// The value sits among blank lines and CRLF endings, and in upper case, so the parser has to pick
// it out by its label and shape.
const std::string REG_OUTPUT =
    "\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Cryptography\r\n"
    "    MachineGuid    REG_SZ    D0C2A3E4-1111-2222-3333-444455556666\r\n\r\n";
// The serial number comes before the UUID in the same quoted form, so taking the first quoted
// value would give the wrong one.
const std::string IOREG_OUTPUT =
    "+-o MacBookPro18,1  <class IOPlatformExpertDevice, id 0x100000110, registered, matched, active, busy 0>\n"
    "    {\n"
    "      \"IOPlatformSerialNumber\" = \"C02ABCDEFGH\"\n"
    "      \"IOPlatformUUID\" = \"4C4C4544-0042-3510-8057-B4C04F4E3132\"\n"
    "    }\n";
// Another identifier follows the wanted one, so the parser has to go by the label.
const std::string PROFILER_OUTPUT =
    "Hardware:\n\n    Hardware Overview:\n\n      Model Name: MacBook Pro\n"
    "      Hardware UUID: 4C4C4544-0042-3510-8057-B4C04F4E3132\n      Provisioning UDID: 0000\n";

// Values from hashlib.blake2b(value.encode(), digest_size=16).hexdigest().
const std::map<std::string, std::string> PYTHON_HASHES = {
    {"0123456789abcdef0123456789abcdef", "a55798dd7966ed4b45bd53202cf7a982"},
    {"4c4c4544-0042-3510-8057-b4c04f4e3132", "721920e6ae63669cff3bf79919f603a1"},
    {"00000000deadbeef", "9bced3fbbe49f8f54bfaedf40efb787f"},
    {"001122334455", "9fdc176f642fbbd4e003880a80e6202d"},
    {"d0c2a3e4-1111-2222-3333-444455556666", "b79c4d974a79602ebecd77eb34781fee"},
};

TEST(DeviceIdentifierTest, ValidSourceValues) {
  // Values are trimmed and lower-cased, and placeholders are refused in either case. A placeholder
  // has to be the whole value: "NULL" is dropped, while "null0" stays. UUIDs made only of zeros or
  // only of F are dropped too, since many machines could share them.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  ABC-def \n", "abc-def"},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {"To Be Filled By O.E.M.", std::nullopt},
      {"00000000-0000-0000-0000-000000000000", std::nullopt},
      {"FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF", std::nullopt},
      {"NULL", std::nullopt},
      {"null0", "null0"},
  };
  for (const auto& [raw, value] : cases) EXPECT_EQ(validSourceValue(raw), value) << "[" << raw << "]";
}

TEST(DeviceIdentifierTest, HashIsPythonsBlake2bWith16Bytes) {
  // Sixteen bytes print as 32 hex digits. The expected values are fixed because a different hash
  // would give every known machine a new identifier.
  for (const auto& [value, hash] : PYTHON_HASHES) EXPECT_EQ(hashSourceValue(value), hash) << value;
}

TEST(DeviceIdentifierTest, FallbackIsSixteenRandomHexDigits) {
  const std::string a = fallbackIdentifier();
  const std::string b = fallbackIdentifier();
  // Sixteen digits is half the length of a hashed identifier, so the length tells the two kinds
  // apart; the last test in the file relies on this.
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{16}"))) << a;
  // With 64 random bits, two equal results by chance are practically impossible.
  EXPECT_NE(a, b);
}

TEST(DeviceIdentifierTest, HardwareAddressRule) {
  // The rule looks at bit 0x02 of the first byte. 0x02 and 0x0e have it set and are refused; 0xfc
  // is 11111100 in binary and 0x01 is 00000001, so both pass. Zero means no address. Accepted
  // addresses are padded to twelve digits, so 1 becomes 000000000001.
  const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases = {
      {0, std::nullopt},
      {0x001122334455ULL, "001122334455"},
      {0x000000000001ULL, "000000000001"},
      {0x021122334455ULL, std::nullopt},  // locally administered
      {0x0e1122334455ULL, std::nullopt},
      {0xfc1122334455ULL, "fc1122334455"},
      {0x011122334455ULL, "011122334455"},  // the multicast bit is not the local one
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(acceptHardwareAddress(address), text) << std::hex << address;
  // Mixed case and the trailing newline found in address files are accepted; the next two lines
  // refuse five groups and dashes as separators.
  EXPECT_EQ(parseHardwareAddress("00:11:22:AA:bb:cc\n"), 0x001122aabbccULL);
  EXPECT_EQ(parseHardwareAddress("00:11:22:aa:bb"), std::nullopt);
  EXPECT_EQ(parseHardwareAddress("00-11-22-aa-bb-cc"), std::nullopt);
}

TEST(DeviceIdentifierTest, OutputParsers) {
  // Each parser takes raw output and returns the value found, or nothing. The reg, ioreg and
  // system_profiler parsers keep the case they read, so their results need validSourceValue before
  // hashing.
  struct Case {
    std::string name;
    std::function<std::optional<std::string>(const std::string&)> parse;
    std::string output;
    std::optional<std::string> value;
  };
  // A registry GUID needs all 32 hex digits, with or without dashes: "d0c2a3e4-1111" has only
  // twelve and gives nothing. The cpuinfo parser differs from the others: it lower-cases its value
  // and goes past a placeholder serial to a later usable one.
  const std::vector<Case> cases = {
      {"reg", parseRegQueryOutput, REG_OUTPUT, "D0C2A3E4-1111-2222-3333-444455556666"},
      {"reg without dashes", parseRegQueryOutput, "MachineGuid REG_SZ d0c2a3e4111122223333444455556666",
       "d0c2a3e4111122223333444455556666"},
      {"reg too short", parseRegQueryOutput, "MachineGuid    REG_SZ    d0c2a3e4-1111", std::nullopt},
      {"reg error", parseRegQueryOutput, "ERROR: The system was unable to find the specified registry key",
       std::nullopt},
      {"ioreg", parseIoregOutput, IOREG_OUTPUT, "4C4C4544-0042-3510-8057-B4C04F4E3132"},
      {"ioreg without uuid", parseIoregOutput, "+-o Root  <class IORegistryEntry>\n", std::nullopt},
      {"system_profiler", parseSystemProfilerOutput, PROFILER_OUTPUT, "4C4C4544-0042-3510-8057-B4C04F4E3132"},
      {"system_profiler empty", parseSystemProfilerOutput, "", std::nullopt},
      {"cpuinfo", parseCpuinfoSerial, "processor\t: 0\nSerial\t\t: 00000000DEADBEEF\n", "00000000deadbeef"},
      {"cpuinfo placeholder first", parseCpuinfoSerial, "Serial : null\nSerial : 00000000deadbeef\n",
       "00000000deadbeef"},
      {"cpuinfo no serial", parseCpuinfoSerial, "processor : 0\nmodel name : x\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parse(c.output), c.value) << c.name;
}

// The Linux sources are read below root_ instead of the real file system root, so each test
// decides exactly which files exist.
class LinuxSourcesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("qvn-device-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // Parent directories are made on the way, and the content is written as given, without an added
  // newline, because some cases depend on its exact length.
  void write(const std::string& relative, const std::string& content) {
    fs::create_directories((root_ / relative).parent_path());
    std::ofstream(root_ / relative) << content;
  }
  fs::path root_;
};

TEST_F(LinuxSourcesTest, SourcesInOrder) {
  const std::string id32 = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // The hardware address is handed in as a number, so no result depends on the network
    // interfaces of the machine running the test.
    std::optional<std::uint64_t> hardware;
    std::optional<std::string> candidate;
  };
  // A machine-id must be exactly 32 characters once the newline is trimmed; with 31 or 33 the
  // search moves on to the next source. Writing etc/machine-id/x turns machine-id into a
  // directory, which counts as no source. The last fallback is the hardware address, and a locally
  // administered one leaves no candidate at all.
  const std::vector<Case> cases = {
      {"machine-id", {{"etc/machine-id", id32 + "\n"}, {"proc/cpuinfo", "Serial : 1234\n"}}, std::nullopt, id32},
      {"dbus machine-id", {{"var/lib/dbus/machine-id", id32}}, std::nullopt, id32},
      {"31 characters skipped",
       {{"etc/machine-id", id32.substr(1)}, {"proc/cpuinfo", "Serial : 1234\n"}},
       std::nullopt,
       "1234"},
      {"33 characters skipped", {{"etc/machine-id", id32 + "0"}}, 0x001122334455ULL, "001122334455"},
      {"a directory is not a file", {{"etc/machine-id/x", id32}}, std::nullopt, std::nullopt},
      {"DMI uuid",
       {{"sys/devices/virtual/dmi/id/product_uuid", "4C4C4544-0042-3510-8057-B4C04F4E3132\n"}},
       std::nullopt,
       "4c4c4544-0042-3510-8057-b4c04f4e3132"},
      {"zero DMI uuid skipped",
       {{"sys/devices/virtual/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000"},
        {"proc/cpuinfo", "Serial\t: 00000000deadbeef\n"}},
       std::nullopt,
       "00000000deadbeef"},
      {"zero DMI uuid, hardware address",
       {{"sys/devices/virtual/dmi/id/product_uuid", "00000000-0000-0000-0000-000000000000"}},
       0x001122334455ULL,
       "001122334455"},
      {"locally administered address", {}, 0x021122334455ULL, std::nullopt},
      {"nothing", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A file left by an earlier case could win over the source this case is about.
    fs::remove_all(root_);
    fs::create_directories(root_);
    for (const auto& [path, content] : c.files) write(path, content);
    EXPECT_EQ(linuxCandidate(root_, c.hardware), c.candidate);
  }
}

TEST_F(LinuxSourcesTest, HardwareAddressOfTheInterfaces) {
  // The loopback address is zero and must not be taken for a hardware address.
  write("sys/class/net/lo/address", "00:00:00:00:00:00\n");
  write("sys/class/net/docker0/address", "02:42:ac:11:00:02\n");
  EXPECT_EQ(systemHardwareAddress(root_), 0x0242ac110002ULL);  // only a local one: reported, then refused
  write("sys/class/net/eth0/address", "00:1a:2b:3c:4d:5e\n");
  // docker0 is still there, so eth0 wins because its first byte, 0x00, lacks the local bit that
  // 0x02 has.
  EXPECT_EQ(systemHardwareAddress(root_), 0x001a2b3c4d5eULL);
  fs::remove_all(root_);
  // With no interface directory the answer is empty, not an error.
  EXPECT_EQ(systemHardwareAddress(root_), std::nullopt);
}

TEST(MacSourcesTest, IoregThenProfilerThenHardware) {
  struct Case {
    std::string name;
    std::string ioreg, profiler;
    std::optional<std::uint64_t> hardware;
    std::optional<std::string> candidate;
  };
  // Both tools print upper case, yet the candidates are lower case, so the parsed value passes
  // through normalising. In the placeholder case the zero UUID is refused, the profiler prints
  // nothing, and the hardware address is used.
  const std::vector<Case> cases = {
      {"ioreg", IOREG_OUTPUT, "", std::nullopt, "4c4c4544-0042-3510-8057-b4c04f4e3132"},
      {"profiler", "", PROFILER_OUTPUT, std::nullopt, "4c4c4544-0042-3510-8057-b4c04f4e3132"},
      {"placeholder uuid", "\"IOPlatformUUID\" = \"00000000-0000-0000-0000-000000000000\"", "", 0x001122334455ULL,
       "001122334455"},
      {"nothing", "", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> ran;
    // The fake runner answers only to the exact argument lists and gives empty text to anything
    // else, so a changed command line makes its case fail.
    const CommandRunner run = [&](const std::vector<std::string>& argv) {
      ran.push_back(argv[0]);
      if (argv == std::vector<std::string>{"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}) return c.ioreg;
      if (argv == std::vector<std::string>{"/usr/sbin/system_profiler", "SPHardwareDataType"}) return c.profiler;
      return std::string();
    };
    EXPECT_EQ(macCandidate(run, c.hardware), c.candidate);
    // ioreg has to be the first command run in every case, including those where it prints nothing
    // useful.
    EXPECT_EQ(ran.front(), "/usr/sbin/ioreg");
  }
}

TEST(WindowsSourcesTest, RegistryThenToolThenHardware) {
  const std::string lower = "d0c2a3e4-1111-2222-3333-444455556666";
  // An empty method leaves the choice of source to the code. toolRan is checked beside the
  // candidate because different routes can end in the same value.
  struct Case {
    std::string name;
    std::optional<std::string> method;
    bool registryAvailable, cosmopolitan;
    std::optional<std::string> registry;  // "throw" raises
    std::string regOutput;
    std::optional<std::uint64_t> hardware;
    std::optional<std::string> candidate;
    bool toolRan;
  };
  // After a failed registry read the hardware address comes before the tool: with both available
  // the result is 001122334455 and the tool stays unused. When the registry is unavailable, the
  // build is cosmopolitan or the method is "external", the tool runs instead, and the hardware
  // address follows if its output is empty. The text "ignored" would surface as the candidate if
  // the registry were read.
  const std::vector<Case> cases = {
      {"registry upper case", std::nullopt, true, false, "D0C2A3E4-1111-2222-3333-444455556666", "", std::nullopt,
       lower, false},
      {"registry fails, hardware", std::nullopt, true, false, "throw", REG_OUTPUT, 0x001122334455ULL, "001122334455",
       false},
      {"registry and hardware fail, tool", std::nullopt, true, false, std::nullopt, REG_OUTPUT, std::nullopt, lower,
       true},
      {"no registry interface", std::nullopt, false, false, lower, REG_OUTPUT, std::nullopt, lower, true},
      {"cosmopolitan build", std::nullopt, true, true, "ignored", REG_OUTPUT, std::nullopt, lower, true},
      {"external asked", std::string("external"), true, false, "ignored", "", 0x001122334455ULL, "001122334455", true},
      {"nothing", std::nullopt, false, false, std::nullopt, "ERROR", 0x021122334455ULL, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool toolRan = false;
    WindowsSources sources;
    sources.method = c.method;
    sources.registryAvailable = c.registryAvailable;
    sources.cosmopolitan = c.cosmopolitan;
    // The exception has to be caught inside windowsCandidate and treated like a missing value;
    // otherwise it would end the test.
    sources.readRegistryMachineGuid = [&]() -> std::optional<std::string> {
      if (c.registry == "throw") throw std::runtime_error("access denied");
      return c.registry;
    };
    sources.regTool = "C:/Windows/System32/reg.exe";
    // The arguments are compared as separate elements, so the registry path and value name must be
    // passed without shell quoting.
    sources.run = [&](const std::vector<std::string>& argv) {
      toolRan = true;
      EXPECT_EQ(argv, (std::vector<std::string>{"C:/Windows/System32/reg.exe", "query",
                                                "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"}));
      return c.regOutput;
    };
    EXPECT_EQ(windowsCandidate(sources, c.hardware), c.candidate);
    // In the case without a registry interface the registry and the tool hold the same GUID, so
    // only this check shows which one was used.
    EXPECT_EQ(toolRan, c.toolRan);
  }
  // Upper and lower case registry values name the same machine.
  EXPECT_EQ(hashSourceValue(*validSourceValue("D0C2A3E4-1111-2222-3333-444455556666")), PYTHON_HASHES.at(lower));
}

TEST(DeviceTest, ThisMachinesIdentifierIsStable) {
  // This runs against the real machine, whose sources are unknown, so only the form of the result
  // can be checked: 32 digits for a hash or 16 for the random fallback.
  const std::string first = Device::generateId();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}|[0-9a-f]{16}"))) << first;
  // A random fallback need not repeat, so stability is required only of the hashed form.
  if (first.size() == 32) {
    EXPECT_EQ(Device::generateId(), first);
  }
}

}  // namespace
}  // namespace qvn
