/*
 * Lifts the process's soft descriptor limit to its hard limit and logs the outcome at debug level.
 * The result is 0 when the limit cannot even be read.
 */
#include "bases/kernel/OpenFileLimit.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "bases/kernel/Logging.hpp"

namespace qvn::kernel {

std::uint64_t raiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == limit.rlim_max) return limit.rlim_cur;
  // Kept because rlim_cur is overwritten next, while a refused setrlimit must still report the old
  // value.
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    getLogger("OpenFileLimit")->debug("Cannot raise the open-file limit from {}: {}", before, std::strerror(errno));
    return before;
  }
  getLogger("OpenFileLimit")->debug("Open-file limit raised from {} to {}", before, limit.rlim_cur);
  return limit.rlim_cur;
}

}  // namespace qvn::kernel
