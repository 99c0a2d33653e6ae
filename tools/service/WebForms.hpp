#pragma once
// What the HTML side needs: form bodies, escaping, and page tokens bound to a cookie.
#include <map>
#include <string>

#include "tools/service/HttpServer.hpp"

#include "bases/util/HtmlText.hpp"

namespace qvn::service {

// application/x-www-form-urlencoded to a map (the first of repeated names wins).
std::map<std::string, std::string> parseForm(const std::string& body);
std::string percentDecode(const std::string& text, bool plusIsSpace);
std::string percentEncode(const std::string& text);

// Page tokens: the cookie holds a random value, the form the HMAC of it under the service's key,
// so a form posted from elsewhere lacks either the cookie or the matching field.
class FormGuard {
 public:
  static constexpr const char* COOKIE = "csrftoken";
  static constexpr const char* FIELD = "csrfmiddlewaretoken";

  // secure: the cookie only travels over https (the public URL is https).
  FormGuard(std::string key, bool secure) : key_(std::move(key)), secure_(secure) {}

  // The cookie value to set (the request's own when it has a well-formed one) and its form token.
  struct Issued {
    std::string cookie;
    std::string token;
    bool fresh;
  };
  Issued issue(const Request& request) const;
  bool accepts(const Request& request, const std::map<std::string, std::string>& form) const;
  // Adds the Set-Cookie header of a freshly drawn cookie.
  void setCookie(Response& response, const Issued& issued) const;

 private:
  std::string tokenFor(const std::string& cookie) const;
  std::string key_;
  bool secure_;
};

// A minimal page around the given body markup.
std::string page(const std::string& title, const std::string& bodyHtml);

}  // namespace qvn::service
