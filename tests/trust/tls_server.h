// SPDX-License-Identifier: Apache-2.0
// An HTTPS server on a loopback port for client tests: it presents the given chain, records the
// server name each client asked for, and answers any request with "200 OK" and the body "ok".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/test_ca.h"

namespace trusttest {

class TlsServer {
  public:
    // `chain` is leaf first; the leaf must carry its key. `bindAddress` is "127.0.0.1" or "::1".
    explicit TlsServer(std::vector<support::Cert> chain, const std::string& bindAddress = "127.0.0.1");
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    [[nodiscard]] std::uint16_t port() const;
    // Server names the clients asked for, in order; "" for a client that sent none.
    [[nodiscard]] std::vector<std::string> serverNames() const;

  private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A port that accepts TCP connections but never answers, for timeout and cancellation tests.
class SilentServer {
  public:
    SilentServer();
    ~SilentServer();
    [[nodiscard]] std::uint16_t port() const { return m_port; }

  private:
    int m_fd = -1;
    std::uint16_t m_port = 0;
};

// A loopback port with nothing listening on it.
[[nodiscard]] std::uint16_t closedPort();

}  // namespace trusttest
