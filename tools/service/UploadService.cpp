/*
 * Takes an upload from its announcement to a finished item and removes it once it expires. A push
 * upload runs through announce, chunk requests accepted by streamRoute, commit, end and then polls
 * of valid; a pull upload is fetched by pulls_ instead of sending chunks. The record in store_
 * carries the state between these requests, and each step checks that state before it acts.
 * announce and end verify a signed request, while commit, valid and PUT chunks are tied to their
 * upload by its context. The final check of the stored bytes happens in valid, on the first poll
 * that finds the upload ended and no fetch running.
 */
#include "tools/service/UploadService.hpp"

#include <chrono>
#include <ctime>

#include "bases/crypto/Base64.hpp"
#include "bases/crypto/CryptoInterface.hpp"
#include "bases/kernel/Constants.hpp"
#include "bases/util/FormatSize.hpp"
#include "bases/util/Hex.hpp"
#include "bases/util/Utf8.hpp"
#include "tools/service/ChunkReceiver.hpp"
#include "tools/service/LocalItemStorage.hpp"
#include "tools/service/NumberText.hpp"
#include "tools/service/Replies.hpp"

namespace qvn::service {

namespace {

using nlohmann::json;

constexpr std::int64_t MIB = 1 << 20;
constexpr std::int64_t GIB = std::int64_t(1) << 30;

bool validFileName(const std::string& name) {
  // The limit of 1024 counts bytes, not characters, so a name in a non-Latin script reaches it
  // with fewer letters.
  if (name.empty() || name.size() > 1024 || !util::isValidUtf8(name)) return false;
  // Read as unsigned char because UTF-8 bytes from 0x80 up would be negative where char is signed,
  // and would then be refused as control characters.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

std::string retentionNames() {
  std::string names;
  for (const auto& [label, hours] : kernel::retentionTimes()) names += (names.empty() ? "" : ", ") + label;
  return names;
}

// A JSON body member as text whether it came as a string or a number.
std::string textMember(const json& body, const char* name) {
  // A missing member, null, a boolean or a fraction all come back as empty text, which callers
  // treat as not given. The integer 7 and the string "7" both give "7".
  auto it = body.find(name);
  if (it == body.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return "";
}

// Checks the decoded length, not the length of the text. A decoder exception counts as a wrong
// value, so malformed input leads to a refusal message and does not escape the commit.
bool isBase64Of(const json& value, std::size_t length) {
  if (!value.is_string()) return false;
  try {
    return crypto::base64Decode(value.get<std::string>()).size() == length;
  } catch (const std::exception&) {
    return false;
  }
}

// What a recipient needs besides the key, as the uploader committed it; checked against the
// announcement so that the item's page cannot describe another file. Empty when it is sound.
std::string checkEncryptionData(const json& e2ee, const Upload& upload) {
  // Has to come first, because value() throws on JSON that is not an object. Below it, a missing
  // member reads as null and fails its comparison.
  if (!e2ee.is_object()) return "The encrypted upload's commit lacks its \"e2ee\" object";
  if (!isBase64Of(e2ee.value("nonceBase", json()), 12)) return "\"e2ee\".nonceBase must be 12 bytes in Base64";
  if (!isBase64Of(e2ee.value("commitment", json()), 32)) return "\"e2ee\".commitment must be 32 bytes in Base64";
  // Compared as JSON values, so the type counts too: a chunk size sent as the string "4194304"
  // does not equal the number 4194304.
  if (e2ee.value("chunkSize", json()) != json(upload.chunkSize))
    return "\"e2ee\".chunkSize must be the upload's chunk size " + std::to_string(upload.chunkSize);
  if (e2ee.value("filesize", json()) != json(upload.fileSize))
    return "\"e2ee\".filesize must be the upload's size " + std::to_string(upload.fileSize);
  if (e2ee.value("filename", json()) != json(upload.fileName)) return "\"e2ee\".filename must be the upload's name";
  const json& tags = e2ee.value("tags", json());
  if (!tags.is_array() || static_cast<std::int64_t>(tags.size()) != upload.totalChunks)
    return "\"e2ee\".tags must hold one tag per chunk (" + std::to_string(upload.totalChunks) + ")";
  // Tags must be listed in order and count from 0, unlike the chunk endpoints, which count from 1.
  // An upload of three chunks needs chunkIndex 0, 1 and 2 at exactly those positions.
  for (std::size_t i = 0; i < tags.size(); ++i) {
    const json& tag = tags[i];
    if (!tag.is_object() || tag.value("chunkIndex", json()) != json(static_cast<std::int64_t>(i)) ||
        !isBase64Of(tag.value("tag", json()), 16))
      return "\"e2ee\".tags[" + std::to_string(i) + "] must be {\"chunkIndex\": " + std::to_string(i) +
             ", \"tag\": 16 bytes in Base64}";
  }
  return "";
}

}  // namespace

// Picks the first row whose limit the file does not exceed, so the rows must stay in ascending
// order. A file of exactly 500 MiB gets 4 MiB chunks, one byte more gets 8 MiB, and anything above
// 512 GiB keeps MAX_CHUNK_SIZE.
std::int64_t chunkSizeFor(std::int64_t fileSize) {
  std::int64_t chunk = MAX_CHUNK_SIZE;
  const std::pair<std::int64_t, std::int64_t> table[] = {{500 * MIB, 4 * MIB},  {2 * GIB, 8 * MIB},
                                                         {8 * GIB, 16 * MIB},   {32 * GIB, 32 * MIB},
                                                         {128 * GIB, 64 * MIB}, {512 * GIB, 128 * MIB}};
  for (const auto& [limit, size] : table)
    if (fileSize <= limit) {
      chunk = size;
      break;
    }
  return chunk;  // not cut to a smaller file: the client would raise it to its 1 MiB floor and seal with that
}

// Formats the time in UTC and drops the seconds: 0 gives "1970_01_01-00_00". gmtime_r fills a
// local struct, so concurrent requests do not share the static buffer that gmtime uses.
std::string untilText(std::int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  std::strftime(text, sizeof(text), "%Y_%m_%d-%H_%M", &utc);
  return text;
}

// The signature check and the pull options read config_ and not the parameter config, which has
// already been moved from by then.
UploadService::UploadService(UploadConfig config, Store& store, ItemStorage& storage, const KeyPair& endorsement,
                             UploadContexts contexts, FaultSwitches& faults, std::shared_ptr<spdlog::logger> log)
    : config_(std::move(config)),
      store_(store),
      storage_(storage),
      tokens_(endorsement),
      signatures_(tokens_, store, config_.allowedSkew),
      contexts_(std::move(contexts)),
      faults_(faults),
      log_(log),
      pulls_(store, storage, PullOptions{config_.pullHosts, config_.pullCaFile, config_.pullConnectTo}, log) {
  clock = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
}

// Returns nothing when no route matches, so that the caller can offer the request elsewhere.
// Handlers refuse in two ways: a thrown Refusal becomes an HTTP error status here, while their
// local refuse helpers answer 200 with success false and a message.
std::optional<Response> UploadService::handle(const Request& request) {
  std::string path = request.path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  bool get = request.method == "GET";
  try {
    if (path == "/api/upload" && get) return announce(request);
    if (path == "/api/upload/end" && get) return end(request);
    if (path == "/api/upload/valid" && get) return valid(request);
    if (path == "/upload/commit" && request.method == "POST") return commit(request);
  } catch (const Refusal& refusal) {
    log_->info("event=refused method={} path={} status={} reason=\"{}\" peer={}", request.method, path, refusal.status,
               refusal.message, request.peer);
    return jsonRefusal(refusal.status, refusal.message);
  }
  return std::nullopt;
}

// Gives 0 for an unknown name, which announce uses as its test for a valid period. The length of
// an hour comes from the configuration: with hourSeconds at 3600 a 24 hour period is 86400
// seconds, with 1 it is 24.
std::int64_t UploadService::retentionSeconds(const std::string& name) const {
  for (const auto& [label, hours] : kernel::retentionTimes())
    if (label == name) return hours.count() * config_.hourSeconds;
  return 0;
}

// The expiry is part of the link, so upload.expires must hold its final value before this is
// called; end sets it first for that reason.
std::string UploadService::link(const Upload& upload) const {
  return config_.publicUrl + "/" + upload.itemId + "?until=" + untilText(upload.expires);
}

// Checks the request, reserves the upload in the store, opens it in the storage and then answers
// with what the client needs to continue. Nothing is written before the reservation, so the
// earlier refusals leave nothing to undo.
Response UploadService::announce(const Request& request) {
  VerifiedCaller caller = signatures_.verify(request, clock());
  auto refuse = [&](const std::string& message) {
    log_->info("event=upload_refused serial={} uid={} reason=\"{}\"", caller.device.serialNumber,
               request.queryValue("uid"), message);
    return jsonReply(200, {{"success", false}, {"message", message}});
  };
  const std::string t = request.queryValue("t"), uid = request.queryValue("uid");
  const std::string serial = request.queryValue("serialNumber"), fileName = request.queryValue("filename");
  const std::string mode = request.queryValue("mode").empty() ? "push" : request.queryValue("mode");
  auto size = decimalNumber<std::int64_t>(request.queryValue("size"));
  if (t.empty() || uid.empty() || !size || serial.empty() || fileName.empty())
    return refuse("Missing parameters: uploads need t, uid, size, serialNumber and filename");
  // The serial number in the query must be the one the signature proved, because the quota and the
  // later ownership checks go by it.
  if (serial != caller.device.serialNumber) throw Refusal{403, "The serialNumber is not this device's account"};
  std::int64_t retention = retentionSeconds(t);
  if (retention == 0) return refuse("Unknown retention period '" + t + "'; choose one of: " + retentionNames());
  if (!isSafeUploadId(uid)) return refuse("Invalid upload id: use up to 64 letters, digits, '-' and '_'");
  if (!validFileName(fileName)) return refuse("Invalid file name");
  if (mode != "push" && mode != "pull") return refuse("Unknown upload mode '" + mode + "'");
  // Only a push upload must have content. A pull of size 0 passes and gets 0 chunks from the
  // rounding below.
  if (mode == "push" && *size == 0) return refuse("Empty files cannot be uploaded");
  if (*size > config_.maxItemBytes)
    return refuse("The file (" + util::formatSize(*size) + ") is larger than the largest upload this service takes (" +
                  util::formatSize(config_.maxItemBytes) + ")");
  std::string source = request.queryValue("link");
  if (mode == "pull") {
    if (source.empty()) return refuse("A pull upload needs the sharing link");
    if (std::string why = pulls_.refusal(source); !why.empty()) return refuse(why);
  }

  std::int64_t now = clock();
  Upload upload;
  upload.uid = uid;
  // The item id in the link is random and separate from the uid the client chose, so knowing the
  // uid does not reveal the link. 12 bytes make 24 hex digits after the "0.".
  upload.itemId = "0." + util::toHex(crypto::CryptoInterface().randomBytes(12));
  upload.serialNumber = serial;
  upload.retention = t;
  upload.fileName = fileName;
  upload.fileSize = *size;
  // A configured size is held between 1 MiB and MAX_CHUNK_SIZE; zero or less leaves the choice to
  // the file size. The storage's minimum is applied last and wins: a configured 2 MiB with a
  // storage minimum of 5 MiB gives 5 MiB.
  upload.chunkSize = config_.chunkSize > 0 ? std::clamp(config_.chunkSize, MIB, MAX_CHUNK_SIZE) : chunkSizeFor(*size);
  upload.chunkSize = std::max(upload.chunkSize, storage_.minimumChunkSize());
  // Rounds up so that a partial last chunk counts. With 8 MiB chunks, 600 MiB makes 75 chunks and
  // 601 MiB makes 76, the last holding 1 MiB.
  upload.totalChunks = (*size + upload.chunkSize - 1) / upload.chunkSize;
  upload.e2ee = request.queryValue("e2ee") == "True";
  upload.mode = mode;
  upload.contextNonce = UploadContexts::newNonce();
  upload.created = now;
  // A provisional expiry with extra hours for the transfer itself, after which sweep can collect
  // an upload that was not finished. end replaces it with the plain retention counted from that
  // moment.
  upload.expires = now + retention + config_.abandonedHours * config_.hourSeconds;
  // The store decides on duplicates and quota as part of the reservation, so its result must be
  // handled before the storage is touched.
  switch (store_.reserveUpload(upload, config_.quotaBytes, now)) {
    case Reservation::Duplicate:
      return refuse("The upload id " + uid + " is already in use");
    case Reservation::QuotaExceeded:
      return refuse("Storage quota exceeded: " + util::formatSize(store_.accountUsage(serial, now)) + " of " +
                    util::formatSize(config_.quotaBytes) + " in use, and this file needs " + util::formatSize(*size));
    case Reservation::Reserved:
      break;
  }
  ChunkTargets targets;
  try {
    targets = storage_.begin(ItemLayout::of(upload), config_.chunkMethod);
  } catch (const StorageError& e) {
    log_->error("event=storage_failed uid={} error=\"{}\"", uid, e.what());
    // Gives the reservation back, otherwise the uid would stay in use and its size would go on
    // counting against the quota for an upload that has no storage.
    store_.deleteUpload(uid);
    return refuse("The service cannot store the file now; try again later");
  }
  json reply = {{"success", true},
                {"message", "Upload accepted"},
                {"uid", uid},
                {"retentionPeriod", t},
                {"fileName", fileName},
                {"fileSize", *size},
                {"context", contexts_.issue(upload)},
                {"totalChunks", upload.totalChunks}};
  // A push client is told where and how to send its chunks and where to commit. A pull client gets
  // none of this, and the fetch starts only now, when the record and the storage both exist.
  if (mode == "push") {
    reply["chunkSize"] = upload.chunkSize;
    reply["method"] = targets.method;
    reply["endpoints"] = targets.endpoints;
    reply["commit"] = "upload/commit";
  } else {
    pulls_.start(upload, source);
  }
  log_->info("event=upload_announced uid={} item={} serial={} size={} chunks={} chunk_size={} mode={} e2ee={}", uid,
             upload.itemId, serial, *size, upload.totalChunks, upload.chunkSize, mode, upload.e2ee);
  return jsonReply(200, reply);
}

// Decides from the request line and headers whether a chunk body may come in, before any of it is
// received. A null result means the request is not for a chunk endpoint; a bad chunk request
// throws a BodyRefusal with the reply to send.
std::unique_ptr<BodyReceiver> UploadService::streamRoute(const Request& request) {
  static const std::string PREFIX = "/upload/chunk/";
  if ((request.method != "POST" && request.method != "PUT") || request.path.rfind(PREFIX, 0) != 0) return nullptr;
  auto refuse = [&](int status, const std::string& message) {
    log_->info("event=chunk_refused path={} status={} reason=\"{}\" peer={}", request.path, status, message,
               request.peer);
    return BodyRefusal{jsonRefusal(status, message)};
  };
  std::string rest = request.path.substr(PREFIX.size());
  std::size_t slash = rest.find('/');
  // The rest is "<uid>/<index>": "abc/3" gives uid abc and index 3. Without a slash there is no
  // index and the request is refused, and substr(0, npos) then just takes the whole rest.
  std::optional<std::int64_t> index =
      slash == std::string::npos ? std::nullopt : decimalNumber<std::int64_t>(rest.substr(slash + 1));
  std::string uid = rest.substr(0, slash);
  if (!index || !isSafeUploadId(uid)) throw refuse(404, "Unknown chunk endpoint");
  auto upload = store_.findUpload(uid);
  if (!upload) throw refuse(404, "Unknown upload");
  if (upload->mode != "push") throw refuse(409, "This upload is fetched by the service and takes no chunks");
  // Chunks are taken only while the upload is open, so the stored bytes do not change through this
  // route after end.
  if (upload->state != "open") throw refuse(409, "This upload is " + upload->state + " and takes no more chunks");
  if (*index < 1 || *index > upload->totalChunks)
    throw refuse(400, "The upload has chunks 1 to " + std::to_string(upload->totalChunks));
  if (!storage_.receivesChunks()) throw refuse(404, "Chunks of this upload go to the storage directly");

  ChunkRequest chunk;
  chunk.index = *index;
  chunk.form = request.method == "POST";
  // These checks cover PUT, which carries its details in headers. A POST is passed on marked as a
  // form, and the receiver is given contexts_ along with it.
  if (!chunk.form) {
    if (!contexts_.accepts(*upload, request.header("x-upload-context")))
      throw refuse(403, "The upload context is missing or belongs to another upload");
    std::string claimedUid = request.header("x-upload-uid"), claimedIndex = request.header("x-upload-chunk-index");
    if (!claimedUid.empty() && claimedUid != uid) throw refuse(400, "X-Upload-UID does not match the chunk endpoint");
    if (!claimedIndex.empty() && claimedIndex != std::to_string(*index))
      throw refuse(400, "X-Upload-Chunk-Index does not match the chunk endpoint");
    std::string length = request.header("content-length");
    // Every chunk but the last has the full chunk size, so the expected length depends on the
    // index. A request without Content-Length passes this point.
    std::int64_t expected = ItemLayout::of(*upload).chunkLength(*index);
    if (!length.empty() && length != std::to_string(expected))
      throw refuse(400, "Chunk " + std::to_string(*index) + " must have " + std::to_string(expected) + " bytes");
    chunk.clientChecksum = request.header("x-upload-checksum");
  }
  // Asked for after all the checks, so a refused request does not take up a simulated fault meant
  // for a chunk.
  chunk.simulateFailure = faults_.takeChunkFailure(*index);
  chunk.stallSeconds = faults_.takeStall();
  if (chunk.stallSeconds > 0)
    log_->info("event=chunk_stall uid={} index={} seconds={}", uid, *index, chunk.stallSeconds);
  // Moved last, because the checks and the expected length above still read the upload.
  chunk.upload = std::move(*upload);
  return std::make_unique<ChunkReceiver>(std::move(chunk), storage_, store_, contexts_, log_);
}

// Holds the client's view of the upload against the service's records, keeps the encryption data,
// and marks the upload committed. An upload that has already ended can still be committed.
Response UploadService::commit(const Request& request) {
  // Parsed without exceptions: malformed JSON gives a discarded value, which is not an object and
  // so gets the 400 below.
  json body = json::parse(request.body, nullptr, false);
  if (!body.is_object()) throw Refusal{400, "Expected a JSON object"};
  auto upload = store_.findUpload(textMember(body, "uid"));
  if (!upload) throw Refusal{404, "Unknown upload"};
  if (!contexts_.accepts(*upload, textMember(body, "context")))
    throw Refusal{403, "The upload context is missing or belongs to another upload"};
  if (textMember(body, "serialNumber") != upload->serialNumber) throw Refusal{403, "The upload is another account's"};
  if (upload->state != "open" && upload->state != "ended")
    throw Refusal{409, "This upload is " + upload->state + " and cannot be committed"};

  // Every reply the client kept must be one the service gave for the chunk it stored.
  const json& replies = body.value("uploadResponses", json::array());
  if (!replies.is_array()) throw Refusal{400, "uploadResponses must be a list"};
  std::vector<ChunkRecord> chunks = store_.listChunks(upload->uid);
  // Indexed by chunk number so that replies may come in any order. A chunk with no reply is not an
  // error here; incomplete looks for gaps later.
  std::map<std::int64_t, std::uint32_t> stored;
  for (const ChunkRecord& c : chunks) stored[c.index] = c.checksum;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    const json& r = replies[i];
    if (!r.is_object()) throw Refusal{400, "uploadResponses[" + std::to_string(i) + "] is not an object"};
    auto index = decimalNumber<std::int64_t>(textMember(r, "chunkIndex"));
    std::string checksum = textMember(r, "checksum");
    if (!index || checksum.empty()) continue;  // not one of ours (an object store's reply): nothing to hold it to
    auto it = stored.find(*index);
    if (it == stored.end() || std::to_string(it->second) != checksum)
      throw Refusal{409, "The reply for chunk " + std::to_string(*index) + " does not match the stored chunk"};
  }

  std::string e2eeData;
  // Encryption data must match the announcement in both directions: required for an encrypted
  // upload and refused for a plain one.
  if (upload->e2ee) {
    const json& e2ee = body.value("e2ee", json());
    if (std::string problem = checkEncryptionData(e2ee, *upload); !problem.empty()) throw Refusal{400, problem};
    e2eeData = e2ee.dump();
  } else if (body.contains("e2ee")) {
    throw Refusal{400, "This upload was announced unencrypted"};
  }
  // Chunks sent to the store directly: the commit is what makes them one item, and the replies carry
  // the client's checksums for the store to be held to.
  // How long the store took to complete (and check) the item, for the operator to see what a commit costs.
  long long storageMs = 0;
  // Completed before the commit is recorded, so a storage failure leaves the upload's state
  // unchanged and the client can commit again.
  if (!storage_.receivesChunks() && upload->mode == "push") {
    const auto started = std::chrono::steady_clock::now();
    try {
      storage_.complete(ItemLayout::of(*upload), replies);
    } catch (const StorageError& e) {
      log_->warn("event=commit_refused uid={} error=\"{}\"", upload->uid, e.what());
      throw Refusal{409, e.what()};
    }
    storageMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  }
  // The state was read at the start and may have changed since, so the store has the last word.
  if (!store_.commitUpload(upload->uid, e2eeData)) throw Refusal{409, "This upload cannot be committed any more"};
  log_->info("event=upload_committed uid={} replies={} e2ee={} storage_ms={}", upload->uid, replies.size(),
             upload->e2ee, storageMs);
  return jsonReply(200, {{"success", true}, {"message", "Upload committed"}, {"context", contexts_.issue(*upload)}});
}

// Closes the upload and returns its link. The parameters must repeat those of the announcement,
// and the bytes themselves are not checked until the client polls valid.
Response UploadService::end(const Request& request) {
  VerifiedCaller caller = signatures_.verify(request, clock());
  auto upload = store_.findUpload(request.queryValue("uid"));
  // An upload of another account gets the same answer as an unknown one, so the reply does not
  // tell whether the uid exists.
  if (!upload || upload->serialNumber != caller.device.serialNumber) throw Refusal{404, "Unknown upload"};
  if (!contexts_.accepts(*upload, request.queryValue("context")))
    throw Refusal{403, "The upload context is missing or belongs to another upload"};
  auto refuse = [&](const std::string& message) {
    log_->info("event=end_refused uid={} reason=\"{}\"", upload->uid, message);
    return jsonReply(200, {{"success", false}, {"message", message}, {"context", contexts_.issue(*upload)}});
  };
  if (request.queryValue("t") != upload->retention) return refuse("The retention period differs from the announcement");
  if (request.queryValue("size") != std::to_string(upload->fileSize))
    return refuse("The size differs from the announcement");
  std::string total = request.queryValue("totalChunks");
  if (!total.empty() && total != std::to_string(upload->totalChunks))
    return refuse("The upload has " + std::to_string(upload->totalChunks) + " chunks, not " + total);
  if (upload->state == "failed") return refuse("The upload failed: " + upload->message);
  // Without this data a recipient could not decrypt the file, so an encrypted push has to be
  // committed before it can end.
  if (upload->mode == "push" && upload->e2ee && upload->e2eeData.empty())
    return refuse("The encrypted upload was not committed with its encryption data");
  std::int64_t expires = clock() + retentionSeconds(upload->retention);
  // Retention starts now, not at the announcement. An upload that ended earlier keeps its stored
  // expiry, so a repeated call returns the same link.
  if (upload->state == "open") upload->expires = expires;
  if (!store_.endUpload(upload->uid, expires)) return refuse("The upload cannot be ended");
  log_->info("event=upload_ended uid={} item={}", upload->uid, upload->itemId);
  return jsonReply(200, {{"success", true},
                         {"message", "Upload complete"},
                         {"link", link(*upload)},
                         {"context", contexts_.issue(*upload)}});
}

// Returns the first problem found, or nothing when the stored chunks make up the whole file. The
// storage's own list is preferred, with the store's records as the fallback.
std::optional<std::string> UploadService::incomplete(const Upload& upload) {
  ItemLayout layout = ItemLayout::of(upload);
  std::vector<ChunkRecord> chunks = storage_.storedChunks(layout).value_or(store_.listChunks(upload.uid));
  std::int64_t total = 0, expected = 1;
  for (const ChunkRecord& c : chunks) {
    // Relies on the list being sorted by index from 1. Chunks 1, 2 and 4 stop at 4 with "chunk 3
    // is missing"; a missing tail passes the loop and is caught by the count below, as in "2 of 3
    // chunks are stored".
    if (c.index != expected) return "chunk " + std::to_string(expected) + " is missing";
    if (c.size != layout.chunkLength(c.index))
      return "chunk " + std::to_string(c.index) + " has " + std::to_string(c.size) + " bytes";
    total += c.size;
    ++expected;
  }
  if (expected - 1 != layout.totalChunks)
    return std::to_string(expected - 1) + " of " + std::to_string(layout.totalChunks) + " chunks are stored";
  if (total != upload.fileSize) return "the chunks add up to " + std::to_string(total) + " bytes";
  return std::nullopt;
}

// Answers a client's poll and, once the upload has ended, does the final check itself. The result
// is saved as ready or failed, so later polls answer from the state without repeating the work.
Response UploadService::valid(const Request& request) {
  auto upload = store_.findUpload(request.queryValue("uid"));
  if (!upload) throw Refusal{404, "Unknown upload"};
  if (!contexts_.accepts(*upload, request.queryValue("context")))
    throw Refusal{403, "The upload context is missing or belongs to another upload"};
  if (request.queryValue("serialNumber") != upload->serialNumber) throw Refusal{403, "The upload is another account's"};
  std::string context = contexts_.issue(*upload);
  auto status = [&](const std::string& state, const std::string& message) {
    return jsonReply(200, {{"success", true}, {"status", state}, {"message", message}, {"context", context}});
  };
  // Size and file name are optional here and are compared only when the client sends them.
  std::string size = request.queryValue("size");
  if ((!size.empty() && size != std::to_string(upload->fileSize)) ||
      (!request.queryValue("filename").empty() && request.queryValue("filename") != upload->fileName))
    return jsonReply(200,
                     {{"success", false}, {"message", "The file differs from the announcement"}, {"context", context}});
  if (faults_.takeProcessing()) return status("processing", "Simulated processing");
  if (upload->state == "ready") return status("ok", "The file is ready");
  if (upload->state == "failed") return status("fail", upload->message);
  // A running fetch counts as processing even after end, since its chunks may still be arriving
  // and would look missing to the check below.
  if (upload->state == "open" || pulls_.active(upload->uid))
    return status("processing", "The file is not complete yet");
  if (auto problem = incomplete(*upload)) {
    store_.markFailed(upload->uid, "The upload is broken: " + *problem);
    log_->warn("event=upload_broken uid={} problem=\"{}\"", upload->uid, *problem);
    return status("fail", "The upload is broken: " + *problem);
  }
  try {
    // Passes an empty list, because the client's replies are known only to commit. The upload is
    // marked ready only after this succeeds.
    storage_.complete(ItemLayout::of(*upload), json::array());
  } catch (const StorageError& e) {
    store_.markFailed(upload->uid, "The stored file is broken");
    log_->error("event=upload_unreadable uid={} error=\"{}\"", upload->uid, e.what());
    return status("fail", "The stored file is broken");
  }
  store_.markReady(upload->uid);
  log_->info("event=upload_ready uid={} item={} size={}", upload->uid, upload->itemId, upload->fileSize);
  return status("ok", "The file is ready");
}

// Removes expired uploads in any state, finished or abandoned. The bytes go first and the record
// second, as the record is what leads back to the bytes.
void UploadService::sweep() {
  for (const Upload& upload : store_.expiredUploads(clock())) {
    // An upload still being fetched is left for a later sweep, so its storage is not removed while
    // the fetch writes to it.
    if (pulls_.active(upload.uid)) continue;
    try {
      storage_.remove(upload.uid);
    } catch (const StorageError& e) {
      log_->error("event=sweep_failed uid={} error=\"{}\"", upload.uid, e.what());
      continue;  // keep the record so that the bytes are tried again
    }
    store_.deleteUpload(upload.uid);
    log_->info("event=item_expired uid={} item={} state={}", upload.uid, upload.itemId, upload.state);
  }
}

}  // namespace qvn::service
