/*
 * Tests how a device logs in, binds itself to an account and later authorizes silently, with a
 * scripted service, console and credential keeper in place of the real ones. A login obtains a
 * query token, polls until a signed session token with its voucher arrives, checks both, signs the
 * binding with the device key and saves the credentials. Silent authorization starts from a stored
 * private key and joins the same path at the token check. The scripted objects record what they
 * were sent, so the tests compare requests as well as results. The last tests run the poller
 * alone, with its thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addons/auth/AuthError.hpp"
#include "addons/auth/AuthPoller.hpp"
#include "addons/auth/AuthenticationManager.hpp"
#include "addons/auth/SessionToken.hpp"
#include "app/api/APIError.hpp"
#include "bases/kernel/cli/Interrupt.hpp"
#include "tests/addons/auth/ScriptedService.hpp"

namespace qvn {
namespace {

using addons::auth::AuthenticationManager;
using addons::auth::AuthenticationSetup;
using addons::auth::AuthError;
using addons::auth::AuthPoller;
using addons::auth::ServiceStatusError;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The raw identifier has 32 characters, the same length as the public one derived from it, so a
// size check alone could not tell them apart.
constexpr const char* DEVICE_ID = "0123456789abcdef0123456789abcdef";

TEST(SessionTokenTest, MalformedTokensAreRefusedWithTheirReason) {
  test::ServiceKeys keys;
  const std::string good = keys.mint(test::ServiceKeys::claims());
  const std::string body = good.substr(std::string("v3.public.").size());
  // 96 bytes of signature and nothing before it: 128 base64url characters.
  const std::string signatureOnly = "v3.public." + std::string(128, 'A');
  // Each token fails at a different point: nothing there, wrong version, wrong purpose,
  // undecodable text, too few bytes, and claims that are an array instead of an object. The
  // messages are compared whole, because several of these failures share a prefix.
  struct Case {
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "[ERROR] No token provided"},
      {"v4.public." + body, "[ERROR] Invalid PASETO v3 public token format"},
      {"v3.local." + body, "[ERROR] Invalid PASETO v3 public token format"},
      {"v3.public.%%%%", "[ERROR] Invalid PASETO v3 public token format"},
      {signatureOnly, "[ERROR] Payload too short, invalid v3.public token"},
      {keys.mint(nlohmann::json::array({1, 2})), "[ERROR] Failed to decode session token"},
  };
  for (const auto& c : cases) {
    try {
      addons::auth::decodeSessionClaims(c.token);
      ADD_FAILURE() << "accepted " << c.token;
    } catch (const AuthError& e) {
      EXPECT_EQ(std::string(e.what()), c.error) << c.token;
    }
  }
  // One byte of claims before the signature is long enough to decode.
  EXPECT_THROW(addons::auth::decodeSessionClaims("v3.public." + std::string(130, 'A')), AuthError);
  // Decoding is given no key, so it only reads the claims. Whether a token is accepted is decided
  // by the voucher checks tested further down.
  const nlohmann::json claims = addons::auth::decodeSessionClaims(good);
  EXPECT_EQ(claims, test::ServiceKeys::claims());
  EXPECT_EQ(addons::auth::claimText(claims, "serialNumber"), "SN-1");
  // A missing claim is an empty optional and not an exception, which leaves it to the caller to
  // decide whether the claim is required.
  EXPECT_EQ(addons::auth::claimText(claims, "missing"), std::nullopt);
}

// Holds the parts every manager in these tests is built from. The manager gets shared pointers, so
// the test can still script the service before a call and read the records after it.
class AuthenticationTest : public ::testing::Test {
 protected:
  // Copies the pointers as they are at the time of the call. A test that replaces service, console
  // or keeper has to do so before calling this, or the manager keeps working with the old objects.
  AuthenticationSetup setup() {
    AuthenticationSetup s;
    s.service = service;
    s.credentials = keeper;
    s.console = console;
    s.clientVersion = "3.7.0";
    s.deviceId = DEVICE_ID;
    s.endorsementPublicKey = keys.endorsement.publicKey;
    s.signUpAddress = "http://127.0.0.1:1/device/register";
    // Polling every 5 milliseconds keeps the logins short. The wait of 20 seconds is only a
    // ceiling that stops a broken login from hanging the test.
    s.pollInterval = std::chrono::milliseconds(5);
    s.loginWait = std::chrono::seconds(20);
    return s;
  }
  // A bound device, as a later run starts from its stored credentials.
  AuthenticationSetup storedSetup() {
    // Leaves the public key unset on purpose; the manager has to derive it from the private one.
    AuthenticationSetup s = setup();
    s.email = "ada@example.org";
    s.serverPublicKey = keys.server.publicKey;
    s.privateKey = device.privateKey;
    s.serialNumber = "SN-1";
    return s;
  }
  // The token returned by the binding is "final", unlike the signed one from the login, so a test
  // can see which of the two the manager holds at the end.
  void answerBinding() {
    service->onBind = [](const nlohmann::json&) {
      return nlohmann::json{{"token", "final"}, {"serverTime", 1766100000}};
    };
  }

  // Declared before device, whose initialiser generates its key pair with keys.crypto.
  test::ServiceKeys keys;
  crypto::ECKeyPair device = keys.crypto.generateKeyPair();
  std::shared_ptr<test::ScriptedService> service = std::make_shared<test::ScriptedService>();
  std::shared_ptr<test::ScriptedConsole> console = std::make_shared<test::ScriptedConsole>();
  std::shared_ptr<test::RecordingKeeper> keeper = std::make_shared<test::RecordingKeeper>();
};

TEST_F(AuthenticationTest, DerivedIdentifiersAndEncodings) {
  AuthenticationManager manager(setup());
  // BLAKE2b-128 of the raw identifier; the raw one never leaves the machine.
  EXPECT_EQ(manager.publicDeviceId(), AuthenticationManager::shortHash(keys.crypto, DEVICE_ID));
  // 128 bits written as hexadecimal digits give 32 characters.
  EXPECT_EQ(manager.publicDeviceId().size(), 32u);
  EXPECT_NE(manager.publicDeviceId(), DEVICE_ID);
  // Without a stored key the held server key is the endorsement key.
  EXPECT_EQ(manager.serverPublicKey(), keys.endorsement.publicKey);
  // A space becomes %20 and not a plus sign, while a real plus becomes %2B, so the two stay
  // distinct. The slash is left as it is, together with the dot, tilde, underscore and hyphen.
  EXPECT_EQ(AuthenticationManager::encodeQueryValue("a b+c@d.e/f~_-"), "a%20b%2Bc%40d.e/f~_-");
  EXPECT_EQ(AuthenticationManager::loginWindowId(keys.crypto).size(), 32u);
  // Only the private key stored: the public one is derived.
  AuthenticationManager stored(storedSetup());
  EXPECT_EQ(stored.publicKey(), device.publicKey);
}

TEST_F(AuthenticationTest, VoucherChecksDecideWhetherATokenIsTaken) {
  const crypto::ECKeyPair stranger = keys.crypto.generateKeyPair();
  const std::string token = keys.mint(test::ServiceKeys::claims());
  nlohmann::json incomplete = test::ServiceKeys::claims();
  // The binding signs the nonce, so a token without one is useless for the next step and is
  // refused here even with a good voucher.
  incomplete.erase("nonce");
  const std::string tokenWithoutNonce = keys.mint(incomplete);
  // A voucher ties one token to one server key and has to be signed by the endorsement key. The
  // refused cases break one of these ties each, or keep them and spoil the token or the key
  // itself, such as the empty server key with a voucher made for it.
  struct Case {
    std::string name, token, serverKey, voucher;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"endorsed", token, keys.server.publicKey, keys.voucher(token, keys.server.publicKey), true},
      {"no voucher", token, keys.server.publicKey, "", false},
      {"endorsed by a stranger", token, keys.server.publicKey, keys.voucher(token, keys.server.publicKey, stranger),
       false},
      {"voucher for another key", token, stranger.publicKey, keys.voucher(token, keys.server.publicKey), false},
      {"voucher for another token", keys.mint(test::ServiceKeys::claims("SN-2")), keys.server.publicKey,
       keys.voucher(token, keys.server.publicKey), false},
      {"claims incomplete", tokenWithoutNonce, keys.server.publicKey,
       keys.voucher(tokenWithoutNonce, keys.server.publicKey), false},
      {"no server key", token, "", keys.voucher(token, ""), false},
      {"not a token", "v4.public.abc", keys.server.publicKey, keys.voucher("v4.public.abc", keys.server.publicKey),
       false},
  };
  // Each case runs against two managers: rotating holds a key unknown to the cases, manager the
  // server's usual one. The first shows whether a key change is adopted and stored, the second
  // that an accepted token with the known key writes nothing.
  for (const auto& c : cases) {
    AuthenticationManager manager(storedSetup());
    keeper->updated.clear();
    const crypto::ECKeyPair rotated = keys.crypto.generateKeyPair();
    // A new key with a good voucher is adopted; a refused one leaves the held and stored keys alone.
    AuthenticationSetup s = storedSetup();
    s.serverPublicKey = rotated.publicKey;
    AuthenticationManager rotating(s);
    EXPECT_EQ(rotating.verifySessionToken(c.token, c.serverKey, c.voucher), c.accepted) << c.name;
    // On refusal the old key must still be held. Adopting the new one before the checks are
    // complete would leave the device with a key nobody endorsed.
    EXPECT_EQ(rotating.serverPublicKey(), c.accepted ? c.serverKey : rotated.publicKey) << c.name;
    if (c.accepted) {
      ASSERT_EQ(keeper->updated.size(), 1u) << c.name;
      // The update names the device and the account and carries just the new server key; the
      // device's private key is not part of it.
      EXPECT_EQ(
          keeper->updated[0],
          (nlohmann::json{{"deviceId", DEVICE_ID}, {"email", "ada@example.org"}, {"serverPublicKey", c.serverKey}}));
    } else {
      EXPECT_TRUE(keeper->updated.empty()) << c.name;
    }
    // The same key as held: nothing to rotate.
    keeper->updated.clear();
    EXPECT_EQ(manager.verifySessionToken(c.token, c.serverKey, c.voucher), c.accepted) << c.name;
    EXPECT_TRUE(keeper->updated.empty()) << c.name;
  }
}

TEST_F(AuthenticationTest, ConsoleLoginAsksForTheCodeUntilItIsRightThenBindsAndSaves) {
  service->onLogin = [](const nlohmann::json&) { return nlohmann::json{{"token", "query-token"}}; };
  // Refuses any code but the right one with a reason of its own, which has to show up in the
  // printed text.
  service->onCode = [](const nlohmann::json& sent) {
    if (sent["otp"] == "123456") return nlohmann::json{{"success", true}};
    return nlohmann::json{{"success", false}, {"message", "Code expired"}};
  };
  int polls = 0;
  service->onPoll = [&](const nlohmann::json&) {
    // Not ready twice, a failing poll, then the result.
    if (++polls < 3) return nlohmann::json{{"status", "pending"}};
    // A failing request counts as "not yet" and must not end the login, since a short network
    // fault while the user is typing is to be expected.
    if (polls == 3) throw std::runtime_error("connection refused");
    return keys.loginResult(test::ServiceKeys::claims());
  };
  answerBinding();
  // The blank line is refused locally, the wrong code by the service, and the last is accepted
  // once its spaces are trimmed. That makes three prompts.
  console->lines = {"  ", "000000", " 123456 "};

  ::testing::internal::CaptureStdout();
  AuthenticationManager manager(setup());
  const bool ok = manager.authenticate(std::string("ada@example.org"), "cli");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ok) << out;
  EXPECT_THAT(out, HasSubstr("[CLI-AUTH] Please check your email for OTP code\n"
                             "[ERROR] OTP code cannot be empty. Please try again.\n"
                             "[ERROR] Code expired\n   Please try again...\n"
                             "[OK] OTP verification successful\n"));
  EXPECT_THAT(console->prompts, ElementsAre("Enter OTP code: ", "Enter OTP code: ", "Enter OTP code: "));
  EXPECT_EQ(service->sent("login")[0], (nlohmann::json{{"email", "ada@example.org"}}));
  EXPECT_EQ(service->sent("otp").back()["otp"], "123456");
  // Every poll carries the device, the version, the query token and the e-mail.
  for (const auto& query : service->sent("poll"))
    EXPECT_EQ(query, (nlohmann::json{{"deviceId", manager.publicDeviceId()},
                                     {"clientVersion", "3.7.0"},
                                     {"token", "query-token"},
                                     {"email", "ada@example.org"}}));
  // Two pending replies, one exception and the result make four. A higher count would mean that
  // polling went on after the result.
  EXPECT_EQ(polls, 4);

  // The binding signs nonce ‖ public device id ‖ account with the new device key.
  const auto bind = service->sent("bind");
  // The binding has to happen exactly once, however many codes and polls came before it.
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0]["deviceId"], manager.publicDeviceId());
  EXPECT_EQ(bind[0]["serialNumber"], "SN-1");
  EXPECT_EQ(bind[0]["clientPublicKey"], *manager.publicKey());
  EXPECT_TRUE(keys.crypto.verifySignature("n-42" + manager.publicDeviceId() + "SN-1",
                                          bind[0]["signature"].get<std::string>(), *manager.publicKey()));
  // The login token serves as the bearer of this one request. The reply then replaces it, so the
  // manager ends up with "final".
  EXPECT_THAT(bind[0]["bearer"].get<std::string>(), ::testing::StartsWith("v3.public."));
  EXPECT_EQ(manager.sessionToken(), "final");
  EXPECT_EQ(manager.serverTime(), 1766100000);
  EXPECT_EQ(manager.serialNumber(), "SN-1");

  // Saved once, with the raw device id next to the public one and with the server key that came
  // with the login, not the endorsement key held at the start.
  ASSERT_EQ(keeper->saved.size(), 1u);
  EXPECT_EQ(keeper->saved[0]["deviceId"], DEVICE_ID);
  EXPECT_EQ(keeper->saved[0]["publicDeviceId"], manager.publicDeviceId());
  EXPECT_EQ(keeper->saved[0]["email"], "ada@example.org");
  EXPECT_EQ(keeper->saved[0]["privateKey"], *manager.privateKey());
  EXPECT_EQ(keeper->saved[0]["serverPublicKey"], keys.server.publicKey);
}

TEST_F(AuthenticationTest, ConsoleLoginEndsWithoutInputOrWithoutAQueryToken) {
  struct Case {
    std::string name;
    std::optional<std::string> email;
    std::deque<std::string> lines;
    nlohmann::json loginReply;
    std::string printed;
  };
  // An empty printed text means that no particular output is asked for. The last case has a query
  // token but no input line, so the prompt for the code meets the end of input; that has to end
  // the login instead of asking again forever.
  const std::vector<Case> cases = {
      {"empty e-mail", std::nullopt, {"   "}, nlohmann::json::object(), "Email cannot be empty\n"},
      {"no input at all", std::nullopt, {}, nlohmann::json::object(), "Email cannot be empty\n"},
      {"no query token", std::string("ada@example.org"), {}, {{"message", "unknown"}}, ""},
      {"input ends at the code",
       std::string("ada@example.org"),
       {},
       {{"token", "q"}},
       "[CLI-AUTH] Please check your email for OTP code\n"},
  };
  for (const auto& c : cases) {
    // Fresh objects per case, made before setup() copies the pointers, keep the requests of one
    // case out of the next. The keeper can stay, as no case may save anything.
    service = std::make_shared<test::ScriptedService>();
    console = std::make_shared<test::ScriptedConsole>();
    console->lines = c.lines;
    service->onLogin = [&](const nlohmann::json&) { return c.loginReply; };
    ::testing::internal::CaptureStdout();
    AuthenticationManager manager(setup());
    EXPECT_FALSE(manager.authenticate(c.email, "cli")) << c.name;
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.printed.empty()) EXPECT_THAT(out, HasSubstr(c.printed)) << c.name;
    // No case gets as far as polling, so a login that is bound to fail does not wait for the 20
    // seconds to run out.
    EXPECT_TRUE(service->sent("poll").empty()) << c.name;
    EXPECT_TRUE(keeper->saved.empty()) << c.name;
  }
}

TEST_F(AuthenticationTest, WebLoginOpensTheCodePageAndATokenWithoutAccountFails) {
  service->onLogin = [](const nlohmann::json&) { return nlohmann::json{{"token", "q"}}; };
  nlohmann::json claims = test::ServiceKeys::claims();
  // The token is otherwise complete and comes with its voucher, so the failure has to come from
  // the missing account alone. It is reported by an exception, not by a false return.
  claims.erase("serialNumber");
  service->onPoll = [&](const nlohmann::json&) { return keys.loginResult(claims); };
  // With a browser that does not open, the address has to be printed so that the user can visit it
  // by hand.
  console->browserWorks = false;
  ::testing::internal::CaptureStdout();
  AuthenticationManager manager(setup());
  try {
    manager.authenticate(std::string("ada+x@example.org"), "web");
    ADD_FAILURE() << "a token without account was taken";
  } catch (const AuthError& e) {
    EXPECT_STREQ(e.what(), "[ERROR] No serialNumber found in token claims");
  }
  const std::string out = ::testing::internal::GetCapturedStdout();
  // The plus sign in the address has to arrive as %2B, because a bare one in a query is commonly
  // read as a space and would name a different account.
  EXPECT_THAT(console->opened, ElementsAre("http://127.0.0.1:1/user/login/otp?email=ada%2Bx%40example.org"));
  EXPECT_THAT(out, HasSubstr("Please manually visit: http://127.0.0.1:1/user/login/otp?email=ada%2Bx%40example.org\n"
                             "OTP page should open automatically in browser\n"
                             "Please input OTP in the web page...\n"));
  EXPECT_TRUE(console->prompts.empty());
  // The failure comes before the binding, so the service never hears of a device without an
  // account.
  EXPECT_TRUE(service->sent("bind").empty());
}

TEST_F(AuthenticationTest, WebLoginWithoutAnEmailWaitsForTheRegisterPage) {
  service->onPoll = [&](const nlohmann::json& query) {
    // The page phase: a reply with a token but no e-mail does not end the wait.
    if (query.contains("session")) {
      // Each poll is recorded before it is answered, so the first two see sizes 1 and 2 and get
      // the incomplete reply, and the third gets the e-mail with the token.
      if (service->sent("poll").size() < 3) return nlohmann::json{{"token", "half"}};
      return nlohmann::json{{"email", "ada@example.org"}, {"token", "q"}};
    }
    return keys.loginResult(test::ServiceKeys::claims());
  };
  answerBinding();
  ::testing::internal::CaptureStdout();
  AuthenticationManager manager(setup());
  EXPECT_TRUE(manager.authenticate(std::nullopt, "web"));
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(console->opened.size(), 1u);
  EXPECT_THAT(
      console->opened[0],
      ::testing::StartsWith("http://127.0.0.1:1/device/register?deviceId=" + manager.publicDeviceId() + "&session="));
  const auto polls = service->sent("poll");
  // Three polls of the page phase and one of the token phase. The first three are tied to the
  // window by its session value; the fourth carries the token from the page instead and no
  // session.
  ASSERT_EQ(polls.size(), 4u);
  EXPECT_EQ(polls[0]["session"].get<std::string>().size(), 32u);
  EXPECT_FALSE(polls[0].contains("token"));
  EXPECT_EQ(polls[3]["token"], "q");
  EXPECT_FALSE(polls[3].contains("session"));
  // The manager was started without an address, so this one can only have come from the page's
  // reply.
  EXPECT_EQ(manager.email(), "ada@example.org");
  EXPECT_EQ(keeper->saved.size(), 1u);
}

TEST_F(AuthenticationTest, SilentAuthorizationFollowsAKeyRotationOnce) {
  const crypto::ECKeyPair rotated = keys.crypto.generateKeyPair();
  struct Case {
    std::string name;
    std::vector<int> statuses;  // the answers to the authorize posts; 0 = a login result
    bool authorized;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"accepted", {0}, true, {"authorize", "bind"}},
      {"rotated", {403, 0}, true, {"authorize", "key", "authorize", "bind"}},
      {"rotated twice", {403, 403}, false, {"authorize", "key", "authorize"}},
  };
  for (const auto& c : cases) {
    // Replaced before storedSetup() copies the pointers, so that the list of calls starts empty
    // for each case.
    service = std::make_shared<test::ScriptedService>();
    keeper = std::make_shared<test::RecordingKeeper>();
    std::size_t posts = 0;
    service->onAuthorize = [&](const nlohmann::json& body) {
      // at() throws if there are more posts than scripted answers, so an extra retry cannot pass
      // as a normal reply.
      const int status = c.statuses.at(posts++);
      if (status != 0) throw ServiceStatusError(status, {{"message", "rotated"}}, "HTTP 403");
      // The device proves itself with its stored key: the signature has to cover the payload
      // exactly as it was sent.
      EXPECT_TRUE(keys.crypto.verifySignature(body["encryptedPayload"].get<std::string>(),
                                              body["signature"].get<std::string>(), device.publicKey));
      return keys.loginResult(test::ServiceKeys::claims());
    };
    service->onKey = [&](const nlohmann::json&) { return nlohmann::json{{"serverPublicKey", rotated.publicKey}}; };
    answerBinding();
    AuthenticationManager manager(storedSetup());
    EXPECT_EQ(manager.authorize(), c.authorized) << c.name;
    // After a 403 the server key is fetched and the post repeated, once. A second 403 ends with
    // false, without another fetch, so two sides that disagree about the key cannot loop.
    EXPECT_EQ(service->calls(), c.calls) << c.name;
    if (!c.authorized) continue;
    EXPECT_EQ(manager.sessionToken(), "final") << c.name;
    // A second authorization in the same process sends nothing.
    EXPECT_TRUE(manager.authorize()) << c.name;
    EXPECT_EQ(service->calls().size(), c.calls.size()) << c.name;
  }
}

TEST_F(AuthenticationTest, SilentAuthorizationRefusalsAndMissingKeys) {
  // The return type is written out because the body only throws; a deduced one would be void,
  // which cannot stand in for a handler that returns JSON.
  service->onAuthorize = [](const nlohmann::json&) -> nlohmann::json {
    throw ServiceStatusError(401, {{"message", "unknown device"}}, "HTTP 401");
  };
  AuthenticationManager manager(storedSetup());
  try {
    manager.authorize();
    ADD_FAILURE() << "a refused device was authorized";
  } catch (const UnauthorizedError& e) {
    EXPECT_STREQ(e.what(), "Unauthorized operation");
    // The service's 401 is turned into a different exception type, so callers can tell a refused
    // device from a failing service, but the status code is kept.
    EXPECT_EQ(e.statusCode(), 401);
  }
  service->onAuthorize = [](const nlohmann::json&) -> nlohmann::json {
    throw ServiceStatusError(500, nlohmann::json("oops"), "HTTP 500");
  };
  // Other statuses pass through unchanged. The body here is a plain string, so the error path must
  // not assume an object with a message in it.
  EXPECT_THROW(manager.authorize(), ServiceStatusError);
  // A voucher that does not verify: no binding.
  service->onAuthorize = [&](const nlohmann::json&) {
    nlohmann::json result = keys.loginResult(test::ServiceKeys::claims());
    // Signed with the server's own key instead of the endorsement key. A server cannot vouch for
    // itself, so the result is refused although token and key match.
    result["voucher"] = keys.voucher(result["token"], keys.server.publicKey, keys.server);
    return result;
  };
  EXPECT_FALSE(manager.authorize());
  EXPECT_TRUE(service->sent("bind").empty());

  AuthenticationSetup unbound = storedSetup();
  unbound.privateKey.reset();
  AuthenticationManager neverBound(unbound);
  // Counted before the call, since the service still holds the requests of the managers above.
  // Without a private key nothing can be signed, so authorize() returns false before sending
  // anything.
  const std::size_t before = service->calls().size();
  EXPECT_FALSE(neverBound.authorize());
  EXPECT_EQ(service->calls().size(), before);
}

TEST(AuthPollerTest, RepliesThatEndTheWait) {
  test::ScriptedService service;
  // The two pollers stand for the two phases of a login: withToken already has a query token and
  // e-mail, pagePhase only the session of a browser window. Neither is started; only their rules
  // are examined.
  AuthPoller withToken(service, {"pub", "3.7.0", std::string("t"), std::string("e@x"), std::nullopt});
  AuthPoller pagePhase(service, {"pub", "3.7.0", std::nullopt, std::nullopt, std::string("w")});
  // Having a token is enough in the token phase, while the page phase needs the e-mail too,
  // because the next phase has to send both. A reply that is not an object ends neither, even if
  // its text is "token".
  struct Case {
    nlohmann::json reply;
    bool endsTokenPhase, endsPagePhase;
  };
  const std::vector<Case> cases = {
      {{{"token", "x"}}, true, false},         {{{"email", "e@x"}, {"token", "x"}}, true, true},
      {{{"email", "e@x"}}, false, false},      {nlohmann::json::object(), false, false},
      {nlohmann::json("token"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withToken.isResult(c.reply), c.endsTokenPhase) << c.reply;
    EXPECT_EQ(pagePhase.isResult(c.reply), c.endsPagePhase) << c.reply;
  }
  EXPECT_EQ(withToken.parameters(),
            (nlohmann::json{{"deviceId", "pub"}, {"clientVersion", "3.7.0"}, {"token", "t"}, {"email", "e@x"}}));
  EXPECT_EQ(pagePhase.parameters(),
            (nlohmann::json{{"deviceId", "pub"}, {"clientVersion", "3.7.0"}, {"session", "w"}}));
  // A token without its e-mail is not sent.
  AuthPoller half(service, {"pub", "3.7.0", std::string("t"), std::nullopt, std::nullopt});
  EXPECT_EQ(half.parameters(), (nlohmann::json{{"deviceId", "pub"}, {"clientVersion", "3.7.0"}}));
}

TEST(AuthPollerTest, ATimeOutStopsThePollerAndAResultEndsIt) {
  test::ScriptedService service;
  // Atomic because the poller's thread counts while the test's thread reads.
  std::atomic<int> polls{0};
  service.onPoll = [&](const nlohmann::json&) {
    ++polls;
    return nlohmann::json{{"status", "pending"}};
  };
  {
    // Lives in an inner scope so that it is gone before onPoll is replaced below; the handler must
    // not change while a thread may be calling it.
    AuthPoller poller(service, {"pub", "3.7.0", std::nullopt, std::nullopt, std::string("w")},
                      std::chrono::milliseconds(10));
    poller.start();
    // Running out of time is an ordinary outcome and gives an empty optional, not an exception.
    EXPECT_EQ(poller.waitForResult(std::chrono::milliseconds(300)), std::nullopt);
    // Stopped at the deadline: the thread ends by itself.
    for (int i = 0; i < 500 && poller.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(poller.running());
    // At 10 milliseconds apart about 30 polls fit into the wait. Asking for only two shows that
    // polling repeats without failing on a slow machine.
    EXPECT_GE(polls.load(), 2);
  }
  service.onPoll = [&](const nlohmann::json&) { return nlohmann::json{{"email", "e@x"}, {"token", "t"}}; };
  AuthPoller poller(service, {"pub", "3.7.0", std::nullopt, std::nullopt, std::string("w")},
                    std::chrono::milliseconds(10));
  poller.start();
  // Without a deadline only a result or an interrupt can end the wait, so the scripted reply has
  // to satisfy the page phase.
  EXPECT_EQ(poller.waitForResult(std::nullopt), (nlohmann::json{{"email", "e@x"}, {"token", "t"}}));
}

TEST(AuthPollerTest, CtrlCStopsThePollerAndIsPassedOn) {
  test::ScriptedService service;
  service.onPoll = [](const nlohmann::json&) { return nlohmann::json{{"status", "pending"}}; };
  AuthPoller poller(service, {"pub", "3.7.0", std::nullopt, std::nullopt, std::string("w")},
                    std::chrono::milliseconds(10));
  poller.start();
  // Set before the wait begins, so the wait has to look at the flag itself and not just react to a
  // change. Since the service stays pending and there is no deadline, nothing else could end it.
  kernel::requestInterrupt();
  EXPECT_THROW(poller.waitForResult(std::nullopt), kernel::UserInterrupt);
  // The request is held outside the poller, so it is cleared here; left set, it would interrupt
  // later waits in the same process.
  kernel::resetInterruptForTesting();
  // The thread is given up to five seconds to end, 500 pauses of 10 milliseconds, because it
  // finishes on its own after the exception has already been passed on.
  for (int i = 0; i < 500 && poller.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(poller.running());
}

}  // namespace
}  // namespace qvn
