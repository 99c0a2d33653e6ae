// Two peer connections of our own stack wrapper in one process, over loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>

#include "bases/webrtc/rtc/PeerConnection.hpp"

namespace qvn::rtc {
namespace {

using namespace std::chrono_literals;

// A flag with a wait, raised from the stack's threads.
class Signal {
 public:
  // The flag is set under the lock, so a waiter cannot miss it between checking the flag and going
  // to sleep.
  void raise() {
    std::lock_guard lock(mutex_);
    raised_ = true;
    cv_.notify_all();
  }
  // The flag is checked before sleeping, so a raise that came earlier returns true at once. If the
  // limit runs out first, the result is the flag's value at that moment.
  bool wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [this] { return raised_; });
  }
  // The flag stays raised until this call. Clear before the action that should raise it again:
  // clearing afterwards could wipe out the new raise and leave the next wait to time out.
  void clear() {
    std::lock_guard lock(mutex_);
    raised_ = false;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool raised_ = false;
};

// What the answerer's channel has delivered. The mutex guards the bytes, the texts and the largest
// size, which callbacks fill on the stack's threads; eof has a lock of its own.
struct Received {
  std::mutex mutex;
  std::vector<std::uint8_t> bytes;
  std::vector<std::string> texts;
  std::size_t largestMessage = 0;
  Signal eof;
};

// Two connected peers with the channel at each end. The callbacks capture this, so the object must
// not move and has to outlive its connections.
struct Pair {
  std::shared_ptr<PeerConnection> offerer;
  std::shared_ptr<PeerConnection> answerer;
  std::shared_ptr<DataChannel> sendChannel;
  std::shared_ptr<DataChannel> receiveChannel;
  Received received;
  Signal open;
  Signal arrived;
  Signal drained;
  // Guards receiveChannel, which a callback sets.
  std::mutex mutex;

  // Connects with the candidates carried inside the descriptions (gathering completes first).
  void connect() {
    // The offerer needs no callbacks of its own: it creates the channel itself and hears of the
    // opening through that channel's callbacks.
    offerer = PeerConnection::create({}, {});
    PeerConnection::Callbacks answerCallbacks;
    answerCallbacks.onDataChannel = [this](std::shared_ptr<DataChannel> channel) {
      DataChannel::Callbacks callbacks;
      callbacks.onBinary = [this](std::vector<std::uint8_t> data) {
        std::lock_guard lock(received.mutex);
        received.largestMessage = std::max(received.largestMessage, data.size());
        received.bytes.insert(received.bytes.end(), data.begin(), data.end());
      };
      callbacks.onText = [this](std::string text) {
        std::lock_guard lock(received.mutex);
        received.texts.push_back(text);
        if (text == "EOF") received.eof.raise();
      };
      // Installed before arrived is raised, so once connect returns the receiving end is already
      // recording.
      channel->setCallbacks(callbacks);
      {
        std::lock_guard lock(mutex);
        receiveChannel = channel;
      }
      arrived.raise();
    };
    answerer = PeerConnection::create({}, answerCallbacks);

    // The channel must exist before the offer is made; without it the offer would have no data
    // section to negotiate.
    sendChannel = offerer->createDataChannel("filetransfer");
    DataChannel::Callbacks sendCallbacks;
    sendCallbacks.onOpen = [this] { open.raise(); };
    sendCallbacks.onBufferedAmountLow = [this] { drained.raise(); };
    // Set before any description is exchanged, so that onOpen cannot come too early to be seen.
    sendChannel->setCallbacks(sendCallbacks);

    Description offer = offerer->createLocalDescription();
    // A failed ASSERT only returns from this function, so callers wrap connect and sendAll in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(offer.type, "offer");
    ASSERT_NE(offer.sdp.find("a=candidate:"), std::string::npos) << "gathering finished before the offer";
    answerer->setRemoteDescription(offer);
    Description answer = answerer->createLocalDescription();
    ASSERT_EQ(answer.type, "answer");
    offerer->setRemoteDescription(answer);
    ASSERT_TRUE(open.wait(20s)) << "channel did not open";
    ASSERT_TRUE(arrived.wait(5s));
  }

  // Stop-and-wait: one message in the channel's buffer at a time.
  void sendAll(const std::vector<std::uint8_t>& data, std::size_t messageSize) {
    for (std::size_t pos = 0; pos < data.size(); pos += messageSize) {
      std::size_t n = std::min(messageSize, data.size() - pos);
      // Cleared before the send because the buffer may drain while sendBinary is still returning.
      drained.clear();
      ASSERT_TRUE(sendChannel->sendBinary(data.data() + pos, n));
      // A buffer that is already empty needs no wait.
      if (sendChannel->bufferedAmount() != 0) {
        ASSERT_TRUE(drained.wait(20s));
      }
    }
    ASSERT_TRUE(sendChannel->sendText("EOF"));
  }

  // Also runs after connect has failed halfway, when some of the pointers are still null.
  ~Pair() {
    if (sendChannel) sendChannel->close();
    if (offerer) offerer->close();
    if (answerer) answerer->close();
  }
};

// A fixed seed gives the same bytes on each run; the cast keeps the low 8 bits of each draw.
std::vector<std::uint8_t> randomBytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(gen());
  return out;
}

TEST(RtcLoopback, TransfersBytesIntactInOrder) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  EXPECT_EQ(pair.offerer->connectionState(), "connected");
  EXPECT_EQ(pair.sendChannel->label(), "filetransfer");
  EXPECT_EQ(pair.sendChannel->state(), ChannelState::Open);
  // Our own stack advertises its limit; it must be read from the answer.
  EXPECT_GE(pair.offerer->remoteMaxMessageSize(), 65536u);

  // Not a multiple of the message size, so the last message is short.
  auto data = randomBytes(8 * 1024 * 1024 + 12345, 7);
  // 8 MiB + 12345 bytes go out as 128 full messages of 65536 bytes and one of 12345.
  ASSERT_NO_FATAL_FAILURE(pair.sendAll(data, 65536));
  ASSERT_TRUE(pair.received.eof.wait(30s));
  std::lock_guard lock(pair.received.mutex);
  EXPECT_EQ(pair.received.bytes.size(), data.size());
  EXPECT_TRUE(pair.received.bytes == data);
  EXPECT_EQ(pair.received.texts, std::vector<std::string>{"EOF"});
  EXPECT_EQ(pair.received.largestMessage, 65536u);
}

TEST(RtcLoopback, TrickledCandidatesConnect) {
  // The answerer gets the offer without candidates and learns them one by one.
  std::mutex mutex;
  std::vector<Candidate> offerCandidates;
  Signal gathered;
  PeerConnection::Callbacks offerCallbacks;
  // Runs on a thread of the stack, so the list is filled under the lock.
  offerCallbacks.onLocalCandidate = [&](const Candidate& c) {
    std::lock_guard lock(mutex);
    offerCandidates.push_back(c);
  };
  offerCallbacks.onGatheringComplete = [&] { gathered.raise(); };
  auto offerer = PeerConnection::create({}, offerCallbacks);
  Signal opened;
  auto channel = offerer->createDataChannel("filetransfer");
  DataChannel::Callbacks channelCallbacks;
  channelCallbacks.onOpen = [&] { opened.raise(); };
  channel->setCallbacks(channelCallbacks);

  Signal arrived;
  std::string text;
  PeerConnection::Callbacks answerCallbacks;
  std::shared_ptr<DataChannel> remote;
  answerCallbacks.onDataChannel = [&](std::shared_ptr<DataChannel> c) {
    DataChannel::Callbacks cb;
    cb.onText = [&](std::string t) {
      {
        std::lock_guard lock(mutex);
        text = t;
      }
      arrived.raise();
    };
    c->setCallbacks(cb);
    std::lock_guard lock(mutex);
    remote = c;
  };
  auto answerer = PeerConnection::create({}, answerCallbacks);

  Description offer = offerer->createLocalDescription();
  // Once gathering is complete, offerCandidates holds the whole set that is copied further down.
  ASSERT_TRUE(gathered.wait(10s));
  // Strip the candidate lines out of the offer.
  std::string stripped;
  std::size_t pos = 0;
  while (pos < offer.sdp.size()) {
    auto eol = offer.sdp.find("\r\n", pos);
    // A last line without \r\n ends at the end of the text; pos then becomes size + 2 and the loop
    // stops.
    if (eol == std::string::npos) eol = offer.sdp.size();
    auto line = offer.sdp.substr(pos, eol - pos);
    // rfind with position 0 matches only at the start of the line, which makes this a prefix test.
    if (line.rfind("a=candidate:", 0) != 0) stripped += line + "\r\n";
    pos = eol + 2;
  }
  answerer->setRemoteDescription({"offer", stripped});
  Description answer = answerer->createLocalDescription();
  offerer->setRemoteDescription(answer);
  std::vector<Candidate> learned;
  {
    std::lock_guard lock(mutex);
    learned = offerCandidates;
  }
  ASSERT_FALSE(learned.empty());
  // Outside the lock: adding waits for the stack's signalling thread, which may be in a callback
  // that takes the same lock.
  for (const auto& c : learned) answerer->addCandidate(c);
  ASSERT_TRUE(opened.wait(20s));
  ASSERT_TRUE(channel->sendText("hello"));
  ASSERT_TRUE(arrived.wait(10s));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(text, "hello");
  }
  // A malformed candidate raises an exception even though the connection is already up.
  EXPECT_THROW(answerer->addCandidate({"candidate:garbage", "0", 0}), std::invalid_argument);
  channel->close();
  offerer->close();
  answerer->close();
  EXPECT_EQ(offerer->connectionState(), "closed");
}

TEST(RtcLoopback, CloseReportsClosedOnBothSides) {
  Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  Signal remoteClosed;
  {
    std::lock_guard lock(pair.mutex);
    DataChannel::Callbacks callbacks;
    callbacks.onClosed = [&] { remoteClosed.raise(); };
    // Replaces the callbacks installed by connect. The lock is needed because receiveChannel was
    // set on another thread.
    pair.receiveChannel->setCallbacks(callbacks);
  }
  pair.sendChannel->close();
  EXPECT_TRUE(remoteClosed.wait(10s));
  // Sending on a channel closed at this end reports false instead of throwing.
  EXPECT_FALSE(pair.sendChannel->sendText("late"));
}

}  // namespace
}  // namespace qvn::rtc
