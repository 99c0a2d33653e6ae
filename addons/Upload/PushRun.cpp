#include "addons/Upload/PushRun.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "addons/Upload/BaseUpload.hpp"
#include "addons/Upload/BoundedQueue.hpp"
#include "addons/Upload/ChunkPlan.hpp"
#include "addons/Upload/ResumeTracker.hpp"
#include "addons/Upload/StallResilientAdapter.hpp"
#include "app/upload/UploadErrors.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/Print.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/reader/SourceReader.hpp"
#include "bases/util/FormatSize.hpp"

namespace qvn::addons::upload {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto MONITOR_SLICE = 50ms;
constexpr auto PRODUCER_PUT_WAIT = 5s;
constexpr auto CONSUMER_TAKE_WAIT = 2s;
constexpr auto CLEANUP_WAIT = 10s;

auto logger() { return kernel::getLogger("PushUpload"); }

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof(text), "%.*f", decimals, value);
  return text;
}

double randomJitter(double half) {
  if (half <= 0) return 0;
  thread_local std::mt19937_64 generator{std::random_device{}()};
  return std::uniform_real_distribution<double>(-half, half)(generator);
}

// Ended: a worker finished handling an item; it only wakes the monitor, so that the run ends
// as soon as the last chunk is acknowledged instead of a monitor slice later.
enum class Outcome { Success, Failure, Ended };

// Everything the run's threads share.
class Run {
 public:
  explicit Run(const PushRunInput& input)
      : in_(input), queue_(static_cast<std::size_t>(std::max(input.queueCapacity, 1))) {}

  PushRunOutcome run();

 private:
  void produce();
  void consume();
  nlohmann::json uploadWithRetries(ChunkData& chunk);
  // A buffer of a finished chunk for the producer to read the next one into: a reused buffer is
  // neither zero-filled nor faulted in again.
  void recycle(std::vector<std::uint8_t> buffer) {
    if (spare_.size() < static_cast<std::size_t>(in_.queueCapacity)) spare_.push(std::move(buffer));
  }
  nlohmann::json failed(const std::string& message) {
    outcomes_.push(Outcome::Failure);
    return {{"success", false}, {"message", message}};
  }
  void cancel() { cancelled_.set(); }
  void abortTransfers() {
    cancelled_.set();
    abort_ = true;
  }
  bool transfersAborted() const { return abort_.load() || kernel::interruptRequested(); }
  void recordFailure(std::uint64_t k, const std::string& message) {
    std::lock_guard lock(resultsMutex_);
    if (!failure_) failure_ = std::make_pair(k, message);
  }
  void finishThreads();
  void printProgress(std::uint64_t confirmed, Clock::time_point started) const;

  const PushRunInput& in_;
  BoundedQueue<std::optional<ChunkData>> queue_;
  BoundedQueue<Outcome> outcomes_;
  BoundedQueue<std::vector<std::uint8_t>> spare_;
  CancelEvent cancelled_;
  std::atomic<bool> abort_{false};
  std::atomic<bool> producerDone_{false};
  std::atomic<std::uint64_t> queued_{0};
  std::atomic<std::uint64_t> acknowledged_{0};
  std::mutex resultsMutex_;
  std::vector<nlohmann::json> results_;
  std::optional<std::pair<std::uint64_t, std::string>> failure_;
  std::mutex trackerMutex_;
  std::mutex threadsMutex_;
  std::condition_variable threadsEnded_;
  int running_ = 0;
  std::vector<std::thread> threads_;
};

void Run::produce() {
  const std::uint64_t total = in_.target.totalChunks;
  const long long logged = in_.settings.debugLogFirstChunks;
  std::uint64_t k = 1;
  try {
    auto stream = in_.reader->iterChunks(static_cast<std::size_t>(in_.chunkSize));
    for (;; ++k) {
      if (cancelled_.isSet()) {
        kernel::flushPrint("Cancellation detected, stopping at chunk " + std::to_string(k));
        break;
      }
      std::vector<std::uint8_t> block;
      if (auto spare = spare_.take(std::chrono::milliseconds(0))) block = std::move(*spare);
      if (!stream->next(block) || block.empty()) break;
      if (in_.tracker) {
        std::lock_guard lock(trackerMutex_);
        if (in_.tracker->isDone(k)) continue;
      }
      if (static_cast<long long>(k) <= logged) logger()->debug("Read chunk {} ({} bytes)", k, block.size());
      const std::size_t bytes = block.size();
      std::optional<ChunkData> item = ChunkData{k, std::move(block), total, bytes};
      bool put = false;
      while (!(put = queue_.put(item, PRODUCER_PUT_WAIT))) {
        if (cancelled_.isSet()) break;
      }
      if (!put) break;
      ++queued_;
      if (static_cast<long long>(k) <= logged) logger()->debug("Queued chunk {}", k);
    }
  } catch (const std::exception& error) {
    kernel::flushPrint(std::string("Error in chunk producer: ") + error.what());
    cancel();
  }
  for (int i = 0; i < in_.workers; ++i) {
    std::optional<ChunkData> marker;
    if (!queue_.put(marker, 1s) && !queue_.tryPut(marker)) break;
    ++queued_;
  }
  producerDone_ = true;
}

void Run::consume() {
  while (!cancelled_.isSet()) {
    std::optional<std::optional<ChunkData>> item = queue_.take(CONSUMER_TAKE_WAIT);
    if (!item) continue;
    // Every item taken is acknowledged once, when its handling ends.
    struct Acknowledge {
      std::atomic<std::uint64_t>& count;
      BoundedQueue<Outcome>& outcomes;
      ~Acknowledge() {
        ++count;
        outcomes.push(Outcome::Ended);
      }
    } acknowledge{acknowledged_, outcomes_};
    if (!*item || cancelled_.isSet()) return;
    const std::uint64_t k = (*item)->chunkIndex;
    try {
      nlohmann::json outcome = uploadWithRetries(**item);
      recycle(std::move((*item)->data));
      const bool permanent = outcome.value("permanent_failure", false) == true ||
                             outcome.value("message", std::string()).find("FAILED PERMANENTLY") != std::string::npos;
      {
        std::lock_guard lock(resultsMutex_);
        results_.push_back(outcome);
      }
      if (permanent) {
        recordFailure(k, outcome.value("message", std::string("Unknown error")));
        abortTransfers();
        return;
      }
    } catch (const std::exception& error) {
      const std::string message = "Consumer error for chunk " + std::to_string(k) + ": " + error.what();
      {
        std::lock_guard lock(resultsMutex_);
        results_.push_back({{"success", false}, {"message", message}, {"permanent_failure", true}});
      }
      recordFailure(k, message);
      abortTransfers();
      return;
    }
  }
}

nlohmann::json Run::uploadWithRetries(ChunkData& chunk) {
  const std::uint64_t k = chunk.chunkIndex;
  const long long attempts = std::max<long long>(in_.settings.maxRetriesPerChunk, 1);
  const std::string chunkName = "#" + std::to_string(k);
  double delay = static_cast<double>(in_.settings.initialRetryDelaySeconds);
  // Encrypted once, in place and on this worker: the same key, nonce and AAD give the same
  // ciphertext on every attempt.
  if (in_.encryptor) in_.encryptor->encryptChunkInPlace(chunk.data, k - 1);
  const std::string_view bytes(reinterpret_cast<const char*>(chunk.data.data()), chunk.data.size());
  ChunkLimits limits;
  limits.connectAndReadSeconds = static_cast<double>(in_.settings.chunkUploadTimeoutSeconds);
  limits.attemptLimit = std::chrono::seconds(in_.settings.chunkExecutorTimeoutSeconds);
  limits.abort = [this] { return transfersAborted(); };
  const auto jitter = in_.jitter ? in_.jitter : randomJitter;
  std::string lastError;
  for (long long a = 1; a <= attempts; ++a) {
    if (cancelled_.isSet()) {
      kernel::flushPrint("Chunk " + chunkName + ": Upload cancelled before attempt " + std::to_string(a));
      return failed("Chunk " + chunkName + " cancelled before attempt " + std::to_string(a));
    }
    if (a >= 2) {
      const double wait = std::max(0.0, delay + jitter(in_.settings.retryJitterSeconds));
      kernel::flushPrint("Retrying chunk " + chunkName + " (attempt " + std::to_string(a) + "/" +
                         std::to_string(attempts) + ") in " + fixed(wait, 2) + "s...");
      if (cancelled_.waitFor(std::chrono::milliseconds(static_cast<long long>(wait * 1000))))
        return failed("Chunk " + chunkName + " cancelled during retry delay");
      delay *= static_cast<double>(in_.settings.retryBackoffFactor);
    }
    try {
      nlohmann::json reply = sendChunk(*in_.client, *in_.context, in_.target, k, bytes, limits);
      if (reply.is_object() && reply.value("success", false) == true) {
        if (in_.tracker) {
          std::lock_guard lock(trackerMutex_);
          std::optional<e2ee::TagEntry> tag;
          if (in_.encryptor) tag = in_.encryptor->getTagForChunk(k);
          in_.tracker->markDone(k, reply, tag);
          in_.tracker->save();
        }
        outcomes_.push(Outcome::Success);
        return reply;
      }
      lastError = reply.is_object() && reply.contains("message") && reply["message"].is_string()
                      ? reply["message"].get<std::string>()
                      : std::string("Unknown error");
      kernel::flushPrint("Chunk " + chunkName + " attempt " + std::to_string(a) +
                         (a == attempts ? " failed (FINAL): " : " failed: ") + lastError);
    } catch (const TransferAborted&) {
      return failed("Chunk " + chunkName + " cancelled during upload");
    } catch (const ChunkAttemptExpired&) {
      lastError = "Chunk " + chunkName + " executor timeout after " +
                  std::to_string(in_.settings.chunkExecutorTimeoutSeconds) + " seconds";
    } catch (const std::exception& error) {
      lastError = "Executor error for chunk " + chunkName + ": " + error.what();
      kernel::flushPrint(lastError);
    }
  }
  const std::string message = "Chunk " + chunkName + " FAILED PERMANENTLY after " + std::to_string(attempts) +
                              " attempts. Last error: " + lastError;
  kernel::flushPrint(message);
  outcomes_.push(Outcome::Failure);
  return {{"success", false}, {"message", message}, {"permanent_failure", true}};
}

void Run::printProgress(std::uint64_t confirmed, Clock::time_point started) const {
  const std::uint64_t total = std::max<std::uint64_t>(in_.target.totalChunks, 1);
  const std::uint64_t size = in_.size;
  const std::uint64_t bytes =
      std::min<std::uint64_t>(static_cast<std::uint64_t>(static_cast<double>(confirmed) * size / total), size);
  const double seconds = std::max(1.0, std::chrono::duration<double>(Clock::now() - started).count());
  const double percent = size ? static_cast<double>(bytes) * 100.0 / static_cast<double>(size) : 100.0;
  kernel::flushPrint("Progress: " + std::to_string(confirmed) + "/" + std::to_string(total) + " chunks. " +
                     util::formatSize(bytes) + "/" + util::formatSize(size) + " (" + fixed(percent, 2) + "%), " +
                     util::formatSize(static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds)) + "/sec");
}

void Run::finishThreads() {
  std::unique_lock lock(threadsMutex_);
  if (!threadsEnded_.wait_for(lock, CLEANUP_WAIT, [&] { return running_ == 0; })) {
    kernel::flushPrint("Cleanup timeout, forcing cleanup");
    abortTransfers();
  }
  lock.unlock();
  for (auto& thread : threads_)
    if (thread.joinable()) thread.join();
}

PushRunOutcome Run::run() {
  const std::uint64_t total = std::max<std::uint64_t>(in_.target.totalChunks, 1);
  auto spawn = [this](auto work) {
    std::lock_guard lock(threadsMutex_);
    ++running_;
    threads_.emplace_back([this, work] {
      work();
      std::lock_guard ended(threadsMutex_);
      --running_;
      threadsEnded_.notify_all();
    });
  };
  // Counted before any worker can record a chunk.
  std::uint64_t confirmed = in_.tracker ? in_.tracker->getCompletedCount() : 0;
  spawn([this] { produce(); });
  for (int i = 0; i < in_.workers; ++i) spawn([this] { consume(); });

  const auto started = Clock::now();
  const long long limitSeconds = overallTimeoutSeconds(in_.size, in_.settings.maxRetriesPerChunk);
  const auto deadline = started + std::chrono::seconds(limitSeconds);
  bool pauseRequested = false;
  bool interrupted = false;
  std::optional<std::string> error;
  for (;;) {
    if (kernel::interruptRequested()) {
      interrupted = true;
      kernel::flushPrint("Progress monitoring cancelled.");
      break;
    }
    if (const auto outcome = outcomes_.take(MONITOR_SLICE); outcome && *outcome == Outcome::Success) {
      ++confirmed;
      printProgress(confirmed, started);
      if (producerDone_ && acknowledged_.load() == queued_.load() && outcomes_.size() == 0) break;
      if (in_.pausePercentage && !pauseRequested &&
          static_cast<double>(confirmed) * 100.0 / static_cast<double>(total) >= *in_.pausePercentage) {
        pauseRequested = true;
        cancel();
        kernel::flushPrint("Pause requested at " + fixed(static_cast<double>(confirmed) * 100.0 / total, 1) +
                           "%, allowing in-flight chunks to complete...");
        break;
      }
      continue;
    }
    if (cancelled_.isSet()) break;
    if (producerDone_ && acknowledged_.load() == queued_.load() && outcomes_.size() == 0) break;
    if (Clock::now() > deadline) {
      kernel::flushPrint("Upload timed out after " + std::to_string(limitSeconds) +
                         " seconds. Cancelling remaining operations.");
      error = "Operation timed out";
      break;
    }
  }

  // In-flight chunks of a pause may still finish; anything else stops them at once.
  if (pauseRequested) {
    cancel();
  } else {
    abortTransfers();
  }
  if (error) kernel::flushPrint("Error during upload: " + *error);
  finishThreads();
  if (interrupted) throw kernel::UserInterrupt();
  if (pauseRequested)
    throw PauseUploadError(static_cast<double>(confirmed) * 100.0 / static_cast<double>(total),
                           static_cast<long>(confirmed), static_cast<long>(total));
  if (error) throw std::runtime_error(*error);

  PushRunOutcome outcome;
  std::lock_guard lock(resultsMutex_);
  outcome.results = results_;
  if (failure_) {
    kernel::flushPrint();
    kernel::flushPrint("Upload cancelled due to chunk " + std::to_string(failure_->first) +
                       " failure: " + failure_->second);
    outcome.status = UploadStatus::CANCELLED_BY_CHUNK_FAILURE;
  }
  return outcome;
}

}  // namespace

std::string toString(UploadStatus status) {
  switch (status) {
    case UploadStatus::SUCCESS:
      return "success";
    case UploadStatus::CANCELLED_BY_CHUNK_FAILURE:
      return "cancelled_by_chunk_failure";
    case UploadStatus::CANCELLED_BY_USER:
      return "cancelled_by_user";
    case UploadStatus::TIMEOUT:
      return "timeout";
    case UploadStatus::ERROR:
      return "error";
  }
  return "error";
}

PushRunOutcome runPushUpload(const PushRunInput& input) {
  Run run(input);
  return run.run();
}

}  // namespace qvn::addons::upload
