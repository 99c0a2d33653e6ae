#pragma once
// A callable that the event service can wrap (attach) so that calling it fires an event around the call.
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace qvn::kernel {

class EventService;

// The sender of an operation that belongs to no object.
struct NoSender {};

template <class Signature, class Sender = NoSender>
class Operation;

// A value-semantic operation of one call signature; copies share identity. Sender is the type of the object it
// belongs to. Wrappers made by EventService::attach are Operations of the same type.
template <class R, class... Args, class Sender>
class Operation<R(Args...), Sender> {
 public:
  static_assert(!std::is_reference_v<R>, "an operation returns a value or nothing");
  using Function = std::function<R(Args...)>;

  Operation() = default;
  // A bare operation; `name` appears in error messages, `sender` is the object it belongs to (may be null).
  explicit Operation(Function function, std::string name = "<operation>", Sender* sender = nullptr)
      : impl_(std::make_shared<const Impl>(Impl{std::move(function), std::move(name), sender, nullptr, {}})) {}

  // Calls the operation (or its wrapper chain) and returns its result.
  R operator()(Args... args) const {
    if (!impl_) throw std::bad_function_call();
    return impl_->function(std::forward<Args>(args)...);
  }
  // Whether this is a wrapper made by attach.
  bool isAttached() const { return impl_ && impl_->wrapped; }
  // The events attached along this wrapper's chain, innermost first.
  const std::vector<std::string>& attachedEvents() const {
    static const std::vector<std::string> none;
    return impl_ ? impl_->events : none;
  }
  // The name given at construction.
  const std::string& name() const {
    static const std::string unnamed = "<empty operation>";
    return impl_ ? impl_->name : unnamed;
  }
  // The object the operation belongs to (null when none).
  Sender* sender() const { return impl_ ? impl_->sender : nullptr; }
  // The operation this wrapper wraps (empty for a bare operation).
  Operation wrapped() const { return impl_ ? Operation(impl_->wrapped) : Operation(); }
  // Whether an operation is held at all.
  explicit operator bool() const { return static_cast<bool>(impl_); }
  // Same underlying operation or wrapper.
  bool operator==(const Operation& other) const { return impl_ == other.impl_; }

 private:
  friend class EventService;
  struct Impl {
    Function function;
    std::string name;
    Sender* sender;
    std::shared_ptr<const Impl> wrapped;
    std::vector<std::string> events;
  };
  explicit Operation(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qvn::kernel
