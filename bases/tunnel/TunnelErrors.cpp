/*
 * Turns a captured exception into text by rethrowing it and catching from the narrowest type to
 * the broadest, so a TunnelError reports its own kind; a null pointer gives an empty string.
 */
#include "bases/tunnel/TunnelErrors.hpp"

namespace qvn::tunnel {

std::string errorKind(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const TunnelError& e) {
    return e.kind();
  } catch (const std::runtime_error&) {
    return "RuntimeError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
  return "";
}

std::string errorMessage(const std::exception_ptr& error) {
  try {
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
  return "";
}

}  // namespace qvn::tunnel
