/*
 * Lets functions take bytes from several kinds of source through one parameter type. ByteView
 * holds a pointer and a size and converts implicitly from vectors, arrays, spans and text, without
 * copying. The source must therefore outlive the view and keep its storage in place; toBytes and
 * toString make independent copies.
 */
#pragma once
// Byte buffers and a non-owning view that accepts text or bytes alike.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::crypto {

using Bytes = std::vector<std::uint8_t>;

// Read-only view of bytes; text converts implicitly as its UTF-8 bytes.
class ByteView {
 public:
  constexpr ByteView() = default;
  constexpr ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  ByteView(std::span<const std::uint8_t> bytes) : data_(bytes.data()), size_(bytes.size()) {}
  // Growing the vector may move its storage and leave the view pointing at freed memory.
  ByteView(const Bytes& bytes) : data_(bytes.data()), size_(bytes.size()) {}
  template <std::size_t N>
  ByteView(const std::array<std::uint8_t, N>& bytes) : data_(bytes.data()), size_(N) {}
  ByteView(std::string_view text) : data_(reinterpret_cast<const std::uint8_t*>(text.data())), size_(text.size()) {}
  ByteView(const std::string& text) : ByteView(std::string_view(text)) {}
  // Needs a non-null, terminated string and ends at the first zero byte; pass a string_view or
  // std::string for data that may contain zeros.
  ByteView(const char* text) : ByteView(std::string_view(text)) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  // The index is not checked; it must be below size().
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }
  // Shares the same memory. offset + count must not exceed size(), which is not checked: offset 12
  // with count 16 needs at least 28 bytes.
  ByteView subview(std::size_t offset, std::size_t count) const { return {data_ + offset, count}; }
  Bytes toBytes() const { return Bytes(begin(), end()); }
  std::string toString() const { return std::string(reinterpret_cast<const char*>(data_), size_); }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

inline Bytes toBytes(std::string_view text) { return ByteView(text).toBytes(); }

}  // namespace qvn::crypto
