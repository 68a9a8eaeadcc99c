// SPDX-License-Identifier: Apache-2.0
#include "onvif/soap.h"

#include <fmt/format.h>

#include "base/text.h"
#include "onvif/namespaces.h"

namespace onvif {

namespace {

// Text of the first element `name` (any namespace) under the optional node.
std::string textOf(const std::optional<xml::Node>& node, std::string_view name) {
    // An absent node or child gives "". Found text is trimmed of surrounding white space.
    if (!node) return {};
    const auto child = node->elementAnyNS(name);
    return child ? std::string(base::trimSpace(child->text())) : std::string();
}

SoapFault decodeFault(const xml::Node& fault) {
    SoapFault f;
    // Code, Reason and Detail must be in the SOAP envelope namespace, while their Value and Text
    // children match in any namespace.
    const auto code = fault.element(kSoapEnvelopeNS, "Code");
    f.Code = textOf(code, "Value");
    // Subcode is looked up only under an existing Code. Otherwise it stays empty.
    if (code) f.Subcode = textOf(code->element(kSoapEnvelopeNS, "Subcode"), "Value");
    f.Reason = textOf(fault.element(kSoapEnvelopeNS, "Reason"), "Text");
    f.Detail = textOf(fault.element(kSoapEnvelopeNS, "Detail"), "Text");
    return f;
}

}  // namespace

// Example: Reason "Denied" with Detail "x" gives "Denied. Details: x". An empty Reason and Detail
// with Code "C" and Subcode "S" gives "C. S".
std::string SoapFault::text() const {
    std::string out = Reason;
    if (!Detail.empty()) out += ". Details: " + Detail;
    if (out.empty()) {
        if (!Code.empty()) out = Code + ". ";
        out += Subcode;
    }
    return out;
}

std::string BuildEnvelope(const std::optional<xml::Element>& security, const xml::Element& body) {
    // The Header is always written, empty when there is no security element.
    xml::Element header(kSoapEnvelopeNS, "Header");
    if (security) header.add(*security);
    xml::Element envelope(kSoapEnvelopeNS, "Envelope");
    envelope.add(std::move(header));
    envelope.add(xml::Element(kSoapEnvelopeNS, "Body").add(body));
    return envelope.str();
}

std::string charsetOf(std::string_view contentType) {
    // Part 0 is the media type and is skipped. Example: text/xml; Charset="utf-8" gives utf-8,
    // with the quotes stripped. Only the first charset parameter counts.
    const auto params = base::split(contentType, ";");
    for (std::size_t i = 1; i < params.size(); ++i) {
        const auto p = base::trimSpace(params[i]);
        const auto eq = p.find('=');
        if (eq == std::string_view::npos || !base::equalFoldASCII(base::trimSpace(p.substr(0, eq)), "charset"))
            continue;
        auto value = base::trimSpace(p.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

base::Result<SoapBody> DecodeEnvelope(std::string_view bytes, std::string_view contentType) {
    // Document::Parse ignores this charset whenever the bytes declare their own encoding.
    auto doc = xml::Document::Parse(bytes, charsetOf(contentType));
    if (!doc) return base::fail(doc.error());
    const xml::Node root = doc->root();
    // The local name and the namespace are checked separately, so the error says which one
    // differs. An envelope in another SOAP namespace fails the second check.
    if (root.name() != "Envelope")
        return base::fail(fmt::format("expected element type <Envelope> but have <{}>", root.name()));
    if (root.ns() != kSoapEnvelopeNS) {
        return base::fail(fmt::format("expected element <Envelope> in name space {} but have {}", kSoapEnvelopeNS,
                                      root.ns().empty() ? "no name space" : root.ns()));
    }
    const auto body = root.element(kSoapEnvelopeNS, "Body");
    if (!body) return base::fail("SOAP envelope has no Body");
    const auto children = body->elements();
    if (children.size() > 1)
        return base::fail("Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant");
    // The document moves into the result, so the Node handles kept in element, which point into
    // it, stay valid while the SoapBody lives.
    SoapBody out{std::move(*doc), std::nullopt, std::nullopt};
    // An empty Body is success with neither element nor fault set.
    if (children.empty()) return out;
    if (children[0].is(kSoapEnvelopeNS, "Fault"))
        out.fault = decodeFault(children[0]);
    else
        out.element = children[0];
    return out;
}

}  // namespace onvif
