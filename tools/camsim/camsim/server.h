// SPDX-License-Identifier: Apache-2.0
#pragma once

// The camera's HTTP and HTTPS listeners on one network thread.

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/time.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"

namespace camsim {

class Server {
  public:
    // `camera` must outlive the server.
    Server(Camera::Impl& camera, std::string address);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds both listeners (port 0: ephemeral), listens on the enabled ones and starts the thread.
    // The settings receive the bound ports.
    [[nodiscard]] base::Result<void> start(ProtocolSetting& http, ProtocolSetting& https, bool sessionResumption);
    // Closes everything and joins the thread; idempotent.
    void stop();

    // On the network thread only: enable or disable a listener on a port (0 keeps the current one).
    // A disabled listener keeps its port bound without listening, so connects are refused. Returns
    // the port now held.
    [[nodiscard]] base::Result<std::uint16_t> apply(bool https, bool enabled, std::uint16_t port);

    // On the network thread only: the listeners of HTTP and/or HTTPS stop listening and drop their
    // connections for `outage`, then listen again (unless changed meanwhile).
    void restart(bool http, bool https, base::Duration outage);
    // From any thread: every connection drops and every listener stays away for `outage`. Returns
    // once the connections are closed.
    void reboot(base::Duration outage);
    // False while a restart or reboot keeps a listener away.
    [[nodiscard]] bool restartDone() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace camsim
