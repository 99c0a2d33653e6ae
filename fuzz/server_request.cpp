// Request heads of any shape: the parser either yields a request or refuses it with a status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bases/server/HttpRequest.hpp"
#include "bases/server/UrlCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qvn::server::RequestLimits limits;
  try {
    auto request = qvn::server::parseRequestHead(input, limits);
    auto split = qvn::server::splitTarget(request.target);
    auto query = qvn::server::parseQuery(split.query);
    (void)qvn::util::percentDecode(split.path);
    (void)qvn::server::firstValue(query, "start");
    try {
      (void)qvn::server::contentLength(request, limits);
    } catch (const qvn::server::BadRequest&) {
    }
  } catch (const qvn::server::BadRequest& e) {
    if (e.status() < 400 || e.status() > 499) __builtin_trap();
  }
  return 0;
}
