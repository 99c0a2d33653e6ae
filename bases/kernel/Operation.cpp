/*
 * Implements a type-erased operation whose arguments and result travel as std::any. Its state is
 * one immutable Impl behind a shared pointer, so copies point at the same operation. An operation
 * without an Impl throws when called, while its accessors return neutral values.
 */
#include "bases/kernel/Operation.hpp"

#include <stdexcept>

namespace qvn::kernel {

Operation::Operation(Function function, std::string name, std::any sender)
    : impl_(std::make_shared<const Impl>(Impl{std::move(function), std::move(name), std::move(sender), nullptr, {}})) {}

std::any Operation::operator()(std::vector<std::any> args, EventArgs kwargs) const {
  if (!impl_) throw std::bad_function_call();
  // The arguments are packed into a record that lives only for this call.
  CallArgs call{std::move(args), std::move(kwargs)};
  return impl_->function(call);
}

bool Operation::isAttached() const { return impl_ && impl_->wrapped; }

const std::vector<std::string>& Operation::attachedEvents() const {
  // A static, so that a reference can be returned even when no Impl exists.
  static const std::vector<std::string> none;
  return impl_ ? impl_->events : none;
}

const std::string& Operation::name() const {
  static const std::string unnamed = "<empty operation>";
  return impl_ ? impl_->name : unnamed;
}

const std::any& Operation::sender() const {
  static const std::any none;
  return impl_ ? impl_->sender : none;
}

Operation Operation::wrapped() const { return impl_ ? Operation(impl_->wrapped) : Operation(); }

}  // namespace qvn::kernel
