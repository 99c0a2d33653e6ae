/*
 * Builds the login-code message and hands it to libcurl, which pulls the text through a read
 * callback while the transfer runs. The SMTP variant blocks its caller until the server has
 * accepted the message or the transfer has failed. The log variant writes the code to a logger
 * instead. Both sit behind the same sendCode call.
 */
#include "tools/service/Mailer.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>

#include <curl/curl.h>

namespace qvn::service {

namespace {

// A read position in a message it does not own; the string must outlive the transfer.
struct Source {
  const std::string* text;
  std::size_t offset = 0;
};

// Called by libcurl until it returns 0, which ends the upload. A 1000-byte message with a 400-byte
// buffer goes out as 400, 400, 200, then 0.
std::size_t readChunk(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* source = static_cast<Source*>(user);
  std::size_t n = std::min(size * count, source->text->size() - source->offset);
  std::memcpy(buffer, source->text->data() + source->offset, n);
  source->offset += n;
  return n;
}

std::string rfc5322Date() {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S +0000", &utc);
  return text;
}

// A line break in an address would end its header line and start another.
bool headerSafe(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

}  // namespace

// Inserts the addresses as given; sendCode checks them first. The ten minutes are fixed text and
// have to be kept in step with the real lifetime of a code.
std::string composeCodeMessage(const std::string& from, const std::string& to, const std::string& code,
                               const std::string& publicUrl) {
  return "Date: " + rfc5322Date() + "\r\nFrom: " + from + "\r\nTo: " + to +
         "\r\nSubject: Your login code\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
         "Your login code is " +
         code + "\r\n\r\nIt expires in 10 minutes. If you did not ask for it, ignore this message.\r\n" + publicUrl +
         "\r\n";
}

SmtpMailer::SmtpMailer(std::string url, std::string from, std::string publicUrl)
    : url_(std::move(url)), from_(std::move(from)), publicUrl_(std::move(publicUrl)) {}

void SmtpMailer::sendCode(const std::string& to, const std::string& code) {
  if (!headerSafe(to) || !headerSafe(from_)) throw std::runtime_error("Invalid mail address");
  std::string message = composeCodeMessage(from_, to, code, publicUrl_);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) throw std::runtime_error("Cannot start libcurl");
  // libcurl keeps a pointer to this list, not a copy, so it has to live until the transfer is
  // over. The same holds for source below.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> recipients(curl_slist_append(nullptr, to.c_str()),
                                                                         &curl_slist_free_all);
  Source source{&message};
  std::string mailFrom = "<" + from_ + ">";
  curl_easy_setopt(curl.get(), CURLOPT_URL, url_.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_MAIL_RCPT, recipients.get());
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, &readChunk);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, &source);
  // For SMTP, upload mode is what makes libcurl send a mail with the text from readChunk.
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  // Keeps libcurl from using signals for its timeouts, which does not mix with threads.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl.get(), CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) throw std::runtime_error(std::string("SMTP delivery failed: ") + curl_easy_strerror(rc));
}

// Makes no delivery attempt, so there is no refusal to report to the caller.
void LogMailer::sendCode(const std::string& to, const std::string& code) {
  log_->warn(
      "event=code_not_mailed email={} code={} note=\"no --smtp given; codes go to this log, for local use only\"", to,
      code);
}

}  // namespace qvn::service
