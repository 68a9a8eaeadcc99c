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

// The endpoint with its scheme and port replaced; path and everything else unchanged.
[[nodiscard]] base::Result<std::string> RewriteEndpoint(std::string_view endpoint, std::string_view scheme, int port);

}  // namespace onvif
