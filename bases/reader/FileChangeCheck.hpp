#pragma once
// Compares a member with its scan just before its data is streamed.
#include <memory>

#include <spdlog/spdlog.h>

#include "bases/reader/FolderScan.hpp"

namespace qvn::reader {

// Strict: logs an error and throws FolderChangedException(message, entry.path). Otherwise logs a warning.
void checkFileUnchanged(const ScanEntry& entry, bool strict, spdlog::logger& logger);

}  // namespace qvn::reader
