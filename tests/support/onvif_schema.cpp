// SPDX-License-Identifier: Apache-2.0
#include "support/onvif_schema.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/uri.h>
#include <libxml/xmlIO.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlschemas.h>

#include <array>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace support {
namespace {

constexpr std::string_view kSoap12 = "http://www.w3.org/2003/05/soap-envelope";
constexpr std::string_view kSoap11 = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr std::string_view kWsdl = "http://schemas.xmlsoap.org/wsdl/";
constexpr std::string_view kXs = "http://www.w3.org/2001/XMLSchema";
// WS-Security 1.0 names its namespace after its schema's location.
constexpr std::string_view kWsse = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";

const std::filesystem::path kSchemaDir = OV_ONVIF_SCHEMA_DIR;
const std::filesystem::path kOnvifXsd = kSchemaDir / "ver10/schema/onvif.xsd";

// Where the declarations of each message namespace live: inside a WSDL's types, or a schema file.
struct Source {
    std::string_view ns;
    std::string_view file;
    bool wsdl;
};
constexpr std::array kSources = {
    Source{"http://www.onvif.org/ver10/device/wsdl", "ver10/device/wsdl/devicemgmt.wsdl", true},
    Source{"http://www.onvif.org/ver10/advancedsecurity/wsdl", "ver10/advancedsecurity/wsdl/advancedsecurity.wsdl",
           true},
    Source{"http://www.onvif.org/ver10/media/wsdl", "ver10/media/wsdl/media.wsdl", true},
    Source{"http://www.onvif.org/ver20/media/wsdl", "ver20/media/wsdl/media.wsdl", true},
    Source{"http://www.onvif.org/ver10/schema", "ver10/schema/onvif.xsd", false},
    Source{kSoap12, "external/soap-envelope.xsd", false},
};

// The remote schemaLocations the kit's schemas name, and the local copies that stand in for them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kRemote = {{
    {"https://www.w3.org/2005/05/xmlmime", "external/xmlmime.xsd"},
    {"http://www.w3.org/2005/05/xmlmime", "external/xmlmime.xsd"},
    {"https://www.w3.org/2003/05/soap-envelope", "external/soap-envelope.xsd"},
    {"http://www.w3.org/2003/05/soap-envelope", "external/soap-envelope.xsd"},
    {"http://www.w3.org/2003/05/soap-envelope/soap-envelope.xsd", "external/soap-envelope.xsd"},
    {"http://docs.oasis-open.org/wsn/b-2.xsd", "external/b-2.xsd"},
    {"https://docs.oasis-open.org/wsn/b-2.xsd", "external/b-2.xsd"},
    {"https://www.w3.org/2004/08/xop/include", "external/xop-include.xsd"},
    {"http://www.w3.org/2004/08/xop/include", "external/xop-include.xsd"},
    {"http://docs.oasis-open.org/wsrf/bf-2.xsd", "external/bf-2.xsd"},
    {"http://docs.oasis-open.org/wsn/t-1.xsd", "external/t-1.xsd"},
    {"http://www.w3.org/2005/08/addressing/ws-addr.xsd", "external/ws-addr.xsd"},
    {"http://www.w3.org/2006/03/addressing/ws-addr.xsd", "external/ws-addr.xsd"},
    {"http://www.w3.org/2001/xml.xsd", "external/xml.xsd"},
    {"http://www.w3.org/2009/01/xml.xsd", "external/xml.xsd"},
    {"http://www.w3.org/XML/1998/namespace", "external/xml.xsd"},
    {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
     "external/oasis-200401-wss-wssecurity-secext-1.0.xsd"},
    {"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
     "external/oasis-200401-wss-wssecurity-utility-1.0.xsd"},
    {"http://www.w3.org/TR/2002/REC-xmldsig-core-20020212/xmldsig-core-schema.xsd", "external/xmldsig-core-schema.xsd"},
    {"http://www.w3.org/TR/xmldsig-core/xmldsig-core-schema.xsd", "external/xmldsig-core-schema.xsd"},
}};

// The Envelope and a WS-Security header, checked together; the Body's content is left to the
// message schemas (the SOAP schema processes it laxly).
const std::string kEnvelopeSchema =
    fmt::format(R"(<xs:schema xmlns:xs="{}" targetNamespace="urn:x-ov-test:envelope">)"
                R"(<xs:import namespace="{}" schemaLocation="http://www.w3.org/2003/05/soap-envelope"/>)"
                R"(<xs:import namespace="{}" schemaLocation="{}"/>)"
                R"(</xs:schema>)",
                kXs, kSoap12, kWsse, kWsse);

struct XmlFree {
    void operator()(xmlDoc* p) const { xmlFreeDoc(p); }
    void operator()(xmlParserCtxt* p) const { xmlFreeParserCtxt(p); }
    void operator()(xmlSchemaParserCtxt* p) const { xmlSchemaFreeParserCtxt(p); }
    void operator()(xmlSchema* p) const { xmlSchemaFree(p); }
    void operator()(xmlSchemaValidCtxt* p) const { xmlSchemaFreeValidCtxt(p); }
    void operator()(xmlNsPtr* p) const { xmlFree(p); }
    void operator()(char* p) const { xmlFree(p); }
};
template <class T>
using Unique = std::unique_ptr<T, XmlFree>;

std::string_view text(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}
std::string_view nsOf(const xmlNode& n) {
    return n.ns ? text(n.ns->href) : std::string_view();
}
std::vector<xmlNode*> elementChildren(const xmlNode& n) {
    std::vector<xmlNode*> out;
    for (xmlNode* c = n.children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE) out.push_back(c);
    }
    return out;
}

// libxml2's messages, in xmllint's words ("4: element Name: Schemas validity error : ...").
struct Messages {
    struct Entry {
        std::string file;
        std::string message;
        std::string line;
    };
    std::vector<Entry> entries;
    std::string pending;  // generic messages arrive in pieces

    void add(const xmlError& e) {
        std::string where;
        if (e.file) where = std::filesystem::path(e.file).filename().string();
        if (e.line > 0) where += fmt::format("{}{}", where.empty() ? "line " : ":", e.line);
        if (!where.empty()) where += ": ";
        const auto* node = static_cast<const xmlNode*>(e.node);
        if (node && node->type == XML_ELEMENT_NODE) where += fmt::format("element {}: ", text(node->name));
        std::string_view domain;
        switch (e.domain) {
            case XML_FROM_SCHEMASV:
                domain = "Schemas validity ";
                break;
            case XML_FROM_SCHEMASP:
                domain = "Schemas parser ";
                break;
            case XML_FROM_PARSER:
                domain = "parser ";
                break;
            case XML_FROM_NAMESPACE:
                domain = "namespace ";
                break;
            case XML_FROM_IO:
                domain = "I/O ";
                break;
            default:
                break;
        }
        std::string message = e.message ? e.message : "(no message)";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        const std::string_view level = e.level == XML_ERR_WARNING ? "warning" : "error";
        entries.push_back({e.file ? e.file : "", message, fmt::format("{}{}{} : {}", where, domain, level, message)});
    }
    void note(std::string line) { entries.push_back({"", line, std::move(line)}); }
    [[nodiscard]] std::string joined() const {
        std::string out;
        for (const auto& e : entries) out += e.line + "\n";
        if (!pending.empty()) out += pending + "\n";
        return out;
    }
};

#if LIBXML_VERSION >= 21200
void collect(void* data, const xmlError* e) {
#else
void collect(void* data, xmlErrorPtr e) {
#endif
    if (data && e) static_cast<Messages*>(data)->add(*e);
}

void collectGeneric(void* data, const char* format, ...) {
    auto* m = static_cast<Messages*>(data);
    std::array<char, 2048> buf{};
    va_list args;
    va_start(args, format);
    std::vsnprintf(buf.data(), buf.size(), format, args);
    va_end(args);
    m->pending += buf.data();
    for (auto nl = m->pending.find('\n'); nl != std::string::npos; nl = m->pending.find('\n')) {
        m->note(m->pending.substr(0, nl));
        m->pending.erase(0, nl + 1);
    }
}

thread_local Messages* t_messages = nullptr;
// Set while this thread compiles: the text served in place of onvif.xsd.
thread_local const std::string* t_onvifText = nullptr;

// Routes this thread's libxml2 messages into `m` instead of standard error.
class Capture {
  public:
    explicit Capture(Messages& m)
        : m_structured(xmlStructuredError),
          m_structuredData(xmlStructuredErrorContext),
          m_generic(xmlGenericError),
          m_genericData(xmlGenericErrorContext),
          m_previous(t_messages) {
        xmlSetStructuredErrorFunc(&m, collect);
        xmlSetGenericErrorFunc(&m, collectGeneric);
        t_messages = &m;
    }
    ~Capture() {
        xmlSetStructuredErrorFunc(m_structuredData, m_structured);
        xmlSetGenericErrorFunc(m_genericData, m_generic);
        t_messages = m_previous;
    }
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

  private:
    xmlStructuredErrorFunc m_structured;
    void* m_structuredData;
    xmlGenericErrorFunc m_generic;
    void* m_genericData;
    Messages* m_previous;
};

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string unescaped(std::string_view url) {
    if (url.find('%') == std::string_view::npos) return std::string(url);
    Unique<char> raw(xmlURIUnescapeString(std::string(url).c_str(), 0, nullptr));
    return raw ? std::string(raw.get()) : std::string(url);
}

// Serves remote schemaLocations from the local copies and onvif.xsd with its compile fix; refuses
// every other network address.
xmlParserInputPtr loadLocally(const char* url, const char* id, xmlParserCtxtPtr ctxt) {
    if (!url) return xmlNoNetExternalEntityLoader(url, id, ctxt);
    std::string_view u(url);
    for (const auto& [remote, local] : kRemote) {
        if (u == remote) return xmlNoNetExternalEntityLoader((kSchemaDir / local).c_str(), id, ctxt);
    }
    if (u.starts_with("file://")) u.remove_prefix(7);
    if (u.find("://") != std::string_view::npos) {
        if (t_messages) t_messages->note(fmt::format("refused to fetch {} (no network)", u));
        return nullptr;
    }
    const std::filesystem::path path = std::filesystem::path(unescaped(u)).lexically_normal();
    if (t_onvifText && path == kOnvifXsd.lexically_normal()) {
        xmlParserInputBufferPtr buf = xmlParserInputBufferCreateMem(
            t_onvifText->data(), static_cast<int>(t_onvifText->size()), XML_CHAR_ENCODING_NONE);
        if (!buf) return nullptr;
        xmlParserInputPtr in = xmlNewIOInputStream(ctxt, buf, XML_CHAR_ENCODING_NONE);
        if (!in) {
            xmlFreeParserInputBuffer(buf);
            return nullptr;
        }
        // The file name makes common.xsd, which onvif.xsd includes, resolve beside it.
        in->filename = reinterpret_cast<const char*>(xmlStrdup(reinterpret_cast<const xmlChar*>(kOnvifXsd.c_str())));
        return in;
    }
    return xmlNoNetExternalEntityLoader(url, id, ctxt);
}

// Installed before main, so no other thread is reading libxml2's loader when it changes.
[[maybe_unused]] const bool kInstalled = [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(loadLocally);
    return true;
}();

// libxml2 refuses content models that break Unique Particle Attribution; onvif.xsd has such types
// (a tt element that matches both a declared particle and the ##targetNamespace wildcard after it).
// The wildcard is dropped from those types in memory, never in the file.
std::string withoutWildcards(std::string text, const std::set<std::string>& types) {
    static const std::regex wildcard(R"re(\s*<xs:any\b[^>]*namespace="##(?:targetNamespace|any)"[^>]*/>)re");
    for (const auto& name : types) {
        const auto start = text.find(fmt::format(R"(<xs:complexType name="{}">)", name));
        if (start == std::string::npos) continue;
        const auto end = text.find("</xs:complexType>", start);
        if (end == std::string::npos) continue;
        const std::string block = text.substr(start, end - start);
        const std::string patched = std::regex_replace(block, wildcard, "", std::regex_constants::format_first_only);
        text.replace(start, end - start, patched);
    }
    return text;
}

std::set<std::string> nonDeterministicTypes(const Messages& m) {
    static const std::regex upa(R"(complex type '([^']+)': The content model is not determinist)");
    std::set<std::string> out;
    for (const auto& e : m.entries) {
        std::smatch match;
        if (e.file.ends_with("onvif.xsd") && std::regex_search(e.message, match, upa)) out.insert(match[1]);
    }
    return out;
}

// The xs:schema of a WSDL as its own document: with the namespace declarations in scope above it
// (QName values such as type="tds:Service" need them) and the WSDL's location as its base, so its
// relative schemaLocation resolves as in the WSDL.
Unique<xmlDoc> schemaOfWsdl(const std::filesystem::path& wsdl, Messages& m) {
    const std::string content = readFile(wsdl);
    Unique<xmlDoc> src(
        xmlReadMemory(content.data(), static_cast<int>(content.size()), wsdl.c_str(), nullptr, XML_PARSE_NONET));
    xmlNode* root = src ? xmlDocGetRootElement(src.get()) : nullptr;
    xmlNode* schema = nullptr;
    for (xmlNode* types : root ? elementChildren(*root) : std::vector<xmlNode*>{}) {
        if (nsOf(*types) != kWsdl || text(types->name) != "types") continue;
        for (xmlNode* s : elementChildren(*types)) {
            if (nsOf(*s) == kXs && text(s->name) == "schema") schema = s;
        }
    }
    if (!schema) {
        m.note(fmt::format("{}: no xs:schema in wsdl:types", wsdl.string()));
        return nullptr;
    }
    Unique<xmlDoc> out(xmlNewDoc(reinterpret_cast<const xmlChar*>("1.0")));
    xmlNode* copy = out ? xmlDocCopyNode(schema, out.get(), 1) : nullptr;
    if (!copy) return nullptr;
    xmlDocSetRootElement(out.get(), copy);
    out->URL = xmlStrdup(src->URL);
    Unique<xmlNsPtr> inScope(xmlGetNsList(src.get(), schema));
    for (xmlNsPtr* ns = inScope.get(); ns && *ns; ++ns) {
        xmlNewNs(copy, (*ns)->href, (*ns)->prefix);  // refuses a prefix the copy already declares
    }
    return out;
}

struct Compiled {
    Unique<xmlDoc> doc;  // the document a WSDL's schema was read from; the schema points into it
    Unique<xmlSchema> schema;
    std::string failure;
    bool tried = false;
};

class Kit {
  public:
    // The compiled schema for `key` ("envelope" or a Source's file), compiling it on first use.
    const xmlSchema* get(std::string_view key, std::string& failure) {
        std::lock_guard lock(m_mutex);
        Compiled& c = m_compiled[std::string(key)];
        if (!c.tried) {
            c.tried = true;
            compile(key, c);
        }
        failure = c.failure;
        return c.schema.get();
    }

  private:
    void compile(std::string_view key, Compiled& c) {
        const std::string onvif = readFile(kOnvifXsd);
        if (onvif.empty()) {
            c.failure = fmt::format("schema kit missing: {} is empty or unreadable", kOnvifXsd.string());
            return;
        }
        // Further offenders than the known one are found by compiling and dropped in turn.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const std::string patched = withoutWildcards(onvif, m_upaTypes);
            Messages m;
            Capture capture(m);
            t_onvifText = &patched;
            Unique<xmlSchemaParserCtxt> parser;
            if (key == "envelope") {
                parser.reset(
                    xmlSchemaNewMemParserCtxt(kEnvelopeSchema.data(), static_cast<int>(kEnvelopeSchema.size())));
            } else if (key.ends_with(".wsdl")) {
                c.doc = schemaOfWsdl(kSchemaDir / key, m);
                if (c.doc) parser.reset(xmlSchemaNewDocParserCtxt(c.doc.get()));
            } else {
                parser.reset(xmlSchemaNewParserCtxt((kSchemaDir / key).c_str()));
            }
            if (parser) {
                xmlSchemaSetParserStructuredErrors(parser.get(), collect, &m);
                c.schema.reset(xmlSchemaParse(parser.get()));
            }
            t_onvifText = nullptr;
            if (c.schema) return;
            bool more = false;
            for (const auto& type : nonDeterministicTypes(m)) more |= m_upaTypes.insert(type).second;
            if (!more) {
                c.failure = fmt::format("schema {} failed to compile:\n{}", key, m.joined());
                return;
            }
        }
        c.failure = fmt::format("schema {} failed to compile: too many non-deterministic types", key);
    }

    std::mutex m_mutex;
    std::map<std::string, Compiled, std::less<>> m_compiled;
    std::set<std::string> m_upaTypes = {"VideoSourceConfigurationOptionsExtension2"};
};

Kit& kit() {
    static Kit k;
    return k;
}

// Validates `element` (and what it contains) or, with no element, the whole document.
bool validateWith(std::string_view key, xmlDoc& doc, xmlNode* element, std::string_view label, std::string& errors) {
    std::string failure;
    const xmlSchema* schema = kit().get(key, failure);
    if (!schema) {
        errors += failure;
        return false;
    }
    Messages m;
    Capture capture(m);
    // Note: libxml2 keeps compiled schemas read-only during validation; each call has its own context.
    Unique<xmlSchemaValidCtxt> v(xmlSchemaNewValidCtxt(const_cast<xmlSchema*>(schema)));
    if (!v) {
        errors += "out of memory\n";
        return false;
    }
    xmlSchemaSetValidStructuredErrors(v.get(), collect, &m);
    const int rc = element ? xmlSchemaValidateOneElement(v.get(), element) : xmlSchemaValidateDoc(v.get(), &doc);
    for (const auto& e : m.entries) errors += fmt::format("{}{}\n", label, e.line);
    if (rc != 0 && m.entries.empty()) errors += fmt::format("{}fails to validate (libxml2 code {})\n", label, rc);
    return rc == 0;
}

SchemaVerdict invalid(std::string message) {
    return {false, message + "\n"};
}

}  // namespace

SchemaVerdict validateOnvifMessage(std::string_view xml, bool envelope) {
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return invalid("error: document too large");
    Messages parseMessages;
    Unique<xmlDoc> doc;
    bool wellFormed = false;
    bool nsWellFormed = false;
    {
        Capture capture(parseMessages);
        Unique<xmlParserCtxt> ctxt(xmlNewParserCtxt());
        if (!ctxt) return invalid("error: out of memory");
        // No entity substitution, no DTD loading, no network.
        doc.reset(xmlCtxtReadMemory(ctxt.get(), xml.data(), static_cast<int>(xml.size()), "message", nullptr,
                                    XML_PARSE_NONET));
        wellFormed = doc && ctxt->wellFormed;
        nsWellFormed = ctxt->nsWellFormed;
    }
    if (!wellFormed) return invalid("error: not well-formed XML:\n" + parseMessages.joined());
    if (!nsWellFormed) return invalid("error: namespace error:\n" + parseMessages.joined());
    if (doc->intSubset) return invalid("error: document has a DOCTYPE; SOAP 1.2 messages must not contain one");
    xmlNode* root = xmlDocGetRootElement(doc.get());
    if (!root) return invalid("error: no root element");

    SchemaVerdict out{true, {}};
    xmlNode* target = root;
    const bool isEnvelope = text(root->name) == "Envelope" && nsOf(*root) == kSoap12;
    if (text(root->name) == "Envelope" && nsOf(*root) == kSoap11) {
        return invalid(fmt::format("error: SOAP 1.1 envelope ({}); ONVIF requires SOAP 1.2 ({})", kSoap11, kSoap12));
    }
    if (isEnvelope) {
        std::vector<xmlNode*> bodies;
        for (xmlNode* c : elementChildren(*root)) {
            if (text(c->name) == "Body" && nsOf(*c) == kSoap12) bodies.push_back(c);
        }
        if (bodies.size() != 1) {
            return invalid(fmt::format("error: SOAP 1.2 Envelope has {} Body elements", bodies.size()));
        }
        const auto content = elementChildren(*bodies.front());
        if (content.empty()) return invalid("error: SOAP Body is empty; nothing to validate");
        target = content.front();
        if (content.size() > 1) {
            out.valid = false;
            out.errors += fmt::format(
                "line {}: error: SOAP Body holds {} element children; ONVIF document/literal (WS-I BP) messages "
                "carry exactly one\n",
                xmlGetLineNo(content[1]), content.size());
        }
    }

    const std::string_view ns = nsOf(*target);
    const Source* source = nullptr;
    for (const auto& s : kSources) {
        if (s.ns == ns) source = &s;
    }
    if (!source) {
        std::string known;
        for (const auto& s : kSources) known += fmt::format("\n  {}", s.ns);
        return invalid(fmt::format("line {}: error: no schema for namespace '{}' of element <{}>; known namespaces:{}",
                                   xmlGetLineNo(target), ns, text(target->name), known));
    }

    if (isEnvelope && envelope) {
        out.valid &= validateWith("envelope", *doc, nullptr, "envelope: ", out.errors);
    }
    out.valid &= validateWith(source->file, *doc, target, "", out.errors);
    return out;
}

}  // namespace support
