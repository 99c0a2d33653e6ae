// A stand-in Upload addon: its strategy's name carries the arguments the factory was given.
#include "app/AddonRecord.hpp"

namespace qvn {
namespace {

// Does no transfer: tell() reports failure, execute() returns null and publish() does nothing. A
// test can therefore learn from it only which strategy was chosen and with what arguments.
class NamedStrategy : public UploadStrategy {
 public:
  explicit NamedStrategy(std::string name) : name_(std::move(name)) {}
  std::string strategyName() const override { return name_; }
  bool requireServer() const override { return false; }
  nlohmann::json tell(const std::string&, const std::string&, const std::string&, const std::optional<std::string>&,
                      reader::SourceReader&, const nlohmann::json&) override {
    return {{"success", false}, {"message", "stand-in"}};
  }
  std::shared_ptr<UploadResult> execute(const nlohmann::json&, const std::string&, std::optional<int>) override {
    return nullptr;
  }
  void publish(const UploadResult&) override {}

 private:
  std::string name_;
};

AddonRecord standInUpload() {
  AddonRecord record("Upload");
  record.createUploadStrategy = [](const std::optional<std::string>& serial, const std::optional<std::string>& mode,
                                   bool e2ee) {
    // An absent value becomes "-", so it can be told from an empty one. Without serial and mode
    // and with e2ee false the name is "StandIn:-:-:plain"; with serial "S" and e2ee true it is
    // "StandIn:S:-:e2ee".
    return std::make_unique<NamedStrategy>("StandIn:" + serial.value_or("-") + ":" + mode.value_or("-") + ":" +
                                           (e2ee ? "e2ee" : "plain"));
  };
  return record;
}

}  // namespace
}  // namespace qvn

QVN_REGISTER_ADDON(qvn::standInUpload)
