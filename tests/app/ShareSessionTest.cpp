// Shares one after the other in one process: each has keys of its own, each serves its bytes,
// and each ends the same way whatever stops it, leaving no thread and no listening socket behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/ShareSession.hpp"
#include "bases/crypto/Bytes.hpp"
#include "bases/downloader/E2EEClient.hpp"
#include "bases/downloader/HttpClient.hpp"
#include "bases/downloader/LinkParsing.hpp"
#include "bases/kernel/Logging.hpp"
#include "bases/kernel/SettingsGetter.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/tunnel/TunnelClient.hpp"
#include "bases/tunnel/TunnelRunner.hpp"
#include "bases/tunnel/TunnelRunnerChain.hpp"
#include "tests/app/LocalTunnel.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
using test::LocalLayer;

// What a front end would be told, kept for the test to wait on.
class RecordingObserver : public ShareObserver {
 public:
  // Ordinary and error lines go into the same list, so saw() finds a line whichever of the two
  // calls carried it.
  void message(const std::string& line) override { add(line); }
  void errorMessage(const std::string& line) override { add(line); }
  void progress(const std::string&) override {}
  // The link is copied under the mutex before the wake-up, because run() works on another thread
  // while the test waits in waitLink().
  void linkReady(const ShareLink& link) override {
    std::lock_guard lock(mutex_);
    link_ = link.link;
    changed_.notify_all();
  }
  void linkRestored(const std::string&, bool) override {}
  // The reported number replaces the old one instead of being added to it, so waitDownloads()
  // compares with the latest total told.
  void downloadDone(int count) override {
    std::lock_guard lock(mutex_);
    downloads_ = count;
    changed_.notify_all();
  }
  void ended(const ShareOutcome& outcome) override {
    std::lock_guard lock(mutex_);
    outcome_ = outcome;
    changed_.notify_all();
  }
  bool progressBar() const override { return false; }

  // Because the predicate is checked before sleeping, a link that came earlier is returned at
  // once. After 20 seconds without one the result is empty, and the caller decides what that
  // means.
  std::optional<std::string> waitLink() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 20s, [this] { return link_.has_value(); });
    return link_;
  }
  bool waitDownloads(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return downloads_ >= count; });
  }
  // The outcome is kept after it is returned, so a second call gives the same answer without
  // waiting.
  std::optional<ShareOutcome> waitEnded() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [this] { return outcome_.has_value(); });
    return outcome_;
  }
  // Matches whole lines only and does not wait, so it is asked after the share has ended and its
  // lines are in.
  bool saw(const std::string& line) {
    std::lock_guard lock(mutex_);
    for (const auto& seen : lines_)
      if (seen == line) return true;
    return false;
  }

 private:
  // No wake-up here: none of the waits depends on lines_.
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(line);
  }
  // Guards all the fields below, which the share's callbacks write and the test's thread reads.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::optional<std::string> link_;
  std::optional<ShareOutcome> outcome_;
  int downloads_ = 0;
};

// Linux lists one directory per thread under /proc/self/task, and the calling thread is among
// them.
std::size_t threadCount() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// Listening TCP sockets of this process: the LISTEN rows of /proc/net/tcp{,6} whose inode is one
// of this process's descriptors.
std::set<std::string> listeningSockets() {
  std::set<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      // Splitting at white space works because each queue pair and each timer pair is joined by a
      // colon and reads as one word. That makes the inode the tenth.
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      // 0A is hexadecimal for 10, the kernel's number for the LISTEN state. The tables also hold
      // sockets of other processes, hence the match against our own descriptors below.
      if (state == "0A") listening.insert(inode);
    }
  }
  std::set<std::string> ours;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor can be gone by the time its link is read. The error code lets such an entry be
    // skipped instead of throwing.
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (error || target.rfind("socket:[", 0) != 0) continue;
    // For "socket:[12345]", 14 characters long, this takes 14 - 9 = 5 characters from position 8:
    // "12345".
    const std::string inode = target.substr(8, target.size() - 9);
    if (listening.count(inode)) ours.insert(inode);
  }
  return ours;
}

// Returns the body just as it was served, so for an encrypted share this is still ciphertext.
std::string download(const std::string& link) {
  downloader::HttpRequestOptions options;
  options.raiseForStatus = true;
  return downloader::httpRequest(link + "/download", options).body;
}

struct Received {
  std::string plain;
  crypto::Bytes contentKey;
};

// The receiver's side of an encrypted share: the key exchange, the bare ciphertext, and the
// project's own decryptor with the tags fetched from the share.
Received downloadEncrypted(const std::string& link) {
  downloader::E2EEClient client(
      [](const std::string& base, const std::string& path, bool excludeUID, const downloader::QueryParams& params) {
        return downloader::buildRouteURL(base, path, excludeUID, params);
      },
      [] { return util::HeaderList{}; });
  // The context comes first because the decryptor is built from it. The exception for a missing
  // one is caught in the test and reported as a failure, so the share is still stopped and joined.
  const std::optional<e2ee::E2EEContext> context = client.buildE2EEContext(link, false);
  if (!context) throw std::runtime_error("the share offered no key exchange");
  const std::string cipher = download(link);
  auto decryptor = client.createHTTPDecryptor(*context);
  crypto::Bytes plain =
      decryptor->processChunk(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(cipher.data()), cipher.size()));
  // What the decryptor held back comes out only here; without appending it the plain text could
  // lack its end.
  const crypto::Bytes last = decryptor->flush();
  plain.insert(plain.end(), last.begin(), last.end());
  return {std::string(plain.begin(), plain.end()), context->contentKey};
}

class ShareSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { kernel::SettingsGetter::construct(); }

  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's directory.
    dir = std::filesystem::temp_directory_path() / ("qvn-share-session-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    file = dir / "payload.bin";
    // Three blocks of the transfer chunk size and a short fourth, not a multiple of anything.
    std::mt19937 random(7);
    content.resize(3 * 262144 + 12345);
    // The fixed seed gives the same 798777 bytes (786432 + 12345) on each run, so a failure can be
    // repeated.
    for (char& c : content) c = static_cast<char>(random());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a session opens it.
    std::ofstream(file, std::ios::binary) << content;
  }
  void TearDown() override {
    // The interrupt belongs to the process, not to a session; left set, it would reach the next
    // test.
    kernel::resetInterruptForTesting();
    std::filesystem::remove_all(dir);
  }

  std::filesystem::path dir;
  std::filesystem::path file;
  std::string content;
};

TEST_F(ShareSessionTest, SharesInARowHaveTheirOwnKeysServeTheirBytesAndLeaveNothingBehind) {
  // What lives for the whole process and is not a share's: the logger and the interrupt watcher.
  kernel::getLogger("share");
  {
    kernel::InterruptSubscription warmUp = kernel::onInterrupt([] {});
  }
  // Both baselines are taken after the warm-up above; otherwise the first share would seem to
  // leave behind a thread that belongs to the process.
  const std::size_t threadsBefore = threadCount();
  const std::set<std::string> listeningBefore = listeningSockets();

  enum class Stop { Limit, FrontEnd, CtrlC };
  struct Case {
    const char* name;
    bool e2ee;
    Stop stop;
    ShareEnd end;
  };
  const Case cases[] = {
      {"plain, download limit", false, Stop::Limit, ShareEnd::Served},
      {"encrypted, front end's Stop", true, Stop::FrontEnd, ShareEnd::Stopped},
      {"encrypted, Ctrl+C after a stop that raised the interrupt", true, Stop::CtrlC, ShareEnd::Interrupted},
  };
  std::vector<crypto::Bytes> keys;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kernel::ParsedArguments args;
    args.command = "share";
    args.file = file.string();
    args.e2ee = c.e2ee;
    // With 1 the share ends by itself after the single download below; the rows with 0 need the
    // stop that the test gives them.
    args.maxDownloads = c.stop == Stop::Limit ? 1 : 0;
    ShareOptions options;
    options.tunnelRunnerChain = tunnel::TunnelRunnerChain().with(std::make_shared<LocalLayer>());
    RecordingObserver observer;
    ShareSession session(args, options, observer);
    std::optional<ShareOutcome> returned;
    // An exception leaving a thread's function would end the whole program, so it is carried over
    // and rethrown after the join.
    std::exception_ptr failure;
    // run() returns only when the share has ended, so it needs a thread of its own while the test
    // downloads. What it writes to returned and failure is read only after the join.
    std::thread running([&] {
      try {
        returned = session.run();
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const std::optional<std::string> link = observer.waitLink();
    if (link) {
      // A share that would still see the previous one's interrupt would not be serving now.
      EXPECT_FALSE(session.stopToken().requested());
      // A running share adds exactly one listening socket to those counted before.
      EXPECT_EQ(listeningSockets().size(), listeningBefore.size() + 1);
      // Nothing may escape while the thread is running: destroying a std::thread that was not
      // joined terminates the program.
      try {
        if (c.e2ee) {
          Received received = downloadEncrypted(*link);
          // Comparing inside EXPECT_TRUE keeps a mismatch from printing some 800000 random bytes.
          EXPECT_TRUE(received.plain == content) << "decrypted " << received.plain.size() << " bytes";
          EXPECT_EQ(received.contentKey.size(), 32u);
          keys.push_back(received.contentKey);
        } else {
          EXPECT_TRUE(download(*link) == content);
        }
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
      // Waits until the share has counted the download, so that the stop below does not come
      // before it.
      EXPECT_TRUE(observer.waitDownloads(1));
    } else {
      // Not fatal on purpose: the stop and the join below must still happen.
      ADD_FAILURE() << "no link";
    }
    if (c.stop == Stop::FrontEnd) session.stop();
    if (c.stop == Stop::CtrlC) kernel::requestInterrupt();
    const std::optional<ShareOutcome> told = observer.waitEnded();
    running.join();
    if (failure) std::rethrow_exception(failure);
    // Fatal checks are possible only from here on, since the thread is joined and leaving the test
    // early does no harm.
    ASSERT_TRUE(told.has_value());
    ASSERT_TRUE(returned.has_value());
    EXPECT_EQ(told->end, c.end);
    EXPECT_EQ(returned->end, c.end);
    EXPECT_EQ(returned->exitCode, 0);
    if (c.stop == Stop::Limit) {
      EXPECT_TRUE(observer.saw("Maximum downloads (1) reached. Shutting down server."));
      EXPECT_EQ(session.stopToken().cause(), StopCause::DownloadLimit);
    }
    if (c.stop == Stop::FrontEnd) {
      EXPECT_EQ(session.stopToken().cause(), StopCause::FrontEnd);
    }
    if (c.stop == Stop::CtrlC) {
      EXPECT_EQ(session.stopToken().cause(), StopCause::Interrupt);
    }

    // Every thread the share started is joined and its port is closed once run() has returned.
    EXPECT_EQ(threadCount(), threadsBefore);
    // The session object still exists at this point, so the clean-up seen here is the work of
    // run() and not of the destructor.
    EXPECT_EQ(listeningSockets(), listeningBefore);
  }
  // Only the two encrypted rows add a key. The check is fatal because the next line indexes both.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
}

TEST_F(ShareSessionTest, AShareStoppedBeforeItRunsEndsAtOnceWithoutServing) {
  const std::set<std::string> listeningBefore = listeningSockets();
  kernel::ParsedArguments args;
  args.command = "share";
  args.file = file.string();
  ShareOptions options;
  bool tunnelMade = false;
  options.tunnelRunnerChain = tunnel::TunnelRunnerChain().with(std::make_shared<LocalLayer>(&tunnelMade));
  RecordingObserver observer;
  ShareSession session(args, options, observer);
  // Stopping before run() must be remembered by the session: run() is called on this same thread,
  // so nobody is left to stop it later.
  session.stop();
  const ShareOutcome outcome = session.run();
  EXPECT_EQ(outcome.end, ShareEnd::Stopped);
  EXPECT_EQ(outcome.exitCode, 0);
  ASSERT_TRUE(observer.waitEnded().has_value());
  EXPECT_EQ(observer.waitEnded()->end, ShareEnd::Stopped);
  // The layer got a pointer to this flag; still false, it shows that the share ended before a
  // tunnel was made.
  EXPECT_FALSE(tunnelMade);
  EXPECT_EQ(listeningSockets(), listeningBefore);
}

}  // namespace
}  // namespace qvn
