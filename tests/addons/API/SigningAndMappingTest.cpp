// The device client's signing inputs against values Python's hashlib and json compute
// (signing_fixtures.json, written by make_fixtures.py), and the plain client's URL and form rules.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"
#include "addons/API/RequestSigning.hpp"
#include "addons/API/ServiceURL.hpp"
#include "app/AddonRecord.hpp"

namespace qvn {
namespace {

using addons::api::DefaultAPIHandler;
using addons::api::DeviceAPIHandler;

// Reads the file anew on each call and returns the whole document by value. A missing file gives
// the parser empty input, which makes it throw, so the test fails instead of running without
// cases.
nlohmann::json fixtures() {
  std::ifstream in(std::string(QVN_SOURCE_ROOT) + "/tests/addons/API/signing_fixtures.json");
  return nlohmann::json::parse(in);
}

// A complete set with every field filled in. RefusesMissingCredentials relies on that: it empties
// one field at a time and expects that field alone to cause the refusal.
DeviceCredentials credentialsWith(const crypto::ECKeyPair& keys) {
  return {.sessionToken = "v3.public.token",
          .deviceId = "0123456789abcdef0123456789abcdef",
          .privateKey = keys.privateKey,
          .crypto = crypto::CryptoInterface(),
          .serverTime = 1700000000};
}

TEST(BodyHashTest, MatchesPythonsBlake2bOverTheWholeBodyOrItsEnds) {
  const crypto::CryptoInterface crypto;
  const auto cases = fixtures()["bodyHashes"];
  // Without a lower bound, a fixture file that lost its cases would let the loop below pass
  // without checking anything.
  ASSERT_GE(cases.size(), 7u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c["name"].get<std::string>());
    EXPECT_EQ(addons::api::bodyHash(crypto, c["body"].get<std::string>()), c["hash"].get<std::string>());
  }
}

TEST(BodyHashTest, OnlyTheFirstAndLast128BytesOfALongBodyCount) {
  const crypto::CryptoInterface crypto;
  // Of 600 bytes, the hash covers 0 to 127 and 472 to 599; the three changes below probe the
  // middle and the inner edge of each end.
  std::string a(600, 'x');
  std::string b = a;
  b[300] = 'y';  // in the middle: not covered
  EXPECT_EQ(addons::api::bodyHash(crypto, a), addons::api::bodyHash(crypto, b));
  // b still differs at 300, which was just shown not to matter, so a different hash here comes
  // from byte 127 alone.
  b[127] = 'y';  // the last byte of the first half
  EXPECT_NE(addons::api::bodyHash(crypto, a), addons::api::bodyHash(crypto, b));
  std::string c = a;
  // 600 - 128 = 472, the first byte of the covered tail; c starts again from a, so this is its one
  // difference.
  c[600 - 128] = 'y';  // the first byte of the last half
  EXPECT_NE(addons::api::bodyHash(crypto, a), addons::api::bodyHash(crypto, c));
}

TEST(SignedTextTest, CompactJSONIsPythonsSerialization) {
  const nlohmann::json cases = fixtures()["compactJSON"];  // a range-for over a temporary's member would dangle
  for (const auto& c : cases) {
    // The comparison is exact because this text is what gets signed: a stray space or another
    // escape would change the hash and with it the signature.
    EXPECT_EQ(addons::api::compactJSON(c["value"]), c["text"].get<std::string>());
  }
}

TEST(SignedTextTest, BodyTextByMethod) {
  struct Case {
    std::string method;
    RequestOptions options;
    std::string text;
  };
  // GET signs an empty text even when a body is given. POST signs the JSON, or else the raw body,
  // or nothing. PUT signs the raw body even when JSON is present. The lower-case "post" shows that
  // the method's case does not matter.
  const std::vector<Case> cases = {
      {"GET", RequestOptions{.json = nlohmann::json{{"a", 1}}, .body = "ignored"}, ""},
      {"post", RequestOptions{.json = nlohmann::json{{"a", "\u00e9"}, {"b", {1, 2}}}}, R"({"a":"\u00e9","b":[1,2]})"},
      {"POST", RequestOptions{.body = "raw text"}, "raw text"},
      {"POST", RequestOptions{}, ""},
      {"PUT", RequestOptions{.json = nlohmann::json{{"a", 1}}, .body = "chunk bytes"}, "chunk bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.text);
    EXPECT_EQ(addons::api::signedBodyText(c.method, c.options), c.text);
  }
}

TEST(SignedTextTest, CanonicalStringLayout) {
  // The layout is the method in capitals, a space and the path, then the time and the body hash on
  // lines of their own. Nothing follows the hash, so with an empty one the text ends in the
  // newline after the time.
  EXPECT_EQ(addons::api::canonicalString("post", "/api/upload", 1700000123, "abc"),
            "POST /api/upload\n1700000123\nabc");
  EXPECT_EQ(addons::api::canonicalString("GET", "/version", 0, ""), "GET /version\n0\n");
}

TEST(SignedHeadersTest, TheSignatureVerifiesOverTheCanonicalStringPythonWouldBuild) {
  const crypto::CryptoInterface crypto;
  const auto keys = crypto.generateKeyPair();
  // The test only asks this client for headers, so the address need not answer. It passes
  // 1700000100 as the time, which differs from the credentials' 1700000000, so the headers must
  // use the argument.
  const DeviceAPIHandler client("http://127.0.0.1:1", credentialsWith(keys));
  const auto hashes = fixtures()["bodyHashes"];
  // The cases below depend on the order of the fixtures: the first entry supplies the hash for
  // requests without a body, the second the hash of {"a":1}.
  const std::string emptyHash = hashes[0]["hash"];
  const std::string smallHash = hashes[1]["hash"];
  // Guards that order; a reordered file stops here instead of failing later as a bad signature.
  ASSERT_EQ(hashes[1]["body"], R"({"a":1})");

  struct Case {
    std::string method, endpoint, ns;
    RequestOptions options;
    std::string canonical;
  };
  // The first two rows differ in parameters and in the leading slash yet share one canonical
  // string: the query is not signed and the slash makes no difference. A query written into the
  // endpoint is cut off as well.
  const std::vector<Case> cases = {
      {"GET", "upload", "api", RequestOptions{.params = {{"size", 1}}}, "GET /api/upload\n1700000100\n" + emptyHash},
      {"GET", "/upload", "api", RequestOptions{.params = {{"size", 2}, {"x", "y"}}},
       "GET /api/upload\n1700000100\n" + emptyHash},
      {"GET", "version?format=json", "", RequestOptions{}, "GET /version\n1700000100\n" + emptyHash},
      {"POST", "device/login", "api", RequestOptions{.json = nlohmann::json{{"a", 1}}},
       "POST /api/device/login\n1700000100\n" + smallHash},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    const auto headers = client.signedHeaders(c.method, c.endpoint, c.ns, c.options, 1700000100);
    EXPECT_EQ(headers.get("Authorization"), "Bearer v3.public.token");
    EXPECT_EQ(headers.get("X-QVN-Timestamp"), "1700000100");
    EXPECT_EQ(headers.get("Content-Type"), "application/json");
    const auto signature = headers.get("X-QVN-Signature");
    // Fatal, because the signature is dereferenced on the next line.
    ASSERT_TRUE(signature);
    // Verified and not compared with a stored value, since ECDSA signatures of the same text may
    // differ from one signing to the next.
    EXPECT_TRUE(crypto.verifySignature(c.canonical, *signature, keys.publicKey));
    // One extra character must be rejected; otherwise a check that accepted everything would pass
    // the test.
    EXPECT_FALSE(crypto.verifySignature(c.canonical + "0", *signature, keys.publicKey));
  }
}

TEST(DeviceClientTest, RefusesMissingCredentials) {
  const auto keys = crypto::CryptoInterface().generateKeyPair();
  // Each entry empties a single field, so a check left out of the constructor shows up as its own
  // failing index.
  const std::vector<std::function<void(DeviceCredentials&)>> spoil = {
      [](DeviceCredentials& c) { c.sessionToken.clear(); }, [](DeviceCredentials& c) { c.deviceId.clear(); },
      [](DeviceCredentials& c) { c.privateKey.clear(); },   [](DeviceCredentials& c) { c.crypto.reset(); },
      [](DeviceCredentials& c) { c.serverTime = 0; },
  };
  // The baseline: intact credentials are accepted without a base URL, so the refusals below come
  // from the emptied field.
  EXPECT_NO_THROW(DeviceAPIHandler(std::nullopt, credentialsWith(keys)));
  for (std::size_t i = 0; i < spoil.size(); ++i) {
    SCOPED_TRACE(i);
    DeviceCredentials credentials = credentialsWith(keys);
    spoil[i](credentials);
    try {
      DeviceAPIHandler client(std::nullopt, credentials);
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& e) {
      // The text is the same whichever field is missing, so the traced index is what tells the
      // cases apart.
      EXPECT_STREQ(e.what(), "DeviceAPIHandler initialized with missing credentials - some requests may fail");
    }
  }
}

TEST(DeviceClientTest, TheAddonsFactoryBuildsEachType) {
  // The cast gives null both when no addon is registered under this name and when the module is of
  // another type; the assertion below covers both.
  const auto record = std::dynamic_pointer_cast<const AddonRecord>(kernel::findAddonModule("API"));
  ASSERT_TRUE(record && record->createAPIHandler);
  const auto keys = crypto::CryptoInterface().generateKeyPair();
  const APIHandlerOptions options{.baseUrl = "http://127.0.0.1:1", .credentials = credentialsWith(keys)};
  const auto plain = record->createAPIHandler(std::nullopt, options);
  EXPECT_NE(dynamic_cast<DefaultAPIHandler*>(plain.get()), nullptr);
  // The cast above alone could not tell the two apart if the device client derives from the plain
  // one.
  EXPECT_EQ(dynamic_cast<DeviceAPIHandler*>(plain.get()), nullptr);
  EXPECT_EQ(dynamic_cast<DefaultAPIHandler&>(*plain).buildURL("x"), "http://127.0.0.1:1/api/x");
  // The temporary handler lives until the end of the whole expression, so the raw pointer is valid
  // during the cast; only the comparison with null outlives it.
  EXPECT_NE(dynamic_cast<DeviceAPIHandler*>(record->createAPIHandler("device", options).get()), nullptr);
  // The two refusals differ in type: known kind without credentials, then unknown kind with good
  // ones.
  EXPECT_THROW(record->createAPIHandler("device", APIHandlerOptions{}), std::runtime_error);
  EXPECT_THROW(record->createAPIHandler("upload-ish", options), std::invalid_argument);
}

TEST(ErrorMappingTest, StatusErrorsBecomeTheServicesRefusals) {
  enum class Kind { UNAUTHENTICATED, UNAUTHORIZED, STATUS };
  // For STATUS rows the message stays empty and is not compared, as those errors pass through
  // unmapped.
  struct Case {
    long status;
    std::string body;
    Kind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {400, R"({"message": "bad token"})", Kind::UNAUTHENTICATED, "bad token"},
      {401, "<html>login</html>", Kind::UNAUTHENTICATED, "HTTP 401 error"},
      {401, R"({"detail": "x"})", Kind::UNAUTHENTICATED, "Request failed"},
      {403, R"({"message": "key rotated"})", Kind::UNAUTHORIZED, "key rotated"},
      {403, R"(["not", "an object"])", Kind::UNAUTHORIZED, "HTTP 403 error"},
      {404, R"({"message": "no such upload"})", Kind::STATUS, ""},
      {500, "oops", Kind::STATUS, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    // Built by hand and passed straight to raiseMapped, so the mapping is tested without a server.
    const HTTPStatusError error("http://127.0.0.1/api/x",
                                HTTPResponse{.status = c.status, .headers = {}, .body = c.body});
    // Each handler first compares the kind it stands for with the expected one, so an error mapped
    // to the wrong refusal is reported with its row instead of escaping.
    try {
      addons::api::raiseMapped(error);
    } catch (const UnauthorizedError& e) {
      EXPECT_EQ(c.kind, Kind::UNAUTHORIZED);
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.statusCode(), static_cast<int>(c.status));
      ASSERT_TRUE(e.response());
    } catch (const UnauthenticatedError& e) {
      EXPECT_EQ(c.kind, Kind::UNAUTHENTICATED);
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.statusCode(), static_cast<int>(c.status));
      // Fatal, because the response is dereferenced below.
      ASSERT_TRUE(e.response());
      // Only the HTML row gets here: a body that is not JSON is kept as a JSON string, so the
      // caller can still see what the service sent.
      if (c.body.front() != '{') {
        EXPECT_EQ(*e.response(), nlohmann::json(c.body));
      }
    } catch (const HTTPStatusError& e) {
      EXPECT_EQ(c.kind, Kind::STATUS);
      EXPECT_EQ(e.status(), c.status);
      EXPECT_EQ(e.response().body, c.body);
    }
  }
}

TEST(URLTest, BuildURL) {
  const DefaultAPIHandler client("https://svc.test");
  struct Case {
    std::string endpoint, ns;
    bool withBase;
    std::string url;
  };
  // Exactly one leading slash is dropped, so "/upload" and "upload" give the same URL while
  // "//double" keeps its second slash. An empty namespace adds no segment, and without the base
  // the result is the path alone.
  const std::vector<Case> cases = {
      {"/upload", "api", true, "https://svc.test/api/upload"},
      {"upload", "api", true, "https://svc.test/api/upload"},
      {"user/login", "", true, "https://svc.test/user/login"},
      {"upload/end", "api", false, "/api/upload/end"},
      {"version?format=json", "", true, "https://svc.test/version?format=json"},
      {"//double", "api", true, "https://svc.test/api//double"},
  };
  for (const auto& c : cases) EXPECT_EQ(client.buildURL(c.endpoint, c.ns, c.withBase), c.url) << c.endpoint;
}

TEST(URLTest, BaseURLFromFileshareTest) {
  // Only the exact text "True" selects the local server; "true" and "1" fall back to production
  // like an unset value. An http or https URL is used as it stands.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::nullopt, addons::api::PRODUCTION_BASE_URL},   {"True", "http://127.0.0.1:8000"},
      {"true", addons::api::PRODUCTION_BASE_URL},         {"1", addons::api::PRODUCTION_BASE_URL},
      {"http://127.0.0.1:9123", "http://127.0.0.1:9123"}, {"https://staging.example", "https://staging.example"},
  };
  for (const auto& [value, url] : cases) EXPECT_EQ(addons::api::baseURLFor(value), url) << value.value_or("(unset)");
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(std::string(addons::api::PRODUCTION_BASE_URL).rfind("https://", 0), 0u);
  // buildURL puts its own slash after the base, so one at the end here would be doubled.
  EXPECT_NE(std::string(addons::api::PRODUCTION_BASE_URL).back(), '/');
}

TEST(URLTest, LoadingPointsTheTunnelTokenAtTheServiceOnlyWhenUnset) {
  ::setenv("TUNNEL_TOKEN_SERVER_URL", "https://kept.example", 1);
  // A value that is already set must survive. The environment is shared by the whole process, so
  // the test clears the variable between its two halves and again at the end.
  addons::api::settleServiceURL();
  EXPECT_STREQ(::getenv("TUNNEL_TOKEN_SERVER_URL"), "https://kept.example");
  ::unsetenv("TUNNEL_TOKEN_SERVER_URL");
  addons::api::settleServiceURL();
  // Fatal, because building a string from a null pointer is undefined.
  ASSERT_NE(::getenv("TUNNEL_TOKEN_SERVER_URL"), nullptr);
  EXPECT_EQ(std::string(::getenv("TUNNEL_TOKEN_SERVER_URL")), addons::api::serviceBaseURL());
  ::unsetenv("TUNNEL_TOKEN_SERVER_URL");
}

TEST(FormTest, EncodingAndQueries) {
  // The pairs come out sorted by name because a JSON object keeps its keys in order. A space
  // becomes "+", the accented letter its two UTF-8 bytes, and "/" is escaped while "~" is not.
  EXPECT_EQ(addons::api::formEncode({{"a b", "x&y=z"}, {"n", 5}, {"t", true}, {"f", false}, {"u", "\u00e9/~"}}),
            "a+b=x%26y%3Dz&f=False&n=5&t=True&u=%C3%A9%2F~");
  // A list repeats its name once per item, and strings and numbers look alike in the result.
  EXPECT_EQ(addons::api::formEncode({{"k", {"1", 2}}}), "k=1&k=2");
  EXPECT_EQ(addons::api::formEncode(nlohmann::json::object()), "");
  EXPECT_EQ(addons::api::withQuery("https://s/api/tunnels", {{"size", 10}}), "https://s/api/tunnels?size=10");
  // An endpoint that already has a query is extended with "&"; a second "?" would become part of
  // the value. An empty object adds nothing, not even a bare "?".
  EXPECT_EQ(addons::api::withQuery("https://s/version?format=json", {{"a", "b"}}), "https://s/version?format=json&a=b");
  EXPECT_EQ(addons::api::withQuery("https://s/x", nlohmann::json::object()), "https://s/x");
}

TEST(FormTest, PreparedBodies) {
  const auto json = addons::api::prepareRequest("post", "http://h/x", RequestOptions{.json = nlohmann::json{{"a", 1}}});
  EXPECT_EQ(json.method, "POST");
  EXPECT_EQ(json.body, R"({"a":1})");
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");

  // The header is given in lower case and found in mixed case, so names are matched without regard
  // to case, and the form's default type does not displace it.
  const auto form = addons::api::prepareRequest(
      "POST", "http://h/x", RequestOptions{.data = {{"email", "a@b.c"}}, .headers = {{"content-type", "text/x"}}});
  EXPECT_EQ(form.body, "email=a%40b.c");
  EXPECT_EQ(form.headers.get("Content-Type"), "text/x");  // the caller's wins

  const auto multipart = addons::api::prepareRequest(
      "POST", "http://h/x", RequestOptions{.data = {{"index", 3}}, .files = {{"chunk", "c.bin", "DATA"}}});
  const auto type = multipart.headers.get("Content-Type").value_or("");
  ASSERT_THAT(type, ::testing::StartsWith("multipart/form-data; boundary="));
  // The boundary is read back from the header because the body must use that very one; the
  // assertion above guarantees that there is a "=" to find.
  const std::string boundary = type.substr(type.find('=') + 1);
  // The data fields come before the files, lines end in CRLF, and the last boundary carries the
  // two closing dashes that end the body.
  EXPECT_EQ(*multipart.body, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"index\"\r\n\r\n3\r\n--" +
                                 boundary +
                                 "\r\nContent-Disposition: form-data; name=\"chunk\"; filename=\"c.bin\"\r\n"
                                 "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--" +
                                 boundary + "--\r\n");
}

TEST(FormTest, FormToken) {
  // The first of several tokens wins, and an empty value counts as no token at all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {R"(<input type="hidden" name="csrfmiddlewaretoken" value="tok123">)", "tok123"},
      {R"(<input name="csrfmiddlewaretoken" value="a"><input name="csrfmiddlewaretoken" value="b">)", "a"},
      {R"(<input name="csrfmiddlewaretoken" value="">)", std::nullopt},
      {"<form></form>", std::nullopt},
  };
  for (const auto& [page, token] : cases) EXPECT_EQ(addons::api::findFormToken(page), token) << page;
}

}  // namespace
}  // namespace qvn
