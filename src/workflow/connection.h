// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "onvif/client.h"
#include "onvif/device.h"
#include "onvif/security.h"

namespace workflow {

class Manager;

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

// Manager::connect, except that a stored pin also lets `alsoAcceptedDER` through. An enrollment
// that has just made a new leaf the camera's HTTPS identity needs this over an https device URL:
// the stored pin still names the certificate it replaced. Without a stored pin nothing changes.
[[nodiscard]] base::Result<connection> connectAccepting(const base::Context& ctx, const Manager& manager,
                                                        base::ByteView alsoAcceptedDER);

}  // namespace workflow
