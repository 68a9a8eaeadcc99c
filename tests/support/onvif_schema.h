// SPDX-License-Identifier: Apache-2.0
// Offline XML Schema validation of ONVIF SOAP messages against the official schemas kept in
// tests/schemas. Schemas are compiled once per process on first use; any thread may validate.
#pragma once

#include <string>
#include <string_view>

namespace support {

struct SchemaVerdict {
    bool valid = false;
    std::string errors;  // libxml2's messages and our own, one per line
};

// Validates a whole SOAP 1.2 envelope (its single Body child) or a bare message element, choosing
// the schema by the element's namespace. With `envelope`, the Envelope/Header (WS-Security) too.
[[nodiscard]] SchemaVerdict validateOnvifMessage(std::string_view xml, bool envelope = false);

}  // namespace support
