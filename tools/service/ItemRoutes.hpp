#pragma once
// Serving stored items at "<public URL>/<item id>", the id starting with "0.": the bare link gives
// browsers the item's page (with the embedded encryption data of an encrypted item) and other
// clients the file; "/download" serves the file with byte ranges; "/settings" describes the item.
// Every answer carries the headers by which the command-line downloader recognises an upload.
// Also the page's own files under "/static/".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <spdlog/logger.h>

#include "tools/service/HttpServer.hpp"
#include "tools/service/ItemStorage.hpp"
#include "tools/service/Store.hpp"

namespace qvn::service {

class ItemRoutes {
 public:
  ItemRoutes(std::string staticDir, std::string version, Store& store, ItemStorage& storage,
             std::shared_ptr<spdlog::logger> log);

  // The answer for an item or static route, or nullopt when the request is not one.
  std::optional<Response> handle(const Request& request);

  std::function<std::int64_t()> clock;

 private:
  Response item(const Request& request, const std::string& itemId, const std::string& route);
  Response download(const Request& request, const Upload& upload);
  Response page(const Upload& upload);
  Response settings(const Upload& upload);
  Response gone(int status, const std::string& title, const std::string& text);
  Response staticFile(const std::string& relative);
  void addCommonHeaders(Response& response, const Upload& upload) const;

  std::string staticDir_;
  std::string version_;
  Store& store_;
  ItemStorage& storage_;
  std::shared_ptr<spdlog::logger> log_;
};

// The page's copy of the encryption data: Base64 of the zlib-compressed JSON {manifest, tags,
// nonceBase, commitment} that the downloader and the page script read back.
std::string embeddedEncryptionData(const Upload& upload);

}  // namespace qvn::service
