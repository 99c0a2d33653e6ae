// A stand-in API addon: its clients answer with the client type they were made for.
#include "app/AddonRecord.hpp"

namespace qvn {
namespace {

class EchoAPIHandler : public DummyAPIHandler {
 public:
  explicit EchoAPIHandler(std::string type) : type_(std::move(type)) {}
  std::string getServerURL() override { return "https://service.test/" + type_; }

 private:
  std::string type_;
};

AddonRecord standInAPI() {
  AddonRecord record("API");
  record.createAPIHandler = [](const std::optional<std::string>& type, const APIHandlerOptions&) {
    return std::make_unique<EchoAPIHandler>(type.value_or("default"));
  };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInAPI)
