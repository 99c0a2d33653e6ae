/*
 * Derives a device identifier from what the operating system knows about the machine. Each
 * platform function tries its sources in a fixed order and returns the first acceptable value,
 * with a network hardware address as the last resort. Parsers only extract text; validSourceValue
 * and acceptHardwareAddress decide whether it may be used. Device::generateId hashes the winner,
 * or falls back to random digits when there is none. The order of sources and the normalisation
 * are part of the identity, since changing either can give the same machine another identifier.
 */
#include "addons/auth/DeviceIdentifier.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <regex>
#include <sstream>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/UniqueFd.hpp"

extern char** environ;

namespace qvn::addons::auth {

namespace fs = std::filesystem;

namespace {

std::string toHex(const crypto::Bytes& bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0f]);
  }
  return out;
}

// Returns capture group 1, so a pattern passed here must contain a group around the wanted text.
std::optional<std::string> firstMatch(const std::string& text, const std::regex& pattern) {
  std::smatch match;
  if (!std::regex_search(text, match, pattern)) return std::nullopt;
  return match[1].str();
}

// Reads to the end of the stream instead of asking for the size, since files under /proc report a
// size of zero.
std::optional<std::string> readFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> valid(const std::optional<std::string>& raw) {
  return raw ? validSourceValue(*raw) : std::nullopt;
}

std::optional<std::string> hardwareCandidate(const std::optional<std::uint64_t>& address) {
  return address ? acceptHardwareAddress(*address) : std::nullopt;
}

// Output of a program run without a shell, its error output discarded; empty when it cannot run or
// exits with a failure.
std::string runProgram(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the child; the dup2 action below gives it a standard
  // output without that flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return {};
  util::UniqueFd readEnd(pipeFds[0]);
  util::UniqueFd writeEnd(pipeFds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers refer to the strings in argv, which outlive the spawn call; the cast only
  // satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end must be closed before reading, or the read loop would never
  // see end of file.
  writeEnd.reset();
  if (spawned != 0) return {};
  std::string output;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t n = read(readEnd.get(), buffer.data(), buffer.size());
    if (n > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  int status = 0;
  // Reaping comes after the output is drained: a child blocked on a full pipe would never exit if
  // the parent waited first. It also prevents a zombie.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? output : std::string();
}

}  // namespace

// Trimming and lower-casing come before the comparison, so the placeholders must be listed in
// lower case. "To Be Filled By O.E.M." followed by a newline is refused, and two spellings of one
// UUID that differ only in case give the same value.
std::optional<std::string> validSourceValue(const std::string& raw) {
  std::string value = util::asciiLower(util::asciiTrim(raw, util::ASCII_WHITESPACE));
  static const std::array<std::string_view, 4> PLACEHOLDERS = {
      "to be filled by o.e.m.", "00000000-0000-0000-0000-000000000000", "ffffffff-ffff-ffff-ffff-ffffffffffff", "null"};
  if (value.empty() || std::find(PLACEHOLDERS.begin(), PLACEHOLDERS.end(), value) != PLACEHOLDERS.end())
    return std::nullopt;
  return value;
}

// A 16-byte digest gives 32 hex digits. The input must already be normalised, as a difference in
// case or spacing changes the whole hash.
std::string hashSourceValue(const std::string& value) { return toHex(crypto::CryptoInterface().blake2b(value, 16)); }

std::string fallbackIdentifier() {
  // A version-4 UUID's first 16 hex digits: its version nibble sits beyond them, so they are all random.
  return toHex(crypto::CryptoInterface().randomBytes(8));
}

// Only the low 48 bits count. Bit 0x02 of the first octet marks a locally assigned address, which
// may not belong to the hardware, so 02:00:00:00:00:01 is refused while 00:1a:2b:3c:4d:5e becomes
// "001a2b3c4d5e".
std::optional<std::string> acceptHardwareAddress(std::uint64_t address) {
  address &= 0xffffffffffffULL;
  const auto firstOctet = static_cast<unsigned>(address >> 40);
  if (address == 0 || (firstOctet & 0x02) != 0) return std::nullopt;
  std::string out(12, '0');
  static constexpr char DIGITS[] = "0123456789abcdef";
  // Filling from the right, one nibble per step, leaves leading zeros in place and the length
  // fixed at 12.
  for (int i = 11; i >= 0; --i, address >>= 4) out[static_cast<std::size_t>(i)] = DIGITS[address & 0x0f];
  return out;
}

// The whole text must be six colon-separated octets, so longer link-layer addresses are rejected.
// Each digit shifts the value by four bits, making 00:00:00:00:01:0a equal to 0x10a.
std::optional<std::uint64_t> parseHardwareAddress(const std::string& text) {
  const std::string trimmed(util::asciiTrim(text, util::ASCII_WHITESPACE));
  static const std::regex PATTERN("([0-9A-Fa-f]{2}:){5}[0-9A-Fa-f]{2}");
  if (!std::regex_match(trimmed, PATTERN)) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : trimmed)
    if (c != ':') value = (value << 4) | static_cast<std::uint64_t>(util::hexDigitValue(c));
  return value;
}

std::optional<std::string> parseRegQueryOutput(const std::string& output) {
  static const std::regex PATTERN(R"(MachineGuid\s+REG_\w+\s+([0-9A-Fa-f\-]{32,36}))");
  return firstMatch(output, PATTERN);
}

std::optional<std::string> parseIoregOutput(const std::string& output) {
  static const std::regex PATTERN(R"xx("IOPlatformUUID" = "([^"]+)")xx");
  return firstMatch(output, PATTERN);
}

std::optional<std::string> parseSystemProfilerOutput(const std::string& output) {
  static const std::regex PATTERN(R"(Hardware UUID:\s*([A-Fa-f0-9\-]+))");
  return firstMatch(output, PATTERN);
}

// A serial line that is empty or holds a placeholder does not end the search; later lines are
// still tried.
std::optional<std::string> parseCpuinfoSerial(const std::string& cpuinfo) {
  std::istringstream lines(cpuinfo);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("Serial", 0) != 0) continue;
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (auto value = validSourceValue(line.substr(colon + 1))) return value;
  }
  return std::nullopt;
}

std::optional<std::string> linuxCandidate(const fs::path& root, const std::optional<std::uint64_t>& hardwareAddress) {
  // These names have no leading slash, because joining an absolute path would discard root.
  for (const char* name : {"etc/machine-id", "var/lib/dbus/machine-id"}) {
    const auto content = readFile(root / name);
    if (!content) continue;
    const auto value = validSourceValue(*content);
    // A machine-id is 32 hex digits without dashes; the length test skips files holding something
    // else, such as the word "uninitialized".
    if (value && value->size() == 32) return value;
  }
  if (auto value = valid(readFile(root / "sys/devices/virtual/dmi/id/product_uuid"))) return value;
  if (const auto cpuinfo = readFile(root / "proc/cpuinfo"))
    if (auto value = parseCpuinfoSerial(*cpuinfo)) return value;
  return hardwareCandidate(hardwareAddress);
}

std::optional<std::string> macCandidate(const CommandRunner& run, const std::optional<std::uint64_t>& hardwareAddress) {
  if (auto value = valid(parseIoregOutput(run({"/usr/sbin/ioreg", "-rd1", "-c", "IOPlatformExpertDevice"}))))
    return value;
  if (auto value = valid(parseSystemProfilerOutput(run({"/usr/sbin/system_profiler", "SPHardwareDataType"}))))
    return value;
  return hardwareCandidate(hardwareAddress);
}

std::optional<std::string> windowsCandidate(const WindowsSources& sources,
                                            const std::optional<std::uint64_t>& hardwareAddress) {
  const auto logger = kernel::getLogger("Device");
  std::string method = sources.method.value_or("");
  // Without an explicit method the registry is chosen only when it is available and the build is
  // not cosmopolitan; a method other than "winreg" leads to the external command.
  if (method.empty()) method = sources.registryAvailable && !sources.cosmopolitan ? "winreg" : "external";
  if (method == "winreg") {
    std::optional<std::string> guid;
    // A failing registry read is only logged, leaving guid empty so that the next source is tried.
    try {
      if (sources.readRegistryMachineGuid) guid = sources.readRegistryMachineGuid();
    } catch (const std::exception& e) {
      logger->debug("Failed to read MachineGuid from registry: {}", e.what());
    }
    if (auto value = valid(guid)) return value;
    // An acceptable hardware address ends the search here, so after the registry method the
    // external command runs only when both sources gave nothing.
    if (auto value = hardwareCandidate(hardwareAddress)) return value;
    logger->debug("winreg method failed, falling back to external commands");
  }
  const std::string output =
      sources.run
          ? sources.run({sources.regTool, "query", "HKLM\\SOFTWARE\\Microsoft\\Cryptography", "/v", "MachineGuid"})
          : std::string();
  if (auto value = valid(parseRegQueryOutput(output))) return value;
  return hardwareCandidate(hardwareAddress);
}

std::optional<std::uint64_t> systemHardwareAddress(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> interfaces;
  for (const auto& entry : fs::directory_iterator(root / "sys/class/net", ec)) interfaces.push_back(entry.path());
  // Directory order is unspecified; sorting by name makes the choice repeatable while the set of
  // interfaces stays the same.
  std::sort(interfaces.begin(), interfaces.end());
  std::optional<std::uint64_t> first;
  for (const auto& dir : interfaces) {
    const auto text = readFile(dir / "address");
    const auto address = text ? parseHardwareAddress(*text) : std::nullopt;
    // The loopback interface reports an all-zero address, which would be shared by all machines.
    if (!address || *address == 0) continue;
    // A universally administered address names the machine; a local one only if nothing else does.
    if (acceptHardwareAddress(*address)) return address;
    if (!first) first = address;
  }
  return first;
}

// A candidate from the platform yields 32 hex digits, repeatable while its source stays unchanged.
// The fallback yields 16 random digits and stores nothing, so another call returns a different
// identifier.
std::string Device::generateId(const std::optional<std::string>& method) {
  std::optional<std::string> candidate;
#if defined(__APPLE__)
  (void)method;
  candidate = macCandidate(runProgram, systemHardwareAddress());
#elif defined(__linux__)
  (void)method;
  (void)runProgram;
  candidate = linuxCandidate("/", systemHardwareAddress());
#else
  (void)method;
  (void)runProgram;
#endif
  if (candidate) return hashSourceValue(*candidate);
  kernel::getLogger("Device")->error("[DEVICE] No platform-specific ID found, using UUID fallback");
  return fallbackIdentifier();
}

}  // namespace qvn::addons::auth
