// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"

namespace bench {

// A TCP relay on loopback that delays every byte by a fixed one-way latency in each direction, for
// timing a client as if the camera were far away. A connect costs one round trip too: nothing the
// client sends reaches the target before the handshake it stands for would have completed.
// Stops and joins its threads when destroyed.
class DelayRelay {
  public:
    // Listens on `listenHost`:`listenPort` and forwards each connection to `targetHost`:`targetPort`.
    [[nodiscard]] static base::Result<std::unique_ptr<DelayRelay>> start(const std::string& listenHost,
                                                                         std::uint16_t listenPort,
                                                                         const std::string& targetHost,
                                                                         std::uint16_t targetPort,
                                                                         std::chrono::microseconds oneWay);
    ~DelayRelay();
    DelayRelay(const DelayRelay&) = delete;
    DelayRelay& operator=(const DelayRelay&) = delete;

    // Connections accepted since the last call.
    int takeConnections() { return m_connections.exchange(0); }

  private:
    struct Connection;
    DelayRelay() = default;
    void acceptLoop();

    int m_listen = -1;
    int m_wake[2] = {-1, -1};
    std::string m_targetHost;
    std::uint16_t m_targetPort = 0;
    std::chrono::microseconds m_delay{0};
    std::atomic<int> m_connections{0};
    std::mutex m_mu;
    std::list<std::shared_ptr<Connection>> m_open;
    std::thread m_acceptor;
};

}  // namespace bench
