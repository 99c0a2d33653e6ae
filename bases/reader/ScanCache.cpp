/*
 * Guards a map from absolute folder path to shared index with one mutex, so lookups, replacements
 * and removals from different threads do not overlap.
 */
#include "bases/reader/ScanCache.hpp"

namespace qvn::reader {

ScanCache& ScanCache::instance() {
  static ScanCache cache;
  return cache;
}

// The caller gets shared ownership, so an index it holds outlives a later clear, erase or
// replacing put. An unknown path yields null.
std::shared_ptr<SegmentIndex> ScanCache::find(const std::string& absolutePath) const {
  std::lock_guard lock(mutex_);
  auto it = indexes_.find(absolutePath);
  return it == indexes_.end() ? nullptr : it->second;
}

void ScanCache::put(const std::string& absolutePath, std::shared_ptr<SegmentIndex> index) {
  std::lock_guard lock(mutex_);
  indexes_[absolutePath] = std::move(index);
}

void ScanCache::clear() {
  std::lock_guard lock(mutex_);
  indexes_.clear();
}

bool ScanCache::erase(const std::string& absolutePath) {
  std::lock_guard lock(mutex_);
  return indexes_.erase(absolutePath) > 0;
}

std::vector<std::string> ScanCache::paths() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [path, index] : indexes_) out.push_back(path);
  return out;
}

}  // namespace qvn::reader
