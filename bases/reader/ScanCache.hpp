#pragma once
// One planned archive per folder for the whole process, so that every reader of it agrees on the bytes.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bases/reader/SegmentIndex.hpp"

namespace qvn::reader {

class ScanCache {
 public:
  static ScanCache& instance();

  std::shared_ptr<SegmentIndex> find(const std::string& absolutePath) const;
  // The index stored last for a path is the one kept.
  void put(const std::string& absolutePath, std::shared_ptr<SegmentIndex> index);
  void clear();
  bool erase(const std::string& absolutePath);
  std::vector<std::string> paths() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SegmentIndex>> indexes_;
};

}  // namespace qvn::reader
