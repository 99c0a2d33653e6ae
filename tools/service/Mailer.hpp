#pragma once
// Delivers one-time codes: over SMTP with libcurl, or, for a service run locally without mail,
// into the service's own log.
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace qvn::service {

class Mailer {
 public:
  virtual ~Mailer() = default;
  // Raises std::runtime_error when the message was not accepted.
  virtual void sendCode(const std::string& to, const std::string& code) = 0;
};

class SmtpMailer final : public Mailer {
 public:
  SmtpMailer(std::string url, std::string from, std::string publicUrl);
  void sendCode(const std::string& to, const std::string& code) override;

 private:
  std::string url_, from_, publicUrl_;
};

class LogMailer final : public Mailer {
 public:
  explicit LogMailer(std::shared_ptr<spdlog::logger> log) : log_(std::move(log)) {}
  void sendCode(const std::string& to, const std::string& code) override;

 private:
  std::shared_ptr<spdlog::logger> log_;
};

// The message as sent: headers, a blank line, the plain-text body, CRLF line ends.
std::string composeCodeMessage(const std::string& from, const std::string& to, const std::string& code,
                               const std::string& publicUrl);

}  // namespace qvn::service
