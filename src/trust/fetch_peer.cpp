// SPDX-License-Identifier: Apache-2.0
#include "trust/fetch_peer.h"

#include <chrono>

#include "net/conn.h"

namespace trust {

base::Result<std::vector<base::Bytes>> FetchPeer(const base::Context& ctx, std::string_view host, std::uint16_t port) {
    constexpr auto kDialTimeout = std::chrono::seconds(5);
    net::DialOptions opts;
    opts.connectTimeout = kDialTimeout;
    opts.handshakeTimeout = kDialTimeout;
    opts.notAfter = std::chrono::steady_clock::now() + kDialTimeout;  // connect and handshake together
    // Nothing is trusted here; the caller judges what was presented.
    auto tls = net::TlsConfig::FetchWithoutVerification();
    tls.minVersion = net::TlsVersion::Tls12;
    tls.serverName = std::string(host);  // the dialler never sends an IP address as the server name
    opts.tls = std::move(tls);

    auto conn = net::Conn::Dial(ctx, host, port, opts);
    if (!conn) return base::wrapFail("open TLS connection", conn.error());
    if (!(*conn)->isTls()) return base::fail("TLS dialer returned a non-TLS connection");
    return (*conn)->peerChain();  // the connection closes when it goes out of scope
}

}  // namespace trust
