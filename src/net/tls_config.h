// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace net {

enum class TlsVersion {
    Unset,  // the library's default (for a minimum: TLS 1.2 is forced where the product requires it)
    Tls12,
    Tls13,
};

// Runs after the handshake on the certificates the server presented, leaf first, as DER. An error
// aborts the connection; its text becomes the cause of the transport error.
using PeerCheck = std::function<base::Result<void>(const std::vector<base::Bytes>& chainLeafFirst)>;

// How a client connection negotiates and checks TLS. A value type: copy it freely.
struct TlsConfig {
    TlsVersion minVersion = TlsVersion::Unset;
    TlsVersion maxVersion = TlsVersion::Unset;
    // SNI and name to verify; empty means the URL's host. An IP address is never sent as SNI.
    std::string serverName;
    // Skips the workstation's normal verification (system trust store plus host name or IP match).
    // Only meaningful together with `verifyPeer`, which then decides alone.
    bool skipDefaultVerification = false;
    // Extra check on the presented chain; runs after the normal verification when that is on.
    PeerCheck verifyPeer;
};

}  // namespace net
