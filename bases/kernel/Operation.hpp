#pragma once
// A callable that the event service can wrap (attach) so that calling it fires an event around the call.
#include <any>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bases/kernel/EventArgs.hpp"

namespace qvn::kernel {

// The arguments of one call, by position and by name.
struct CallArgs {
  std::vector<std::any> args;  // positional arguments
  EventArgs kwargs;            // named arguments
};

// A value-semantic operation; copies share identity. Wrappers made by EventService::attach are Operations too.
class Operation {
 public:
  using Function = std::function<std::any(CallArgs&)>;

  Operation() = default;
  // A bare operation; `name` appears in error messages, `sender` is the object it belongs to (may be empty).
  explicit Operation(Function function, std::string name = "<operation>", std::any sender = {});

  // Calls the operation (or its wrapper chain) and returns its result.
  std::any operator()(std::vector<std::any> args = {}, EventArgs kwargs = {}) const;
  // Whether this is a wrapper made by attach.
  bool isAttached() const;
  // The events attached along this wrapper's chain, innermost first.
  const std::vector<std::string>& attachedEvents() const;
  // The name given at construction.
  const std::string& name() const;
  // The object the operation belongs to (empty when none).
  const std::any& sender() const;
  // The operation this wrapper wraps (empty for a bare operation).
  Operation wrapped() const;
  // Whether an operation is held at all.
  explicit operator bool() const { return static_cast<bool>(impl_); }
  // Same underlying operation or wrapper.
  bool operator==(const Operation& other) const { return impl_ == other.impl_; }

 private:
  friend class EventService;
  struct Impl {
    Function function;
    std::string name;
    std::any sender;
    std::shared_ptr<const Impl> wrapped;
    std::vector<std::string> events;
  };
  explicit Operation(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace qvn::kernel
