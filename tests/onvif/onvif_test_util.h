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
// Runs the shared ONVIF schema validator on one message. Fails the calling test when the validator
// is missing in CI; outside CI a missing validator is reported as invalid with a reason.
[[nodiscard]] Validation validateOnvif(const std::string& message);

}  // namespace onviftest
