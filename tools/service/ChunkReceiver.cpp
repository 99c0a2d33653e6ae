/*
 * Receives one chunk of an upload, as a raw body or as a form, and writes it to storage piece by
 * piece while keeping a running CRC-32C and byte count. A raw chunk opens its sink at
 * construction; a form opens it at the first file bytes, once its fields have been checked.
 * finish() comes last: it compares the checksum, completes the sink and only then records the
 * chunk. Refusals are mostly thrown as BodyRefusal, which carries the finished reply out of the
 * body callbacks.
 */
#include "tools/service/ChunkReceiver.hpp"

#include "bases/crypto/Crc32c.hpp"
#include "tools/service/Replies.hpp"

namespace qvn::service {

ChunkReceiver::ChunkReceiver(ChunkRequest request, ItemStorage& storage, Store& store, const UploadContexts& contexts,
                             std::shared_ptr<spdlog::logger> log)
    : request_(std::move(request)), storage_(storage), store_(store), contexts_(contexts), log_(std::move(log)) {
  // A simulated failure opens no sink, so it leaves nothing in storage.
  if (!request_.form && !request_.simulateFailure) openSink();
}

// Never returns normally. The checks that call it rely on the throw and have no return of their
// own.
void ChunkReceiver::refuse(int status, const std::string& message) {
  log_->info("event=chunk_refused uid={} index={} status={} reason=\"{}\"", request_.upload.uid, request_.index, status,
             message);
  throw BodyRefusal{jsonRefusal(status, message)};
}

void ChunkReceiver::openSink() {
  try {
    sink_ = storage_.openChunk(ItemLayout::of(request_.upload), request_.index);
  } catch (const StorageError& e) {
    log_->error("event=chunk_storage_failed uid={} index={} error=\"{}\"", request_.upload.uid, request_.index,
                e.what());
    throw BodyRefusal{jsonRefusal(500, "Cannot store the chunk")};
  }
}

// A repeated field keeps its last value. Fields that arrive after the first file bytes come too
// late for checkFields.
void ChunkReceiver::field(const std::string& name, const std::string& value) { fields_[name] = value; }

// The form's own claims, checked before the first byte of the file is written anywhere.
void ChunkReceiver::checkFields() {
  const Upload& upload = request_.upload;
  auto value = [&](const char* name) {
    auto it = fields_.find(name);
    return it == fields_.end() ? std::string() : it->second;
  };
  if (!contexts_.accepts(upload, value("context")))
    refuse(403, "The upload context is missing or belongs to another upload (send the form fields before the file)");
  if (value("uid") != upload.uid) refuse(400, "The form's uid does not match the chunk endpoint");
  // Compared as text, so 07 does not match chunk 7.
  if (value("chunkIndex") != std::to_string(request_.index))
    refuse(400, "The form's chunkIndex does not match the chunk endpoint");
  std::string total = value("totalChunks");
  // totalChunks and size are optional, but a value that is given must match.
  if (!total.empty() && total != std::to_string(upload.totalChunks))
    refuse(400, "The upload has " + std::to_string(upload.totalChunks) + " chunks, not " + total);
  std::string size = value("size");
  if (!size.empty() && size != std::to_string(upload.fileSize))
    refuse(400, "The upload has " + std::to_string(upload.fileSize) + " bytes, not " + size);
  request_.clientChecksum = value("checksum");
}

void ChunkReceiver::consume(std::string_view bytes) {
  // The previous result is passed back in, so the final value doesn't depend on how the chunk was
  // split into pieces.
  checksum_ = crypto::crc32c(bytes, checksum_);
  received_ += static_cast<std::int64_t>(bytes.size());
  try {
    sink_->write(bytes);
  } catch (const StorageError& e) {
    refuse(400, "Chunk " + std::to_string(request_.index) + " cannot be stored: " + e.what());
  }
}

void ChunkReceiver::raw(std::string_view bytes) {
  if (request_.simulateFailure) return;
  consume(bytes);
}

void ChunkReceiver::fileData(const std::string& name, std::string_view bytes) {
  if (request_.simulateFailure) return;
  if (name != "file") refuse(400, "Unexpected file part '" + name + "'");
  // No sink yet means these are the first file bytes; later pieces skip the checks.
  if (!sink_) {
    checkFields();
    openSink();
  }
  consume(bytes);
}

Response ChunkReceiver::finish() {
  const std::string& uid = request_.upload.uid;
  std::string index = std::to_string(request_.index);
  if (request_.simulateFailure) {
    log_->info("event=chunk_fault uid={} index={}", uid, request_.index);
    return jsonRefusal(500, "Simulated failure of chunk " + index);
  }
  if (!sink_) {
    checkFields();  // refuses a form without its context first
    refuse(400, "The form has no file part");
  }
  std::string computed = std::to_string(checksum_);
  // Both sides are decimal text. Without a client checksum the comparison is skipped, and the
  // computed value is still recorded and returned.
  if (!request_.clientChecksum.empty() && request_.clientChecksum != computed)
    refuse(400, "Checksum mismatch for chunk " + index + ": received bytes give " + computed + ", the request says " +
                    request_.clientChecksum);
  try {
    sink_->finish();
  } catch (const StorageError& e) {
    refuse(400, "Chunk " + index + " cannot be stored: " + e.what());
  }
  // Recorded only after the sink has finished, so a chunk whose storage failed is not listed as
  // received.
  store_.recordChunk(uid, {request_.index, received_, checksum_});
  log_->info("event=chunk_stored uid={} index={} size={} checksum={} form={}", uid, request_.index, received_, computed,
             request_.form ? "post" : "put");
  return jsonReply(200, {{"success", true},
                         {"chunkIndex", request_.index},
                         {"size", received_},
                         {"checksum", computed},
                         {"context", contexts_.issue(request_.upload)}});
}

}  // namespace qvn::service
