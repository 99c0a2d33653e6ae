// The sender against a receiver built on the same stack wrapper, signalling by direct calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bases/e2ee/E2EEManager.hpp"
#include "bases/webrtc/WebRTCManager.hpp"
#include "bases/webrtc/rtc/PeerConnection.hpp"

namespace qvn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Block size on which the sizes, offsets and expected frame counts below are built. The offsets of
// the E2EE tests assume that it equals WebRTCManager::CHUNK_SIZE().
constexpr std::size_t CHUNK = 262144;

// Seeded, so a test gets the same content on each run, and different seeds give the tests
// different content.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

// A file with the given content that exists as long as the object. The process id keeps names
// apart between test processes running side by side, the counter between files of one process.
class TempFile {
 public:
  explicit TempFile(const std::vector<std::uint8_t>& data) {
    path_ = fs::temp_directory_path() / ("qvn-webrtc-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // The stream is a temporary that closes at the end of this statement, so the data is flushed
    // before the path is handed out.
    std::ofstream(path_, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  static inline std::atomic<int> counter{0};
  fs::path path_;
};

// The receiving end: answers an offer and records what arrives on the channel.
class Receiver {
 public:
  Receiver() {
    rtc::PeerConnection::Callbacks callbacks;
    callbacks.onDataChannel = [this](std::shared_ptr<rtc::DataChannel> channel) {
      rtc::DataChannel::Callbacks cb;
      cb.onBinary = [this](std::vector<std::uint8_t> data) {
        std::lock_guard lock(mutex_);
        // No notify is needed here: waitText looks only at texts, and the text that ends a
        // transfer comes after its data.
        messages.push_back(std::move(data));
      };
      cb.onText = [this](std::string text) {
        std::lock_guard lock(mutex_);
        texts.push_back(text);
        cv_.notify_all();
      };
      channel->setCallbacks(cb);
      std::lock_guard lock(mutex_);
      // Kept so that the receiver holds the channel beyond this callback.
      channel_ = channel;
    };
    pc_ = rtc::PeerConnection::create({}, callbacks);
  }
  // The callbacks use the mutex and the recorded messages, so the connection is closed while these
  // members still exist.
  ~Receiver() { pc_->close(); }

  // Answers the offer; maxMessageSize rewrites the limit this side advertises.
  nlohmann::json answer(const nlohmann::ordered_json& offer, std::size_t maxMessageSize = 0) {
    // The offer has to be set first; the local description created next is then an answer to it.
    pc_->setRemoteDescription({offer["type"], offer["sdp"]});
    auto local = pc_->createLocalDescription();
    std::string sdp = local.sdp;
    // 0 leaves the SDP as it is. Otherwise the whole attribute up to its \r\n is replaced in the
    // copy sent back, after the local description was made, so only the sender sees the altered
    // limit.
    if (maxMessageSize) {
      auto pos = sdp.find("a=max-message-size:");
      EXPECT_NE(pos, std::string::npos);
      auto eol = sdp.find("\r\n", pos);
      sdp.replace(pos, eol - pos, "a=max-message-size:" + std::to_string(maxMessageSize));
    }
    // The answer repeats the offer's peerId, by which the manager finds the peer it belongs to.
    return {{"peerId", offer["peerId"]},
            {"type", local.type},
            {"sdp", sdp},
            {"clientInfo", {{"browser", "cli"}, {"domain", "cli"}}}};
  }

  // Returns true on the first text whatever it says, so a test must compare texts afterwards to
  // tell "EOF" from "ERROR". False means that no text came within the limit.
  bool waitText(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return !texts.empty(); });
  }
  // Joins the messages in order of arrival, which drops their borders. The result is a copy, so it
  // can be examined without the lock while more data arrives.
  std::vector<std::uint8_t> bytes() {
    std::lock_guard lock(mutex_);
    std::vector<std::uint8_t> out;
    for (auto& m : messages) out.insert(out.end(), m.begin(), m.end());
    return out;
  }
  // Gives 0 if nothing has arrived, which is what the "empty" transfer case expects.
  std::size_t largestMessage() {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (auto& m : messages) n = std::max(n, m.size());
    return n;
  }

  // Filled by callbacks under mutex_. Tests go through bytes and largestMessage, which take the
  // lock, and read texts directly only after waitText has reported a text.
  std::vector<std::vector<std::uint8_t>> messages;
  std::vector<std::string> texts;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
};

// Collects what a manager reports: its printed lines and its finished downloads. The manager's
// callbacks hold a reference to it, so declare it before the manager.
struct Counter {
  std::mutex mutex;
  std::condition_variable cv;
  int downloads = 0;
  std::vector<std::string> lines;
  // Waits for at least n, so a surplus count also ends the wait; tests that need the exact number
  // compare downloads afterwards.
  bool waitDownloads(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, limit, [&] { return downloads >= n; });
  }
};

// Builds a manager that reports into counter under the counter's lock. Tests that change a
// time-out or limit through the environment do so before this call, because the new manager is
// expected to carry the value.
std::unique_ptr<webrtc::WebRTCManager> makeManager(Counter& counter) {
  auto manager = std::make_unique<webrtc::WebRTCManager>(
      [&counter](const std::string& line) {
        std::lock_guard lock(counter.mutex);
        counter.lines.push_back(line);
      },
      [&counter] {
        std::lock_guard lock(counter.mutex);
        ++counter.downloads;
        counter.cv.notify_all();
      });
  manager->iceServers.clear();  // loopback only
  return manager;
}

// One row of the transfer table. The name also becomes the suffix of the generated test's name, so
// it must be unique and hold only characters allowed there.
struct TransferCase {
  const char* name;
  std::size_t fileSize;
  std::uint64_t offset;
  std::size_t advertisedLimit;  // 0: whatever the stack advertises
  // Size of the largest message the receiver should see: a full block, the advertised limit where
  // that is smaller, or 0 when there is no data.
  std::size_t expectedLargest;
};

class PlainTransfer : public ::testing::TestWithParam<TransferCase> {};

// Runs one transfer through its whole life: offer, answer, data, "EOF", and the receiver's notice.
// The download may be counted and the peer released only after that notice.
TEST_P(PlainTransfer, DeliversTheItemFromTheOffsetAndCountsOnce) {
  const auto& c = GetParam();
  auto data = randomBytes(c.fileSize, 11);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  Receiver receiver;

  auto offer = manager->createOffer(file.path(), data.size(), {}, std::nullopt, c.offset);
  ASSERT_EQ(offer["type"], "offer");
  ASSERT_EQ(offer["peerId"].get<std::string>().size(), 32u);
  EXPECT_EQ(manager->setAnswer(receiver.answer(offer, c.advertisedLimit)), "OK");
  ASSERT_TRUE(receiver.waitText(30s));
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"EOF"});
  auto got = receiver.bytes();
  // In the resumed case 3145728 - 1048576 = 2097152 bytes arrive, and they must equal the tail of
  // the file from the offset on.
  ASSERT_EQ(got.size(), data.size() - c.offset);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + static_cast<std::ptrdiff_t>(c.offset)));
  EXPECT_EQ(receiver.largestMessage(), c.expectedLargest);

  EXPECT_EQ(counter.downloads, 0) << "counted before the receiver confirmed";
  // The byte count is passed as a string here, and the notice is accepted with it.
  EXPECT_EQ(manager->notifyDownloadComplete({{"peerId", offer["peerId"]}, {"receivedBytes", "1024"}}), "OK");
  ASSERT_TRUE(counter.waitDownloads(1, 5s));
  // Leaves time for a second, unwanted count to show up before the number is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counter.downloads, 1);
  EXPECT_EQ(manager->peerCount(), 0u);
  std::lock_guard lock(counter.mutex);
  // The printed total is the whole item, offset included.
  char expected[64];
  // In the resumed case this gives "3.00 MB", although only 2 MB went over the channel.
  std::snprintf(expected, sizeof expected, "Finish transfer %.2f MB for [#", data.size() / 1048576.0);
  auto finish = std::find_if(counter.lines.begin(), counter.lines.end(),
                             [](const std::string& l) { return l.rfind("Finish transfer", 0) == 0; });
  ASSERT_NE(finish, counter.lines.end());
  // rfind with position 0 matches only at the start, so this checks that the line begins with the
  // expected text.
  EXPECT_EQ(finish->rfind(expected, 0), 0u) << *finish;
  // The line names the peer by the first five characters of its id, followed by a closing bracket.
  EXPECT_NE(finish->find(offer["peerId"].get<std::string>().substr(0, 5) + "]"), std::string::npos);
  EXPECT_EQ(std::count_if(counter.lines.begin(), counter.lines.end(),
                          [](const std::string& l) { return l.rfind("Finish transfer", 0) == 0; }),
            1);
}

// In smallPeerLimit, 1048581 bytes are four full blocks and a tail of 5 bytes; each full block of
// 262144 needs at least four messages of 65536. The empty case still ends with "EOF", with no data
// before it.
INSTANTIATE_TEST_SUITE_P(Cases, PlainTransfer,
                         ::testing::Values(TransferCase{"whole", 3 * 1048576 + 1000, 0, 0, CHUNK},
                                           TransferCase{"resumed", 3 * 1048576, 1048576, 0, CHUNK},
                                           // aiortc advertises 65536: blocks go out in pieces no larger than that.
                                           TransferCase{"smallPeerLimit", 1048576 + 5, 0, 65536, 65536},
                                           TransferCase{"empty", 0, 0, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Frames are reassembled by their announced lengths, as every receiver does.
std::vector<std::pair<std::uint64_t, std::uint32_t>> frameHeaders(const std::vector<std::uint8_t>& stream) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> out;
  std::size_t pos = 0;
  // A frame is a 31-byte header followed by as many bytes as its length field says. The loop goes
  // from header to header, so it does not matter how the frames were cut into messages.
  while (pos + 31 <= stream.size()) {
    EXPECT_EQ(stream[pos], 0xE7);
    EXPECT_EQ(stream[pos + 1], 0x51);
    std::uint64_t index = 0;
    // Both numbers are big-endian: the index takes 8 bytes from offset 3, the length 4 bytes from
    // offset 11. Length bytes 00 00 03 09, for example, give 3 * 256 + 9 = 777.
    for (int k = 0; k < 8; ++k) index = (index << 8) | stream[pos + 3 + k];
    std::uint32_t length = 0;
    for (int k = 0; k < 4; ++k) length = (length << 8) | stream[pos + 11 + k];
    out.emplace_back(index, length);
    pos += 31 + length;
  }
  // The last frame must end exactly where the stream ends. A frame cut short would leave pos
  // beyond the end, and a remainder shorter than a header would leave it before the end.
  EXPECT_EQ(pos, stream.size());
  return out;
}

TEST(WebRTCManagerE2EE, ResumedFramesCarryAbsoluteIndicesAndFitThePeerLimit) {
  // Six blocks, numbered 0 to 5, the last holding 777 bytes. Resuming at two blocks leaves blocks
  // 2, 3, 4 and 5, hence the four headers expected below.
  auto data = randomBytes(5 * CHUNK + 777, 5);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  // Takes its block size from the manager, so that frame indices and file offsets count in the
  // same unit.
  e2ee::E2EEManager e2ee(webrtc::WebRTCManager::CHUNK_SIZE());
  Receiver receiver;
  auto offer = manager->createOffer(file.path(), data.size(), {}, std::nullopt, 2 * CHUNK, &e2ee);
  // Chromium's limit: a full block's frame (262175 bytes) must arrive in two messages.
  manager->setAnswer(receiver.answer(offer, 262144));
  ASSERT_TRUE(receiver.waitText(30s));
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"EOF"});
  EXPECT_LE(receiver.largestMessage(), 262144u);
  auto headers = frameHeaders(receiver.bytes());
  ASSERT_EQ(headers.size(), 4u);
  // The indices begin at 2, not 0: a resumed stream numbers its frames by their place in the whole
  // file.
  for (std::size_t k = 0; k < headers.size(); ++k) EXPECT_EQ(headers[k].first, 2 + k) << "frame " << k;
  EXPECT_EQ(headers[0].second, CHUNK);
  EXPECT_EQ(headers[3].second, 777u);
}

TEST(WebRTCManagerE2EE, UnalignedOffsetIsRefusedWithError) {
  auto data = randomBytes(2 * CHUNK, 6);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  e2ee::E2EEManager e2ee(webrtc::WebRTCManager::CHUNK_SIZE());
  Receiver receiver;
  // 1000 is no multiple of the 262144-byte block, so no frame starts there. The offer itself still
  // succeeds; the refusal reaches the receiver as the text "ERROR" once the channel is open.
  auto offer = manager->createOffer(file.path(), data.size(), {}, std::nullopt, 1000, &e2ee);
  manager->setAnswer(receiver.answer(offer));
  ASSERT_TRUE(receiver.waitText(30s));
  EXPECT_EQ(receiver.texts, std::vector<std::string>{"ERROR"});
  EXPECT_TRUE(receiver.bytes().empty());
  // The refused peer is cleaned up once "ERROR" had time to arrive.
  for (int i = 0; i < 100 && manager->peerCount() != 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager->peerCount(), 0u);
  EXPECT_EQ(counter.downloads, 0);
}

TEST(WebRTCManagerSignalling, SkipsWhatItCannotPlaceAndQueuesCandidates) {
  Counter counter;
  auto manager = makeManager(counter);
  TempFile file(randomBytes(100, 1));
  // A missing peerId and an id that belongs to no peer both give "skip" instead of an exception,
  // for answers, candidates and notices alike.
  EXPECT_EQ(manager->setAnswer({{"type", "answer"}, {"sdp", "x"}}), "skip");
  EXPECT_EQ(manager->setAnswer({{"peerId", "nobody"}, {"type", "answer"}, {"sdp", "x"}}), "skip");
  EXPECT_EQ(manager->addCandidate({{"candidate", "candidate:1 1 udp 1 127.0.0.1 9 typ host"}}), "skip");
  EXPECT_EQ(manager->addCandidate({{"peerId", "nobody"}, {"candidate", "x"}}), "skip");
  EXPECT_EQ(manager->notifyDownloadComplete({{"peerId", "nobody"}}), "skip");
  EXPECT_EQ(manager->notifyDownloadComplete(nlohmann::json::object()), "skip");
  // Polling differs from the calls above: an unknown peer is an exception here, because an empty
  // result already means that nothing is queued.
  EXPECT_THROW(manager->getCandidates("nobody"), std::invalid_argument);

  auto offer = manager->createOffer(file.path(), 100);
  std::string peerId = offer["peerId"];
  // Before the answer a candidate is accepted and dropped; empty and end markers are skipped.
  EXPECT_EQ(manager->addCandidate({{"peerId", peerId},
                                   {"candidate", "candidate:1 1 udp 2122260223 127.0.0.1 9 typ host"},
                                   {"sdpMid", "0"},
                                   {"sdpMLineIndex", 0}}),
            "OK");
  // The end marker is recognised in spite of the blanks around it.
  EXPECT_EQ(manager->addCandidate({{"peerId", peerId}, {"candidate", "  end-of-candidates "}}), "skip");
  EXPECT_EQ(manager->addCandidate({{"peerId", peerId}, {"candidate", ""}}), "skip");
  EXPECT_THROW(manager->setAnswer({{"peerId", peerId}}), std::exception) << "answer without sdp is a route error";

  // Gathering finished before the offer came back: the queue ends with the end marker, then empty.
  std::vector<nlohmann::ordered_json> polled;
  while (auto c = manager->getCandidates(peerId)) polled.push_back(*c);
  // At least one real candidate and the end marker.
  ASSERT_GE(polled.size(), 2u);
  EXPECT_EQ(polled.back()["candidate"], "end-of-candidates");
  // The end marker carries nothing but its candidate key, while a real candidate also has sdpMid.
  EXPECT_EQ(polled.back().size(), 1u);
  EXPECT_EQ(polled.front()["candidate"].get<std::string>().rfind("candidate:", 0), 0u);
  EXPECT_TRUE(polled.front().contains("sdpMid"));
  // substr(10, 20) skips the ten characters of "candidate:" and takes the next twenty, enough of
  // the candidate to look for in the offer's SDP.
  EXPECT_EQ(offer["sdp"].get<std::string>().find(polled.front()["candidate"].get<std::string>().substr(10, 20)) !=
                std::string::npos,
            true)
      << "the offer already holds the candidates";
  // A known peer with a drained queue gives an empty result. After closeWebRTC below the same id
  // is unknown, and the same call throws.
  EXPECT_FALSE(manager->getCandidates(peerId).has_value());
  manager->closeWebRTC();
  EXPECT_EQ(manager->peerCount(), 0u);
  EXPECT_THROW(manager->getCandidates(peerId), std::invalid_argument);
}

TEST(WebRTCManagerPeers, SilentReceiverLeavesOthersUnaffected) {
  auto data = randomBytes(CHUNK * 2 + 3, 9);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  // Never answered, so this peer stays pending while the next one is served by the same manager.
  auto silent = manager->createOffer(file.path(), data.size());
  Receiver receiver;
  auto offer = manager->createOffer(file.path(), data.size());
  manager->setAnswer(receiver.answer(offer));
  ASSERT_TRUE(receiver.waitText(30s));
  EXPECT_EQ(receiver.bytes(), data);
  // Releases the served peer, so the one peer left in the count below is the silent one.
  manager->notifyDownloadComplete({{"peerId", offer["peerId"]}});
  ASSERT_TRUE(counter.waitDownloads(1, 5s));
  EXPECT_EQ(manager->peerCount(), 1u) << "the silent peer stays registered until its offer times out";
  manager->closeWebRTC();
  EXPECT_EQ(manager->peerCount(), 0u);
  EXPECT_EQ(counter.downloads, 1);
}

// Sets (or, with nullptr, removes) one environment variable for the scope, then restores it.
class ScopedEnv {
 public:
  // The old value is copied into a string because the pointer from getenv may become invalid once
  // the environment changes.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    // nullptr removes the variable while "" sets it to an empty value; the "unset" and "empty"
    // cases depend on that difference.
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Objects in one scope are destroyed in reverse order, so nested changes are undone from the
  // innermost outwards.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object, as the literals and constants
  // passed here do.
  const char* name_;
  // Empty when the variable was not set before, which is different from being set to an empty
  // string.
  std::optional<std::string> old_;
};

constexpr const char* COMPLETION_TIMEOUT = "WEBRTC_SENDER_COMPLETION_TIMEOUT";

// One value of a time-out variable and the duration expected from it. The offer time-out test uses
// the same type for its own table.
struct CompletionWaitCase {
  const char* name;
  const char* value;  // nullptr: not set
  std::chrono::milliseconds expected;
};

class CompletionWaitSetting : public ::testing::TestWithParam<CompletionWaitCase> {};

TEST_P(CompletionWaitSetting, ReadsPositiveSecondsAndKeepsTheDefaultOtherwise) {
  const auto& c = GetParam();
  // Has to be in place before both calls below. The static reader and a newly built manager must
  // then agree on the value.
  ScopedEnv env(COMPLETION_TIMEOUT, c.value);
  EXPECT_EQ(webrtc::WebRTCManager::completionWaitSetting(), c.expected);
  Counter counter;
  EXPECT_EQ(makeManager(counter)->completionWait(), c.expected);
}

// Fractions count, so "0.25" gives 250 ms. "5s" is refused as a whole rather than read as 5, and
// "inf", though a number to many parsers, falls back to the default like zero and negative values.
INSTANTIATE_TEST_SUITE_P(
    Cases, CompletionWaitSetting,
    ::testing::Values(CompletionWaitCase{"unset", nullptr, 30000ms}, CompletionWaitCase{"empty", "", 30000ms},
                      CompletionWaitCase{"whole", "2", 2000ms}, CompletionWaitCase{"fraction", "0.25", 250ms},
                      CompletionWaitCase{"zero", "0", 30000ms}, CompletionWaitCase{"negative", "-3", 30000ms},
                      CompletionWaitCase{"unit", "5s", 30000ms}, CompletionWaitCase{"text", "abc", 30000ms},
                      CompletionWaitCase{"infinite", "inf", 30000ms}),
    [](const auto& info) { return std::string(info.param.name); });

// A receiver that takes everything but never confirms is cleaned up and counted once the
// (shortened) completion wait runs out; meanwhile a second receiver is served and counted.
TEST(WebRTCManagerPeers, UnconfirmedTransferEndsAfterTheCompletionWaitWithoutHoldingOthers) {
  // Long enough for a second whole transfer on a loaded machine, far below the default 30 s.
  ScopedEnv env(COMPLETION_TIMEOUT, "10");
  auto data = randomBytes(CHUNK * 2 + 99, 12);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  // Without the shortened wait the 20 s limit further down could not be met, so the setting is
  // checked first.
  ASSERT_EQ(manager->completionWait(), 10000ms);

  Receiver silent;
  // This receiver gets its data and "EOF" but no notice is sent for it, which leaves the manager
  // waiting.
  auto silentOffer = manager->createOffer(file.path(), data.size());
  manager->setAnswer(silent.answer(silentOffer));
  ASSERT_TRUE(silent.waitText(30s));
  EXPECT_EQ(silent.texts, std::vector<std::string>{"EOF"});
  EXPECT_EQ(silent.bytes(), data);

  // While the silent peer's wait runs, signalling and a whole transfer go on.
  Receiver other;
  auto offer = manager->createOffer(file.path(), data.size());
  manager->setAnswer(other.answer(offer));
  ASSERT_TRUE(other.waitText(30s));
  EXPECT_EQ(other.bytes(), data);
  // Confirms the second peer only. The first count therefore belongs to it, and the second count
  // has to come from the silent peer's wait running out.
  EXPECT_EQ(manager->notifyDownloadComplete({{"peerId", offer["peerId"]}}), "OK");
  ASSERT_TRUE(counter.waitDownloads(1, 5s));
  EXPECT_EQ(manager->peerCount(), 1u) << "the silent peer is still waiting for its notice";

  // Well inside the default 30 seconds: only the shortened wait can have ended it.
  ASSERT_TRUE(counter.waitDownloads(2, 20s));
  EXPECT_EQ(manager->peerCount(), 0u);
  EXPECT_EQ(manager->notifyDownloadComplete({{"peerId", silentOffer["peerId"]}}), "skip")
      << "a late notice finds the peer gone";
  // Leaves time for an extra count caused by the late notice to show up.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counter.downloads, 2);
}

constexpr const char* OFFER_TIMEOUT = "WEBRTC_SENDER_OFFER_TIMEOUT";

TEST(OfferTimeoutSetting, ReadsPositiveSecondsAndKeepsTheDefaultOtherwise) {
  // The default here is 90 seconds, not the 30 of the completion wait; the values are read by the
  // same rules.
  const CompletionWaitCase cases[] = {{"unset", nullptr, 90000ms},
                                      {"whole", "2", 2000ms},
                                      {"fraction", "0.5", 500ms},
                                      {"zero", "0", 90000ms},
                                      {"text", "abc", 90000ms}};
  for (const auto& c : cases) {
    // Created anew for each row, so the earlier value is back before the next row sets its own.
    ScopedEnv env(OFFER_TIMEOUT, c.value);
    EXPECT_EQ(webrtc::WebRTCManager::offerTimeoutSetting(), c.expected) << c.name;
    Counter counter;
    EXPECT_EQ(makeManager(counter)->offerTimeout(), c.expected) << c.name;
  }
}

// An offer nobody answers gives its connection back once the offer time-out passes; a connection
// that opened in time is left alone, even while it waits for the receiver's notice long after.
TEST(WebRTCManagerPeers, UnansweredOfferIsReleasedAndAnOpenedOneIsNot) {
  // Long enough for a loopback channel to open on a loaded machine.
  ScopedEnv env(OFFER_TIMEOUT, "5");
  auto data = randomBytes(CHUNK + 17, 13);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  Receiver receiver;
  auto answered = manager->createOffer(file.path(), data.size());
  // Lets this connection open within its 5 seconds. The offer made next gets no answer and is the
  // one that must expire.
  manager->setAnswer(receiver.answer(answered));
  // Armed after the answered offer's timer, so it fires after that one.
  auto silent = manager->createOffer(file.path(), data.size());
  ASSERT_TRUE(receiver.waitText(30s));
  EXPECT_EQ(receiver.bytes(), data);
  // Both still count at this point: one waits for the receiver's notice, the other for an answer.
  EXPECT_EQ(manager->peerCount(), 2u);

  // Polls for at most 600 * 50 ms = 30 s, well beyond the 5 s time-out, and stops as soon as the
  // count changes.
  for (int i = 0; i < 600 && manager->peerCount() == 2; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(manager->peerCount(), 1u) << "the silent offer was not released";
  // Shows which peer was released: the silent one's id is now unknown, while the answered one
  // still accepts its notice below.
  EXPECT_THROW(manager->getCandidates(silent["peerId"]), std::invalid_argument);
  EXPECT_EQ(manager->addCandidate({{"peerId", silent["peerId"]}, {"candidate", "candidate:x"}}), "skip");
  // Both offers' time-outs have passed; the transfer still completes and counts.
  EXPECT_EQ(manager->notifyDownloadComplete({{"peerId", answered["peerId"]}}), "OK");
  ASSERT_TRUE(counter.waitDownloads(1, 5s));
  EXPECT_EQ(manager->peerCount(), 0u);
}

// A burst of offers cannot take every descriptor: beyond the limit an offer fails (the receiver falls
// back to HTTP), and the limit frees up as pending offers time out.
TEST(WebRTCManagerPeers, PendingOffersAreLimited) {
  // The default, read while the variable is removed. Its exact value is not fixed here: it must be
  // at least 4, and refused settings must lead back to it.
  std::size_t fallback = 0;
  {
    ScopedEnv unset("WEBRTC_SENDER_MAX_PENDING_OFFERS", nullptr);
    fallback = webrtc::WebRTCManager::maxPendingOffersSetting();
  }
  EXPECT_GE(fallback, 4u);
  for (const char* bad : {"0", "-2", "many"}) {
    // Zero, a negative number and plain text each count as no setting.
    ScopedEnv env("WEBRTC_SENDER_MAX_PENDING_OFFERS", bad);
    EXPECT_EQ(webrtc::WebRTCManager::maxPendingOffersSetting(), fallback) << bad;
  }
  ScopedEnv limit("WEBRTC_SENDER_MAX_PENDING_OFFERS", "2");
  // A pending offer holds its place for this one second only, so the three offers below follow one
  // another without a wait.
  ScopedEnv timeout(OFFER_TIMEOUT, "1");
  TempFile file(randomBytes(100, 4));
  Counter counter;
  auto manager = makeManager(counter);
  ASSERT_EQ(manager->maxPendingOffers(), 2u);
  manager->createOffer(file.path(), 100);
  manager->createOffer(file.path(), 100);
  // Two offers are pending and the limit is 2, so the third throws instead of waiting for a place.
  EXPECT_THROW(manager->createOffer(file.path(), 100), std::runtime_error);
  // Allows up to 200 * 50 ms = 10 s for both one-second time-outs to release their peers.
  for (int i = 0; i < 200 && manager->peerCount() != 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(manager->peerCount(), 0u);
  auto offer = manager->createOffer(file.path(), 100);
  EXPECT_EQ(offer["type"], "offer");
}

// Throws from the hook that runs at the start of a download, which refuses each transfer before
// its first byte.
class RefusingManager : public webrtc::WebRTCManager {
 public:
  using webrtc::WebRTCManager::WebRTCManager;

 protected:
  void handleStartDownloadActions(std::uint64_t) override { throw webrtc::TransferRefused("quota exceeded"); }
};

TEST(WebRTCManagerPeers, RefusedStartSendsNothing) {
  TempFile file(randomBytes(1000, 2));
  // Built directly, not through makeManager, so the servers have to be cleared by hand, and no
  // download callback is passed.
  RefusingManager manager([](const std::string&) {});
  manager.iceServers.clear();
  Receiver receiver;
  auto offer = manager.createOffer(file.path(), 1000);
  manager.setAnswer(receiver.answer(offer));
  // The full 1.5 s must pass without a text. Unlike an unaligned offset, this refusal does not
  // send "ERROR".
  EXPECT_FALSE(receiver.waitText(1500ms));
  EXPECT_TRUE(receiver.bytes().empty());
  // The refusal alone does not remove the peer; it is still registered here.
  EXPECT_EQ(manager.peerCount(), 1u);
}

TEST(WebRTCManagerPeers, ShutdownDuringTransferEndsCleanly) {
  // 16 MiB are 64 blocks, so that the transfer is likely to be still under way when the manager is
  // closed.
  auto data = randomBytes(16 * 1048576, 3);
  TempFile file(data);
  Counter counter;
  auto manager = makeManager(counter);
  Receiver receiver;
  auto offer = manager->createOffer(file.path(), data.size());
  manager->setAnswer(receiver.answer(offer));
  // Waits up to 2 s for the first bytes, so that the close falls into a running transfer; if none
  // arrive, the test goes on and closes anyway.
  for (int i = 0; i < 200 && receiver.bytes().empty(); ++i) std::this_thread::sleep_for(10ms);
  manager->closeWebRTC();
  EXPECT_EQ(manager->peerCount(), 0u);
  // The manager is destroyed before the count is read, so a count added by the interrupted
  // transfer during shutdown would be noticed.
  manager.reset();
  EXPECT_EQ(counter.downloads, 0);
}

}  // namespace
}  // namespace qvn
