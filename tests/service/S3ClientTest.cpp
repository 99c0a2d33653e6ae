// The S3 client against a real RADOS Gateway: s3_client_test.py starts one and names its settings
// file in QVN_TEST_S3. Without it the tests are skipped.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/service/s3/S3Client.hpp"

namespace {

using namespace qvn::service::s3;

std::optional<StoreLocation> gateway(const std::string& bucket) {
  const char* path = std::getenv("QVN_TEST_S3");  // the harness's own variable, not a program setting
  if (!path) return std::nullopt;
  std::ifstream in(path);
  auto j = nlohmann::json::parse(in);
  return StoreLocation{j["endpoint"], bucket, j["region"], {j["accessKey"], j["secretKey"], ""}};
}

std::string randomBytes(std::size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

struct Http {
  long status = 0;
  std::string body;
  std::string etag;
};

// A request with no credentials of its own, as a client holding a pre-signed URL makes it.
Http plainRequest(const std::string& method, const std::string& url, const std::string& body = {}) {
  CURL* curl = curl_easy_init();
  Http out;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  if (method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  curl_easy_setopt(
      curl, CURLOPT_HEADERFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
        std::string line(d, s * n);
        if (line.size() > 5 && strncasecmp(line.c_str(), "etag:", 5) == 0) {
          auto* etag = static_cast<std::string*>(u);
          *etag = line.substr(5);
          etag->erase(0, etag->find_first_not_of(' '));
          while (!etag->empty() && (etag->back() == '\r' || etag->back() == '\n')) etag->pop_back();
        }
        return s * n;
      });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.etag);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  return out;
}

class S3ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto location = gateway("client-test");
    if (!location) GTEST_SKIP() << "no gateway (run through s3_client_test.py)";
    client = std::make_unique<S3Client>(*location);
    client->createBucket();
  }
  std::unique_ptr<S3Client> client;
};

TEST_F(S3ClientTest, MultipartThroughPresignedPartsReadsBackWhole) {
  const std::string key = "items/a b+c";  // a key that needs encoding in paths and signatures
  std::string first = randomBytes(5 << 20, 1), second = randomBytes(123457, 2);
  std::string id = client->createMultipartUpload(key);
  Http put1 = plainRequest("PUT", client->presignUploadPart(key, id, 1, std::chrono::seconds(600)), first);
  Http put2 = plainRequest("PUT", client->presignUploadPart(key, id, 2, std::chrono::seconds(600)), second);
  ASSERT_EQ(put1.status, 200) << put1.body;
  ASSERT_EQ(put2.status, 200) << put2.body;

  auto parts = client->listParts(key, id);
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0].number, 1);
  EXPECT_EQ(parts[0].size, first.size());
  EXPECT_EQ(parts[0].etag, put1.etag);
  EXPECT_EQ(parts[1].size, second.size());
  client->completeMultipartUpload(key, id, parts);

  auto info = client->headObject(key);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->size, first.size() + second.size());
  std::string whole;
  EXPECT_EQ(client->getObject(key, std::nullopt,
                              [&](const char* d, std::size_t n) {
                                whole.append(d, n);
                                return true;
                              }),
            200);
  EXPECT_TRUE(whole == first + second);

  // A range across the part boundary, streamed, and a pre-signed GET fetched without credentials.
  std::string range;
  EXPECT_EQ(client->getObject(key, ByteRange{first.size() - 10, first.size() + 9},
                              [&](const char* d, std::size_t n) {
                                range.append(d, n);
                                return true;
                              }),
            206);
  EXPECT_TRUE(range == whole.substr(first.size() - 10, 20));
  Http fetched = plainRequest("GET", client->presignGet(key, std::chrono::seconds(60)));
  EXPECT_EQ(fetched.status, 200);
  EXPECT_TRUE(fetched.body == whole);

  client->deleteObject(key);
  EXPECT_FALSE(client->headObject(key));
  client->deleteObject(key);  // deleting what is gone is no error
}

TEST_F(S3ClientTest, TheGatewayRefusesAlteredOrForeignSignatures) {
  const std::string key = "items/refused";
  std::string id = client->createMultipartUpload(key);
  std::string url = client->presignUploadPart(key, id, 1, std::chrono::seconds(600));
  struct Case {
    std::string name, url;
  } cases[] = {
      {"another part number", std::string(url).replace(url.find("partNumber=1"), 12, "partNumber=2")},
      {"another key", std::string(url).replace(url.find("refused"), 7, "refusex")},
      {"a longer lifetime", std::string(url).replace(url.find("X-Amz-Expires=600"), 17, "X-Amz-Expires=900")},
  };
  for (const auto& c : cases) {
    Http put = plainRequest("PUT", c.url, "data");
    EXPECT_EQ(put.status, 403) << c.name << ": " << put.body;
  }
  EXPECT_TRUE(client->listParts(key, id).empty());

  auto location = client->location();
  location.credentials.secretAccessKey += "x";
  try {
    S3Client(location).headObject(key);
    ADD_FAILURE() << "a wrong secret was accepted";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 403);
  }
  client->abortMultipartUpload(key, id);
  try {
    client->listParts(key, id);
    ADD_FAILURE() << "an aborted upload still lists parts";
  } catch (const S3Error& e) {
    EXPECT_EQ(e.status(), 404);  // NoSuchUpload on AWS, NoSuchKey from radosgw
  }
}

TEST_F(S3ClientTest, AnExpiredPresignedUrlIsRefused) {
  client->putObject("items/small", "hello");
  Http ok = plainRequest("GET", client->presignGet("items/small", std::chrono::seconds(30)));
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "hello");
  Http expired = plainRequest("GET", client->presignGet("items/small", std::chrono::seconds(0)));
  EXPECT_EQ(expired.status, 403);
}

}  // namespace
