// The object-store backend of the service's storage against the real RADOS Gateway that
// s3_client_test.py starts (QVN_TEST_S3); skipped without it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <set>

#include "bases/crypto/Crc32c.hpp"
#include "tools/service/S3ItemStorage.hpp"

namespace {

using namespace qvn::service;

std::optional<S3StorageOptions> options(const std::string& url) {
  const char* path = std::getenv("QVN_TEST_S3");  // the harness's own variable
  if (!path) return std::nullopt;
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in);
  S3StorageOptions o;
  o.location = {j["endpoint"], "", j["region"], {j["accessKey"], j["secretKey"], ""}};
  parseStorageUrl(url, o);
  return o;
}

std::string bytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

long put(const std::string& url, const std::string& body, std::string* etag = nullptr) {
  CURL* curl = curl_easy_init();
  std::string sink, tag;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) -> size_t { return s * n; });
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        std::string line(d, s * n);
        if (strncasecmp(line.c_str(), "etag:", 5) == 0) {
          std::string v = line.substr(5);
          v.erase(0, v.find_first_not_of(' '));
          while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
          *static_cast<std::string*>(u) = v;
        }
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &tag);
  curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  if (etag) *etag = tag;
  return status;
}

std::string readAll(ItemSource& source, std::size_t block) {
  std::string out;
  std::string buffer(block, '\0');
  while (true) {
    std::size_t n = source.read(static_cast<std::int64_t>(out.size()), buffer.data(), block);
    if (n == 0) return out;
    out.append(buffer.data(), n);
  }
}

class S3ItemStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto o = options("s3://storage-test/qvn/");
    if (!o) GTEST_SKIP() << "no gateway (run through s3_client_test.py)";
    storage = std::make_unique<S3ItemStorage>(*o);
    s3::S3Client(o->location).createBucket();
  }

  // Sends the chunks of data to the endpoints begin() names; the replies are what a client commits.
  nlohmann::json upload(const ItemLayout& layout, const std::string& data, const ChunkTargets& targets) {
    nlohmann::json replies = nlohmann::json::array();
    for (std::int64_t k = 1; k <= layout.totalChunks; ++k) {
      std::string chunk = data.substr(layout.chunkOffset(k), layout.chunkLength(k));
      std::string etag;
      EXPECT_EQ(put(targets.endpoints.at(k - 1), chunk, &etag), 200) << k;
      replies.push_back({{"success", true}, {"etag", etag}, {"checksum", std::to_string(qvn::crypto::crc32c(chunk))}});
    }
    return replies;
  }

  std::unique_ptr<S3ItemStorage> storage;
};

constexpr std::int64_t MiB = 1024 * 1024;

TEST_F(S3ItemStorageTest, ChunksPutToPresignedUrlsBecomeOneItem) {
  std::string data = bytes(11 * MiB + 17, 3);
  ItemLayout layout{"u-one", static_cast<std::int64_t>(data.size()), 5 * MiB, 3};
  ChunkTargets targets = storage->begin(layout, "POST");
  EXPECT_EQ(targets.method, "PUT");
  ASSERT_EQ(targets.endpoints.size(), 3u);
  EXPECT_EQ(targets.endpoints[0].rfind("http://127.0.0.1:", 0), 0u) << "absolute URLs of the store";
  EXPECT_FALSE(storage->receivesChunks());

  nlohmann::json replies = upload(layout, data, targets);
  // Another instance (a restarted or second service) finds the upload in the store and completes it.
  S3ItemStorage other(*options("s3://storage-test/qvn/"));
  auto stored = other.storedChunks(layout);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 3u);
  EXPECT_EQ((*stored)[2].size, 1 * MiB + 17);

  other.complete(layout, replies);
  storage->complete(layout, replies);  // a commit sent again finds the item complete
  auto source = storage->open("u-one");
  EXPECT_EQ(source->size(), layout.fileSize);
  EXPECT_TRUE(readAll(*source, 300000) == data);
  char tail[64];
  EXPECT_EQ(source->read(layout.fileSize - 5, tail, sizeof tail), 5u);
  EXPECT_EQ(std::string(tail, 5), data.substr(data.size() - 5));
  EXPECT_EQ(storage->downloadUrl("u-one", "a.bin"), std::nullopt) << "streamed unless redirects are on";

  storage->remove("u-one");
  EXPECT_THROW(storage->open("u-one"), StorageError);
}

TEST_F(S3ItemStorageTest, CommitRefusesMissingShortOrCorruptChunks) {
  struct Case {
    std::string name;
    std::function<void(std::string& chunk2, nlohmann::json& replies)> spoil;
    bool skipChunk2;
    std::string error;
  } cases[] = {
      {"a chunk never sent", [](std::string&, nlohmann::json&) {}, true, "Chunk 2 is missing"},
      {"a short chunk", [](std::string& c, nlohmann::json&) { c.pop_back(); }, false, "Chunk 2 has"},
      {"bytes changed on the way",
       [](std::string& c, nlohmann::json& r) {
         r[1]["checksum"] = std::to_string(qvn::crypto::crc32c(c));  // the client's sum of what it meant to send
         c[100] ^= 1;
         r[1].erase("etag");
       },
       false, "Checksum mismatch for chunk 2"},
      {"a part replaced behind the client's back", [](std::string& c, nlohmann::json&) { c[7] ^= 1; }, false,
       "not the one the client sent"},
  };
  int n = 0;
  for (auto& c : cases) {
    std::string uid = "u-bad-" + std::to_string(n++);
    std::string data = bytes(6 * MiB, 4);
    ItemLayout layout{uid, static_cast<std::int64_t>(data.size()), 5 * MiB, 2};
    ChunkTargets targets = storage->begin(layout, "PUT");
    nlohmann::json replies = upload(layout, data, targets);
    std::string chunk2 = data.substr(5 * MiB);
    c.spoil(chunk2, replies);
    if (c.name == "a part replaced behind the client's back") {
      ASSERT_EQ(put(targets.endpoints[1], chunk2), 200);  // the etag in the replies is of the first send
    } else if (!c.skipChunk2) {
      std::string etag;
      ASSERT_EQ(put(targets.endpoints[1], chunk2, &etag), 200);
      if (replies[1].contains("etag")) replies[1]["etag"] = etag;
    }
    if (c.skipChunk2) {
      storage->remove(uid);
      targets = storage->begin(layout, "PUT");
      std::string etag;
      ASSERT_EQ(put(targets.endpoints[0], data.substr(0, 5 * MiB), &etag), 200);
    }
    try {
      storage->complete(layout, replies);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const StorageError& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << c.name << ": " << e.what();
    }
    storage->remove(uid);
  }
}

// The parts are read back several at a time: every one is checked, and the lowest bad one is named.
TEST_F(S3ItemStorageTest, EveryPartIsCheckedAndTheFirstBadOneNamed) {
  struct Case {
    std::set<int> wrong;  // parts whose reported checksum is off by one
    std::string error;    // empty: accepted
  } cases[] = {{{}, ""}, {{11}, "Checksum mismatch for chunk 11"}, {{9, 2}, "Checksum mismatch for chunk 2"}};
  int n = 0;
  for (const auto& c : cases) {
    std::string uid = "u-parts-" + std::to_string(n++);
    std::string data = bytes(10 * 5 * MiB + 333, 9);
    ItemLayout layout{uid, static_cast<std::int64_t>(data.size()), 5 * MiB, 11};
    ChunkTargets targets = storage->begin(layout, "PUT");
    nlohmann::json replies = upload(layout, data, targets);
    for (int k : c.wrong) {
      auto sum = std::stoull(replies[k - 1]["checksum"].get<std::string>());
      replies[k - 1]["checksum"] = std::to_string((sum + 1) & 0xffffffffULL);
    }
    try {
      storage->complete(layout, replies);
      EXPECT_EQ(c.error, "") << "accepted";
      auto source = storage->open(uid);
      EXPECT_EQ(readAll(*source, 3 * MiB), data);
    } catch (const StorageError& e) {
      EXPECT_NE(c.error, "") << e.what();
      if (!c.error.empty()) {
        EXPECT_EQ(std::string(e.what()), c.error);
      }
      EXPECT_THROW(storage->open(uid), StorageError) << "a refused item stays in the store";
    }
    storage->remove(uid);
  }
}

TEST_F(S3ItemStorageTest, SmallChunksAreRefusedBeforeTheClientSendsAnything) {
  ItemLayout layout{"u-small", 8 * MiB, 4 * MiB, 2};
  EXPECT_THROW(storage->begin(layout, "PUT"), StorageError);
  ItemLayout single{"u-single", 3 * MiB, 4 * MiB, 1};  // one chunk may be of any size
  auto targets = storage->begin(single, "PUT");
  EXPECT_EQ(targets.endpoints.size(), 1u);
  storage->remove("u-single");
  EXPECT_TRUE(storage->storedChunks(single)->empty());
}

TEST_F(S3ItemStorageTest, RedirectsArePresignedGetsWithTheFileName) {
  auto o = options("s3://storage-test/redirect");
  o->redirectDownloads = true;
  S3ItemStorage redirecting(*o);
  std::string data = bytes(1000, 5);
  ItemLayout layout{"u-redirect", 1000, 5 * MiB, 1};
  auto targets = redirecting.begin(layout, "PUT");
  ASSERT_EQ(put(targets.endpoints[0], data), 200);
  redirecting.complete(layout, nlohmann::json::array());
  auto url = redirecting.downloadUrl("u-redirect", "r\xc3\xa9sum\xc3\xa9 1.txt");
  ASSERT_TRUE(url);
  EXPECT_NE(url->find("/storage-test/redirect/u-redirect?"), std::string::npos) << *url;
  EXPECT_NE(url->find("response-content-disposition="), std::string::npos);
  redirecting.remove("u-redirect");
}

TEST(S3StorageUrl, BucketAndPrefix) {
  struct Case {
    std::string url, bucket, prefix;
  } good[] = {{"s3://items", "items", "items/"},
              {"s3://my-bucket/qvn", "my-bucket", "qvn/"},
              {"s3://b.c.d/a/b/", "b.c.d", "a/b/"}};
  for (const auto& c : good) {
    S3StorageOptions o;
    parseStorageUrl(c.url, o);
    EXPECT_EQ(o.location.bucket, c.bucket) << c.url;
    EXPECT_EQ(o.keyPrefix, c.prefix) << c.url;
  }
  for (std::string bad : {"s3://", "s3://ab", "s3://Upper", "http://bucket", "s3://bu_cket", "s3://b?x=1"}) {
    S3StorageOptions o;
    EXPECT_THROW(parseStorageUrl(bad, o), std::invalid_argument) << bad;
  }
}

}  // namespace
