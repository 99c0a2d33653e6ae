#pragma once
// A registry of named events, each with an ordered before-list and after-list of observers.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bases/kernel/EventPayload.hpp"
#include "bases/kernel/EventTiming.hpp"
#include "bases/kernel/Operation.hpp"
#include "bases/kernel/OperationEvent.hpp"
#include "bases/util/Singleton.hpp"

namespace qvn::kernel {

// Misuse of the event service: unregistered names, bad timings, detaching what is not attached.
class EventError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

namespace detail {
// The argument record an observer callable takes: Args of `void(const Args&)`.
template <class Call>
struct ObserverArgument;
template <class C, class R, class A>
struct ObserverArgument<R (C::*)(A) const> {
  using type = std::remove_cvref_t<A>;
};
template <class C, class R, class A>
struct ObserverArgument<R (C::*)(A)> {
  using type = std::remove_cvref_t<A>;
};
}  // namespace detail

// An observer: takes the event's argument record (ParserEvent, OperationEvent<int(int)>, NoArguments, ...),
// deduced from the callable's parameter. Copies share identity, so the same Observer
// object can be found and unsubscribed later.
class Observer {
 public:
  using Function = std::function<void(const EventPayload&)>;
  Observer() = default;
  template <class F>
  requires(!std::is_same_v<std::decay_t<F>, Observer>) Observer(F function) {
    using Args = typename detail::ObserverArgument<decltype(&std::decay_t<F>::operator())>::type;
    static_assert(std::is_base_of_v<EventPayload, Args>, "an observer takes an event's argument record");
    argumentType_ = &typeid(Args);
    function_ = std::make_shared<const Function>([call = std::move(function)](const EventPayload& payload) {
      const auto* args = dynamic_cast<const Args*>(&payload);
      if (!args) throw EventError(std::string("Observer of ") + typeid(Args).name() + " fired with other arguments");
      call(*args);
    });
  }
  // Runs the observer.
  void operator()(const EventPayload& args) const { (*function_)(args); }
  // Whether the observer takes the argument record Args.
  template <class Args>
  bool takes() const {
    return argumentType_ && *argumentType_ == typeid(Args);
  }
  // Same observer (not merely equal code).
  bool operator==(const Observer& other) const { return function_ == other.function_; }

 private:
  std::shared_ptr<const Function> function_;
  const std::type_info* argumentType_ = nullptr;
};

// The process-wide event registry.
class EventService : public util::Singleton<EventService> {
 public:
  // Adds an event; true when it was new, false when it existed (its observers are kept).
  bool registerEvent(const std::string& name);
  // Removes an event and its observers; false when it was not registered.
  bool unregisterEvent(const std::string& name);
  // Whether the event exists.
  bool isRegistered(const std::string& name) const;
  // Adds an observer to one list (at most once); index -1 appends, otherwise inserts at that position.
  void subscribe(const std::string& name, const Observer& observer, TimingArg timing = EventTiming::AFTER,
                 int index = -1);
  // Removes an observer from one list, or from both when no timing is given; unknown names are ignored.
  void unsubscribe(const std::string& name, const Observer& observer, TimingArg timing = std::nullopt);
  // Position of the observer in the list (the after list when no timing is given), or -1.
  int find(const std::string& name, const Observer& observer, TimingArg timing = EventTiming::AFTER) const;
  // Calls the before observers, then the after observers (or one list when a timing is given), each with
  // the event's record. Unknown names do nothing.
  template <class Args = NoArguments>
  requires std::is_base_of_v<EventPayload, Args>
  void trigger(const std::string& name, const Args& args = Args{}, TimingArg timing = std::nullopt) {
    notify(name, args, std::move(timing));
  }
  // Wraps an operation so that each call fires the event, with an OperationEvent of its signature, before and
  // after the call.
  template <class R, class... Args, class Sender>
  Operation<R(Args...), Sender> attach(const std::string& name, const Operation<R(Args...), Sender>& operation);
  // Rebuilds a wrapper chain without the named event; the bare operation when nothing is left.
  template <class Signature, class Sender>
  Operation<Signature, Sender> detach(const std::string& name, const Operation<Signature, Sender>& wrapper);
  // The innermost unwrapped operation of a chain.
  template <class Signature, class Sender>
  static Operation<Signature, Sender> original(const Operation<Signature, Sender>& wrapper);
  // Removes every event (test isolation only).
  void reset();

 private:
  friend class util::Singleton<EventService>;
  EventService() = default;
  struct Lists {
    std::vector<Observer> before;
    std::vector<Observer> after;
  };
  static EventTiming requireTiming(const TimingArg& timing);
  void notify(const std::string& name, const EventPayload& args, TimingArg timing);
  mutable std::mutex mutex_;
  std::map<std::string, Lists> events_;
};

template <class R, class... Args, class Sender>
Operation<R(Args...), Sender> EventService::attach(const std::string& name,
                                                   const Operation<R(Args...), Sender>& operation) {
  using Attached = Operation<R(Args...), Sender>;
  if (!isRegistered(name)) throw EventError("Event '" + name + "' is not registered yet!");
  auto inner = operation.impl_;
  if (!inner) throw EventError("'" + operation.name() + "' is not an operation.");
  auto function = [name, inner](Args... args) -> R {
    OperationContext<R(Args...)> context{{args...}, name, std::nullopt};
    const OperationEvent<R(Args...), Sender> event(inner->sender, context);
    auto& service = EventService::getInstance();
    service.notify(name, event, EventTiming::BEFORE);
    if (!context.result) {
      if constexpr (std::is_void_v<R>) {
        inner->function(std::forward<Args>(args)...);
        context.result.emplace();
      } else {
        context.result = inner->function(std::forward<Args>(args)...);
      }
    }
    service.notify(name, event, EventTiming::AFTER);
    if constexpr (!std::is_void_v<R>) return std::move(*context.result);
  };
  auto events = inner->events;
  events.push_back(name);
  return Attached(std::make_shared<const typename Attached::Impl>(
      typename Attached::Impl{std::move(function), inner->name, inner->sender, inner, std::move(events)}));
}

template <class Signature, class Sender>
Operation<Signature, Sender> EventService::detach(const std::string& name,
                                                  const Operation<Signature, Sender>& wrapper) {
  if (!wrapper.isAttached()) throw EventError("'" + wrapper.name() + "' is not an attached function.");
  auto events = wrapper.attachedEvents();
  const auto it = std::find(events.begin(), events.end(), name);
  if (it == events.end()) throw EventError("Event '" + name + "' is not attached to '" + wrapper.name() + "'.");
  events.erase(it);
  Operation<Signature, Sender> rebuilt = original(wrapper);
  for (const auto& event : events) rebuilt = attach(event, rebuilt);
  return rebuilt;
}

template <class Signature, class Sender>
Operation<Signature, Sender> EventService::original(const Operation<Signature, Sender>& wrapper) {
  auto impl = wrapper.impl_;
  while (impl && impl->wrapped) impl = impl->wrapped;
  return Operation<Signature, Sender>(impl);
}

}  // namespace qvn::kernel
