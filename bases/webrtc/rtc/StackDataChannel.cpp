/*
 * Adapts the stack's data channel to the DataChannel interface. Sends go straight to the stack,
 * while its events come back through the observer methods, which copy the callbacks under the
 * mutex and run them after releasing it, so that a callback may use this object again. The stack
 * delivers events only once setCallbacks has registered the observer. Open and closed are each
 * reported at most once.
 */
#include "bases/webrtc/rtc/StackDataChannel.hpp"

#include "rtc_base/copy_on_write_buffer.h"

namespace qvn::rtc {

const char* toString(ChannelState state) {
  switch (state) {
    case ChannelState::Connecting:
      return "connecting";
    case ChannelState::Open:
      return "open";
    case ChannelState::Closing:
      return "closing";
    case ChannelState::Closed:
      return "closed";
  }
  return "closed";
}

StackDataChannel::StackDataChannel(std::shared_ptr<StackEngine> engine,
                                   ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel)
    : engine_(std::move(engine)), channel_(std::move(channel)) {}

StackDataChannel::~StackDataChannel() {
  std::lock_guard lock(mutex_);
  // Without this the stack would keep a pointer to a destroyed observer.
  if (registered_) channel_->UnregisterObserver();
}

void StackDataChannel::setCallbacks(Callbacks callbacks) {
  bool registerNow = false;
  {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
    // Only the first call registers; later calls just replace the callbacks.
    registerNow = !registered_;
    registered_ = true;
  }
  // Registering delivers what the stack held back, so it happens outside our lock.
  if (registerNow) channel_->RegisterObserver(this);
  // The channel may have opened before the observer was registered, and that change is not
  // announced again. openReported_ keeps onOpen from firing twice when registration reports it as
  // well.
  if (channel_->state() == webrtc::DataChannelInterface::kOpen) OnStateChange();
}

StackDataChannel::Callbacks StackDataChannel::callbacksCopy() {
  std::lock_guard lock(mutex_);
  return callbacks_;
}

std::string StackDataChannel::label() const { return channel_->label(); }

ChannelState StackDataChannel::state() const {
  switch (channel_->state()) {
    case webrtc::DataChannelInterface::kConnecting:
      return ChannelState::Connecting;
    case webrtc::DataChannelInterface::kOpen:
      return ChannelState::Open;
    case webrtc::DataChannelInterface::kClosing:
      return ChannelState::Closing;
    case webrtc::DataChannelInterface::kClosed:
      return ChannelState::Closed;
  }
  return ChannelState::Closed;
}

bool StackDataChannel::sendText(const std::string& text) {
  // The last argument marks the message as text (false) or binary (true); the receiving side picks
  // onText or onBinary by it.
  return channel_->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(text.data(), text.size()), false));
}

bool StackDataChannel::sendBinary(const std::uint8_t* data, std::size_t size) {
  return channel_->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data, size), true));
}

std::uint64_t StackDataChannel::bufferedAmount() const { return channel_->buffered_amount(); }

void StackDataChannel::close() { channel_->Close(); }

void StackDataChannel::OnStateChange() {
  auto current = channel_->state();
  std::function<void()> fire;
  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock before the callback runs, so two threads seeing the same
    // state cannot both report it. Connecting and closing pass without a report.
    if (current == webrtc::DataChannelInterface::kOpen && !openReported_) {
      openReported_ = true;
      fire = callbacks_.onOpen;
    } else if (current == webrtc::DataChannelInterface::kClosed && !closedReported_) {
      closedReported_ = true;
      fire = callbacks_.onClosed;
    }
  }
  if (fire) fire();
}

void StackDataChannel::OnMessage(const webrtc::DataBuffer& buffer) {
  auto callbacks = callbacksCopy();
  if (buffer.binary) {
    if (callbacks.onBinary) {
      callbacks.onBinary(std::vector<std::uint8_t>(buffer.data.cdata(), buffer.data.cdata() + buffer.size()));
    }
  } else if (callbacks.onText) {
    callbacks.onText(std::string(reinterpret_cast<const char*>(buffer.data.cdata()), buffer.size()));
  }
}

// Only an empty buffer is reported: a drop from 64 KiB to 16 KiB stays silent, reaching 0 fires
// the callback.
void StackDataChannel::OnBufferedAmountChange(uint64_t) {
  // May run inside Send(): only report, the receiver of the event posts its own work.
  if (channel_->buffered_amount() != 0) return;
  auto callbacks = callbacksCopy();
  if (callbacks.onBufferedAmountLow) callbacks.onBufferedAmountLow();
}

}  // namespace qvn::rtc
