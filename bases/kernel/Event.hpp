#pragma once
// A handle binding one event name, and the kind of its argument record, to the event service.
#include <string>
#include <utility>

#include "bases/kernel/EventService.hpp"

namespace qvn::kernel {

// Forwards subscribe, unsubscribe and trigger to the event service under its key. Args is the record its
// observers receive (ParserEvent, ...; NoArguments for an event that carries nothing); Args may be
// incomplete where the handle is only declared.
template <class Args = NoArguments>
class Event {
 public:
  explicit Event(std::string key) : key_(std::move(key)) {}
  // The event's name.
  const std::string& key() const { return key_; }
  // Subscribes an observer (see EventService::subscribe); it must take this event's record.
  void subscribe(const Observer& observer, TimingArg timing = EventTiming::AFTER, int index = -1) const {
    if (!observer.template takes<Args>())
      throw EventError("Observer of event '" + key_ + "' takes another argument record");
    EventService::getInstance().subscribe(key_, observer, std::move(timing), index);
  }
  // Unsubscribes an observer (see EventService::unsubscribe).
  void unsubscribe(const Observer& observer, TimingArg timing = std::nullopt) const {
    EventService::getInstance().unsubscribe(key_, observer, std::move(timing));
  }
  // Fires the event (see EventService::trigger).
  void trigger(const Args& args = Args{}, TimingArg timing = std::nullopt) const {
    EventService::getInstance().trigger(key_, args, std::move(timing));
  }
  // Registers the event; true when new.
  bool registerEvent() const { return EventService::getInstance().registerEvent(key_); }

 private:
  std::string key_;
};

}  // namespace qvn::kernel
