/*
 * Sends one chunk and reduces what comes back to a JSON reply the caller can judge by its
 * "success" field. The checksum is computed first, then the request is built in one of two forms
 * around the same metadata, sent, and the reply is fed to the shared ServerContext before its
 * checksum is compared. The context links the chunks: what it holds goes out with a request, and
 * each reply received may update it. Failures become replies too, except an abort and an expired
 * attempt, which are thrown.
 */
#include "addons/Upload/ChunkRequest.hpp"

#include <cstdio>

#include "app/api/RequestError.hpp"
#include "bases/crypto/Crc32c.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/util/AsciiText.hpp"
#include "bases/util/Hex.hpp"

namespace qvn::addons::upload {

namespace {

std::string seconds(double value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f", value);
  return text;
}

// Drawn afresh for each POST from 16 random bytes, so that the delimiter is practically certain
// not to occur inside the chunk's binary content.
std::string boundary() {
  const auto bytes = crypto::CryptoInterface().randomBytes(16);
  return "qvn" + util::toHex(bytes);
}

std::string formField(const std::string& mark, const std::string& name, const std::string& value) {
  return "--" + mark + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

}  // namespace

// Rethrows the stored exception to sort it by type. The first matching handler wins, so the
// general RequestError and std::exception must stay below the specific kinds, or they would take
// those derived from them and lose the distinct wording.
std::string chunkFailureMessage(const std::exception_ptr& error, std::uint64_t k, double elapsedSeconds) {
  const std::string chunk = std::to_string(k);
  const std::string after = " after " + seconds(elapsedSeconds) + "s";
  try {
    std::rethrow_exception(error);
  } catch (const RequestTimeoutError&) {
    return "Timeout for chunk " + chunk + after;
  } catch (const HTTPStatusError& e) {
    return "HTTP error " + std::to_string(e.status()) + " for chunk " + chunk + after;
  } catch (const RequestTLSError& e) {
    return "SSL error for chunk " + chunk + after + ": " + e.what();
  } catch (const RequestConnectionError& e) {
    return "Connection error for chunk " + chunk + after + ": " + e.what();
  } catch (const RequestProtocolError& e) {
    return "Protocol error for chunk " + chunk + after + ": " + e.what();
  } catch (const ResponseDecodingError& e) {
    return "JSON decode error for chunk " + chunk + after + ": " + e.what();
  } catch (const RequestError& e) {
    return "Request error for chunk " + chunk + after + ": " + e.what();
  } catch (const std::exception& e) {
    return "Unexpected error for chunk " + chunk + after + ": " + e.what();
  } catch (...) {
    return "Unexpected error for chunk " + chunk + after + ": unknown error";
  }
}

nlohmann::json sendChunk(const UploadAPIHandler& client, ServerContext& context, const ChunkTarget& target,
                         std::uint64_t k, std::string_view bytes, const ChunkLimits& limits) {
  const auto started = std::chrono::steady_clock::now();
  const std::string checksum = std::to_string(crypto::crc32c(bytes));
  // k counts from 1, the vector from 0: chunk 3 goes to endpoints[2].
  const std::string& endpoint = target.endpoints.at(k - 1);
  const std::optional<std::string> held = context.get();

  TransportRequest request;
  request.url = client.endpointURL(endpoint);
  // The one figure serves as both the connect and the read limit; attemptLimit on the next line
  // bounds the attempt as a whole.
  request.timeout = RequestTimeout{limits.connectAndReadSeconds, limits.connectAndReadSeconds};
  request.limit = limits.attemptLimit;
  request.abort = limits.abort;
  // Declared outside the branches because the POST body only holds views into them: they must stay
  // alive and unchanged until send returns.
  std::string head;
  std::string tail;
  if (util::asciiUpper(target.method) == "PUT") {
    request.method = "PUT";
    request.headers.set("Content-Type", "application/octet-stream");
    request.headers.set("X-Upload-UID", target.uid);
    request.headers.set("X-Upload-T", target.retention);
    // Percent-encoded since a header value cannot carry arbitrary characters; the POST form sends
    // the name as it is.
    request.headers.set("X-Upload-Filename", util::percentEncode(target.fileName));
    request.headers.set("X-Upload-Size", std::to_string(target.size));
    request.headers.set("X-Upload-Serial", target.serialNumber);
    request.headers.set("X-Upload-Chunk-Index", std::to_string(k));
    request.headers.set("X-Upload-Total-Chunks", std::to_string(target.totalChunks));
    request.headers.set("X-Upload-Checksum", checksum);
    if (held) request.headers.set("X-Upload-Context", *held);
    request.body = std::vector<std::string_view>{bytes};
  } else {
    request.method = "POST";
    const std::string mark = boundary();
    head += formField(mark, "uid", target.uid);
    head += formField(mark, "t", target.retention);
    head += formField(mark, "filename", target.fileName);
    head += formField(mark, "size", std::to_string(target.size));
    head += formField(mark, "serialNumber", target.serialNumber);
    head += formField(mark, "chunkIndex", std::to_string(k));
    head += formField(mark, "totalChunks", std::to_string(target.totalChunks));
    head += formField(mark, "checksum", checksum);
    if (held) head += formField(mark, "context", *held);
    // The file part stays open at the end of head: the chunk's bytes follow as their own view,
    // without being copied into a string, and tail closes the part and the form.
    head += "--" + mark + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::to_string(k) +
            "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail = "\r\n--" + mark + "--\r\n";
    request.headers.set("Content-Type", "multipart/form-data; boundary=" + mark);
    request.body = std::vector<std::string_view>{head, bytes, tail};
  }

  try {
    nlohmann::json reply = client.send(std::move(request));
    // Runs before the checksum comparison, so the context takes in the reply even if the chunk is
    // then reported as failed.
    context.apply(reply);
    // A store's acknowledgement holds no checksum: the commit carries ours, for the service to check the
    // stored part against.
    if (reply.is_object() && reply.contains("etag") && !reply.contains("checksum")) reply["checksum"] = checksum;
    if (reply.is_object() && reply.value("success", false) == true && reply.contains("checksum")) {
      const auto& theirs = reply["checksum"];
      // Compared as text, so a checksum sent as the number 123 and one sent as the string "123"
      // both match ours.
      const std::string text = theirs.is_string() ? theirs.get<std::string>() : theirs.dump();
      if (text != checksum)
        return {{"success", false}, {"message", "Checksum mismatch for chunk " + std::to_string(k)}};
    }
    return reply;
  } catch (const TransferAborted&) {
    // Needs its own handler above the general one, which would otherwise turn a requested stop
    // into an ordinary failed chunk.
    throw;
  } catch (...) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Time decides before the error's kind does: with the default limit of 3600000 ms, any failure
    // at 3600 s or later is thrown as expired, while one at 12 s becomes a failed reply with its
    // message.
    if (elapsed * 1000 >= static_cast<double>(limits.attemptLimit.count()))
      throw ChunkAttemptExpired("chunk " + std::to_string(k) + " attempt limit passed");
    return {{"success", false}, {"message", chunkFailureMessage(std::current_exception(), k, elapsed)}};
  }
}

}  // namespace qvn::addons::upload
