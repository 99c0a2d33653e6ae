/*
 * Hands out connections by reusing an idle one, else opening another while fewer than size_ exist,
 * else blocking. A Lease calls giveBack when destroyed, waking one waiter, so a connection returns
 * even if its borrower throws.
 */
#include "tools/service/PgPool.hpp"

#include <algorithm>

namespace qvn::service {

PgPool::PgPool(std::string conninfo, std::size_t size)
    : conninfo_(std::move(conninfo)), size_(std::max<std::size_t>(1, size)) {
  idle_.push_back(std::make_unique<PgConnection>(conninfo_));
  opened_ = 1;
}

PgPool::Lease PgPool::borrow() {
  std::unique_lock lock(mutex_);
  available_.wait(lock, [&] { return !idle_.empty() || opened_ < size_; });
  if (!idle_.empty()) {
    auto connection = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    return Lease(*this, std::move(connection));
  }
  ++opened_;
  // Connecting happens outside the mutex so a slow server doesn't block returns; opened_ already
  // counts this connection.
  lock.unlock();
  try {
    return Lease(*this, std::make_unique<PgConnection>(conninfo_));
  } catch (...) {
    std::lock_guard again(mutex_);
    --opened_;
    available_.notify_one();
    throw;
  }
}

void PgPool::giveBack(std::unique_ptr<PgConnection> connection) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(connection));
  available_.notify_one();
}

}  // namespace qvn::service
