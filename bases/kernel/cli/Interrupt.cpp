/*
 * Turns Ctrl+C into a process-wide flag plus one byte in a pipe, so that both polling loops and
 * blocked waits notice it. The signal handler and requestInterrupt set the flag first and then
 * write the byte, which stays unread until resetInterrupt drains it. A watcher thread polls the
 * same pipe and runs the registered callbacks outside signal context. A second pipe, private to
 * the watcher, wakes it when its callback list or stop flag changes.
 */
#include "bases/kernel/cli/Interrupt.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

namespace qvn::kernel {

namespace {

// Touched by the signal handler, so lock-free atomics only.
std::atomic<bool> shutdownInProgress{false};
std::atomic<int> pipeWriteFd{-1};
std::atomic<int> pipeReadFd{-1};
static_assert(std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free);

// Non-blocking ends let drain() stop at an empty pipe and keep a write in the signal handler from
// hanging on a full one. Close-on-exec keeps both ends out of programs started with exec.
void makePipe(int fds[2]) {
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe2");
  }
}

// Creates the interrupt pipe once per process; if that throws, call_once lets the next caller try
// again.
void ensurePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    makePipe(fds);
    pipeReadFd.store(fds[0]);
    pipeWriteFd.store(fds[1]);
  });
}

void wakePipe() noexcept {
  const int fd = pipeWriteFd.load();
  if (fd >= 0) {
    const char byte = 'x';
    [[maybe_unused]] const ssize_t written = ::write(fd, &byte, 1);
  }
}

std::atomic<int> secondInterruptStatus{0};

void onSigint(int) {
  // A second Ctrl+C while the first is being handled: leave now, without any clean-up.
  if (shutdownInProgress.exchange(true)) ::_exit(secondInterruptStatus.load());
  wakePipe();
}

void drain(int fd) {
  char buffer[64];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// Runs the onInterrupt callbacks on a thread of its own, so that no callback runs in signal context.
class Watcher {
 public:
  Watcher() {
    makePipe(wakeFds_);
    thread_ = std::thread([this] { run(); });
  }
  ~Watcher() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    poke();
    thread_.join();
    ::close(wakeFds_[0]);
    ::close(wakeFds_[1]);
  }
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  std::uint64_t add(std::function<void()> callback) {
    std::uint64_t id;
    {
      std::lock_guard lock(mutex_);
      // Ids start at 1, because 0 marks a subscription that holds nothing.
      id = ++lastId_;
      entries_.emplace(id, Entry{std::move(callback), false});
    }
    poke();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);  // waits for a callback run in progress
    entries_.erase(id);
  }

  // The poke is needed because the watcher may be polling its wake pipe alone after an interrupt;
  // it must loop to watch the interrupt pipe again.
  void rearm() {
    {
      std::lock_guard lock(mutex_);
      for (auto& [id, entry] : entries_) entry.ran = false;
    }
    poke();
  }

 private:
  struct Entry {
    std::function<void()> callback;
    bool ran;
  };

  void poke() noexcept {
    const char byte = 'x';
    [[maybe_unused]] const ssize_t written = ::write(wakeFds_[1], &byte, 1);
  }

  void run() {
    for (;;) {
      pollfd fds[2] = {{wakeFds_[0], POLLIN, 0}, {pipeReadFd.load(), POLLIN, 0}};
      // Once interrupted the interrupt pipe stays readable; watch only the wake pipe then.
      const nfds_t count = shutdownInProgress.load() ? 1 : 2;
      if (::poll(fds, count, -1) < 0 && errno != EINTR) return;
      // Drained before the state is read under the lock: a poke that comes later leaves the pipe
      // readable, so its change is seen on the next turn.
      drain(wakeFds_[0]);
      std::lock_guard lock(mutex_);
      if (stop_) return;
      if (!shutdownInProgress.load()) continue;
      for (auto& [id, entry] : entries_) {
        if (entry.ran) continue;
        entry.ran = true;
        // Runs with the mutex held, which is what makes remove() wait. A callback that adds or
        // removes a subscription would therefore deadlock.
        entry.callback();
      }
    }
  }

  int wakeFds_[2] = {-1, -1};
  std::mutex mutex_;
  std::map<std::uint64_t, Entry> entries_;
  std::uint64_t lastId_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

Watcher& watcher() {
  ensurePipe();
  static Watcher instance;
  return instance;
}

}  // namespace

void setupGracefulShutdown() {
  // The pipe must exist before the handler is installed, since the handler only writes to a pipe
  // that is already there.
  ensurePipe();
  struct sigaction action {};
  action.sa_handler = onSigint;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked system call on the main thread returns EINTR
  ::sigaction(SIGINT, &action, nullptr);
}

bool interruptRequested() noexcept { return shutdownInProgress.load(); }

void setSecondInterruptExitStatus(int status) noexcept { secondInterruptStatus.store(status); }

void requestInterrupt() noexcept {
  try {
    ensurePipe();
  } catch (...) {
  }
  // Repeated requests do nothing more, but a Ctrl+C after a request counts as the second one and
  // exits at once.
  if (!shutdownInProgress.exchange(true)) wakePipe();
}

void throwIfInterrupted() {
  if (interruptRequested()) throw UserInterrupt();
}

bool waitForInterrupt(std::chrono::milliseconds timeout) {
  if (interruptRequested()) return true;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return interruptRequested();
    pollfd fd{interruptFd(), POLLIN, 0};
    // The extra millisecond makes up for the truncated remainder, and the cap keeps the value
    // within int: 40 ms left polls for 41, 2500 ms left for 1000.
    const int slice = static_cast<int>(std::min<long long>(left.count() + 1, 1000));
    const int ready = ::poll(&fd, 1, slice);
    if (interruptRequested()) return true;
    // Without this sleep a failing poll would turn the loop into a busy wait.
    if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(slice));
  }
}

void interruptibleSleep(std::chrono::milliseconds duration) {
  if (waitForInterrupt(duration)) throw UserInterrupt();
}

int interruptFd() {
  ensurePipe();
  return pipeReadFd.load();
}

InterruptSubscription& InterruptSubscription::operator=(InterruptSubscription&& other) noexcept {
  if (this != &other) {
    if (id_ != 0) watcher().remove(id_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

InterruptSubscription::~InterruptSubscription() {
  if (id_ != 0) watcher().remove(id_);
}

InterruptSubscription onInterrupt(std::function<void()> callback) {
  return InterruptSubscription(watcher().add(std::move(callback)));
}

void resetInterrupt() {
  ensurePipe();
  // Drain before clearing the flag: in the other order, a new Ctrl+C between the two steps could
  // have its byte thrown away.
  drain(pipeReadFd.load());
  shutdownInProgress.store(false);
  watcher().rearm();
}

void resetInterruptForTesting() { resetInterrupt(); }

}  // namespace qvn::kernel
