// SPDX-License-Identifier: Apache-2.0
#include "camsim/xml.h"

#include <climits>
#include <mutex>

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "base/text.h"

namespace camsim::xml {
namespace {

// Turns a libxml2 string into a view without copying. A null pointer becomes an empty view, so
// callers can compare names and append content without checking for null. The view borrows the
// node's memory and stays valid only while the document lives.
std::string_view view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

// Initialises the parser once per process, whichever thread gets here first. Both parse and
// standalone call this before touching libxml2.
void initLibxml() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

std::string_view Element::localName() const {
    return view(m_node->name);
}

// An unqualified element has no ns pointer, so an empty result means the element is unqualified.
std::string_view Element::ns() const {
    return m_node->ns ? view(m_node->ns->href) : std::string_view();
}

// Only direct children are read, so text inside nested elements is left out: for <a>x<b>y</b>z</a>
// the result is "xz". Comments and processing instructions are skipped as well.
std::string Element::text() const {
    std::string out;
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += view(c->content);
    }
    return out;
}

std::string Element::value() const {
    return std::string(base::trimSpace(text()));
}

// Returns the first attribute whose local name matches. With anyNs false, a prefixed attribute
// such as wsu:Id is skipped and the search goes on, so an unprefixed Id after it is still found.
// The value is built by joining the attribute's child nodes.
std::optional<std::string> Element::attribute(std::string_view name, bool anyNs) const {
    for (xmlAttr* a = m_node->properties; a; a = a->next) {
        if (view(a->name) != name) continue;
        if (a->ns && !anyNs) continue;
        std::string out;
        for (xmlNode* c = a->children; c; c = c->next) out += view(c->content);
        return out;
    }
    return std::nullopt;
}

std::vector<Element::Attribute> Element::attributes() const {
    std::vector<Attribute> out;
    for (xmlAttr* a = m_node->properties; a; a = a->next) {
        Attribute attr;
        if (a->ns) attr.ns = view(a->ns->href);
        attr.name = view(a->name);
        for (xmlNode* c = a->children; c; c = c->next) attr.value += view(c->content);
        out.push_back(std::move(attr));
    }
    return out;
}

// Only element nodes are kept; text, comments and the whitespace between elements are dropped.
std::vector<Element> Element::children() const {
    std::vector<Element> out;
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.emplace_back(c);
    }
    return out;
}

// Matches on the local name only, so <tds:Foo> and <Foo> both match "Foo". Results keep document
// order.
std::vector<Element> Element::children(std::string_view name) const {
    std::vector<Element> out;
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && view(c->name) == name) out.emplace_back(c);
    }
    return out;
}

// Returns the first match or a null Element that tests false. Callers must check it before calling
// other methods, since they all dereference m_node.
Element Element::child(std::string_view name) const {
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && view(c->name) == name) return Element(c);
    }
    return {};
}

// Unlike the one-argument overload, this never matches an unqualified child, even when ns is
// empty, because c->ns must be set.
Element Element::child(std::string_view name, std::string_view ns) const {
    for (xmlNode* c = m_node->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE && view(c->name) == name && c->ns && view(c->ns->href) == ns) {
            return Element(c);
        }
    }
    return {};
}

// Defined here so the header needs only the forward-declared _xmlDoc.
void Document::Free::operator()(_xmlDoc* doc) const {
    xmlFreeDoc(doc);
}

base::Result<Document> Document::parse(std::string_view text) {
    initLibxml();
    // xmlReadMemory takes an int length, so anything longer is refused rather than truncated by
    // the cast below.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("XML document too large");
    // Refused before parsing so that no entity declaration is ever processed.
    if (text.find("<!DOCTYPE") != std::string_view::npos) return base::fail("XML with a DOCTYPE is not accepted");
    // Note: no XML_PARSE_NOENT and no XML_PARSE_DTDLOAD, so entities are never expanded or fetched;
    // a DOCTYPE is refused outright below.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    // No encoding is passed, so libxml2 works it out from the text. NOERROR and NOWARNING stop
    // libxml2 from printing; the error is read back below instead.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "request.xml", nullptr, options);
    if (!doc) {
        const xmlError* err = xmlGetLastError();
        std::string why = err && err->message ? std::string(base::trimSpace(err->message)) : "not well-formed";
        // Resetting the last error means a later failed parse never reports this parse's message.
        xmlResetLastError();
        return base::fail("malformed XML: " + why);
    }
    Document out;
    // The document is owned before the remaining checks, so the failing returns below still free
    // it through Free.
    out.m_doc.reset(doc);
    // A second guard on the parsed tree: any internal or external subset is refused, whatever the
    // text search above let through.
    if (doc->intSubset || doc->extSubset) return base::fail("XML with a DOCTYPE is not accepted");
    if (!xmlDocGetRootElement(doc)) return base::fail("XML without a root element");
    return out;
}

Element Document::root() const {
    return Element(xmlDocGetRootElement(m_doc.get()));
}

// Works on a deep copy in a fresh document, so the source tree is left unchanged. Changes are
// applied in order, so when a name appears twice the later change wins.
base::Result<std::string> standalone(const Element& element, std::string_view localName,
                                     const std::vector<AttributeChange>& changes) {
    initLibxml();
    struct FreeDoc {
        void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
    };
    struct FreeBuffer {
        void operator()(xmlBuffer* b) const { xmlBufferFree(b); }
    };
    std::unique_ptr<xmlDoc, FreeDoc> doc(xmlNewDoc(BAD_CAST "1.0"));
    if (!doc) return base::fail("cannot make an XML document");
    // Copying into another document declares the namespaces the copy uses from outside it.
    xmlNodePtr copy = xmlDocCopyNode(element.node(), doc.get(), 1);
    if (!copy) return base::fail("cannot copy an XML element");
    xmlDocSetRootElement(doc.get(), copy);
    const std::string name(localName);
    // Only the local name changes; the node keeps its ns, and with it its prefix.
    xmlNodeSetName(copy, BAD_CAST name.c_str());
    for (const auto& c : changes) {
        if (c.value) {
            if (!xmlSetProp(copy, BAD_CAST c.name.c_str(), BAD_CAST c.value->c_str())) {
                return base::fail("cannot set an XML attribute");
            }
        } else {
            // Removing an attribute that is not there is not treated as an error.
            xmlUnsetProp(copy, BAD_CAST c.name.c_str());
        }
    }
    std::unique_ptr<xmlBuffer, FreeBuffer> buffer(xmlBufferCreate());
    if (!buffer) return base::fail("cannot make an XML buffer");
    // Level 0 and format 0 write the element as is, without indentation. Only the node is dumped,
    // so no XML declaration is written.
    if (xmlNodeDump(buffer.get(), doc.get(), copy, 0, 0) < 0) return base::fail("cannot write an XML element");
    return std::string(reinterpret_cast<const char*>(xmlBufferContent(buffer.get())),
                       static_cast<std::size_t>(xmlBufferLength(buffer.get())));
}

// All five predefined entities are escaped, so the result can go into text or into an attribute
// value quoted with either character. CR becomes a character reference so that a parser reading it
// back does not turn it into LF. Every other byte, UTF-8 included, passes through unchanged.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Comparison is case-sensitive: " 1 " gives true, while "TRUE" and "yes" give nullopt.
std::optional<bool> parseBool(std::string_view text) {
    const auto t = base::trimSpace(text);
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    return std::nullopt;
}

// Leaves the tag unterminated so that each caller can end it with ">" or "/>". Attribute names are
// written unescaped; values are escaped and always double-quoted.
void Writer::writeStart(std::string_view name, const Attributes& attributes) {
    m_out += '<';
    m_out += name;
    for (const auto& [k, v] : attributes) {
        m_out += ' ';
        m_out += k;
        m_out += "=\"";
        m_out += escape(v);
        m_out += '"';
    }
}

Writer& Writer::open(std::string_view name, const Attributes& attributes) {
    writeStart(name, attributes);
    m_out += '>';
    // The open names form a stack; each close() writes the end tag of the most recent open().
    m_open.emplace_back(name);
    return *this;
}

// Must follow a matching open(); the name is written before it is popped.
Writer& Writer::close() {
    m_out += "</";
    m_out += m_open.back();
    m_out += '>';
    m_open.pop_back();
    return *this;
}

// Even empty text gives a start and end tag pair, so "" produces <a></a>, not <a/>.
Writer& Writer::leaf(std::string_view name, std::string_view text, const Attributes& attributes) {
    writeStart(name, attributes);
    m_out += '>';
    m_out += escape(text);
    m_out += "</";
    m_out += name;
    m_out += '>';
    return *this;
}

Writer& Writer::empty(std::string_view name, const Attributes& attributes) {
    writeStart(name, attributes);
    m_out += "/>";
    return *this;
}

// Appended with no escaping and no effect on the open stack, so the caller must supply well-formed
// XML.
Writer& Writer::raw(std::string_view xml) {
    m_out += xml;
    return *this;
}

}  // namespace camsim::xml
