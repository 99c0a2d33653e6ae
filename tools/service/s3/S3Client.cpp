#include "tools/service/s3/S3Client.hpp"

#include <curl/curl.h>

#include <ctime>
#include <memory>

#include "bases/kernel/curl/CurlHandles.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/HtmlText.hpp"
#include "tools/service/s3/XmlReply.hpp"

namespace qvn::service::s3 {

namespace {

// Error bodies are read for their code and message only.
constexpr std::size_t MAX_ERROR_BODY = 64 * 1024;
// Store calls other than streamed bodies: a hung store fails the call instead of the worker.
constexpr long CALL_TIMEOUT_SECONDS = 300;

std::string hostOf(const std::string& endpoint) {
  std::size_t start = endpoint.find("://");
  if (start == std::string::npos || (endpoint.rfind("http://", 0) != 0 && endpoint.rfind("https://", 0) != 0))
    throw std::invalid_argument("The store's endpoint must start with http:// or https://");
  start += 3;
  std::size_t end = endpoint.find('/', start);
  if (end != std::string::npos && end + 1 != endpoint.size())
    throw std::invalid_argument("The store's endpoint must not have a path");
  std::string host = endpoint.substr(start, end == std::string::npos ? std::string::npos : end - start);
  if (host.empty()) throw std::invalid_argument("The store's endpoint has no host");
  // The Host header leaves out a default port, as clients of a pre-signed URL send it.
  std::string defaultPort = endpoint.rfind("https://", 0) == 0 ? ":443" : ":80";
  if (host.size() > defaultPort.size() && host.ends_with(defaultPort)) host.resize(host.size() - defaultPort.size());
  return host;
}

std::string trimSlash(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

S3Error errorFrom(long status, const std::string& body, const std::string& what) {
  std::string code, message;
  try {
    XmlReply reply(body);
    code = reply.text("Code").value_or("");
    message = reply.text("Message").value_or("");
  } catch (const std::exception&) {
  }
  std::string text = what + ": the store answered " + std::to_string(status);
  if (!code.empty()) text += " " + code;
  if (!message.empty()) text += " (" + message + ")";
  return S3Error(status, code, text);
}

}  // namespace

S3Error::S3Error(long status, std::string code, const std::string& message)
    : std::runtime_error(message), status_(status), code_(std::move(code)) {}

struct S3Client::Reply {
  long status = 0;
  std::string body;  // the whole body, or only an error body when streamed into a sink
  Pairs headers;     // lower-case names

  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers)
      if (key == name) return value;
    return {};
  }
};

S3Client::S3Client(StoreLocation location)
    : location_(std::move(location)),
      host_(hostOf(location_.endpoint)),
      signer_(location_.credentials, location_.region, "s3") {
  location_.endpoint = trimSlash(location_.endpoint);
  if (location_.bucket.empty() || location_.bucket.find('/') != std::string::npos)
    throw std::invalid_argument("The store's bucket name is missing or has a '/'");
}

std::string S3Client::objectPath(const std::string& key) const {
  return "/" + location_.bucket + (key.empty() ? "" : "/" + key);
}

S3Client::Reply S3Client::send(const std::string& method, const std::string& key, const Pairs& query,
                               const std::string& body, const Pairs& extraHeaders, const BodySink* sink) const {
  SignRequest request{method, objectPath(key), query, {{"Host", host_}}, sha256Hex(body)};
  request.headers.insert(request.headers.end(), extraHeaders.begin(), extraHeaders.end());
  Pairs signedHeaders = signer_.signHeaders(request, std::time(nullptr), true);

  kernel::CurlEasy curl(curl_easy_init());
  if (!curl) throw std::runtime_error("Cannot start a request to the store");
  std::string url = location_.endpoint + encodePath(request.path);
  std::string encodedQuery = encodeQuery(query);
  if (!encodedQuery.empty()) url += "?" + encodedQuery;

  kernel::CurlList headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* grown = curl_slist_append(headerList.get(), line.c_str());
    if (!grown) throw std::runtime_error("Out of memory for request headers");
    headerList.release();
    headerList.reset(grown);
  };
  for (const auto& [name, value] : extraHeaders) addHeader(name + ": " + value);
  for (const auto& [name, value] : signedHeaders) addHeader(name + ": " + value);
  addHeader("Host: " + host_);
  addHeader("Expect:");  // no 100-continue round trip for small bodies

  Reply reply;
  struct Context {
    Reply* reply;
    const BodySink* sink;
    CURL* curl;
    bool aborted = false;
  } context{&reply, sink, curl.get()};

  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, 30L);
  if (!sink) curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, CALL_TIMEOUT_SECONDS);
  // A streamed body has no overall limit, but a store that stops sending fails it.
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_LOW_SPEED_TIME, 60L);
  if (method == "HEAD") {
    curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  } else if (method == "GET") {
    curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(
      curl.get(), CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* ctx = static_cast<Context*>(user);
        std::string line(data, size * count);
        if (line.rfind("HTTP/", 0) == 0) ctx->reply->headers.clear();  // a new response (after 100)
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string value = line.substr(colon + 1);
          while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
          std::size_t start = value.find_first_not_of(" \t");
          ctx->reply->headers.emplace_back(util::asciiLower(line.substr(0, colon)),
                                           start == std::string::npos ? "" : value.substr(start));
        }
        return size * count;
      });
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &context);
  curl_easy_setopt(
      curl.get(), CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) -> size_t {
        auto* ctx = static_cast<Context*>(user);
        std::size_t bytes = size * count;
        long status = 0;
        curl_easy_getinfo(ctx->curl, CURLINFO_RESPONSE_CODE, &status);
        if (ctx->sink && status >= 200 && status < 300) {
          if ((*ctx->sink)(data, bytes)) return bytes;
          ctx->aborted = true;
          return 0;
        }
        if (ctx->sink && ctx->reply->body.size() + bytes > MAX_ERROR_BODY) return bytes;
        ctx->reply->body.append(data, bytes);
        return bytes;
      });
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &context);

  CURLcode code = curl_easy_perform(curl.get());
  if (context.aborted) throw std::runtime_error("The transfer from the store was stopped");
  if (code != CURLE_OK)
    throw std::runtime_error(method + " to the store failed: " + std::string(curl_easy_strerror(code)));
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

std::string S3Client::presign(const std::string& method, const std::string& key, Pairs query,
                              std::chrono::seconds expires) const {
  SignRequest request{method, objectPath(key), std::move(query), {{"Host", host_}}, std::string(UNSIGNED_PAYLOAD)};
  std::string signedQuery = signer_.presignQuery(request, std::time(nullptr), expires);
  return location_.endpoint + encodePath(request.path) + "?" + signedQuery;
}

void S3Client::createBucket() const {
  Reply reply = send("PUT", "", {}, "");
  if (reply.status == 409) return;  // already there (BucketAlreadyOwnedByYou)
  if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Creating the bucket");
}

std::string S3Client::createMultipartUpload(const std::string& key) const {
  Reply reply = send("POST", key, {{"uploads", ""}}, "", {{"Content-Type", "application/octet-stream"}});
  if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Starting a multipart upload");
  std::string id = XmlReply(reply.body).text("UploadId").value_or("");
  if (id.empty()) throw std::runtime_error("The store started a multipart upload without an id");
  return id;
}

std::string S3Client::presignUploadPart(const std::string& key, const std::string& uploadId, int partNumber,
                                        std::chrono::seconds expires) const {
  return presign("PUT", key, {{"partNumber", std::to_string(partNumber)}, {"uploadId", uploadId}}, expires);
}

std::vector<UploadedPart> S3Client::listParts(const std::string& key, const std::string& uploadId) const {
  std::vector<UploadedPart> parts;
  std::string marker;
  for (int page = 0; page < 100; ++page) {  // 1000 parts a page, 10,000 parts at most
    Pairs query{{"uploadId", uploadId}};
    if (!marker.empty()) query.emplace_back("part-number-marker", marker);
    Reply reply = send("GET", key, query, "");
    if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Listing the uploaded parts");
    XmlReply xml(reply.body);
    for (const auto& record : xml.records("Part")) {
      UploadedPart part;
      try {
        part.number = std::stoi(record.at("PartNumber"));
        part.size = std::stoull(record.at("Size"));
        part.etag = record.at("ETag");
      } catch (const std::exception&) {
        throw std::runtime_error("The store listed a part without its number, size or ETag");
      }
      parts.push_back(std::move(part));
    }
    if (xml.text("IsTruncated").value_or("false") != "true") return parts;
    std::string next = xml.text("NextPartNumberMarker").value_or("");
    if (next.empty() || next == marker) break;
    marker = next;
  }
  throw std::runtime_error("The store's part listing does not end");
}

std::string S3Client::completeMultipartUpload(const std::string& key, const std::string& uploadId,
                                              const std::vector<UploadedPart>& parts) const {
  std::string body = "<CompleteMultipartUpload>";
  for (const auto& part : parts)
    body += "<Part><PartNumber>" + std::to_string(part.number) + "</PartNumber><ETag>" + util::htmlEscape(part.etag) +
            "</ETag></Part>";
  body += "</CompleteMultipartUpload>";
  Reply reply = send("POST", key, {{"uploadId", uploadId}}, body, {{"Content-Type", "application/xml"}});
  if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Completing the multipart upload");
  // A store may answer 200 and still fail: the error is then in the body.
  XmlReply xml(reply.body);
  if (xml.rootName() == "Error") throw errorFrom(500, reply.body, "Completing the multipart upload");
  return xml.text("ETag").value_or("");
}

void S3Client::abortMultipartUpload(const std::string& key, const std::string& uploadId) const {
  Reply reply = send("DELETE", key, {{"uploadId", uploadId}}, "");
  if (reply.status != 204 && reply.status != 200 && reply.status != 404)
    throw errorFrom(reply.status, reply.body, "Aborting the multipart upload");
}

std::vector<std::string> S3Client::listMultipartUploads(const std::string& key) const {
  Reply reply = send("GET", "", {{"uploads", ""}, {"prefix", key}}, "");
  if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Listing the multipart uploads");
  std::vector<std::string> ids;
  for (const auto& record : XmlReply(reply.body).records("Upload")) {
    auto k = record.find("Key"), id = record.find("UploadId");
    if (k != record.end() && id != record.end() && k->second == key) ids.push_back(id->second);
  }
  return ids;
}

long S3Client::getObject(const std::string& key, const std::optional<ByteRange>& range, const BodySink& sink) const {
  Pairs headers;
  if (range) headers.emplace_back("Range", "bytes=" + std::to_string(range->first) + "-" + std::to_string(range->last));
  Reply reply = send("GET", key, {}, "", headers, &sink);
  if (reply.status != 200 && reply.status != 206) throw errorFrom(reply.status, reply.body, "Reading the object");
  return reply.status;
}

std::string S3Client::presignGet(const std::string& key, std::chrono::seconds expires,
                                 const std::string& contentDisposition) const {
  Pairs query;
  if (!contentDisposition.empty()) query.emplace_back("response-content-disposition", contentDisposition);
  return presign("GET", key, std::move(query), expires);
}

void S3Client::deleteObject(const std::string& key) const {
  Reply reply = send("DELETE", key, {}, "");
  if (reply.status != 204 && reply.status != 200 && reply.status != 404)
    throw errorFrom(reply.status, reply.body, "Deleting the object");
}

std::optional<ObjectInfo> S3Client::headObject(const std::string& key) const {
  Reply reply = send("HEAD", key, {}, "");
  if (reply.status == 404) return std::nullopt;
  if (reply.status != 200) throw errorFrom(reply.status, "", "Looking up the object");
  ObjectInfo info;
  try {
    info.size = std::stoull(reply.header("content-length"));
  } catch (const std::exception&) {
    throw std::runtime_error("The store described an object without its size");
  }
  info.etag = reply.header("etag");
  return info;
}

void S3Client::putObject(const std::string& key, const std::string& body) const {
  Reply reply = send("PUT", key, {}, body, {{"Content-Type", "application/octet-stream"}});
  if (reply.status != 200) throw errorFrom(reply.status, reply.body, "Writing the object");
}

}  // namespace qvn::service::s3
