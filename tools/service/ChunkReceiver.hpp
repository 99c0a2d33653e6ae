#pragma once
// One chunk request's body on its way to the storage: a raw PUT body, or the "file" part of a
// multipart POST whose fields (which must come before the file) prove the upload's context. The
// CRC-32C of the bytes is computed as they pass; the chunk counts only when its length is right and
// its checksum matches the one the client sent.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "tools/service/HttpServer.hpp"
#include "tools/service/ItemStorage.hpp"
#include "tools/service/Store.hpp"
#include "tools/service/UploadContexts.hpp"

namespace qvn::service {

struct ChunkRequest {
  Upload upload;
  std::int64_t index = 0;
  bool form = false;             // multipart POST; otherwise a raw PUT already checked by its headers
  std::string clientChecksum;    // X-Upload-Checksum of a PUT; a POST brings its own field
  bool simulateFailure = false;  // read the body and answer 500 (fault switch)
  int stallSeconds = 0;          // fault switch
};

class ChunkReceiver final : public BodyReceiver {
 public:
  ChunkReceiver(ChunkRequest request, ItemStorage& storage, Store& store, const UploadContexts& contexts,
                std::shared_ptr<spdlog::logger> log);

  bool wantsForm() const override { return request_.form; }
  void raw(std::string_view bytes) override;
  void field(const std::string& name, const std::string& value) override;
  void fileData(const std::string& name, std::string_view bytes) override;
  Response finish() override;
  int stallSeconds() override { return request_.stallSeconds; }

 private:
  void openSink();
  void checkFields();
  void consume(std::string_view bytes);
  [[noreturn]] void refuse(int status, const std::string& message);

  ChunkRequest request_;
  ItemStorage& storage_;
  Store& store_;
  const UploadContexts& contexts_;
  std::shared_ptr<spdlog::logger> log_;
  std::map<std::string, std::string> fields_;
  std::unique_ptr<ChunkSink> sink_;
  std::uint32_t checksum_ = 0;
  std::int64_t received_ = 0;
};

}  // namespace qvn::service
