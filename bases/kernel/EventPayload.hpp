#pragma once
// What the observers of an event receive: each event's argument record derives from EventPayload.

namespace qvn::kernel {

struct EventPayload {
  EventPayload() = default;
  EventPayload(const EventPayload&) = default;
  EventPayload& operator=(const EventPayload&) = default;
  virtual ~EventPayload() = default;
};

// The record of an event that carries nothing.
struct NoArguments : EventPayload {};

}  // namespace qvn::kernel
