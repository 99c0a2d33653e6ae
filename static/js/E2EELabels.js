// Fixed ASCII labels of the key commitment and key derivations. They must match the program's
// bases/crypto/CryptoLabels.hpp byte for byte; changing one breaks every existing share and upload.
export const COMMITMENT_SALT = "QVN-E2EE-v1";          // 11 bytes, HKDF salt of the commitment key
export const COMMITMENT_INFO = "QVN-E2EE-key-info";    // 17 bytes, HKDF info of the commitment key
export const COMMITMENT_HEADER = "QVN-E2EE-commit-1";  // 17 bytes, leading label of the commitment header
export const ECIES_INFO = "QVN-ECIES-P384v1";          // 16 bytes, HKDF info of ECIES towards the service
export const CREDENTIAL_STORE_INFO = "QVN-credential-store-sealing1";  // 29 bytes, credential store sealing key
