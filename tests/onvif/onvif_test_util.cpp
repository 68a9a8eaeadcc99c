// SPDX-License-Identifier: Apache-2.0
#include "onvif/onvif_test_util.h"

#include <fmt/format.h>

#include "support/onvif_schema.h"

namespace onviftest {

// Only the tds, tt and ter prefixes are declared on the envelope, so canned Body content that uses
// any other prefix, such as tas, must declare its own namespace.
std::string envelope(std::string_view body) {
    return fmt::format(R"(<?xml version="1.0" encoding="UTF-8"?>
<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:tt="http://www.onvif.org/ver10/schema" xmlns:ter="http://www.onvif.org/ver10/error">
  <SOAP-ENV:Header/>
  <SOAP-ENV:Body>
    {}
  </SOAP-ENV:Body>
</SOAP-ENV:Envelope>
)",
                       body);
}

// A quoted action such as "<namespace>/GetServices" loses its first and last characters, then
// everything up to and including the last slash, leaving GetServices; an action with no slash
// comes back whole.
std::string operationOf(const nettest::ReceivedRequest& request) {
    std::string action(request.header("Soapaction"));
    if (action.size() >= 2 && action.front() == '"') action = action.substr(1, action.size() - 2);
    const auto slash = action.rfind('/');
    return slash == std::string::npos ? action : action.substr(slash + 1);
}

nettest::LoopbackServer::Handler cannedCamera(std::map<std::string, std::string> bodies) {
    // The map is moved into the handler and the int argument is ignored; each request is answered
    // only by looking up the operation named in its Soapaction header.
    return [bodies = std::move(bodies)](const nettest::ReceivedRequest& req, int) {
        const auto it = bodies.find(operationOf(req));
        if (it == bodies.end()) {
            // The Reason text "not canned" is what a client reports as its error when a test calls
            // an operation the map lacks.
            return nettest::Reply{nettest::httpResponse(
                400, envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Receiver</SOAP-ENV:Value>"
                              "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">not canned"
                              "</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>"))};
        }
        return nettest::Reply{nettest::httpResponse(200, envelope(it->second),
                                                    {{"Content-Type", "application/soap+xml; charset=utf-8"}})};
    };
}

Validation validateOnvif(const std::string& message) {
    auto verdict = support::validateOnvifMessage(message);
    return {verdict.valid, std::move(verdict.errors)};
}

}  // namespace onviftest
