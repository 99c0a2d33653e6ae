#pragma once
// One data channel of a peer connection. Callbacks fire on the stack's threads: keep them short
// and hand real work to your own loop (in particular, never send from onBufferedAmountLow).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace qvn::rtc {

enum class ChannelState { Connecting, Open, Closing, Closed };

const char* toString(ChannelState state);

class DataChannel {
 public:
  struct Callbacks {
    std::function<void()> onOpen;
    std::function<void()> onClosed;
    std::function<void(std::string)> onText;
    std::function<void(std::vector<std::uint8_t>)> onBinary;
    // Everything handed to send has left the channel's own buffer.
    std::function<void()> onBufferedAmountLow;
  };

  virtual ~DataChannel() = default;

  // Messages that arrive before the first call are held by the stack and delivered afterwards.
  virtual void setCallbacks(Callbacks callbacks) = 0;
  virtual std::string label() const = 0;
  virtual ChannelState state() const = 0;
  virtual bool sendText(const std::string& text) = 0;
  virtual bool sendBinary(const std::uint8_t* data, std::size_t size) = 0;
  virtual std::uint64_t bufferedAmount() const = 0;
  virtual void close() = 0;
};

}  // namespace qvn::rtc
