#pragma once
// A store's XML reply, read with libxml2 without network access or entity expansion. Names are
// matched without their namespace, as S3 replies come with and without one.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvn::service::s3 {

class XmlReply {
 public:
  // Throws std::runtime_error on a body that is not well-formed XML.
  explicit XmlReply(std::string_view body);
  ~XmlReply();
  XmlReply(const XmlReply&) = delete;
  XmlReply& operator=(const XmlReply&) = delete;

  std::string rootName() const;
  // The text of the first element of that name below the root (or the root itself).
  std::optional<std::string> text(std::string_view name) const;
  // For each element of that name, the texts of its child elements by name.
  std::vector<std::map<std::string, std::string>> records(std::string_view name) const;

 private:
  struct Document;
  std::unique_ptr<Document> doc_;
};

}  // namespace qvn::service::s3
