// SPDX-License-Identifier: Apache-2.0
#include "workflow/connection.h"

#include <optional>

#include "onvif/endpoint.h"
#include "onvif/namespaces.h"
#include "trust/pinned_tls.h"
#include "workflow/manager.h"

namespace workflow {

namespace {

// Either pin passes; a refusal reports the stored pin's verdict.
net::TlsConfig eitherPin(std::string_view host, base::ByteView stored, base::ByteView also) {
    net::TlsConfig first = trust::PinnedTLSConfig(host, stored);
    const net::TlsConfig second = trust::PinnedTLSConfig(host, also);
    auto cfg = net::TlsConfig::ReplacingVerification(
        [a = first.replacementCheck(), b = second.replacementCheck()](const std::vector<base::Bytes>& chain) {
            auto r = a(chain);
            if (r || b(chain)) return base::Result<void>{};
            return r;
        });
    // Note: both checks are set by PinnedTLSConfig, so the combined one is never empty.
    if (!cfg) return first;
    cfg->minVersion = first.minVersion;
    cfg->serverName = first.serverName;
    return *std::move(cfg);
}

base::Result<connection> openConnection(const base::Context& ctx, const Manager& m, base::ByteView alsoAcceptedDER) {
    const Options& options = m.options();
    auto device = onvif::ParseDeviceURL(options.DeviceURL);
    if (!device) return base::fail(device.error());
    const std::string deviceURL = device->toString();

    std::optional<net::TlsConfig> tls;
    if (!options.PinDER.empty()) {
        tls = alsoAcceptedDER.empty() ? trust::PinnedTLSConfig(device->host, options.PinDER)
                                      : eitherPin(device->host, options.PinDER, alsoAcceptedDER);
    }
    auto client = std::make_shared<onvif::Client>(onvif::NewClient(onvif::Options{
        .Username = options.Username,
        .Password = options.Password,
        .Timeout = options.Timeout,
        .TLSConfig = std::move(tls),
        .Clock = options.Clock,
    }));

    // Only plain HTTP aligns the token clock with the camera; HTTPS tokens use the workstation clock.
    if (device->scheme == "http") {
        if (auto synced = client->SyncTime(ctx, deviceURL); !synced)
            m.progress("Camera clock could not be synchronized; continuing with the workstation clock.");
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

}  // namespace

base::Result<connection> Manager::connect(const base::Context& ctx) const {
    return openConnection(ctx, *this, {});
}

base::Result<connection> connectAccepting(const base::Context& ctx, const Manager& manager,
                                          base::ByteView alsoAcceptedDER) {
    return openConnection(ctx, manager, alsoAcceptedDER);
}

}  // namespace workflow
