#pragma once
// Constants shared by every subsystem, with their environment overrides.
#include <cstddef>
#include <string>

namespace qvn {

inline constexpr const char* PUBLIC_VERSION = "3.7.0";
inline constexpr const char* DEFAULT_AUTH_USER_NAME = "qvn";
inline constexpr const char* DEFAULT_STATIC_ROOT = "static";
inline constexpr std::size_t DEFAULT_TRANSFER_CHUNK_SIZE = 262144;

// Block size of every transfer; TRANSFER_CHUNK_SIZE overrides it (validated at start-up).
std::size_t transferChunkSize();

// Base address of the service that also hosts the page scripts; STATIC_SERVER overrides it.
const std::string& staticServer();

}  // namespace qvn
