#pragma once
// A data-channel encryptor whose frames carry the blocks' absolute indices, so a transfer that
// resumes at block k seals block k under nonce k again instead of reusing nonce 0.
#include <cstdint>
#include <memory>
#include <string>

#include "bases/e2ee/E2EEManager.hpp"

namespace qvn::webrtc {

// Throws std::runtime_error when the encryptor cannot be placed at startIndex.
std::unique_ptr<e2ee::WebRTCStreamEncryptor> createFrameEncryptorAt(const e2ee::E2EEManager& manager,
                                                                    const std::string& fileName, std::uint64_t fileSize,
                                                                    std::uint64_t startIndex);

}  // namespace qvn::webrtc
