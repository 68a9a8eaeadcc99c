// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace onvif {

// The operator's device URL: "http://" is assumed without a scheme, only http and https are
// accepted, user information, query and fragment are refused, and an empty path or "/" becomes
// "/onvif/device_service".
[[nodiscard]] base::Result<base::Url> ParseDeviceURL(std::string_view text);

// Accepts a service address the camera advertised only when it stays on the device URL's host
// (letter case ignored) and carries nothing but scheme, host, port and path. Returns it in canonical
// form; its scheme and port may differ from the device URL's.
[[nodiscard]] base::Result<std::string> SafeServiceURL(const base::Url& device, std::string_view advertised);

// Where a service's requests go. Over an https device URL, a service the camera advertises over
// plain HTTP (on its own host, as SafeServiceURL demands) is reached over HTTPS on the device URL's
// port with the advertised path instead: traffic the operator put on HTTPS never drops to plain HTTP.
struct ServiceEndpoint {
    std::string URL;         // where the requests go
    std::string Advertised;  // the camera's address in canonical form; differs from URL only when moved
    [[nodiscard]] bool movedToHTTPS() const { return URL != Advertised; }
};

// SafeServiceURL, then the move to HTTPS described at ServiceEndpoint. Fails as SafeServiceURL does.
[[nodiscard]] base::Result<ServiceEndpoint> ServiceEndpointFor(const base::Url& device, std::string_view advertised);

// The inspection warning for a moved endpoint of `service` (for example "Advanced Security").
[[nodiscard]] std::string MovedToHTTPSWarning(std::string_view service, const ServiceEndpoint& endpoint);

// The failure of a moved endpoint that does not answer over HTTPS: names the refused downgrade and
// both addresses, then the cause.
[[nodiscard]] base::Error NoDowngradeError(std::string_view service, const ServiceEndpoint& endpoint,
                                           base::Error cause);

// The endpoint with its scheme and port replaced; path and everything else unchanged.
[[nodiscard]] base::Result<std::string> RewriteEndpoint(std::string_view endpoint, std::string_view scheme, int port);

}  // namespace onvif
