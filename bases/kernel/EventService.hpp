#pragma once
// A registry of named events, each with an ordered before-list and after-list of observers.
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

#include "bases/kernel/EventArgs.hpp"
#include "bases/kernel/EventPayload.hpp"
#include "bases/kernel/EventTiming.hpp"
#include "bases/kernel/Operation.hpp"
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

// An observer: takes the event's argument record (EventArgs, or the record of a typed event such as
// ParserEvent), deduced from the callable's parameter. Copies share identity, so the same Observer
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
  // Calls the before observers, then the after observers (or one list when a timing is given).
  // A "timing" entry in args is taken as the timing and not passed on. Unknown names do nothing.
  void trigger(const std::string& name, EventArgs args = {}, TimingArg timing = std::nullopt);
  // The same for an event with an argument record of its own (ParserEvent, ...).
  template <class Args>
  requires(std::is_base_of_v<EventPayload, Args> &&
           !std::is_same_v<Args, EventArgs>) void trigger(const std::string& name, const Args& args,
                                                          TimingArg timing = std::nullopt) {
    notify(name, args, std::move(timing));
  }
  // Wraps an operation so that calling it fires the event around the call.
  Operation attach(const std::string& name, const Operation& operation);
  // Rebuilds a wrapper chain without the named event; the bare operation when nothing is left.
  Operation detach(const std::string& name, const Operation& wrapper);
  // The innermost unwrapped operation of a chain.
  static Operation original(const Operation& wrapper);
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

}  // namespace qvn::kernel
