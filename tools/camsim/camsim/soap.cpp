// SPDX-License-Identifier: Apache-2.0
#include "camsim/soap.h"

#include "camsim/xml.h"

namespace camsim {

// Sender fault with the subcodes "ter:InvalidArgVal" then "ter:" plus the detail, for requests
// with a bad argument value.
std::unexpected<SoapFault> invalidArg(std::string detail, std::string reason) {
    return std::unexpected(SoapFault{"Sender", {"ter:InvalidArgVal", "ter:" + detail}, std::move(reason)});
}

// Receiver fault with the subcodes "ter:Action" then "ter:" plus the detail.
std::unexpected<SoapFault> actionFault(std::string detail, std::string reason) {
    return std::unexpected(SoapFault{"Receiver", {"ter:Action", "ter:" + detail}, std::move(reason)});
}

std::unexpected<SoapFault> notAuthorized(std::string reason) {
    return std::unexpected(SoapFault{"Sender", {"ter:NotAuthorized"}, std::move(reason)});
}

std::unexpected<SoapFault> notSupported(std::string reason) {
    return std::unexpected(SoapFault{"Receiver", {"ter:ActionNotSupported"}, std::move(reason)});
}

// The most specific subcode names the fault: invalidArg("X", r) gives "ter:X"; a fault without
// subcodes gives its code with an "env:" prefix.
std::string faultName(const SoapFault& fault) {
    return fault.subcodes.empty() ? "env:" + fault.code : fault.subcodes.back();
}

namespace {

// Declares every namespace prefix used by faults and response bodies, so body XML can use those
// prefixes without declaring them.
constexpr std::string_view kEnvelopeOpen = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                           R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope")"
                                           R"( xmlns:ter="http://www.onvif.org/ver10/error")"
                                           R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
                                           R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")"
                                           R"( xmlns:tas="http://www.onvif.org/ver10/advancedsecurity/wsdl")"
                                           R"( xmlns:trt="http://www.onvif.org/ver10/media/wsdl")"
                                           R"( xmlns:tr2="http://www.onvif.org/ver20/media/wsdl">)";
constexpr std::string_view kEnvelopeClose = "</env:Envelope>";

std::string qualifyCode(const std::string& code) {
    // Bare codes such as "Sender" become "env:Sender"; a code that already has a prefix is kept.
    return code.find(':') == std::string::npos ? "env:" + code : code;
}

// Each subcode is nested in the previous one: {a, b} gives Subcode(Value a, Subcode(Value b)),
// because close() comes after the recursive call.
void writeSubcodes(xml::Writer& w, const std::vector<std::string>& subcodes, std::size_t i) {
    if (i >= subcodes.size()) return;
    w.open("env:Subcode").leaf("env:Value", subcodes[i]);
    writeSubcodes(w, subcodes, i + 1);
    w.close();
}

}  // namespace

std::string faultEnvelope(const SoapFault& fault) {
    xml::Writer w;
    w.open("env:Fault").open("env:Code").leaf("env:Value", qualifyCode(fault.code));
    writeSubcodes(w, fault.subcodes, 0);
    // Closes env:Code; the close below ends env:Fault.
    w.close();
    w.open("env:Reason").leaf("env:Text", fault.reason, {{"xml:lang", "en"}}).close();
    w.close();
    std::string out(kEnvelopeOpen);
    out += "<env:Header/><env:Body>";
    out += w.str();
    out += "</env:Body>";
    out += kEnvelopeClose;
    return out;
}

// The body XML is inserted as given, behind an empty header.
std::string responseEnvelope(std::string_view bodyXml) {
    std::string out(kEnvelopeOpen);
    out += "<env:Header/><env:Body>";
    out += bodyXml;
    out += "</env:Body>";
    out += kEnvelopeClose;
    return out;
}

}  // namespace camsim
