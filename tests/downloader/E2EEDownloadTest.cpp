/*
 * End-to-end checks of how the downloader decrypts encrypted shares, run against a scripted local
 * server. Each fixture encrypts a generated plaintext with the project's own encryptors, writes
 * the ciphertext to a scratch file, and describes the server's answers as a JSON route table. A
 * test may alter that table before starting the server, then runs a download and compares the
 * saved file, the error text, the printed lines or the recorded requests. Live shares get key and
 * tags over extra routes, link-key shares take the key from the URL fragment or a prompt, and
 * upload mode reads everything but the key from the page itself.
 */
#include <gtest/gtest.h>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/downloader/Downloader.hpp"
#include "bases/downloader/EmbeddedE2EEData.hpp"
#include "bases/e2ee/CryptoHelper.hpp"
#include "bases/e2ee/EncryptionMetaStorage.hpp"
#include "bases/e2ee/StreamEncryptor.hpp"
#include "bases/e2ee/UploadStreamEncryptor.hpp"
#include "tests/downloader/TestSupport.hpp"

namespace qvn {
namespace {

using nlohmann::json;
using test::readFile;
using test::ScratchDir;
using test::StandInServer;
using test::writeFile;
namespace fs = std::filesystem;

// Block size of the live-share tests, 256 KiB. The resume test's literal 524288 is exactly two of
// these, so changing this value means changing that number and the expected tag index as well.
constexpr std::uint64_t CHUNK = 262144;

// Lowercase hex with two digits per byte, high nibble first: 0xAF gives "af" and 0x05 gives "05",
// so leading zeros are kept.
std::string hex(const crypto::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Turns an expected exception into its text so table-driven cases can compare messages. If the
// action succeeds, the marker returned matches no expected message, so a missing failure shows up
// as a readable mismatch.
std::string failureOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "<no error>";
}

// A downloader whose key prompt answers from a script.
class ScriptedDownloader : public downloader::Downloader {
 public:
  // The vector is captured by reference and filled through the output callback, so it must outlive
  // the downloader. The fixtures pass their own lines member, which does.
  ScriptedDownloader(std::optional<std::string> answer, std::vector<std::string>& lines)
      : downloader::Downloader([&lines](const std::string& line) { lines.push_back(line); }),
        answer_(std::move(answer)) {}
  int prompts = 0;

 protected:
  // Replaces the interactive prompt. It gives the same answer on each call and counts the calls,
  // so a test can assert both that a prompt happened and that none did; nullopt plays the part of
  // having no input.
  std::optional<std::string> readLine(const std::string& prompt) override {
    EXPECT_EQ(prompt, "Encryption key: ");
    ++prompts;
    return answer_;
  }

 private:
  std::optional<std::string> answer_;
};

class E2EEDownloadTest : public ::testing::Test {
 protected:
  // Member order matters here: out is built from work, so work has to be declared first.
  ScratchDir work;
  fs::path out = work / "out";
  // Three full blocks plus 100 bytes, 786532 in total, so the live tests cover a short final block
  // as well as full ones.
  std::string plain = test::randomBytes(3 * CHUNK + 100, 11);
  // The space is deliberate input for the file name handling: the download routes send it
  // percent-encoded, and the saved file must carry the decoded name.
  std::string name = "secret report.pdf";
  crypto::Bytes key = crypto::CryptoInterface().randomBytes(32);
  crypto::Bytes nonce = crypto::CryptoInterface().randomBytes(12);
  std::vector<std::string> lines;

  void SetUp() override { fs::create_directory(out); }

  // Matches a substring of any captured line, so a test need not know the decoration around the
  // text.
  bool printed(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; });
  }
};

// A live encrypted share: manifest, key exchange, tags and the ciphertext body.
class LiveShareTest : public E2EEDownloadTest {
 protected:
  fs::path cipherFile = work / "cipher.bin";
  json tags;

  // The base SetUp runs first because it creates the output directory. Blocks go through
  // encryptChunk strictly in file order, since the call takes no index. Offsets are 0, 262144,
  // 524288 and 786432, with the last block cut to 100 bytes by the min. The tags are read from the
  // store only after the loop, when all four blocks have been encrypted.
  void SetUp() override {
    E2EEDownloadTest::SetUp();
    auto store = std::make_shared<e2ee::EncryptionMetaStorage>();
    e2ee::StreamEncryptor encryptor(key, nonce, name, plain.size(), store);
    std::string cipher;
    for (std::size_t offset = 0; offset < plain.size(); offset += CHUNK) {
      const std::size_t n = std::min<std::size_t>(CHUNK, plain.size() - offset);
      const crypto::Bytes block = encryptor.encryptChunk(crypto::ByteView(plain).subview(offset, n));
      cipher.append(block.begin(), block.end());
    }
    writeFile(cipherFile, cipher);
    tags = e2ee::tagListToJson(store->load(e2ee::EncryptionMetaStorage::GLOBAL_STREAM));
  }

  // The commitment binds key, chunk size, file size and name together. Chunk size is a parameter
  // so that a case can build a well-formed commitment that disagrees with the manifest.
  std::string commitmentFor(std::uint64_t chunkSize) const {
    return crypto::base64Encode(
        e2ee::CryptoHelper::buildCommitment(key, chunkSize, plain.size(), name, crypto::CryptoInterface()));
  }

  // Builds a fresh table on each call, so one case's edits cannot leak into the next. The mode
  // header on the share page is what announces encryption. The nested braces become JSON objects
  // because each inner element is a pair that starts with a string.
  json routes() const {
    const json mode = {{"Server", "QVN Server/3.7.0"}, {"QVN-Mode", "HTTP+E2EE"}};
    const json manifest = {{"e2eeEnabled", true}, {"filename", name}, {"filesize", plain.size()}, {"chunkSize", CHUNK}};
    return {
        {"/uid", {{"body", "page"}, {"headers", mode}}},
        {"/uid/download",
         {{"bodyFile", cipherFile.string()},
          {"range", true},
          {"headers", {{"Content-Disposition", "attachment; filename=secret%20report.pdf"}}}}},
        {"/uid/e2ee/manifest", {{"body", manifest.dump()}}},
        {"/uid/e2ee/init",
         {{"e2eeInit",
           {{"contentKeyHex", hex(key)}, {"nonceBaseHex", hex(nonce)}, {"commitment", commitmentFor(CHUNK)}}}}},
        {"/uid/e2ee/tags", {{"body", json{{"tags", tags}}.dump()}}},
    };
  }

  std::string download(const StandInServer& server, bool resume = false) {
    downloader::Downloader downloader([this](const std::string& line) { lines.push_back(line); });
    return downloader.downloadFile(server.url("/uid"), out.string(), std::nullopt, resume);
  }

  // Collects the query part of each tag request in the order received. A path without a question
  // mark would come back whole, because npos + 1 wraps to 0.
  std::vector<std::string> tagQueries(const StandInServer& server) const {
    std::vector<std::string> queries;
    for (const auto& r : server.requests()) {
      const std::string path = r["path"];
      if (path.rfind("/uid/e2ee/tags", 0) == 0) queries.push_back(path.substr(path.find('?') + 1));
    }
    return queries;
  }
};

TEST_F(LiveShareTest, DecryptsByteIdentically) {
  StandInServer server(routes());
  const std::string path = download(server);
  EXPECT_EQ(fs::path(path), out / name);
  EXPECT_EQ(readFile(path), plain);
  EXPECT_TRUE(printed("🔒 End-to-end encryption detected"));
  // Four blocks fit in one request for up to 100 tags, so exactly one query is expected.
  EXPECT_EQ(tagQueries(server), std::vector<std::string>{"start=0&count=100"});
}

TEST_F(LiveShareTest, ResumeAtBlockTwoFetchesTagsFromIndexTwo) {
  StandInServer server(routes());
  // The partial file holds plaintext, not ciphertext: its 524288 bytes are two decrypted blocks,
  // so the download must continue at block 2 with both the byte range and the tag index.
  writeFile(out / name, plain.substr(0, 524288));
  const std::string path = download(server, true);
  EXPECT_EQ(readFile(path), plain);
  std::string range;
  for (const auto& r : server.requests()) {
    // Only GET requests to the body route count, and the last one wins. A request without a Range
    // header yields an empty string, which fails the comparison below instead of throwing.
    if (r["method"] == "GET" && r["path"] == "/uid/download") range = r["headers"].value("Range", "");
  }
  EXPECT_EQ(range, "bytes=524288-");
  EXPECT_EQ(tagQueries(server), std::vector<std::string>{"start=2&count=100"});
}

TEST_F(LiveShareTest, ContextAndDecryptionFailures) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string message;
  };
  // Each case breaks one step of the exchange. Erasing the second tag from a copy leaves those of
  // blocks 0, 2 and 3, and the error must name chunk 1, the one that is gone. The chunk size case
  // commits to 131072 while the manifest still says 262144, so the recomputed commitment differs.
  // Errors met while fetching tags carry the "HTTP download failed" prefix, while those of the key
  // exchange do not.
  const std::vector<Case> cases = {
      {"missing tag",
       [&](json& r) {
         json some = tags;
         some.erase(1);
         r["/uid/e2ee/tags"]["body"] = json{{"tags", some}}.dump();
       },
       "HTTP download failed: Missing tag for chunk 1"},
      {"no commitment", [](json& r) { r["/uid/e2ee/init"]["e2eeInit"].erase("commitment"); },
       "E2EE init response missing required fields"},
      {"init refused",
       [](json& r) {
         r["/uid/e2ee/init"] = {{"status", 500}, {"body", "no"}};
       },
       "E2EE key exchange failed: HTTP 500"},
      {"other chunk size", [&](json& r) { r["/uid/e2ee/init"]["e2eeInit"]["commitment"] = commitmentFor(131072); },
       "E2EE commitment verification failed - possible MITM attack"},
      {"tags refused",
       [](json& r) {
         r["/uid/e2ee/tags"] = {{"status", 500}};
       },
       "HTTP download failed: Failed to fetch E2EE tags: HTTP 500"},
  };
  for (const auto& c : cases) {
    json r = routes();
    c.change(r);
    StandInServer server(r);
    EXPECT_EQ(failureOf([&] { download(server); }), c.message) << c.name;
  }
}

TEST_F(LiveShareTest, AnnouncedEncryptionWithoutAManifestSavesNothing) {
  // A relay that strips the manifest must not turn an encrypted share into a "successful" ciphertext file.
  struct Case {
    std::string name;
    std::optional<json> manifest;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "the manifest route answered HTTP 404"},
      {"not JSON", json{{"body", "<html>"}}, "the manifest is not a JSON object"},
      {"encryption off", json{{"body", R"({"e2eeEnabled": false})"}}, "the manifest reports encryption off"},
  };
  for (const auto& c : cases) {
    json r = routes();
    r.erase("/uid/e2ee/manifest");
    // With no replacement the route stays erased and the server answers 404, which the first case
    // expects.
    if (c.manifest) r["/uid/e2ee/manifest"] = *c.manifest;
    StandInServer server(r);
    std::string message = "<no error>";
    // Only DownloadError is caught, so an exception of an unrelated type fails the test instead of
    // passing as the expected refusal.
    try {
      download(server);
    } catch (const downloader::DownloadError& error) {
      message = error.what();
    }
    EXPECT_NE(message.find("announced end-to-end encryption"), std::string::npos) << c.name << ": " << message;
    EXPECT_NE(message.find(c.problem), std::string::npos) << c.name << ": " << message;
    // Checking the whole directory also catches a partial file or one saved under a different
    // name.
    EXPECT_TRUE(fs::is_empty(out)) << c.name;
  }
}

// --- A live share whose key is in its link ---------------------------------------------------------

class LinkKeyTest : public LiveShareTest {
 protected:
  // The manifest now carries the nonce base and the commitment, which otherwise arrive with the
  // key exchange. The body is stored as text, so it is parsed, extended and dumped again. The init
  // route refuses with 403, so falling back to an exchange could not succeed.
  json linkRoutes() const {
    json r = routes();
    json manifest = json::parse(r["/uid/e2ee/manifest"]["body"].get<std::string>());
    manifest["keyInLink"] = true;
    manifest["nonceBase"] = crypto::base64Encode(nonce);
    manifest["commitment"] = commitmentFor(CHUNK);
    r["/uid/e2ee/manifest"]["body"] = manifest.dump();
    r["/uid/e2ee/init"] = {{"status", 403}, {"body", "Key exchange disabled"}};
    return r;
  }

  bool postedInit(const StandInServer& server) const {
    for (const auto& r : server.requests()) {
      if (r["path"].get<std::string>().find("/e2ee/init") != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(LinkKeyTest, KeyFromTheFragmentDecryptsWithoutAnExchange) {
  StandInServer server(linkRoutes());
  // With no scripted answer, the fragment is the only place the key can come from.
  ScriptedDownloader downloader(std::nullopt, lines);
  const std::string path = downloader.downloadFile(server.url("/uid#" + crypto::base64Encode(key)), out.string());
  EXPECT_EQ(readFile(path), plain);
  EXPECT_EQ(downloader.prompts, 0);
  EXPECT_FALSE(postedInit(server));
  EXPECT_TRUE(printed("✓ Encryption key verified successfully"));
  // The fragment must stay on the client, so the key text may not appear anywhere in a recorded
  // request.
  for (const auto& r : server.requests()) EXPECT_EQ(r.dump().find(crypto::base64Encode(key)), std::string::npos);
}

TEST_F(LinkKeyTest, LinkWithoutItsFragmentAsksForTheKey) {
  StandInServer server(linkRoutes());
  ScriptedDownloader downloader(crypto::base64Encode(key), lines);
  EXPECT_EQ(readFile(downloader.downloadFile(server.url("/uid"), out.string())), plain);
  EXPECT_EQ(downloader.prompts, 1);
  EXPECT_FALSE(postedInit(server));
}

// Whatever the way to the sharer does to the manifest, a key in the link is never traded for an
// exchange, and a manifest that does not match the key stops the download before any data.
TEST_F(LinkKeyTest, AlteredManifestsOrAWrongKeyFail) {
  struct Case {
    std::string name;
    std::function<void(json&)> change;
    std::string fragment;
    std::string message;
  };
  const std::string good = crypto::base64Encode(key);
  const auto editManifest = [](json& r, const std::function<void(json&)>& edit) {
    json m = json::parse(r["/uid/e2ee/manifest"]["body"].get<std::string>());
    edit(m);
    r["/uid/e2ee/manifest"]["body"] = m.dump();
  };
  // The first case swaps in the ordinary live routes, where an exchange would succeed, and still
  // expects a refusal. The wrong key has the correct length of 32 bytes, so it is the commitment
  // that rejects it. The changed file name gives the same message because the name is part of the
  // commitment. The short nonce base has 8 bytes instead of the 12 used by the fixture.
  const std::vector<Case> cases = {
      {"plain manifest, working exchange",
       [&](json& r) {
         r = routes();  // an exchange that would hand out some key
       },
       good, "E2EE manifest missing nonceBase or commitment for the key in the link"},
      {"wrong key", [](json&) {}, crypto::base64Encode(crypto::Bytes(32, 9)),
       "Encryption key verification failed - incorrect key provided"},
      {"other file name", [&](json& r) { editManifest(r, [](json& m) { m["filename"] = "other.pdf"; }); }, good,
       "Encryption key verification failed - incorrect key provided"},
      {"short nonce base",
       [&](json& r) { editManifest(r, [](json& m) { m["nonceBase"] = crypto::base64Encode(crypto::Bytes(8, 1)); }); },
       good, "E2EE manifest has an invalid nonceBase"},
  };
  for (const auto& c : cases) {
    json r = linkRoutes();
    c.change(r);
    StandInServer server(r);
    ScriptedDownloader downloader(std::nullopt, lines);
    EXPECT_EQ(failureOf([&] { downloader.downloadFile(server.url("/uid#" + c.fragment), out.string()); }), c.message)
        << c.name;
    EXPECT_FALSE(postedInit(server)) << c.name;
    EXPECT_FALSE(fs::exists(out / name)) << c.name;
  }
}

// --- Upload mode: the item's page carries the encryption data -----------------------------------

class UploadModeTest : public E2EEDownloadTest {
 protected:
  static constexpr std::uint64_t UPLOAD_CHUNK = 1 << 20;
  fs::path cipherFile = work / "upload-cipher.bin";
  json page;

  // The base plaintext is replaced before the encryptor is built, because its size is passed to
  // the constructor. The new size is 2097485 bytes: two blocks of 1 MiB and one of 333 bytes.
  void SetUp() override {
    E2EEDownloadTest::SetUp();
    plain = test::randomBytes(2 * UPLOAD_CHUNK + 333, 21);
    e2ee::UploadStreamEncryptor encryptor(key, nonce, name, plain.size(), UPLOAD_CHUNK);
    // Encrypted out of order, as concurrent upload workers do.
    std::vector<std::string> blocks(3);
    // The explicit index frees the encryption order, and storing by index restores file order for
    // the ciphertext. Block 2 comes first, at offset 2097152 with 333 bytes.
    for (std::uint64_t index : {2u, 0u, 1u}) {
      const std::size_t offset = index * UPLOAD_CHUNK;
      const std::size_t n = std::min<std::size_t>(UPLOAD_CHUNK, plain.size() - offset);
      const crypto::Bytes block = encryptor.encryptChunk(crypto::ByteView(plain).subview(offset, n), index);
      blocks[index].assign(block.begin(), block.end());
    }
    std::string cipher;
    for (const auto& b : blocks) cipher += b;
    writeFile(cipherFile, cipher);
    // Taken after the last block so that the tags of all three are included. The resulting page
    // data holds no key; that has to come from the link or the prompt.
    const auto commit = encryptor.commitData();
    page = {{"manifest", {{"filename", name}, {"filesize", plain.size()}, {"chunkSize", UPLOAD_CHUNK}}},
            {"tags", commit["tags"]},
            {"nonceBase", commit["nonceBase"]},
            {"commitment", commit["commitment"]}};
  }

  // Packs the data as JSON, then zlib, then base64, inside a quoted script variable; base64
  // contains no quote characters that could end the string early. There are no manifest, tag or
  // init routes, so the page is the only source of encryption data.
  json routes(const json& data) const {
    const std::string payload = crypto::base64Encode(downloader::zlibDeflate(data.dump()));
    const std::string html = "<html><script>\nwindow.EMBEDDED_E2EE_DATA = '" + payload + "';\n</script></html>";
    return {{"/0.upl", {{"body", html}, {"headers", {{"QVN-Mode", "HTTP+E2EE+Upload"}}}}},
            {"/0.upl/download",
             {{"bodyFile", cipherFile.string()},
              {"range", true},
              {"headers", {{"Content-Disposition", "attachment; filename*=UTF-8''secret%20report.pdf"}}}}}};
  }
};

TEST_F(UploadModeTest, KeyFromTheFragmentIsUsedWithoutAPrompt) {
  StandInServer server(routes(page));
  ScriptedDownloader downloader(std::nullopt, lines);
  const std::string path = downloader.downloadFile(server.url("/0.upl#" + crypto::base64Encode(key)), out.string());
  EXPECT_EQ(readFile(path), plain);
  EXPECT_EQ(downloader.prompts, 0);
  EXPECT_TRUE(printed("✓ Encryption key verified successfully"));
  EXPECT_TRUE(printed("WebRTC not supported, using HTTP download..."));
}

TEST_F(UploadModeTest, ShortFragmentKeyLeadsToThePrompt) {
  StandInServer server(routes(page));
  // A 16-byte fragment key is not usable, so the user is asked once. The spaces around the answer
  // check that typed or pasted keys are trimmed.
  ScriptedDownloader downloader("  " + crypto::base64Encode(key) + "  ", lines);
  const std::string path =
      downloader.downloadFile(server.url("/0.upl#" + crypto::base64Encode(crypto::Bytes(16, 7))), out.string());
  EXPECT_EQ(readFile(path), plain);
  EXPECT_EQ(downloader.prompts, 1);
  EXPECT_TRUE(printed("This file is encrypted. Please enter the encryption key:"));
}

TEST_F(UploadModeTest, KeyProblemsCarryTheirMessages) {
  struct Case {
    std::string fragment;
    std::optional<std::string> answer;
    std::string message;
  };
  // A fragment key of the right length but wrong value fails verification. With no fragment the
  // prompt decides: an empty answer and no answer give the same message, and a 16-byte key is
  // rejected by its length.
  const std::vector<Case> cases = {
      {crypto::base64Encode(crypto::Bytes(32, 9)), std::nullopt,
       "Encryption key verification failed - incorrect key provided"},
      {"", "", "Invalid encryption key: Encryption key is required to download this file"},
      {"", std::nullopt, "Invalid encryption key: Encryption key is required to download this file"},
      {"", crypto::base64Encode(crypto::Bytes(16, 1)),
       "Invalid encryption key: Invalid key length: 16 bytes (expected 32 bytes for AES-256)"},
  };
  for (const auto& c : cases) {
    StandInServer server(routes(page));
    ScriptedDownloader downloader(c.answer, lines);
    const std::string url = server.url("/0.upl") + (c.fragment.empty() ? "" : "#" + c.fragment);
    EXPECT_EQ(failureOf([&] { downloader.downloadFile(url, out.string()); }), c.message) << c.fragment;
  }
}

TEST_F(UploadModeTest, WithoutCommitmentAWrongKeyFailsAtTheFirstBlock) {
  json data = page;
  // Without a commitment the key cannot be checked up front, so the wrong key is noticed only when
  // block authentication fails during the download.
  data.erase("commitment");
  StandInServer server(routes(data));
  ScriptedDownloader downloader(std::nullopt, lines);
  const std::string message = failureOf([&] {
    downloader.downloadFile(server.url("/0.upl#" + crypto::base64Encode(crypto::Bytes(32, 9))), out.string());
  });
  // Only the prefix is compared, which shows the stage that failed without fixing the rest of the
  // text.
  EXPECT_EQ(message.rfind("HTTP download failed: ", 0), 0u) << message;
}

TEST_F(UploadModeTest, MissingNonceBaseIsReported) {
  json data = page;
  data.erase("nonceBase");
  StandInServer server(routes(data));
  ScriptedDownloader downloader(std::nullopt, lines);
  EXPECT_EQ(
      failureOf([&] { downloader.downloadFile(server.url("/0.upl#" + crypto::base64Encode(key)), out.string()); }),
      "E2EE embedded data missing nonceBase for upload mode");
}

TEST(EmbeddedE2EEData, FindsAndDecodesThePayload) {
  const json data = {{"manifest", {{"filename", "a"}}}, {"tags", json::array()}};
  const std::string payload = crypto::base64Encode(downloader::zlibDeflate(data.dump()));
  // Either quote style is accepted, with or without spaces around the equals sign, but the closing
  // quote must match the opening one.
  EXPECT_EQ(downloader::findEmbeddedE2EEPayload("x EMBEDDED_E2EE_DATA=\"" + payload + "\"; y"), payload);
  EXPECT_EQ(downloader::findEmbeddedE2EEPayload("EMBEDDED_E2EE_DATA = '" + payload + "'"), payload);
  EXPECT_FALSE(downloader::findEmbeddedE2EEPayload("EMBEDDED_E2EE_DATA = '" + payload + "\""));
  EXPECT_FALSE(downloader::findEmbeddedE2EEPayload("<html>nothing here</html>"));
  EXPECT_EQ(downloader::decodeEmbeddedE2EEPayload(payload), data);
  // The three bad payloads fail at successive layers: text that is not base64, valid base64 that
  // is not zlib data, and a proper zlib stream whose content is not JSON. Only the middle one
  // reports an inflate error; the other two are format errors.
  EXPECT_THROW(downloader::decodeEmbeddedE2EEPayload("@@@@"), downloader::EmbeddedDataFormatError);
  EXPECT_THROW(downloader::decodeEmbeddedE2EEPayload(crypto::base64Encode(std::string("not zlib at all"))),
               downloader::EmbeddedDataInflateError);
  EXPECT_THROW(downloader::decodeEmbeddedE2EEPayload(crypto::base64Encode(downloader::zlibDeflate("{not json"))),
               downloader::EmbeddedDataFormatError);
}

}  // namespace
}  // namespace qvn
