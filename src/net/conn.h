// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "net/tls_config.h"

namespace net {

// How a connection is dialled. Each step waits for the smaller of its own timeout, `notAfter` and the
// context's deadline.
struct DialOptions {
    base::Duration connectTimeout = std::chrono::seconds(5);
    base::Duration handshakeTimeout = std::chrono::seconds(7);
    base::Duration keepAlive = std::chrono::seconds(30);
    // Absent: plain TCP.
    std::optional<TlsConfig> tls;
    // An outer bound (for example the whole exchange); hitting it is a Timeout error.
    std::optional<base::SteadyTime> notAfter;
};

// The error a read or write returns when its own deadline passes (kind Timeout).
[[nodiscard]] const base::Error& errIoTimeout();

// One TCP connection, optionally wrapped in TLS, with blocking reads and writes bounded by a deadline
// and the caller's context. Not thread-safe: one caller at a time.
class Conn {
  public:
    // Connects to host:port (a name is resolved first; an IPv6 literal is given without brackets and
    // never looked up). The connect timeout bounds the lookup and the connect together; a lookup
    // still running then is abandoned, not waited for. A refused connection carries
    // ErrorKind::ConnectionRefused; the connect and handshake timeouts ErrorKind::Timeout; the
    // context's end its own error. With TLS, the configured verification has run before this returns.
    [[nodiscard]] static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, std::string_view host,
                                                                  std::uint16_t port, const DialOptions& options);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    // Writes every byte before the deadline.
    [[nodiscard]] base::Result<void> writeAll(const base::Context& ctx, std::string_view data,
                                              base::SteadyTime deadline);
    // Reads at least one byte; 0 means the peer closed the connection (for TLS also without
    // close_notify, which HTTP servers commonly skip).
    [[nodiscard]] base::Result<std::size_t> readSome(const base::Context& ctx, std::span<char> buffer,
                                                     base::SteadyTime deadline);

    [[nodiscard]] bool isTls() const;
    // The certificates the TLS peer presented, leaf first, as DER; empty for plain TCP.
    [[nodiscard]] const std::vector<base::Bytes>& peerChain() const;
    // "TLSv1.2", "TLSv1.3"; empty for plain TCP.
    [[nodiscard]] std::string tlsVersion() const;

  private:
    struct Impl;
    explicit Conn(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// True when the text is an IPv4 or IPv6 address literal (without brackets).
[[nodiscard]] bool isIpAddress(std::string_view host);

}  // namespace net
