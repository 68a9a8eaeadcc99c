// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "onvif/xml.h"

namespace onvif {

// A SOAP 1.2 fault as cameras send it; each field holds the element's text.
struct SoapFault {
    std::string Code;     // Code/Value
    std::string Subcode;  // Code/Subcode/Value
    std::string Reason;   // Reason/Text
    std::string Detail;   // Detail/Text

    // The error text: Reason (". Details: " Detail when there is one); only when that is empty,
    // Code + ". " and then Subcode. Empty when the fault says nothing at all.
    [[nodiscard]] std::string text() const;
};

// What a response envelope carries in its Body: a fault, one element, or nothing.
struct SoapBody {
    xml::Document document;
    std::optional<xml::Node> element;  // the Body's only element when it is not a fault
    std::optional<SoapFault> fault;
};

// The request envelope exactly as it goes to the camera: no XML declaration, no indentation, no
// prefixes. `security` is the Header's only element when present.
[[nodiscard]] std::string BuildEnvelope(const std::optional<xml::Element>& security, const xml::Element& body);

// Decodes a SOAP 1.2 response envelope. `contentType` (the HTTP header) supplies the charset when
// the document does not declare one. Fails when the bytes are not a SOAP 1.2 envelope with a Body,
// or when the Body holds more than one element.
[[nodiscard]] base::Result<SoapBody> DecodeEnvelope(std::string_view body, std::string_view contentType);

// The charset parameter of a Content-Type value; empty when absent.
[[nodiscard]] std::string charsetOf(std::string_view contentType);

}  // namespace onvif
