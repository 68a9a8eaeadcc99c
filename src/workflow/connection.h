// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/url.h"
#include "onvif/client.h"
#include "onvif/device.h"
#include "onvif/security.h"

namespace workflow {

inline constexpr std::string_view kAdvancedSecurityNamespace = "http://www.onvif.org/ver10/advancedsecurity/wsdl";

// One operation's view of the camera, opened by Manager::connect and dropped when the operation
// ends. Nothing in it is shared with another operation.
struct connection {
    std::string deviceURL;  // canonical, with "/onvif/device_service" when the typed URL had no path
    base::Url device;
    std::shared_ptr<onvif::Client> client;
    onvif::SecurityClient security;  // shares `client`: token, clock offset and TLS configuration
    std::string securityURL;         // the accepted Advanced Security address
    std::vector<onvif::Service> services;
};

}  // namespace workflow
