// SPDX-License-Identifier: Apache-2.0
// Waiting for and proving the camera's HTTPS state after a workflow switched HTTPS or assigned a
// certification path.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "onvif/device.h"
#include "workflow/connection.h"

namespace workflow {

// The budget every caller gives waitForHTTPSStateStable.
inline constexpr base::Duration kHTTPSStateBudget = std::chrono::seconds(15);

// The first protocol named HTTPS (letter case ignored), or nullptr.
[[nodiscard]] const onvif::NetworkProtocol* findHTTPS(const std::vector<onvif::NetworkProtocol>& protocols);

// `requested` when it is not 0; otherwise the camera's first HTTPS port, or 443 when it lists none.
// Fails with "HTTPS port must be between 1 and 65535" or "camera does not advertise HTTPS".
[[nodiscard]] base::Result<int> httpsPort(const std::vector<onvif::NetworkProtocol>& protocols, int requested);

// Returns once the camera reports HTTPS in the wanted state (for disabled: also not listed at all)
// in a reading taken at least 3 seconds after the wait began, polling every 250 ms until `budget` is
// spent. Times are measured on the monotonic reading of `clock`, so setting the wall clock during
// the wait changes nothing. Fails with "camera did not stably report HTTPS enabled=<wanted>: <last
// error>", or with the context's error when it ends first.
[[nodiscard]] base::Result<void> waitForHTTPSStateStable(const base::Context& ctx, const connection& conn, bool enabled,
                                                         base::Duration budget, const base::Clock& clock);

// Returns once the TLS server at host:port presents `wantedDER` as its leaf, polling every 500 ms
// until `budget` (measured on the monotonic reading of `clock`) is spent. Fails with "HTTPS did not
// present the assigned certificate before timeout: <last error>", or with the context's error when
// it ends first.
[[nodiscard]] base::Result<void> waitForCertificate(const base::Context& ctx, std::string_view host, std::uint16_t port,
                                                    base::ByteView wantedDER, base::Duration budget,
                                                    const base::Clock& clock);

struct PinnedONVIF {
    std::string HTTPSURL;  // the device URL rewritten to https and the port
    onvif::DeviceInformation Information;
};

// Proves that authenticated ONVIF works over HTTPS with exactly the pinned certificate: reads the
// device information and the services there. No clock synchronisation is done. `clock` (nullptr:
// the system clock) dates the tokens.
[[nodiscard]] base::Result<PinnedONVIF> verifyPinnedONVIF(const base::Context& ctx, std::string_view deviceURL,
                                                          std::string_view username, std::string_view password,
                                                          int port, base::Duration timeout, base::ByteView pinDER,
                                                          const base::Clock* clock = nullptr);

}  // namespace workflow
