#pragma once
// Process-wide Ctrl+C state. The first interrupt asks every blocking wait to give up and unwind
// with UserInterrupt; the second ends the process at once with status 0. A new share re-arms it
// (resetInterrupt), so that one process can run several shares one after the other.
//
// How a blocking wait should use it:
//   - loops with short timeouts: call throwIfInterrupted() (or test interruptRequested()) each turn;
//   - poll()/select()/uv_poll based loops: add interruptFd() to the watched set; it becomes readable
//     at the first interrupt and stays readable;
//   - sleeps: interruptibleSleep() instead of std::this_thread::sleep_for();
//   - waits that cannot poll (a blocking accept(), a curl transfer): onInterrupt() runs a callback on a
//     watcher thread that can close the socket or set the transfer's abort flag.
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>

namespace qvn::kernel {

// The user-interrupt outcome; the entry flows turn it into "Exiting on user request (Ctrl+C)..." and 0.
class UserInterrupt : public std::runtime_error {
 public:
  UserInterrupt() : std::runtime_error("Interrupted by user") {}
};

// Installs the SIGINT handler. Called once by the program's start-up, before the command runs.
void setupGracefulShutdown();

// True once Ctrl+C was pressed or requestInterrupt() was called, until resetInterrupt().
bool interruptRequested() noexcept;

// The status of the immediate exit at a second Ctrl+C (0 unless a command says otherwise).
void setSecondInterruptExitStatus(int status) noexcept;

// Same effect as the first Ctrl+C (desktop front end, tests).
void requestInterrupt() noexcept;

// Throws UserInterrupt when an interrupt has been requested.
void throwIfInterrupted();

// Blocks for at most timeout; true as soon as an interrupt is requested, false when the time ran out.
bool waitForInterrupt(std::chrono::milliseconds timeout);

// Sleeps for duration, throwing UserInterrupt as soon as Ctrl+C arrives.
void interruptibleSleep(std::chrono::milliseconds duration);

// Read end of a pipe that becomes readable at the first interrupt and stays so. Never read from it.
int interruptFd();

// Keeps a callback registered with onInterrupt(); destroying it unregisters the callback and waits
// for a run of it that is in progress. Do not destroy it from inside its own callback.
class InterruptSubscription {
 public:
  InterruptSubscription() = default;
  explicit InterruptSubscription(std::uint64_t id) : id_(id) {}
  InterruptSubscription(InterruptSubscription&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  InterruptSubscription& operator=(InterruptSubscription&& other) noexcept;
  InterruptSubscription(const InterruptSubscription&) = delete;
  InterruptSubscription& operator=(const InterruptSubscription&) = delete;
  ~InterruptSubscription();

 private:
  std::uint64_t id_ = 0;
};

// Runs callback once, on a watcher thread, when the first interrupt arrives (at once on that thread
// when it already has). The callback must be quick and must not throw.
[[nodiscard]] InterruptSubscription onInterrupt(std::function<void()> callback);

// Clears a handled interrupt: the next Ctrl+C is a first one again, and the callbacks registered
// with onInterrupt() run again at it. Only between operations, never while one still unwinds.
void resetInterrupt();

// The same, under the name the kernel's own tests use.
void resetInterruptForTesting();

}  // namespace qvn::kernel
