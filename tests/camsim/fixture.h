// SPDX-License-Identifier: Apache-2.0
// Starting simulated cameras in the simulator's own tests.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/manual_clock.h"
#include "camsim/camera.h"
#include "camsim/soap_client.h"

namespace camsimtest {

inline constexpr char kPassword[] = "sim-test-password";

// A camera with HTTP on an ephemeral port, HTTPS reserved but off, and an empty keystore.
inline camsim::Scenario plainScenario() {
    camsim::Scenario s;
    s.credentials.password = kPassword;
    return s;
}

// An ECC key, a self-signed certificate on it and a path, assigned to the TLS server, HTTPS on.
inline camsim::Scenario httpsScenario() {
    camsim::Scenario s = plainScenario();
    s.protocols.https.enabled = true;
    s.inventory.addIdentity("k1", "c1", "p1", "camera one");
    s.inventory.tlsServerAssignments = {"p1"};
    return s;
}

inline std::unique_ptr<camsim::Camera> startCamera(camsim::Scenario s, const base::Clock* clock = nullptr) {
    auto cam = camsim::Camera::start(std::move(s), {clock});
    if (!cam) throw std::runtime_error("camera did not start: " + cam.error().text());
    return std::move(*cam);
}

// Polls in real time (background work such as key generation) until `pred` holds or 10 s pass.
template <class Pred>
bool eventually(Pred pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

inline bool hasCode(const Response& r, std::string_view code) {
    for (const auto& c : faultCodes(r.body)) {
        if (c == code) return true;
    }
    return false;
}

}  // namespace camsimtest
