#pragma once
// HTTP Basic authentication of one request against the share's credentials.
#include <optional>
#include <string>
#include <string_view>

namespace qvn::server {

class AuthMixin {
 public:
  static constexpr const char* REALM = "Quorvane Protected Resource";
  // The challenge body: exactly 80 bytes.
  static constexpr std::string_view CHALLENGE_BODY =
      "<h1>401 Unauthorized</h1><p>Authentication required to access this resource.</p>";

  enum class Outcome { Accepted, NoHeader, Malformed, Rejected };
  struct Result {
    Outcome outcome = Outcome::NoHeader;
    std::string user;   // the user the client named (Malformed: empty)
    std::string error;  // why decoding failed (Malformed only)
  };

  // Checks an "Authorization" header value. Only the scheme "Basic " (this exact case) is read;
  // the credentials are compared in constant time.
  static Result check(const std::optional<std::string>& header, const std::string& user, const std::string& password);

  // Equality whose running time does not depend on where the texts differ.
  static bool constantTimeEquals(std::string_view a, std::string_view b);
};

}  // namespace qvn::server
