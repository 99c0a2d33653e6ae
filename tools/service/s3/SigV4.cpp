/*
 * Builds AWS Signature Version 4 signatures from a request's method, path, query, headers and
 * payload hash. Both signing methods take one timestamp, add their own fields to a copy of the
 * request, render it as canonical text and sign that text with a key derived from the secret,
 * date, region and service. One returns headers to send, the other a finished query string. The
 * helpers that encode and sort are shared, so the text that is signed and the text that is
 * returned agree byte for byte.
 */
#include "tools/service/s3/SigV4.hpp"

#include <algorithm>
#include <stdexcept>

#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/Hex.hpp"

namespace qvn::service::s3 {

namespace {

// Trimmed, with each run of spaces inside cut to one (the canonical header value).
std::string canonicalValue(std::string_view value) {
  std::string_view trimmed = util::asciiTrim(value, util::HTTP_OWS);
  std::string out;
  out.reserve(trimmed.size());
  bool inSpace = false;
  // A tab counts as a space, so "a \t b" becomes "a b"; inSpace remembers that the run has already
  // produced its one space.
  for (char c : trimmed) {
    bool space = c == ' ' || c == '\t';
    if (space && inSpace) continue;
    out.push_back(space ? ' ' : c);
    inSpace = space;
  }
  return out;
}

// Lower-case names in order, the values of a repeated name joined by commas.
std::vector<std::pair<std::string, std::string>> canonicalHeaders(const Pairs& headers) {
  std::vector<std::pair<std::string, std::string>> sorted;
  for (const auto& [name, value] : headers) {
    std::string key = util::asciiLower(util::asciiTrim(name));
    // Names and values are joined with ':' and newlines in the canonical text, so a name holding
    // one of these, or a value with a line break, would be read as different headers.
    if (key.empty() || key.find_first_of(" \t\r\n:") != std::string::npos)
      throw std::invalid_argument("Cannot sign a header named \"" + key + "\"");
    if (value.find_first_of("\r\n") != std::string::npos)
      throw std::invalid_argument("Cannot sign a header value with a line break (" + key + ")");
    sorted.emplace_back(std::move(key), canonicalValue(value));
  }
  // Stability matters: values of a repeated name must be joined in the order they were given, so
  // x:2 followed by X:1 gives "x:2,1".
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::pair<std::string, std::string>> merged;
  for (auto& entry : sorted) {
    if (!merged.empty() && merged.back().first == entry.first)
      merged.back().second += "," + entry.second;
    else
      merged.push_back(std::move(entry));
  }
  return merged;
}

// Goes through canonicalHeaders again so that the names match those in the canonical request in
// case, order and merging.
std::string signedHeaderNames(const Pairs& headers) {
  std::string names;
  for (const auto& [name, value] : canonicalHeaders(headers)) names += (names.empty() ? "" : ";") + name;
  return names;
}

crypto::Bytes hmac(crypto::ByteView key, std::string_view data) {
  return crypto::CryptoInterface().hmacSHA256(key, data);
}

}  // namespace

std::string amzDate(std::time_t when) {
  std::tm utc{};
  gmtime_r(&when, &utc);
  // Sixteen characters for a four-digit year, plus the terminator.
  char text[17];
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

std::string sha256Hex(std::string_view data) { return util::toHex(crypto::CryptoInterface().sha256(data)); }

std::string encodePath(std::string_view path) { return util::percentEncode(path, "/"); }

std::string encodeQuery(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [name, value] : query) encoded.emplace_back(util::percentEncode(name), util::percentEncode(value));
  // Sorting follows encoding because the order is that of the encoded bytes: "a:" becomes "a%3A"
  // and goes before "a1", though unencoded it would come after.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) out += (out.empty() ? "" : "&") + name + "=" + value;
  return out;
}

SigV4::SigV4(Credentials credentials, std::string region, std::string service)
    : credentials_(std::move(credentials)), region_(std::move(region)), service_(std::move(service)) {}

std::string SigV4::canonicalRequest(const SignRequest& request) const {
  std::string out = request.method + "\n" + encodePath(request.path) + "\n" + encodeQuery(request.query) + "\n";
  auto headers = canonicalHeaders(request.headers);
  std::string names;
  for (const auto& [name, value] : headers) {
    out += name + ":" + value + "\n";
    names += (names.empty() ? "" : ";") + name;
  }
  // Each header line already ends in a newline, so this one leaves the blank line that separates
  // headers from the signed names.
  return out + "\n" + names + "\n" + request.payloadHash;
}

std::string SigV4::scope(const std::string& date) const {
  return date + "/" + region_ + "/" + service_ + "/aws4_request";
}

std::string SigV4::signature(const std::string& canonical, const std::string& timestamp) const {
  // The day alone goes into the scope and key: 20150830T123600Z gives 20150830.
  std::string date = timestamp.substr(0, 8);
  std::string toSign = "AWS4-HMAC-SHA256\n" + timestamp + "\n" + scope(date) + "\n" + sha256Hex(canonical);
  // Each HMAC result, as raw bytes, is the key of the next step, so the order date, region,
  // service, terminator is fixed; hex is applied just to the final signature.
  crypto::Bytes key = hmac("AWS4" + credentials_.secretAccessKey, date);
  key = hmac(key, region_);
  key = hmac(key, service_);
  key = hmac(key, "aws4_request");
  return util::toHex(hmac(key, toSign));
}

Pairs SigV4::signHeaders(SignRequest request, std::time_t now, bool sendPayloadHash) const {
  std::string timestamp = amzDate(now);
  Pairs added;
  added.emplace_back("X-Amz-Date", timestamp);
  if (sendPayloadHash) added.emplace_back("X-Amz-Content-Sha256", request.payloadHash);
  if (!credentials_.sessionToken.empty()) added.emplace_back("X-Amz-Security-Token", credentials_.sessionToken);
  // The new headers must join the request before it is signed, so that the signature covers them
  // too. Authorization is added afterwards because it contains that signature. The caller gets
  // back just the additions and still has to send its own headers unchanged.
  request.headers.insert(request.headers.end(), added.begin(), added.end());
  std::string sig = signature(canonicalRequest(request), timestamp);
  added.emplace_back("Authorization",
                     "AWS4-HMAC-SHA256 Credential=" + credentials_.accessKeyId + "/" + scope(timestamp.substr(0, 8)) +
                         ", SignedHeaders=" + signedHeaderNames(request.headers) + ", Signature=" + sig);
  return added;
}

std::string SigV4::presignQuery(SignRequest request, std::time_t now, std::chrono::seconds expires) const {
  std::string timestamp = amzDate(now);
  request.query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  request.query.emplace_back("X-Amz-Credential", credentials_.accessKeyId + "/" + scope(timestamp.substr(0, 8)));
  request.query.emplace_back("X-Amz-Date", timestamp);
  request.query.emplace_back("X-Amz-Expires", std::to_string(expires.count()));
  if (!credentials_.sessionToken.empty()) request.query.emplace_back("X-Amz-Security-Token", credentials_.sessionToken);
  // Whoever uses the URL must send these headers with the signed values, or the signature will not
  // match.
  request.query.emplace_back("X-Amz-SignedHeaders", signedHeaderNames(request.headers));
  std::string sig = signature(canonicalRequest(request), timestamp);
  // The signature cannot cover itself, so it is appended after the sorted parameters instead of
  // being sorted among them.
  return encodeQuery(request.query) + "&X-Amz-Signature=" + sig;
}

}  // namespace qvn::service::s3
