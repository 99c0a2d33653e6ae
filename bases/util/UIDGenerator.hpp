#pragma once
// Link ids: 8 characters drawn uniformly from letters and digits with a secure random source.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace qvn::util {

class UIDGenerator {
 public:
  static constexpr std::size_t UID_LEN = 8;
  static constexpr std::string_view ALPHABET = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  virtual ~UIDGenerator() = default;
  // A fresh id (an alias may replace it in a derived class).
  virtual std::string generate();
  // `length` characters from the alphabet, each drawn independently with OpenSSL's RAND_bytes.
  static std::string randomId(std::size_t length = UID_LEN);
};

// Makes the link-id generator; addons derive from the class they are given by wrapping the factory.
using UIDGeneratorFactory = std::function<std::unique_ptr<UIDGenerator>()>;

}  // namespace qvn::util
