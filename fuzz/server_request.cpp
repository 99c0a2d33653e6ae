// Request heads of any shape: the parser either yields a request or refuses it with a status.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bases/server/HttpRequest.hpp"
#include "bases/server/UrlCodec.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  qvn::RequestLimits limits;
  try {
    auto request = qvn::parseRequestHead(input, limits);
    auto split = qvn::splitTarget(request.target);
    auto query = qvn::parseQuery(split.query);
    (void)qvn::percentDecode(split.path);
    (void)qvn::firstValue(query, "start");
    try {
      (void)qvn::contentLength(request, limits);
    } catch (const qvn::BadRequest&) {
    }
  } catch (const qvn::BadRequest& e) {
    if (e.status() < 400 || e.status() > 499) __builtin_trap();
  }
  return 0;
}
