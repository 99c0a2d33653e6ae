/*
 * Declares the channel wrapper, which registers itself as the stack's observer and passes the
 * events on as DataChannel callbacks. The observer base is private, so users of the class see only
 * the DataChannel side.
 */
#pragma once
// Internal: our DataChannel on top of the stack's channel proxy.
#include <memory>
#include <mutex>

#include "api/data_channel_interface.h"

#include "bases/webrtc/rtc/DataChannel.hpp"
#include "bases/webrtc/rtc/StackEngine.hpp"

namespace qvn::rtc {

class StackDataChannel final : public DataChannel, private webrtc::DataChannelObserver {
 public:
  StackDataChannel(std::shared_ptr<StackEngine> engine, ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel);
  ~StackDataChannel() override;

  void setCallbacks(Callbacks callbacks) override;
  std::string label() const override;
  ChannelState state() const override;
  bool sendText(const std::string& text) override;
  bool sendBinary(const std::uint8_t* data, std::size_t size) override;
  std::uint64_t bufferedAmount() const override;
  void close() override;

 private:
  void OnStateChange() override;
  void OnMessage(const webrtc::DataBuffer& buffer) override;
  void OnBufferedAmountChange(uint64_t sentDataSize) override;
  Callbacks callbacksCopy();

  // Declared before channel_ and therefore released after it, so the threads still run when the
  // channel reference goes away.
  std::shared_ptr<StackEngine> engine_;  // keeps the stack's threads alive while the channel is
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> channel_;
  // Guards callbacks_ and the three flags, and is not held while a callback runs.
  std::mutex mutex_;
  Callbacks callbacks_;
  bool registered_ = false;
  bool openReported_ = false;
  bool closedReported_ = false;
};

}  // namespace qvn::rtc
