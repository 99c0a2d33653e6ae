#pragma once
// How the program was started; decides where resources are found.
namespace qvn::kernel {

enum class ExecutionMode {
  DEVELOPMENT = 1,        // run from the development tree; resources beside the program
  COSMOPOLITAN_LIBC = 2,  // an actually-portable executable; resources may lie under "/zip"
  EXECUTABLE = 3,         // the packaged self-contained executable (or its launcher)
};

}  // namespace qvn::kernel
