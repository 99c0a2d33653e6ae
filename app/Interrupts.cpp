/*
 * Classifies a captured exception by rethrowing it into typed handlers; a null pointer must return
 * first, since rethrowing one is undefined.
 */
#include "app/Interrupts.hpp"

#include "bases/kernel/cli/Interrupt.hpp"
#include "bases/server/Server.hpp"

namespace qvn {

bool isUserInterrupt(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const kernel::UserInterrupt&) {
    return true;
  } catch (const server::ServerInterrupted&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace qvn
