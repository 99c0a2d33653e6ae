// SigV4 against AWS's published vectors (fixtures/sigv4-vectors.json names their sources), and the
// store's XML replies read without entity expansion.
#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tools/service/s3/SigV4.hpp"
#include "tools/service/s3/XmlReply.hpp"

namespace {

using namespace qvn::service::s3;
using nlohmann::json;

json fixture() {
  std::ifstream in(std::string(QVN_SOURCE_ROOT) + "/tests/service/fixtures/sigv4-vectors.json");
  return json::parse(in);
}

std::time_t parseAmzDate(const std::string& text) {
  std::tm tm{};
  strptime(text.c_str(), "%Y%m%dT%H%M%SZ", &tm);
  return timegm(&tm);
}

Pairs pairs(const json& list) {
  Pairs out;
  for (const auto& entry : list) out.emplace_back(entry[0].get<std::string>(), entry[1].get<std::string>());
  return out;
}

struct Vector {
  std::string name;
  SigV4 signer;
  SignRequest request;
  std::time_t when;
  long expires;
  bool signBody;
  json expected;
};

std::vector<Vector> vectors() {
  json all = fixture();
  std::vector<Vector> out;
  for (const auto& c : all["cases"]) {
    const json& creds = all[c["source"] == "suite" ? "suiteCredentials" : "s3Credentials"];
    Credentials credentials{creds["accessKeyId"], creds["secretAccessKey"], c.value("sessionToken", "")};
    std::string body = c.value("body", "");
    SignRequest request{c["method"], c["path"], pairs(c["query"]), pairs(c["headers"]),
                        c.value("unsignedPayload", false) ? std::string(UNSIGNED_PAYLOAD) : sha256Hex(body)};
    out.push_back({c["name"], SigV4(credentials, creds["region"], creds["service"]), request,
                   parseAmzDate(creds["time"]), creds["expires"].get<long>(), c.value("signBody", false), c});
  }
  return out;
}

std::string signatureOf(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  return at == std::string::npos ? "" : text.substr(at + marker.size(), 64);
}

TEST(SigV4, HeaderSignaturesMatchThePublishedVectors) {
  auto all = vectors();
  ASSERT_GE(all.size(), 10u);
  for (const auto& v : all) {
    if (!v.expected.contains("headerSignature")) continue;
    Pairs added = v.signer.signHeaders(v.request, v.when, v.signBody);
    ASSERT_EQ(added.back().first, "Authorization") << v.name;
    EXPECT_EQ(signatureOf(added.back().second, "Signature="), v.expected["headerSignature"]) << v.name;
    if (v.expected.contains("canonicalRequest")) {
      SignRequest withAdded = v.request;
      withAdded.headers.insert(withAdded.headers.end(), added.begin(), added.end() - 1);
      EXPECT_EQ(v.signer.canonicalRequest(withAdded), v.expected["canonicalRequest"]) << v.name;
    }
  }
}

TEST(SigV4, PresignedQueriesMatchThePublishedVectors) {
  for (const auto& v : vectors()) {
    if (!v.expected.contains("querySignature")) continue;
    std::string query = v.signer.presignQuery(v.request, v.when, std::chrono::seconds(v.expires));
    EXPECT_EQ(signatureOf(query, "X-Amz-Signature="), v.expected["querySignature"]) << v.name;
    if (v.expected.contains("presignedQuery")) {
      EXPECT_EQ(query, v.expected["presignedQuery"]) << v.name;
    }
  }
}

TEST(SigV4, TheAuthorizationNamesTheScopeAndSignedHeaders) {
  SigV4 signer({"AKIAIOSFODNN7EXAMPLE", "secret", ""}, "eu-west-1", "s3");
  SignRequest request{"GET", "/b/k", {}, {{"Host", "h"}, {"Range", "bytes=0-1"}}, sha256Hex("")};
  Pairs added = signer.signHeaders(request, parseAmzDate("20240102T030405Z"), true);
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0], (std::pair<std::string, std::string>{"X-Amz-Date", "20240102T030405Z"}));
  EXPECT_EQ(added[1].first, "X-Amz-Content-Sha256");
  EXPECT_EQ(added[2].second.substr(0, 153),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20240102/eu-west-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, Signature=");
  EXPECT_EQ(added[2].second.find("secret"), std::string::npos);
}

TEST(SigV4, EncodingOfKeysAndQueries) {
  struct Case {
    std::string path, wire;
  } cases[] = {{"/b/a b/c", "/b/a%20b/c"},   {"/b/x+y=z", "/b/x%2By%3Dz"}, {"/b/~._-", "/b/~._-"},
               {"/b/\xc3\xa9", "/b/%C3%A9"}, {"/b/a//b", "/b/a//b"},       {"/b/50%", "/b/50%25"}};
  for (const auto& c : cases) EXPECT_EQ(encodePath(c.path), c.wire) << c.path;
  EXPECT_EQ(encodeQuery({{"uploadId", "a/b+c"}, {"partNumber", "2"}, {"uploads", ""}}),
            "partNumber=2&uploadId=a%2Fb%2Bc&uploads=");
}

TEST(SigV4, RefusesHeadersThatWouldSplitTheRequest) {
  SigV4 signer({"K", "S", ""}, "us-east-1", "s3");
  for (Pairs headers : {Pairs{{"Host", "h"}, {"X-A", "v\r\nInjected: 1"}}, Pairs{{"Host", "h"}, {"Bad Name", "v"}}}) {
    SignRequest request{"GET", "/b", {}, headers, sha256Hex("")};
    EXPECT_THROW(signer.signHeaders(request, 0, true), std::invalid_argument);
  }
}

TEST(XmlReply, ReadsTextsAndRecordsWithOrWithoutNamespace) {
  for (std::string ns : {"", " xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\""}) {
    XmlReply reply("<?xml version=\"1.0\"?><ListPartsResult" + ns +
                   "><IsTruncated>false</IsTruncated><Part><PartNumber>1</PartNumber><ETag>&quot;e1&quot;</ETag>"
                   "<Size>5</Size></Part><Part><PartNumber>2</PartNumber><ETag>\"e2\"</ETag><Size>3</Size></Part>"
                   "</ListPartsResult>");
    EXPECT_EQ(reply.rootName(), "ListPartsResult");
    EXPECT_EQ(reply.text("IsTruncated"), "false");
    EXPECT_EQ(reply.text("Missing"), std::nullopt);
    auto parts = reply.records("Part");
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]["ETag"], "\"e1\"");
    EXPECT_EQ(parts[1]["Size"], "3");
  }
}

TEST(XmlReply, NeitherLoadsNorExpandsExternalEntities) {
  XmlReply reply(
      "<?xml version=\"1.0\"?><!DOCTYPE Error [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<Error><Code>A&x;B</Code></Error>");
  EXPECT_EQ(reply.text("Code"), "AB");
}

TEST(XmlReply, RefusesWhatIsNotXml) {
  for (std::string body : {"", "not xml", "<a><b></a>", "<Error>"})
    EXPECT_THROW(XmlReply reply(body), std::runtime_error) << body;
}

}  // namespace
