#pragma once
// What the observers of an attached operation receive: the operation's sender and the call's context.
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>

#include "bases/kernel/EventPayload.hpp"
#include "bases/kernel/Operation.hpp"

namespace qvn::kernel {

template <class Signature>
struct OperationContext;

// One call of an attached operation: its arguments, the event's name and the result. A before-observer that
// sets the result prevents the call; after-observers may replace it.
template <class R, class... Args>
struct OperationContext<R(Args...)> {
  // What the call returns; an operation without a result still marks it as given.
  using Result = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  // The call's arguments, by position; after the call, those the operation took by value or by rvalue may
  // have been moved from.
  std::tuple<const std::remove_reference_t<Args>&...> args;
  std::string event;             // the event attached
  std::optional<Result> result;  // empty until the call (or an observer) sets it
};

template <class Signature, class Sender = NoSender>
struct OperationEvent;

// The record fired before and after each call of an operation attached to an event.
template <class R, class... Args, class Sender>
struct OperationEvent<R(Args...), Sender> : EventPayload {
  OperationEvent(Sender* owner, OperationContext<R(Args...)>& call) : sender(owner), context(call) {}
  Sender* sender;                         // the object the operation belongs to, or null
  OperationContext<R(Args...)>& context;  // shared by the before and after observers of one call
};

}  // namespace qvn::kernel
