#pragma once
// Link ids with the account's alias: the alias, percent-encoded, when one is set, else the base id.
#include <memory>
#include <optional>
#include <string>

#include "bases/util/UIDGenerator.hpp"

namespace qvn::addons::features {

class EnhancedUIDGenerator : public util::UIDGenerator {
 public:
  EnhancedUIDGenerator(std::unique_ptr<util::UIDGenerator> base, std::optional<std::string> alias)
      : base_(std::move(base)), alias_(std::move(alias)) {}
  std::string generate() override;

  // UTF-8 bytes percent-encoded, leaving only letters, digits, "-", ".", "_" and "~".
  static std::string encodeAlias(const std::string& alias);

 private:
  std::unique_ptr<util::UIDGenerator> base_;
  std::optional<std::string> alias_;
};

}  // namespace qvn::addons::features
