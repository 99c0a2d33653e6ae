#pragma once
// How a push upload cuts and spreads its work: the chunk size for a file size (or the service's, clamped),
// the chunk count, and how many chunks go at once given the memory available, the bounds and the in-flight
// budget.
#include <cstdint>
#include <optional>

#include "bases/kernel/Settings.hpp"

namespace qvn::addons::upload {

inline constexpr std::uint64_t MIB = 1048576;
inline constexpr std::uint64_t GIB = 1073741824;

// The table's chunk for a file of size bytes, clamped to the settings' bounds and to the file's size.
std::uint64_t chunkSizeForFile(std::uint64_t size, const kernel::UploadSettings& settings);
// The service's chunk size clamped to the settings' bounds (not to the file's size).
std::uint64_t clampChunkSize(std::uint64_t chunkSize, const kernel::UploadSettings& settings);
// ceil(size / chunkSize); 1 for an empty source.
std::uint64_t chunkCount(std::uint64_t size, std::uint64_t chunkSize);

struct Concurrency {
  int workers = 1;                 // chunk uploads at once
  int queueCapacity = 3;           // read-ahead chunks
  std::optional<int> limitedFrom;  // the count before the in-flight budget lowered it
};

// availableGiB absent: memory could not be read.
Concurrency planConcurrency(std::uint64_t chunkSize, std::uint64_t totalChunks, std::optional<double> availableGiB,
                            const kernel::UploadSettings& settings);

// The system's available memory in GiB (MemAvailable of /proc/meminfo), absent when it cannot be read.
std::optional<double> availableMemoryGiB();

// The whole run's limit: max(300, size in MiB × 30) + attempts × 60 seconds.
long long overallTimeoutSeconds(std::uint64_t size, long long maxRetriesPerChunk);

}  // namespace qvn::addons::upload
