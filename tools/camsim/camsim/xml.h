// SPDX-License-Identifier: Apache-2.0
#pragma once

// The camera side's own small XML handling: a read-only view over a libxml2 tree and a string
// writer. Kept apart from the client's SOAP code on purpose.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct _xmlDoc;
struct _xmlNode;

namespace camsim::xml {

inline constexpr std::string_view kSoapNs = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr std::string_view kSoap11Ns = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr std::string_view kDeviceNs = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr std::string_view kSecurityNs = "http://www.onvif.org/ver10/advancedsecurity/wsdl";
inline constexpr std::string_view kMediaNs = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr std::string_view kMedia2Ns = "http://www.onvif.org/ver20/media/wsdl";
inline constexpr std::string_view kSchemaNs = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kErrorNs = "http://www.onvif.org/ver10/error";
inline constexpr std::string_view kWsseNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr std::string_view kWsuNs =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";

// An element of a parsed document; cheap to copy, valid while its Document lives.
class Element {
  public:
    Element() = default;
    explicit Element(_xmlNode* node) : m_node(node) {}

    [[nodiscard]] explicit operator bool() const { return m_node != nullptr; }
    [[nodiscard]] std::string_view localName() const;
    [[nodiscard]] std::string_view ns() const;  // empty when unqualified
    // Concatenated text of the element's direct text and CDATA children.
    [[nodiscard]] std::string text() const;
    // Trimmed text.
    [[nodiscard]] std::string value() const;
    // Unqualified attribute, or one in any namespace when `anyNs`.
    [[nodiscard]] std::optional<std::string> attribute(std::string_view localName, bool anyNs = false) const;

    struct Attribute {
        std::string ns;  // empty when unqualified
        std::string name;
        std::string value;
    };
    // Every attribute; namespace declarations are not attributes here.
    [[nodiscard]] std::vector<Attribute> attributes() const;

    [[nodiscard]] std::vector<Element> children() const;
    // Children by local name in any namespace (a tolerant camera does not insist on qualification).
    [[nodiscard]] std::vector<Element> children(std::string_view localName) const;
    [[nodiscard]] Element child(std::string_view localName) const;
    [[nodiscard]] Element child(std::string_view localName, std::string_view ns) const;

    [[nodiscard]] _xmlNode* node() const { return m_node; }

  private:
    _xmlNode* m_node = nullptr;
};

class Document {
  public:
    // Refuses a DOCTYPE; never loads anything from the network and never expands entities.
    [[nodiscard]] static base::Result<Document> parse(std::string_view text);
    [[nodiscard]] Element root() const;

  private:
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    std::unique_ptr<_xmlDoc, Free> m_doc;
};

// An unqualified attribute to set (or remove, without value) on a copied element.
struct AttributeChange {
    std::string name;
    std::optional<std::string> value;
};

// The element as a document of its own, renamed (namespace kept): its own namespace declarations stay as
// they were, and those it uses from its ancestors are declared on it. No XML declaration.
[[nodiscard]] base::Result<std::string> standalone(const Element& element, std::string_view localName,
                                                   const std::vector<AttributeChange>& changes = {});

[[nodiscard]] std::string escape(std::string_view text);
// xs:boolean: "true"/"1" and "false"/"0", surrounding white space allowed.
[[nodiscard]] std::optional<bool> parseBool(std::string_view text);
[[nodiscard]] inline std::string boolText(bool b) {
    return b ? "true" : "false";
}

// Appends elements to a string. Names are written as given (with their prefix); attribute values and
// text are escaped.
class Writer {
  public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    Writer& open(std::string_view name, const Attributes& attributes = {});
    Writer& close();
    Writer& leaf(std::string_view name, std::string_view text, const Attributes& attributes = {});
    Writer& empty(std::string_view name, const Attributes& attributes = {});
    Writer& raw(std::string_view xml);
    [[nodiscard]] const std::string& str() const { return m_out; }
    [[nodiscard]] std::string take() { return std::move(m_out); }

  private:
    void writeStart(std::string_view name, const Attributes& attributes);
    std::string m_out;
    std::vector<std::string> m_open;
};

}  // namespace camsim::xml
