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
//
// A default-built configuration verifies as the workstation does: the system trust store, and the
// dialled host (or `serverName`) against the leaf's subject alternative names only, never its common
// name. Verification is switched off only by the two named constructors below.
class TlsConfig {
  public:
    TlsConfig() = default;

    // The normal verification replaced by `check`, which alone decides (an exact pin, for example).
    // Refuses an empty check: verification is never switched off by leaving something out.
    [[nodiscard]] static base::Result<TlsConfig> ReplacingVerification(PeerCheck check);
    // Checks nothing at all. Only for copying what a server presents so that the caller judges it.
    [[nodiscard]] static TlsConfig FetchWithoutVerification();

    TlsVersion minVersion = TlsVersion::Unset;
    TlsVersion maxVersion = TlsVersion::Unset;
    // SNI and name to verify; empty means the URL's host. An IP address is never sent as SNI.
    std::string serverName;

    // The system trust store and the host name rule decide.
    [[nodiscard]] bool verifiesByDefault() const { return m_mode == Mode::Default; }
    // The check that replaces the normal verification; empty otherwise.
    [[nodiscard]] const PeerCheck& replacementCheck() const { return m_check; }
    [[nodiscard]] bool fetchesWithoutVerification() const { return m_mode == Mode::FetchOnly; }

  private:
    enum class Mode { Default, Replaced, FetchOnly };
    Mode m_mode = Mode::Default;
    PeerCheck m_check;
};

}  // namespace net
