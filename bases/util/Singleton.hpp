#pragma once
// One process-wide instance per exact class, created under one lock, initialised once.
#include <memory>
#include <mutex>
#include <typeindex>
#include <utility>

namespace qvn::util {

namespace detail {

// The table of every singleton instance, keyed by its exact class.
struct SingletonTable {
  // The process-wide lock; recursive because one singleton's initialize may reach another.
  static std::recursive_mutex& lock();
  // The stored instance of a class, or null.
  static std::shared_ptr<void> find(std::type_index type);
  // Stores the instance of a class.
  static void store(std::type_index type, std::shared_ptr<void> instance);
  // Removes the instance of a class (tests only).
  static void erase(std::type_index type);
};

}  // namespace detail

// Base of a process-wide service T (CRTP): `T::getInstance(args...)` creates T once and runs
// `initialize(args...)` on first creation only; later calls return the same instance unchanged.
template <typename T>
class Singleton {
 public:
  Singleton(const Singleton&) = delete;
  Singleton& operator=(const Singleton&) = delete;

  // The single instance; the first call creates it and runs initialize with these arguments.
  template <typename... Args>
  static T& getInstance(Args&&... args) {
    std::lock_guard guard(detail::SingletonTable::lock());
    auto stored = detail::SingletonTable::find(typeid(T));
    if (!stored) {
      stored = std::shared_ptr<T>(new T());
      detail::SingletonTable::store(typeid(T), stored);
    }
    T& instance = *std::static_pointer_cast<T>(stored);
    if (!instance.initialized_) {
      instance.initialized_ = true;
      if constexpr (requires { instance.initialize(std::forward<Args>(args)...); })
        instance.initialize(std::forward<Args>(args)...);
    }
    return instance;
  }

  // Whether an instance exists.
  static bool hasInstance() {
    std::lock_guard guard(detail::SingletonTable::lock());
    return static_cast<bool>(detail::SingletonTable::find(typeid(T)));
  }

  // Drops the instance so the next getInstance builds a fresh one (test isolation only;
  // references obtained earlier must no longer be used).
  static void destroyInstance() {
    std::lock_guard guard(detail::SingletonTable::lock());
    detail::SingletonTable::erase(typeid(T));
  }

 protected:
  Singleton() = default;
  ~Singleton() = default;

 private:
  bool initialized_ = false;
};

}  // namespace qvn::util
