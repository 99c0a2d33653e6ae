#pragma once
// Objects found by dotted name ("addons.API" or "addons.API.createAPIHandler"), registered by the code that
// provides them; the compiled-in counterpart of importing a module and reading an object from it.
#include <any>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvn {

// A name with nothing registered under it.
class NameNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Registers (or replaces) the object under a dotted name.
void registerClass(const std::string& dottedName, std::any object);

// Removes a registration; true when there was one.
bool unregisterClass(const std::string& dottedName);

// Whether anything is registered under the name.
bool hasClass(const std::string& dottedName);

// The object registered under the name; throws NameNotFoundError ("No module named '...'" for a bare module
// name, "module '...' has no attribute '...'" for a dotted one whose module exists).
std::any classForName(const std::string& dottedName);

// Registers an object at static-initialisation time: `static ClassRegistration reg{"addons.X.f", f};`.
struct ClassRegistration {
  ClassRegistration(const std::string& dottedName, std::any object) { registerClass(dottedName, std::move(object)); }
};

}  // namespace qvn
