// SPDX-License-Identifier: Apache-2.0
#include "onvif/xml.h"

#include <charconv>
#include <climits>
#include <mutex>

#include <fmt/format.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include "base/text.h"

namespace onvif::xml {

namespace {

std::string_view view(const xmlChar* s) {
    // A null libxml2 string becomes an empty view.
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool allowedChar(char32_t c) {
    // The ranges leave out surrogates, U+FFFE, U+FFFF and every C0 control except tab, line feed
    // and carriage return.
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
}

// Escapes character data or an attribute value. Text that XML cannot carry (invalid UTF-8, most
// control characters) becomes U+FFFD rather than a malformed document.
void escape(std::string& out, std::string_view s, bool attribute) {
    while (!s.empty()) {
        const auto d = base::decodeRune(s);
        s.remove_prefix(d.size);
        // An invalid UTF-8 sequence or a disallowed character becomes U+FFFD, so the output is
        // always well-formed XML.
        const char32_t c = d.valid && allowedChar(d.rune) ? d.rune : char32_t{0xFFFD};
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
            case '\r':
                // Carriage return is always written as a reference, because parsers would
                // otherwise normalise it into a line feed.
                out += "&#xD;";
                break;
            case '"':
                out += attribute ? "&quot;" : "\"";
                break;
            case '\n':
                // Inside attributes, line feed and tab are references, because attribute-value
                // normalisation would turn literal ones into spaces.
                out += attribute ? "&#xA;" : "\n";
                break;
            case '\t':
                out += attribute ? "&#x9;" : "\t";
                break;
            default:
                base::appendRune(out, c);
        }
    }
}

// True when the bytes name their own encoding: a byte order mark, UTF-16 without one, or an XML
// declaration with an encoding.
bool declaresEncoding(std::string_view data) {
    if (data.starts_with("\xEF\xBB\xBF") || data.starts_with("\xFE\xFF") || data.starts_with("\xFF\xFE")) return true;
    // A zero byte among the first two marks UTF-16 without a byte order mark, since '<' then
    // carries a zero half.
    if (data.size() >= 2 && (data[0] == '\0' || data[1] == '\0')) return true;
    if (!data.starts_with("<?xml")) return false;
    const auto end = data.find("?>");
    // When "?>" is missing, end is npos and the whole input is searched for "encoding".
    return data.substr(0, end).find("encoding") != std::string_view::npos;
}

// Set by the SAX callback and read by Parse on the same thread. Parse resets it before and after
// each run, so every thread and every parse starts clear.
thread_local bool t_sawDoctype = false;

// SAX hook for <!DOCTYPE ...>: called before the internal subset is read, so no declaration in it
// (entities included) is ever processed.
void refuseDoctype(void* ctx, const xmlChar*, const xmlChar*, const xmlChar*) {
    t_sawDoctype = true;
    // Stopping the parser leaves doc null or partial. Parse checks the flag before anything else.
    xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
}

struct CtxtFree {
    void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

// Every element with a namespace declares it as the default xmlns. Attributes follow in stored
// order, and text is written before all children.
void Element::writeTo(std::string& out) const {
    out += '<';
    out += m_name;
    if (!m_ns.empty()) {
        out += " xmlns=\"";
        escape(out, m_ns, true);
        out += '"';
    }
    for (const auto& [k, v] : m_attrs) {
        out += ' ';
        out += k;
        out += "=\"";
        escape(out, v, true);
        out += '"';
    }
    out += '>';
    escape(out, m_text, false);
    for (const auto& child : m_children) child.writeTo(out);
    out += "</";
    out += m_name;
    out += '>';
}

std::string Element::str() const {
    std::string out;
    writeTo(out);
    return out;
}

std::string_view Node::ns() const {
    // The namespace href, or empty for an unqualified element.
    return m_node->ns ? view(m_node->ns->href) : std::string_view();
}

std::string_view Node::name() const {
    return view(m_node->name);
}

std::vector<Node> Node::elements() const {
    std::vector<Node> out;
    for (const xmlNode* c = m_node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE) out.emplace_back(c);
    return out;
}

std::vector<Node> Node::elements(std::string_view ns, std::string_view name) const {
    std::vector<Node> out;
    for (const xmlNode* c = m_node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && Node(c).is(ns, name)) out.emplace_back(c);
    return out;
}

std::optional<Node> Node::element(std::string_view ns, std::string_view name) const {
    for (const xmlNode* c = m_node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && Node(c).is(ns, name)) return Node(c);
    return std::nullopt;
}

std::optional<Node> Node::elementAnyNS(std::string_view name) const {
    for (const xmlNode* c = m_node->children; c; c = c->next)
        if (c->type == XML_ELEMENT_NODE && view(c->name) == name) return Node(c);
    return std::nullopt;
}

std::string Node::text() const {
    std::string out;
    for (const xmlNode* c = m_node->children; c; c = c->next)
        if (c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) out += view(c->content);
    return out;
}

std::string Node::childText(std::string_view ns, std::string_view name) const {
    const auto child = element(ns, name);
    return child ? child->text() : std::string();
}

std::vector<Node::Attribute> Node::attributes() const {
    std::vector<Attribute> out;
    for (const xmlAttr* a = m_node->properties; a; a = a->next) {
        Attribute attr;
        if (a->ns) attr.ns = view(a->ns->href);
        attr.name = view(a->name);
        for (const xmlNode* t = a->children; t; t = t->next)
            if (t->type == XML_TEXT_NODE) attr.value += view(t->content);
        out.push_back(std::move(attr));
    }
    return out;
}

std::optional<std::string> Node::attr(std::string_view name) const {
    std::optional<std::string> found;
    for (auto& a : attributes())
        if (a.ns.empty() && a.name == name) found = std::move(a.value);
    return found;
}

long Node::line() const {
    return xmlGetLineNo(m_node);
}

void Document::Free::operator()(_xmlDoc* doc) const {
    xmlFreeDoc(doc);
}

Node Document::root() const {
    return Node(xmlDocGetRootElement(m_doc.get()));
}

base::Result<Document> Document::Parse(std::string_view data, std::string_view charset) {
    static std::once_flag init;
    // xmlInitParser runs exactly once, even when the first parses start on several threads at
    // once.
    std::call_once(init, [] { xmlInitParser(); });
    // xmlCtxtReadMemory takes an int length, so larger input is refused before the cast.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("XML document too large");

    std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt || !ctxt->sax) return base::fail("XML parser: out of memory");
    // This per-context hook stops any parse that reaches a DOCTYPE.
    ctxt->sax->internalSubset = refuseDoctype;
    // Example: a Content-Type charset of ISO-8859-1 with a document declaring encoding="UTF-8"
    // passes no encoding, so the declaration wins.
    const std::string encoding(charset.empty() || declaresEncoding(data) ? std::string_view() : charset);
    // No XML_PARSE_NOENT (entity substitution) and no XML_PARSE_DTDLOAD; NONET keeps libxml2 off the network.
    const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
    t_sawDoctype = false;
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt.get(), data.data(), static_cast<int>(data.size()), nullptr,
                                      encoding.empty() ? nullptr : encoding.c_str(), options);
    const bool sawDoctype = t_sawDoctype;
    t_sawDoctype = false;
    // The document is wrapped at once, so every early return below frees it.
    Document out(doc);
    if (sawDoctype) return base::fail("XML document type declarations are not accepted");
    if (!doc || !xmlDocGetRootElement(doc)) {
        const xmlError* err = xmlCtxtGetLastError(ctxt.get());
        std::string message = err && err->message ? std::string(base::trimSpace(err->message)) : "no root element";
        // With no recorded error, the line is 0 and the message is "no root element".
        return base::fail(fmt::format("XML syntax error on line {}: {}", err ? err->line : 0, message));
    }
    return out;
}

base::Result<bool> parseBool(std::string_view text) {
    // Example: " True " gives true, while "yes" fails. The error quotes the untrimmed input.
    const auto t = base::trimSpace(text);
    // Cameras write "TRUE" and "False"; nothing else is guessed at.
    if (t == "1" || base::equalFoldASCII(t, "true")) return true;
    if (t == "0" || base::equalFoldASCII(t, "false")) return false;
    return base::fail(fmt::format("invalid boolean {}", base::quote(text)));
}

base::Result<std::int64_t> parseInt(std::string_view text, std::int64_t min, std::int64_t max) {
    auto t = base::trimSpace(text);
    // The plus sign is stripped by hand because from_chars does not accept it, so "+5" gives 5.
    if (t.starts_with('+')) t.remove_prefix(1);
    std::int64_t value = 0;
    const auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
    // This rejects empty text, trailing characters such as "12a", overflow beyond int64 and values
    // outside [min, max].
    if (t.empty() || ec != std::errc() || p != t.data() + t.size() || value < min || value > max)
        return base::fail(fmt::format("invalid integer {}", base::quote(text)));
    return value;
}

std::string withoutWhiteSpace(std::string_view text) {
    // Written without a branch per byte: a 4 MiB keystore answer is mostly Base64 lines.
    std::string out(text.size(), '\0');
    char* end = out.data();
    for (const char c : text) {
        *end = c;
        // The byte is always stored, but end advances only for non-blank bytes, so the next byte
        // overwrites a blank. Example: "ab c\n" gives "abc".
        end += !(c == ' ' || c == '\t' || c == '\r' || c == '\n');
    }
    out.resize(static_cast<std::size_t>(end - out.data()));
    return out;
}

}  // namespace onvif::xml
