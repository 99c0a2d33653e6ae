/*
 * Turns a file size, the settings and the available memory into a chunk size, a chunk count, a
 * number of parallel workers and a time limit. The chunk size comes first: the count is derived
 * from it, and planConcurrency needs both along with the memory figure. No state is kept between
 * calls, so the same inputs give the same plan.
 */
#include "addons/Upload/ChunkPlan.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>

namespace qvn::addons::upload {

namespace {

struct TableRow {
  std::uint64_t upTo;
  std::uint64_t chunk;
};

constexpr TableRow CHUNK_TABLE[] = {
    {100 * MIB, 4 * MIB}, {500 * MIB, 4 * MIB},  {2 * GIB, 8 * MIB},     {8 * GIB, 16 * MIB},
    {32 * GIB, 32 * MIB}, {128 * GIB, 64 * MIB}, {512 * GIB, 128 * MIB},
};
constexpr std::uint64_t LARGEST_CHUNK = 256 * MIB;

// Raising to 1 before the cast keeps a negative setting from wrapping to a huge unsigned number.
std::uint64_t boundMib(long long mib) { return static_cast<std::uint64_t>(std::max<long long>(mib, 1)) * MIB; }

}  // namespace

std::uint64_t clampChunkSize(std::uint64_t chunkSize, const kernel::UploadSettings& settings) {
  const std::uint64_t low = boundMib(settings.minChunkSizeMb);
  // std::clamp is undefined when low exceeds high, so a maximum below the minimum gives way: 16
  // and 8 yield 16 MiB.
  const std::uint64_t high = std::max(low, boundMib(settings.maxChunkSizeMb));
  return std::clamp(chunkSize, low, high);
}

std::uint64_t chunkSizeForFile(std::uint64_t size, const kernel::UploadSettings& settings) {
  std::uint64_t chunk = LARGEST_CHUNK;
  for (const auto& row : CHUNK_TABLE) {
    // Bounds are inclusive: exactly 2 GiB takes 8 MiB, one byte more takes 16 MiB.
    if (size <= row.upTo) {
      chunk = row.chunk;
      break;
    }
  }
  chunk = clampChunkSize(chunk, settings);
  // Done after the clamp, so a small file may fall below the configured minimum.
  if (size > 0 && chunk > size) chunk = size;
  return chunk;
}

std::uint64_t chunkCount(std::uint64_t size, std::uint64_t chunkSize) {
  if (size == 0 || chunkSize == 0) return 1;
  return (size + chunkSize - 1) / chunkSize;
}

Concurrency planConcurrency(std::uint64_t chunkSize, std::uint64_t totalChunks, std::optional<double> availableGiB,
                            const kernel::UploadSettings& settings) {
  Concurrency plan;
  long long workers = settings.fallbackConcurrency;
  if (availableGiB) {
    const double chunkGiB = static_cast<double>(chunkSize) / static_cast<double>(GIB);
    // With 8 GiB available, a ratio of 0.5 and 64 MiB chunks: 8 × 0.5 / 0.0625 = 64 workers before
    // the bounds.
    workers = static_cast<long long>(std::floor(*availableGiB * settings.memoryUsageRatio / chunkGiB));
    workers =
        std::clamp(workers, settings.minConcurrency, std::max(settings.minConcurrency, settings.maxConcurrentChunks));
  }
  workers = std::min<long long>(workers, static_cast<long long>(std::max<std::uint64_t>(totalChunks, 1)));
  // A 256 MiB budget admits four 64 MiB chunks; one is admitted even when it alone exceeds the
  // budget.
  const long long budget = std::max<long long>(
      1, static_cast<long long>(boundMib(settings.inflightBudgetMb) / std::max<std::uint64_t>(chunkSize, 1)));
  if (workers > budget) {
    plan.limitedFrom = static_cast<int>(workers);
    workers = budget;
  }
  // Applied last, so a positive override is not held back by memory, chunk count or budget.
  if (settings.concurrencyOverride && *settings.concurrencyOverride > 0) workers = *settings.concurrencyOverride;
  plan.workers = static_cast<int>(std::max<long long>(workers, 1));
  plan.queueCapacity = static_cast<int>(std::max<long long>(settings.queueSize, plan.workers + 2));
  return plan;
}

std::optional<double> availableMemoryGiB() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line)) {
    if (line.rfind("MemAvailable:", 0) != 0) continue;
    std::istringstream fields(line.substr(13));
    double kib = 0;
    if (fields >> kib) return kib * 1024.0 / static_cast<double>(GIB);
    return std::nullopt;
  }
  return std::nullopt;
}

long long overallTimeoutSeconds(std::uint64_t size, long long maxRetriesPerChunk) {
  const double perSize = static_cast<double>(size) / static_cast<double>(MIB) * 30.0;
  // Up to 10 MiB the 300 second floor holds; 100 MiB with 3 attempts gives 3000 + 180 = 3180.
  return static_cast<long long>(std::max(300.0, perSize)) + maxRetriesPerChunk * 60;
}

}  // namespace qvn::addons::upload
