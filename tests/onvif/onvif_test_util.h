// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "net/loopback_server.h"

namespace onviftest {

// A SOAP 1.2 response envelope around `body` (the Body's content), written with prefixes and
// indentation the way cameras send it.
[[nodiscard]] std::string envelope(std::string_view body);

// The ONVIF operation a request names in its Soapaction header ("GetServices").
[[nodiscard]] std::string operationOf(const nettest::ReceivedRequest& request);

// Answers each operation with 200 and the envelope around the mapped Body content; unknown
// operations get a 400 fault.
[[nodiscard]] nettest::LoopbackServer::Handler cannedCamera(std::map<std::string, std::string> bodies);

struct Validation {
    bool valid = false;
    std::string output;
};
// Checks one message (a SOAP 1.2 envelope's Body child, or a bare element) against the official
// ONVIF schemas in tests/schemas; `output` holds libxml2's complaints, one per line.
[[nodiscard]] Validation validateOnvif(const std::string& message);

}  // namespace onviftest
