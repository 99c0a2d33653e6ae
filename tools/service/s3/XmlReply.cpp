/*
 * Parses a store's XML reply into a libxml2 tree and answers lookups by element name. The
 * constructor either leaves a document with a root element or throws, so the lookups use the root
 * without checking it. They share one depth-first walk and return copies, which stay valid after
 * the reply is gone.
 */
#include "tools/service/s3/XmlReply.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <functional>
#include <stdexcept>

namespace qvn::service::s3 {

namespace {

// Store replies are small; a bigger body is refused before it is parsed.
constexpr std::size_t MAX_REPLY_BYTES = 8 * 1024 * 1024;

// libxml2 hands over an allocated string, which is copied and then freed here. It joins the text
// of all descendants, and null becomes an empty string.
std::string nodeText(xmlNode* node) {
  xmlChar* content = xmlNodeGetContent(node);
  std::string text = content ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return text;
}

bool named(xmlNode* node, std::string_view name) {
  return node->type == XML_ELEMENT_NODE && name == reinterpret_cast<const char*>(node->name);
}

// Depth-first over the elements; stops when visit returns false.
bool walk(xmlNode* node, const std::function<bool(xmlNode*)>& visit) {
  for (; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE) continue;
    if (!visit(node)) return false;
    // A false from a nested level is passed up, so the whole walk ends and not just this branch.
    if (!walk(node->children, visit)) return false;
  }
  return true;
}

}  // namespace

// Owned through doc_, so the tree is freed even when the constructor throws after parsing;
// xmlFreeDoc accepts null.
struct XmlReply::Document {
  xmlDoc* doc = nullptr;
  ~Document() { xmlFreeDoc(doc); }
};

XmlReply::XmlReply(std::string_view body) : doc_(std::make_unique<Document>()) {
  // This check also keeps the size within int for the cast below.
  if (body.size() > MAX_REPLY_BYTES) throw std::runtime_error("The store's reply is too large");
  doc_->doc = xmlReadMemory(body.data(), static_cast<int>(body.size()), "reply.xml", nullptr,
                            XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc_->doc || !xmlDocGetRootElement(doc_->doc)) throw std::runtime_error("The store's reply is not XML");
}

XmlReply::~XmlReply() = default;

std::string XmlReply::rootName() const { return reinterpret_cast<const char*>(xmlDocGetRootElement(doc_->doc)->name); }

std::optional<std::string> XmlReply::text(std::string_view name) const {
  std::optional<std::string> found;
  walk(xmlDocGetRootElement(doc_->doc), [&](xmlNode* node) {
    if (!named(node, name)) return true;
    // An element that is present but empty gives an empty string, while a missing one gives
    // nullopt.
    found = nodeText(node);
    return false;
  });
  return found;
}

std::vector<std::map<std::string, std::string>> XmlReply::records(std::string_view name) const {
  std::vector<std::map<std::string, std::string>> out;
  walk(xmlDocGetRootElement(doc_->doc), [&](xmlNode* node) {
    if (!named(node, name)) return true;
    std::map<std::string, std::string> record;
    // When a child name repeats within one element, the last text wins.
    for (xmlNode* child = node->children; child; child = child->next)
      if (child->type == XML_ELEMENT_NODE) record[reinterpret_cast<const char*>(child->name)] = nodeText(child);
    out.push_back(std::move(record));
    // Going on into the children means that a nested element of the same name gets its own record,
    // after its parent's.
    return true;
  });
  return out;
}

}  // namespace qvn::service::s3
