#include "addons/auth/CredentialStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "bases/kernel/Logging.hpp"
#include "bases/kernel/StorageLocator.hpp"
#include "bases/util/PrivateFile.hpp"

namespace qvn::addons::auth {

namespace fs = std::filesystem;
using OrderedJson = nlohmann::ordered_json;

namespace {

// Keys every existing file: it never changes between versions. 29 bytes.
constexpr std::string_view SEALING_LABEL = "qvn credential sealing key v1";
// Stops the build if an edit changes the label's length; an edit of equal length still passes and
// would make existing files undecryptable.
static_assert(SEALING_LABEL.size() == 29);
// Loading accepts exactly this number, so raising it makes loadCredentials and
// updateServerPublicKey refuse files already on disk.
constexpr long long FILE_VERSION = 1;

std::shared_ptr<spdlog::logger> logger() { return kernel::getLogger("CredentialStore"); }

// A storage directory wins over a path and is used as given, without being created. A path that is
// not an existing regular file contributes only its parent directory: a missing /a/b/x gives
// /a/b/.credential, with /a/b created.
fs::path locate(const std::optional<fs::path>& storageDir, const std::optional<fs::path>& path) {
  if (storageDir) return *storageDir / CREDENTIAL_FILE_NAME;
  const fs::path found = path ? *path : kernel::StorageLocator::getInstance().findStorage(CREDENTIAL_FILE_NAME);
  std::error_code ec;
  if (fs::is_regular_file(found, ec)) return found;
  const fs::path dir = found.parent_path();
  if (!dir.empty()) fs::create_directories(dir);
  return dir / CREDENTIAL_FILE_NAME;
}

// Whole seconds and the remainder come from a single clock reading, so they cannot disagree:
// 1500000 microseconds after the epoch gives second 1 and a fraction printed as .500000.
std::string nowIsoUtc() {
  const auto now = std::chrono::system_clock::now();
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<long long>(micros % 1000000));
  return text;
}

// Absent covers an unreadable file, invalid JSON and JSON that is not an object; parsing is told
// not to throw, so callers need only one check.
std::optional<OrderedJson> readFileObject(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = OrderedJson::parse(text.str(), nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  return parsed;
}

// The contains test must come first, because reading a missing key of a const JSON object is
// undefined.
bool hasTextMembers(const OrderedJson& object, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (!object.contains(name) || !object[name].is_string()) return false;
  return true;
}

}  // namespace

CredentialStore::CredentialStore(crypto::CryptoInterface crypto, std::optional<fs::path> storageDir,
                                 std::optional<fs::path> path)
    : crypto_(std::move(crypto)), filePath_(locate(storageDir, path)) {}

// 32 bytes make an AES-256 key. Changing either input, or their order, yields a different key and
// locks out files sealed before.
crypto::Bytes CredentialStore::sealingKey(const std::string& deviceId, const std::string& email) const {
  return crypto_.deriveKey(deviceId + email, 32, SEALING_LABEL);
}

bool CredentialStore::saveCredentials(const std::string& deviceId, const CredentialsToSave& credentials) {
  OrderedJson sealed;
  sealed["clientPrivateKey"] = credentials.privateKey;
  sealed["clientPublicKey"] = credentials.publicKey;
  sealed["deviceId"] = credentials.publicDeviceId;
  sealed["serialNumber"] = credentials.serialNumber;
  sealed["createdAt"] = nowIsoUtc();
  crypto::AESGCMResult box;
  try {
    box = crypto_.encryptAESGCM(sealingKey(deviceId, credentials.email), sealed.dump(-1, ' ', true));
  } catch (const std::exception&) {
    logger()->error("[CREDENTIAL] [ERROR] AES-GCM encryption failed");
    return false;
  }
  OrderedJson file;
  file["nonce"] = crypto::base64Encode(box.nonce);
  file["serverPublicKey"] = credentials.serverPublicKey;
  file["email"] = credentials.email;
  file["ciphertext"] = crypto::base64Encode(box.ciphertextWithTag);
  file["version"] = FILE_VERSION;
  util::replacePrivateFile(filePath_, file.dump(2, ' ', true));
  return true;
}

std::optional<StoredCredentials> CredentialStore::loadCredentials(const std::string& deviceId,
                                                                  const std::string& email) {
  std::error_code ec;
  if (!fs::exists(filePath_, ec)) {
    logger()->info("[CREDENTIAL] No credential file found");
    return std::nullopt;
  }
  const auto file = readFileObject(filePath_);
  if (!file || !hasTextMembers(*file, {"nonce", "serverPublicKey", "email", "ciphertext"}) ||
      !file->contains("version")) {
    logger()->error("[CREDENTIAL] [ERROR] Invalid credential file format");
    return std::nullopt;
  }
  // The value must be a JSON integer: 1 passes, while 1.0 and "1" are refused before the number is
  // compared.
  const auto& version = (*file)["version"];
  if (!version.is_number_integer() || version.get<long long>() != FILE_VERSION) {
    logger()->error("[CREDENTIAL] [ERROR] Unsupported credential file version: {}", version.dump());
    return std::nullopt;
  }
  // Checked before decrypting so that a file of another account gets its own log message instead
  // of a general decryption failure.
  if ((*file)["email"].get<std::string>() != email) {
    logger()->error("[CREDENTIAL] [ERROR] Email mismatch - credential file is for different email");
    return std::nullopt;
  }
  OrderedJson content;
  try {
    const crypto::Bytes plain =
        crypto_.decryptAESGCM(sealingKey(deviceId, email), crypto::base64Decode((*file)["nonce"].get<std::string>()),
                              crypto::base64Decode((*file)["ciphertext"].get<std::string>()));
    // Malformed plaintext does not throw here; it yields a discarded value that the is_object test
    // below turns away.
    content = OrderedJson::parse(plain.begin(), plain.end(), nullptr, false);
  } catch (const std::exception&) {
    logger()->error("[CREDENTIAL] [ERROR] AES-GCM decryption failed");
    return std::nullopt;
  }
  if (!content.is_object() ||
      !hasTextMembers(content, {"clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber", "createdAt"})) {
    logger()->error("[CREDENTIAL] [ERROR] Invalid credential data format");
    return std::nullopt;
  }
  return StoredCredentials{
      .clientPrivateKey = content["clientPrivateKey"],
      .clientPublicKey = content["clientPublicKey"],
      .deviceId = content["deviceId"],
      .serialNumber = content["serialNumber"],
      .createdAt = content["createdAt"],
      .serverPublicKey = (*file)["serverPublicKey"],
  };
}

bool CredentialStore::deleteCredentials() {
  std::error_code ec;
  fs::remove(filePath_, ec);
  return true;
}

bool CredentialStore::hasCredentials() const {
  std::error_code ec;
  return fs::exists(filePath_, ec);
}

// Needs no device identifier because it reads only the outer members; a result therefore does not
// show that the sealed part can be opened on this machine.
std::optional<CredentialInfo> CredentialStore::getCredentialInfo() const {
  const auto file = readFileObject(filePath_);
  if (!file || !hasTextMembers(*file, {"email", "serverPublicKey"}) || !(*file)["version"].is_number_integer())
    return std::nullopt;
  return CredentialInfo{.email = (*file)["email"],
                        .serverPublicKey = (*file)["serverPublicKey"],
                        .version = (*file)["version"].get<long long>(),
                        .hasCredentials = true,
                        .filePath = filePath_};
}

bool CredentialStore::updateServerPublicKey(const std::string& deviceId, const std::string& email,
                                            const std::string& newKey) {
  if (!hasCredentials()) {
    logger()->error("[CREDENTIAL] [ERROR] No credential file found");
    return false;
  }
  auto file = readFileObject(filePath_);
  if (file && file->contains("email") && (*file)["email"] != email) {
    logger()->error("[CREDENTIAL] [ERROR] Email mismatch during server key update");
    return false;
  }
  if (!file || !loadCredentials(deviceId, email)) {
    logger()->error("[CREDENTIAL] [ERROR] Cannot decrypt credentials - invalid deviceId/email");
    return false;
  }
  (*file)["serverPublicKey"] = newKey;
  util::replacePrivateFile(filePath_, file->dump(2, ' ', true));
  return true;
}

}  // namespace qvn::addons::auth
