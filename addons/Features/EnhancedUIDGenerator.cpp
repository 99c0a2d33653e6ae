/*
 * Supplies the link id: a set alias wins on every call, then the wrapped generator, then the
 * inherited one.
 */
#include "addons/Features/EnhancedUIDGenerator.hpp"

namespace qvn::addons::features {

std::string EnhancedUIDGenerator::encodeAlias(const std::string& alias) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep c >> 4 within 0 to 15 for non-ASCII text; 0xE9 gives "%E9".
  for (unsigned char c : alias) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(DIGITS[c >> 4]);
      out.push_back(DIGITS[c & 0x0f]);
    }
  }
  return out;
}

std::string EnhancedUIDGenerator::generate() {
  if (alias_) return encodeAlias(*alias_);
  return base_ ? base_->generate() : util::UIDGenerator::generate();
}

}  // namespace qvn::addons::features
