#pragma once
// This machine's identifier: a hash of the system's own machine identifier, falling back through
// weaker sources to a random value. The raw source value never leaves the machine.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qvn::addons::auth {

// Runs a program with its arguments and returns its output; empty when it cannot run or fails.
using CommandRunner = std::function<std::string(const std::vector<std::string>& argv)>;

// The source value trimmed and lower-cased, or absent when it is empty or a known placeholder.
std::optional<std::string> validSourceValue(const std::string& raw);

// 32 lower-case hex digits: BLAKE2b with a 16-byte digest over the source value.
std::string hashSourceValue(const std::string& value);

// 16 lower-case hex digits of a random UUID; differs on every call.
std::string fallbackIdentifier();

// A hardware address as 12 hex digits, when it is non-zero and not locally administered.
std::optional<std::string> acceptHardwareAddress(std::uint64_t address);
// "aa:bb:cc:dd:ee:ff" as a 48-bit number; absent when it is not one.
std::optional<std::uint64_t> parseHardwareAddress(const std::string& text);

// Parsers of the systems' own outputs; each gives the raw value (not yet validated) or absent.
std::optional<std::string> parseRegQueryOutput(const std::string& output);
std::optional<std::string> parseIoregOutput(const std::string& output);
std::optional<std::string> parseSystemProfilerOutput(const std::string& output);
// The first valid value after ":" of a line beginning with "Serial".
std::optional<std::string> parseCpuinfoSerial(const std::string& cpuinfo);

// The Linux candidate below root ("/" on a real system): machine-id files, DMI product UUID, CPU
// serial, then the hardware address.
std::optional<std::string> linuxCandidate(const std::filesystem::path& root,
                                          const std::optional<std::uint64_t>& hardwareAddress);

// The macOS candidate: ioreg, then system_profiler, then the hardware address.
std::optional<std::string> macCandidate(const CommandRunner& run, const std::optional<std::uint64_t>& hardwareAddress);

// How the Windows machine GUID is read; automatic picks the registry unless it is unavailable or the
// program is the Cosmopolitan build.
struct WindowsSources {
  std::optional<std::string> method;  // "winreg", "external" or absent for automatic
  bool registryAvailable = false;
  bool cosmopolitan = false;
  std::function<std::optional<std::string>()> readRegistryMachineGuid;  // may throw
  CommandRunner run;
  std::string regTool = "reg.exe";
};

// The Windows candidate: registry or reg.exe, each falling back to the hardware address.
std::optional<std::string> windowsCandidate(const WindowsSources& sources,
                                            const std::optional<std::uint64_t>& hardwareAddress);

// The first universally administered address of this machine's network interfaces, if any.
std::optional<std::uint64_t> systemHardwareAddress(const std::filesystem::path& root = "/");

// The identifier of this machine, read afresh on every call; never fails.
class Device {
 public:
  // method: only meaningful on Windows ("winreg", "external", absent for automatic).
  static std::string generateId(const std::optional<std::string>& method = std::nullopt);
};

}  // namespace qvn::addons::auth
