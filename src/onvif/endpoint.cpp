// SPDX-License-Identifier: Apache-2.0
#include "onvif/endpoint.h"

#include <fmt/format.h>

#include "base/text.h"

namespace onvif {

base::Result<base::Url> ParseDeviceURL(std::string_view text) {
    std::string full(text);
    if (full.find("://") == std::string::npos) full = "http://" + full;
    auto u = base::parseUrl(full);
    if (!u) return base::wrapFail("parse device URL", u.error());
    if (u->scheme != "http" && u->scheme != "https") return base::fail("device URL must use HTTP or HTTPS");
    if (u->host.empty() || u->hasUserInfo || u->hasQuery || u->hasFragment)
        return base::fail("device URL must contain only scheme, host, port, and path");
    if (u->path.empty() || u->path == "/") u->path = "/onvif/device_service";
    return u;
}

base::Result<std::string> SafeServiceURL(const base::Url& device, std::string_view advertised) {
    // The advertised text is trimmed before parsing, so surrounding whitespace from the camera is
    // accepted.
    auto u = base::parseUrl(base::trimSpace(advertised));
    if (!u) return base::wrapFail("parse advertised ONVIF service URL", u.error());
    if (u->scheme != "http" && u->scheme != "https")
        return base::fail(fmt::format("advertised ONVIF service uses unsupported scheme {}", base::quote(u->scheme)));
    if (u->hasUserInfo || u->hasQuery || u->hasFragment || u->host.empty())
        return base::fail("advertised ONVIF service URL contains unsafe components");
    if (!base::equalFold(u->host, device.host))
        return base::fail(fmt::format("advertised ONVIF service points to a different host {}", base::quote(u->host)));
    return u->toString();
}

base::Result<ServiceEndpoint> ServiceEndpointFor(const base::Url& device, std::string_view advertised) {
    auto accepted = SafeServiceURL(device, advertised);
    if (!accepted) return base::fail(accepted.error());
    ServiceEndpoint out{.URL = *accepted, .Advertised = *accepted};
    // Only an https device URL triggers the move. With an http device URL, URL and Advertised both
    // hold the accepted address.
    if (device.scheme != "https") return out;
    auto u = base::parseUrl(*accepted);
    if (!u) return base::fail(u.error());
    // A service already advertised over https keeps its advertised address, including its own
    // port.
    if (u->scheme != "http") return out;
    u->scheme = "https";
    u->port = device.port;  // empty keeps the default HTTPS port, as in the device URL
    out.URL = u->toString();
    return out;
}

std::string MovedToHTTPSWarning(std::string_view service, const ServiceEndpoint& endpoint) {
    return fmt::format("the camera advertises {} over plain HTTP at {}; its requests go over HTTPS to {} instead",
                       service, base::quote(endpoint.Advertised), base::quote(endpoint.URL));
}

base::Error NoDowngradeError(std::string_view service, const ServiceEndpoint& endpoint, base::Error cause) {
    return base::Error::wrap(fmt::format("refusing to downgrade {} to plain HTTP at {}: the camera does not answer "
                                         "over HTTPS at {}",
                                         service, base::quote(endpoint.Advertised), base::quote(endpoint.URL)),
                             std::move(cause));
}

base::Result<std::string> RewriteEndpoint(std::string_view endpoint, std::string_view scheme, int port) {
    auto u = base::parseUrl(endpoint);
    if (!u) return base::fail(u.error());
    // Scheme, host and port range are checked before anything is changed. The port is always
    // written explicitly, even when it is the scheme's default.
    if (u->host.empty() || (scheme != "http" && scheme != "https") || port < 1 || port > 65535)
        return base::fail("invalid endpoint rewrite");
    u->scheme = std::string(scheme);
    u->port = std::to_string(port);
    return u->toString();
}

}  // namespace onvif
