#include "bases/kernel/EventService.hpp"

#include <algorithm>
#include <memory>

namespace qvn::kernel {

namespace {

std::vector<Observer>& listOf(auto& lists, EventTiming timing) {
  return timing == EventTiming::BEFORE ? lists.before : lists.after;
}

int indexOf(const std::vector<Observer>& list, const Observer& observer) {
  const auto it = std::find(list.begin(), list.end(), observer);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

// The timing of a trigger: from the argument, or from a "timing" entry among the named arguments.
TimingArg takeTriggerTiming(EventArgs& args, TimingArg timing) {
  const std::any* raw = args.raw("timing");
  if (!raw) return timing;
  TimingArg fromArgs;
  if (const auto* member = std::any_cast<EventTiming>(raw))
    fromArgs = *member;
  else if (const auto* text = std::any_cast<std::string>(raw))
    fromArgs = *text;
  else if (const auto* chars = std::any_cast<const char*>(raw))
    fromArgs = TimingArg(*chars);
  else if (!raw->has_value())
    fromArgs = std::nullopt;
  else
    throw EventError(std::string("Timing must be an EventTiming, a text or None, got ") + raw->type().name());
  args.erase("timing");
  return fromArgs;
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

void EventService::trigger(const std::string& name, EventArgs args, TimingArg timing) {
  timing = takeTriggerTiming(args, std::move(timing));
  notify(name, args, std::move(timing));
}

void EventService::notify(const std::string& name, const EventPayload& args, TimingArg timing) {
  std::optional<EventTiming> resolved;
  if (timing.given()) {
    resolved = timing.resolve();
    if (!resolved) throw EventError("Invalid timing value: '" + timing.text() + "'. Must be 'BEFORE' or 'AFTER'.");
  }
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

Operation EventService::attach(const std::string& name, const Operation& operation) {
  if (!isRegistered(name)) throw EventError("Event '" + name + "' is not registered yet!");
  auto inner = operation.impl_;
  if (!inner) throw EventError("'" + operation.name() + "' is not an operation.");
  auto function = [name, inner](CallArgs& call) -> std::any {
    auto context = std::make_shared<EventArgs>();
    context->set("args", call.args);
    context->set("kwargs", call.kwargs);
    context->set("event", name);
    auto& service = EventService::getInstance();
    service.trigger(name, EventArgs{{"sender", inner->sender}, {"context", context}}, EventTiming::BEFORE);
    if (!context->has("return")) context->set("return", inner->function(call));
    service.trigger(name, EventArgs{{"sender", inner->sender}, {"context", context}}, EventTiming::AFTER);
    return *context->raw("return");
  };
  auto events = inner->events;
  events.push_back(name);
  return Operation(std::make_shared<const Operation::Impl>(
      Operation::Impl{std::move(function), inner->name, inner->sender, inner, std::move(events)}));
}

Operation EventService::detach(const std::string& name, const Operation& wrapper) {
  if (!wrapper.isAttached()) throw EventError("'" + wrapper.name() + "' is not an attached function.");
  auto events = wrapper.attachedEvents();
  const auto it = std::find(events.begin(), events.end(), name);
  if (it == events.end()) throw EventError("Event '" + name + "' is not attached to '" + wrapper.name() + "'.");
  events.erase(it);
  Operation rebuilt = original(wrapper);
  for (const auto& event : events) rebuilt = attach(event, rebuilt);
  return rebuilt;
}

Operation EventService::original(const Operation& wrapper) {
  auto impl = wrapper.impl_;
  while (impl && impl->wrapped) impl = impl->wrapped;
  return Operation(impl);
}

void EventService::reset() {
  std::lock_guard lock(mutex_);
  events_.clear();
}

}  // namespace qvn::kernel
