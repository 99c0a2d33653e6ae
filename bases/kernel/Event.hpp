#pragma once
// A handle binding one event name to the event service.
#include <string>
#include <utility>

#include "bases/kernel/EventService.hpp"

namespace qvn {

// Forwards subscribe, unsubscribe and trigger to the event service under its key.
class Event {
 public:
  explicit Event(std::string key) : key_(std::move(key)) {}
  // The event's name.
  const std::string& key() const { return key_; }
  // Subscribes an observer (see EventService::subscribe).
  void subscribe(const Observer& observer, TimingArg timing = EventTiming::AFTER, int index = -1) const {
    EventService::getInstance().subscribe(key_, observer, std::move(timing), index);
  }
  // Unsubscribes an observer (see EventService::unsubscribe).
  void unsubscribe(const Observer& observer, TimingArg timing = std::nullopt) const {
    EventService::getInstance().unsubscribe(key_, observer, std::move(timing));
  }
  // Fires the event (see EventService::trigger).
  void trigger(EventArgs args = {}, TimingArg timing = std::nullopt) const {
    EventService::getInstance().trigger(key_, std::move(args), std::move(timing));
  }
  // Registers the event; true when new.
  bool registerEvent() const { return EventService::getInstance().registerEvent(key_); }

 private:
  std::string key_;
};

}  // namespace qvn
