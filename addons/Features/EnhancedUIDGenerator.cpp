#include "addons/Features/EnhancedUIDGenerator.hpp"

#include "bases/util/AsciiText.hpp"

namespace qvn::addons::features {

std::string EnhancedUIDGenerator::encodeAlias(const std::string& alias) { return util::percentEncode(alias); }

std::string EnhancedUIDGenerator::generate() {
  if (alias_) return encodeAlias(*alias_);
  return base_ ? base_->generate() : util::UIDGenerator::generate();
}

}  // namespace qvn::addons::features
