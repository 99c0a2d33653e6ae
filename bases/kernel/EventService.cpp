/*
 * Keeps the registry of named events and runs their observers. The public methods that touch
 * events_ hold mutex_ while they do, and notify lets go of it before it calls an observer. An
 * event has to be registered before subscribe accepts its name, while unsubscribe, find and notify
 * treat an unknown name as nothing to do.
 */
#include "bases/kernel/EventService.hpp"

#include <algorithm>

namespace qvn::kernel {

namespace {

// Lists is private to EventService and can't be named here, hence the auto parameter. The result
// refers into the caller's record, so use it only while mutex_ is held.
std::vector<Observer>& listOf(auto& lists, EventTiming timing) {
  return timing == EventTiming::BEFORE ? lists.before : lists.after;
}

// Compares by observer identity: two observers built separately from the same lambda don't match.
int indexOf(const std::vector<Observer>& list, const Observer& observer) {
  const auto it = std::find(list.begin(), list.end(), observer);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

}  // namespace

EventTiming EventService::requireTiming(const TimingArg& timing) {
  const auto resolved = timing.resolve();
  if (!resolved) throw EventError("Timing must be EventTiming.BEFORE or EventTiming.AFTER.");
  return *resolved;
}

bool EventService::registerEvent(const std::string& name) {
  std::lock_guard lock(mutex_);
  return events_.try_emplace(name).second;
}

bool EventService::unregisterEvent(const std::string& name) {
  std::lock_guard lock(mutex_);
  return events_.erase(name) != 0;
}

bool EventService::isRegistered(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return events_.count(name) != 0;
}

// A repeated observer keeps its old place, even when another index is given. With a list of [a,
// b], index 1 gives [a, x, b], while 2 or -1 appends. An absent timing throws here, as
// requireTiming needs a definite one.
void EventService::subscribe(const std::string& name, const Observer& observer, TimingArg timing, int index) {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(name);
  if (it == events_.end()) throw EventError("You must register event '" + name + "' first.");
  auto& list = listOf(it->second, requireTiming(timing));
  if (indexOf(list, observer) >= 0) return;
  if (index < 0 || static_cast<std::size_t>(index) >= list.size())
    list.push_back(observer);
  else
    list.insert(list.begin() + index, observer);
}

void EventService::unsubscribe(const std::string& name, const Observer& observer, TimingArg timing) {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(name);
  if (it == events_.end()) return;
  auto removeFrom = [&](std::vector<Observer>& list) { std::erase(list, observer); };
  // Text that names no timing throws instead of counting as "both".
  if (timing.given()) {
    removeFrom(listOf(it->second, requireTiming(timing)));
  } else {
    removeFrom(it->second.before);
    removeFrom(it->second.after);
  }
}

int EventService::find(const std::string& name, const Observer& observer, TimingArg timing) const {
  std::lock_guard lock(mutex_);
  const auto it = events_.find(name);
  if (it == events_.end()) return -1;
  const EventTiming resolved = timing.given() ? requireTiming(timing) : EventTiming::AFTER;
  return indexOf(resolved == EventTiming::BEFORE ? it->second.before : it->second.after, observer);
}

void EventService::notify(const std::string& name, const EventPayload& args, TimingArg timing) {
  std::optional<EventTiming> resolved;
  // Checked ahead of the lookup, so a bad timing throws even for an unregistered name.
  if (timing.given()) {
    resolved = timing.resolve();
    if (!resolved) throw EventError("Invalid timing value: '" + timing.text() + "'. Must be 'BEFORE' or 'AFTER'.");
  }
  // The copy keeps iteration valid while observers change the lists. Such changes count from the
  // next trigger on: an observer removed during this run is still called. An exception from one
  // observer skips the rest.
  Lists snapshot;
  {
    // Observers run without the lock so they may subscribe or fire other events.
    std::lock_guard lock(mutex_);
    const auto it = events_.find(name);
    if (it == events_.end()) return;
    snapshot = it->second;
  }
  if (!resolved || *resolved == EventTiming::BEFORE)
    for (const auto& observer : snapshot.before) observer(args);
  if (!resolved || *resolved == EventTiming::AFTER)
    for (const auto& observer : snapshot.after) observer(args);
}

void EventService::reset() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace qvn::kernel
