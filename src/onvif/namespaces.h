// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

namespace onvif {

// SOAP 1.2 envelope namespace, in which the Envelope, Header, Body and Fault elements are named.
inline constexpr std::string_view kSoapEnvelopeNS = "http://www.w3.org/2003/05/soap-envelope";
// WS-Security extension namespace, for the Security header and its UsernameToken children.
inline constexpr std::string_view kWsseNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
// WS-Security utility namespace.
inline constexpr std::string_view kWsuNS =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
// Type URI that marks a UsernameToken password as a digest rather than plain text.
inline constexpr std::string_view kPasswordDigestType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
// Encoding URI that marks a nonce as Base64 text.
inline constexpr std::string_view kBase64EncodingType =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// ONVIF device management service namespace.
inline constexpr std::string_view kDeviceNS = "http://www.onvif.org/ver10/device/wsdl";
// ONVIF common schema namespace.
inline constexpr std::string_view kSchemaNS = "http://www.onvif.org/ver10/schema";
inline constexpr std::string_view kAdvancedSecurityNS = "http://www.onvif.org/ver10/advancedsecurity/wsdl";
inline constexpr std::string_view kMediaNS = "http://www.onvif.org/ver10/media/wsdl";
// Media2 service namespace, kept apart from the Media1 one above.
inline constexpr std::string_view kMedia2NS = "http://www.onvif.org/ver20/media/wsdl";

}  // namespace onvif
