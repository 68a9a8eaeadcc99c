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

// One operation's view of the camera, opened by Manager::connect and dropped when the operation
// ends. Nothing in it is shared with another operation.
struct connection {
    std::string deviceURL;  // canonical, with "/onvif/device_service" when the typed URL had no path
    base::Url device;
    std::shared_ptr<onvif::Client> client;
    onvif::SecurityClient security;  // shares `client`: token, clock offset and TLS configuration
    std::string securityURL;         // where Advanced Security requests go (moved to HTTPS when needed)
    std::vector<onvif::Service> services;
    // What an inspection should tell the operator about how the camera was reached, in order.
    std::vector<std::string> warnings;
};

}  // namespace workflow
