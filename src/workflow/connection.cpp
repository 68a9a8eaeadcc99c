// SPDX-License-Identifier: Apache-2.0
#include "workflow/connection.h"

#include <optional>

#include "onvif/endpoint.h"
#include "onvif/namespaces.h"
#include "trust/pinned_tls.h"
#include "workflow/manager.h"

namespace workflow {

base::Result<connection> Manager::connect(const base::Context& ctx) const {
    auto device = onvif::ParseDeviceURL(m_options.DeviceURL);
    if (!device) return base::fail(device.error());
    const std::string deviceURL = device->toString();

    std::optional<net::TlsConfig> tls;
    if (!m_options.PinDER.empty()) tls = trust::PinnedTLSConfig(device->host, m_options.PinDER);
    auto client = std::make_shared<onvif::Client>(onvif::NewClient(onvif::Options{
        .Username = m_options.Username,
        .Password = m_options.Password,
        .Timeout = m_options.Timeout,
        .TLSConfig = std::move(tls),
        .Clock = m_options.Clock,
    }));

    // Only plain HTTP aligns the token clock with the camera; HTTPS tokens use the workstation clock.
    if (device->scheme == "http") {
        if (auto synced = client->SyncTime(ctx, deviceURL); !synced)
            progress("Camera clock could not be synchronized; continuing with the workstation clock.");
    }

    auto services = client->GetServices(ctx, deviceURL);
    if (!services) return base::wrapFail("read ONVIF services", services.error());
    const auto advertised = onvif::FindService(*services, onvif::kAdvancedSecurityNS);
    if (!advertised) return base::fail("camera does not advertise the ONVIF Advanced Security service");
    // Over an https device URL an http address is moved to HTTPS: the keystore traffic never drops
    // to plain HTTP behind the operator's back.
    auto security = onvif::ServiceEndpointFor(*device, *advertised);
    if (!security) return base::fail(security.error());
    std::vector<std::string> warnings;
    if (security->movedToHTTPS()) warnings.push_back(onvif::MovedToHTTPSWarning("Advanced Security", *security));

    std::string securityURL = security->URL;
    return connection{
        .deviceURL = deviceURL,
        .device = std::move(*device),
        .client = client,
        .security = onvif::SecurityClient(client, std::move(*security)),
        .securityURL = std::move(securityURL),
        .services = std::move(*services),
        .warnings = std::move(warnings),
    };
}

}  // namespace workflow
