// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

struct _xmlNode;
struct _xmlDoc;

namespace onvif::xml {

// An element of a request, written the way cameras are addressed: no prefixes, every namespaced
// element with its own default xmlns (also when its parent has the same), an element without a
// namespace with none (so it sits in its parent's default namespace).
class Element {
  public:
    Element(std::string_view ns, std::string_view name) : m_ns(ns), m_name(name) {}

    Element& attr(std::string_view name, std::string_view value) {
        m_attrs.emplace_back(name, value);
        return *this;
    }
    Element& text(std::string_view value) {
        m_text = value;
        return *this;
    }
    Element& add(Element child) {
        m_children.push_back(std::move(child));
        return *this;
    }
    // A leaf child with text, a boolean (true/false) or a decimal number.
    Element& add(std::string_view ns, std::string_view name, std::string_view text) {
        return add(Element(ns, name).text(text));
    }
    Element& addBool(std::string_view ns, std::string_view name, bool value) {
        return add(ns, name, value ? "true" : "false");
    }
    Element& addInt(std::string_view ns, std::string_view name, std::int64_t value) {
        return add(ns, name, std::to_string(value));
    }

    void writeTo(std::string& out) const;
    [[nodiscard]] std::string str() const;

  private:
    std::string m_ns;
    std::string m_name;
    std::vector<std::pair<std::string, std::string>> m_attrs;
    std::string m_text;
    std::vector<Element> m_children;
};

// A read-only view of an element of a parsed Document; valid while the Document lives. Names are
// matched by namespace URI and local name, so prefixes, extra declarations and white space between
// elements never matter.
class Node {
  public:
    explicit Node(const _xmlNode* node) : m_node(node) {}

    [[nodiscard]] std::string_view ns() const;  // empty when the element has no namespace
    [[nodiscard]] std::string_view name() const;
    [[nodiscard]] bool is(std::string_view ns, std::string_view name) const {
        return this->ns() == ns && this->name() == name;
    }

    // Child elements in document order.
    [[nodiscard]] std::vector<Node> elements() const;
    [[nodiscard]] std::vector<Node> elements(std::string_view ns, std::string_view name) const;
    // The first child element with that name.
    [[nodiscard]] std::optional<Node> element(std::string_view ns, std::string_view name) const;
    // The first child element with that local name, in any namespace.
    [[nodiscard]] std::optional<Node> elementAnyNS(std::string_view name) const;
    // The element's own character data (text and CDATA children, not that of nested elements).
    [[nodiscard]] std::string text() const;
    // Text of the first child element with that name; empty when absent.
    [[nodiscard]] std::string childText(std::string_view ns, std::string_view name) const;

    struct Attribute {
        std::string ns;  // empty for an unqualified attribute
        std::string name;
        std::string value;
    };
    [[nodiscard]] std::vector<Attribute> attributes() const;
    // The value of the unqualified attribute with that name (the last one if repeated).
    [[nodiscard]] std::optional<std::string> attr(std::string_view name) const;
    [[nodiscard]] long line() const;

  private:
    const _xmlNode* m_node;
};

// A parsed XML document. Parsing never loads external resources, never expands entities and refuses
// a document type declaration outright (SOAP forbids them), so nothing in the input can reach the
// network or the file system or grow in memory.
class Document {
  public:
    // `charset` (for example from a Content-Type header) applies when the document declares no
    // encoding itself; empty means UTF-8 unless the document says otherwise.
    [[nodiscard]] static base::Result<Document> Parse(std::string_view data, std::string_view charset = {});

    [[nodiscard]] Node root() const;

  private:
    struct Free {
        void operator()(_xmlDoc* doc) const;
    };
    explicit Document(_xmlDoc* doc) : m_doc(doc) {}
    std::unique_ptr<_xmlDoc, Free> m_doc;
};

// xsd:boolean read tolerantly: "true", "false", "1", "0" in any letter case, surrounding white space
// allowed.
[[nodiscard]] base::Result<bool> parseBool(std::string_view text);
// A decimal integer within [min, max], surrounding white space allowed.
[[nodiscard]] base::Result<std::int64_t> parseInt(std::string_view text, std::int64_t min, std::int64_t max);
// The text without XML white space (space, tab, CR, LF), which xsd:base64Binary allows anywhere.
[[nodiscard]] std::string withoutWhiteSpace(std::string_view text);

}  // namespace onvif::xml
