#pragma once
// Fixed ASCII labels of the system's key derivations. Changing any of them breaks existing
// shares, uploads and credential files; the browser page carries a copy in static/js/E2EELabels.js.
#include <string_view>

namespace qvn::crypto::labels {

// Key commitment: HKDF salt and info for the commitment key, and the header's leading label.
inline constexpr std::string_view COMMITMENT_SALT = "QVN-E2EE-v1";
inline constexpr std::string_view COMMITMENT_INFO = "QVN-E2EE-key-info";
inline constexpr std::string_view COMMITMENT_HEADER = "QVN-E2EE-commit-1";
// Info label of the HKDF step of ECIES towards the service.
inline constexpr std::string_view ECIES_INFO = "QVN-ECIES-P384v1";
// Info label of the credential store's sealing key.
inline constexpr std::string_view CREDENTIAL_STORE_INFO = "QVN-credential-store-sealing1";

static_assert(COMMITMENT_SALT.size() == 11);
static_assert(COMMITMENT_INFO.size() == 17);
static_assert(COMMITMENT_HEADER.size() == 17);
static_assert(ECIES_INFO.size() == 16);
static_assert(CREDENTIAL_STORE_INFO.size() == 29);

}  // namespace qvn::crypto::labels
