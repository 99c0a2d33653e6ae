// The credential store: a round trip, and every way a file must fail to open (another machine, another
// e-mail, another version, tampering, truncation), the file's mode and its readable members.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "addons/auth/CredentialStore.hpp"

namespace qvn {
namespace {

namespace fs = std::filesystem;
using addons::auth::CredentialStore;
using addons::auth::CredentialsToSave;

// Tests save with this device and EMAIL, so a load that must fail for the wrong owner changes just
// one of the two.
const std::string DEVICE = "0123456789abcdef0123456789abcdef";
const std::string EMAIL = "user@example.test";

// Each test owns a directory and a key pair. State passes from one store to the next only through
// the .credential file in dir_, which the helpers read and edit behind the store's back.
class CredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side apart, and the test name separates
    // tests within one program.
    dir_ = fs::temp_directory_path() / ("qvn-credentials-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A run that crashed before TearDown may have left files under the same name, and a stale
    // .credential would break the tests that start without one.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    keys_ = crypto_.generateKeyPair();
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Every call builds a new object over the same directory, so a load after a save has to come
  // from disk and not from memory.
  CredentialStore store() const { return CredentialStore(crypto_, dir_); }
  // publicDeviceId deliberately differs from DEVICE: the first keys nothing and is stored as data,
  // the second goes into the sealing key. A mix-up of the two would show in the round trip.
  CredentialsToSave credentials() const {
    return {.publicDeviceId = "fedcba9876543210fedcba9876543210",
            .email = EMAIL,
            .privateKey = keys_.privateKey,
            .publicKey = keys_.publicKey,
            .serialNumber = "account-42",
            .serverPublicKey = "c2VydmVyLWtleQ=="};
  }
  // A missing file yields an empty string here, on which fileJSON() then throws a parse error.
  std::string fileText() const {
    std::ifstream in(dir_ / ".credential");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // ordered_json keeps the members in file order, where plain json would sort them by name and
  // hide a changed layout.
  nlohmann::ordered_json fileJSON() const { return nlohmann::ordered_json::parse(fileText()); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next read.
  void writeFile(const std::string& text) const { std::ofstream(dir_ / ".credential", std::ios::trunc) << text; }

  crypto::CryptoInterface crypto_;
  crypto::ECKeyPair keys_;
  fs::path dir_;
};

TEST_F(CredentialStoreTest, RoundTripAndTheFileItWrites) {
  auto s = store();
  EXPECT_FALSE(s.hasCredentials());
  ASSERT_TRUE(s.saveCredentials(DEVICE, credentials()));
  EXPECT_TRUE(s.hasCredentials());
  EXPECT_EQ(s.filePath(), dir_ / ".credential");

  struct stat info {};
  // The mask drops the file type bits and leaves the permissions: 0600 lets the owner read and
  // write and shuts out group and others.
  ASSERT_EQ(::stat((dir_ / ".credential").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  const auto file = fileJSON();
  std::vector<std::string> members;
  for (const auto& [name, value] : file.items()) members.push_back(name);
  EXPECT_EQ(members, (std::vector<std::string>{"nonce", "serverPublicKey", "email", "ciphertext", "version"}));
  EXPECT_EQ(file["version"], 1);
  EXPECT_EQ(file["email"], EMAIL);
  // Twelve bytes is the usual nonce length for AES-GCM.
  EXPECT_EQ(crypto::base64Decode(file["nonce"].get<std::string>()).size(), 12u);
  EXPECT_EQ(fileText().find(keys_.privateKey), std::string::npos);  // sealed, not readable
  EXPECT_NE(fileText().find("\n  \"email\""), std::string::npos);   // indent of 2

  const auto loaded = store().loadCredentials(DEVICE, EMAIL);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->clientPrivateKey, keys_.privateKey);
  EXPECT_EQ(loaded->clientPublicKey, keys_.publicKey);
  EXPECT_EQ(loaded->deviceId, "fedcba9876543210fedcba9876543210");
  EXPECT_EQ(loaded->serialNumber, "account-42");
  EXPECT_EQ(loaded->serverPublicKey, "c2VydmVyLWtleQ==");
  // The time is UTC with exactly six fractional digits, in the form
  // 2001-02-03T04:05:06.000007+00:00.
  EXPECT_TRUE(std::regex_match(loaded->createdAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}\+00:00)")))
      << loaded->createdAt;

  // No device or e-mail is passed, so this can only draw on the members that lie outside the seal.
  const auto info2 = store().getCredentialInfo();
  ASSERT_TRUE(info2);
  EXPECT_EQ(info2->email, EMAIL);
  EXPECT_EQ(info2->version, 1);
  EXPECT_EQ(info2->filePath, dir_ / ".credential");
}

// The seal is opened by hand with crypto_ instead of loadCredentials, so a change made to both
// saving and loading, which a round trip would accept, still fails here.
TEST_F(CredentialStoreTest, TheSealIsHKDFOfDeviceAndEmailUnderTheFixedLabel) {
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  const auto file = fileJSON();
  // The label keys every existing file: changing it locks every user out.
  const auto key = crypto_.deriveKey(DEVICE + EMAIL, 32, "qvn credential sealing key v1");
  const auto plain = crypto_.decryptAESGCM(key, crypto::base64Decode(file["nonce"].get<std::string>()),
                                           crypto::base64Decode(file["ciphertext"].get<std::string>()));
  const std::string text(plain.begin(), plain.end());
  EXPECT_EQ(text.find(": "), std::string::npos);  // compact
  const auto sealed = nlohmann::ordered_json::parse(text);
  std::vector<std::string> members;
  for (const auto& [name, value] : sealed.items()) members.push_back(name);
  // The e-mail and server key are absent from the sealed members. That is what lets
  // updateServerPublicKey replace the key without sealing again.
  EXPECT_EQ(members,
            (std::vector<std::string>{"clientPrivateKey", "clientPublicKey", "deviceId", "serialNumber", "createdAt"}));
}

TEST_F(CredentialStoreTest, FilesThatMustNotOpen) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::ordered_json&)> edit;  // applied to the saved file
    std::string device, email;
  };
  // Decoding, flipping one bit and encoding again keeps the base64 valid, so the refusal has to
  // come from decryption and not from the decoder. The modulo keeps the index in range, and the
  // member must decode to at least one byte.
  const auto flip = [](nlohmann::ordered_json& f, const char* member, std::size_t at) {
    auto bytes = crypto::base64Decode(f[member].get<std::string>());
    bytes[at % bytes.size()] ^= 0x01;
    f[member] = crypto::base64Encode(bytes);
  };
  // Version "1" as text is refused although the number 1 is accepted. In the edited e-mail case
  // the plain member agrees with the caller, but the key derived from DEVICE and that e-mail
  // differs from the sealing key.
  const std::vector<Case> cases = {
      {"another machine", nullptr, "ffffffffffffffffffffffffffffffff", EMAIL},
      {"another e-mail", nullptr, DEVICE, "other@example.test"},
      {"version 2", [](auto& f) { f["version"] = 2; }, DEVICE, EMAIL},
      {"version as text", [](auto& f) { f["version"] = "1"; }, DEVICE, EMAIL},
      {"no nonce", [](auto& f) { f.erase("nonce"); }, DEVICE, EMAIL},
      {"ciphertext flipped", [&](auto& f) { flip(f, "ciphertext", 3); }, DEVICE, EMAIL},
      {"tag flipped", [&](auto& f) { flip(f, "ciphertext", 100000); }, DEVICE, EMAIL},
      {"nonce flipped", [&](auto& f) { flip(f, "nonce", 0); }, DEVICE, EMAIL},
      {"e-mail edited to the caller's", [](auto& f) { f["email"] = "other@example.test"; }, DEVICE,
       "other@example.test"},
      {"nonce not base64", [](auto& f) { f["nonce"] = "***"; }, DEVICE, EMAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Saving again for each case undoes the previous edit, so every failure has a single cause.
    ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
    // A nullptr edit makes an empty std::function, which would throw if called; those cases leave
    // the file intact and vary only the caller.
    if (c.edit) {
      auto file = fileJSON();
      c.edit(file);
      writeFile(file.dump(2));
    }
    EXPECT_FALSE(store().loadCredentials(c.device, c.email));
  }
  // Only the right pair opens it.
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  // Without this success, a load that refused everything would pass all the cases above.
  EXPECT_TRUE(store().loadCredentials(DEVICE, EMAIL));
}

TEST_F(CredentialStoreTest, TruncatedOrMissingFilesGiveNothing) {
  EXPECT_FALSE(store().loadCredentials(DEVICE, EMAIL));
  EXPECT_FALSE(store().getCredentialInfo());
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  const std::string text = fileText();
  // Half of the text lacks the closing brace, so it no longer parses as JSON; both readers must
  // answer with an empty result and not an exception.
  writeFile(text.substr(0, text.size() / 2));
  EXPECT_FALSE(store().loadCredentials(DEVICE, EMAIL));
  EXPECT_FALSE(store().getCredentialInfo());
  // The damaged file still counts as present, so a true result here does not promise that a load
  // will succeed.
  EXPECT_TRUE(store().hasCredentials());
}

TEST_F(CredentialStoreTest, UpdatingTheServerKeyKeepsTheSeal) {
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  const auto before = fileJSON();
  EXPECT_FALSE(store().updateServerPublicKey("ffffffffffffffffffffffffffffffff", EMAIL, "bmV3"));
  EXPECT_FALSE(store().updateServerPublicKey(DEVICE, "other@example.test", "bmV3"));
  // Both refused updates must leave the file's content as it was.
  EXPECT_EQ(fileJSON(), before);

  ASSERT_TRUE(store().updateServerPublicKey(DEVICE, EMAIL, "bmV3LWtleQ=="));
  const auto after = fileJSON();
  EXPECT_EQ(after["nonce"], before["nonce"]);
  EXPECT_EQ(after["ciphertext"], before["ciphertext"]);
  EXPECT_EQ(after["serverPublicKey"], "bmV3LWtleQ==");
  EXPECT_EQ(store().loadCredentials(DEVICE, EMAIL)->serverPublicKey, "bmV3LWtleQ==");

  ASSERT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().updateServerPublicKey(DEVICE, EMAIL, "bmV3"));
}

TEST_F(CredentialStoreTest, EverySaveSealsAfresh) {
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  const auto first = fileJSON();
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  const auto second = fileJSON();
  // The inputs and the derived key are the same in both saves, so the nonce has to change: reusing
  // one under the same key breaks AES-GCM.
  EXPECT_NE(first["nonce"], second["nonce"]);
  EXPECT_NE(first["ciphertext"], second["ciphertext"]);
}

TEST_F(CredentialStoreTest, DeleteWithAndWithoutAFile) {
  // Deleting when there is no file counts as success, so callers need not check first.
  EXPECT_TRUE(store().deleteCredentials());
  ASSERT_TRUE(store().saveCredentials(DEVICE, credentials()));
  EXPECT_TRUE(store().deleteCredentials());
  EXPECT_FALSE(store().hasCredentials());
  EXPECT_FALSE(fs::exists(dir_ / ".credential"));
}

TEST_F(CredentialStoreTest, AGivenPathOrItsDirectory) {
  const fs::path nested = dir_ / "a" / "b" / "somewhere";
  CredentialStore byPath(crypto_, std::nullopt, nested);
  // The last part of the given path is replaced: a/b/somewhere leads to a/b/.credential.
  EXPECT_EQ(byPath.filePath(), dir_ / "a" / "b" / ".credential");
  // The directories exist before anything is saved, so constructing the store creates them.
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  ASSERT_TRUE(byPath.saveCredentials(DEVICE, credentials()));
  // A path that already names the .credential file leads to that same file, so both spellings
  // reach the saved data.
  CredentialStore existing(crypto_, std::nullopt, dir_ / "a" / "b" / ".credential");
  EXPECT_TRUE(existing.loadCredentials(DEVICE, EMAIL));
}

}  // namespace
}  // namespace qvn
