// SPDX-License-Identifier: Apache-2.0
// A simulated camera and a manager sharing one manual clock, for the self-signed, adoption and
// assignment-removal tests.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/manual_clock.h"
#include "camsim/camera.h"
#include "workflow/camera_fixture.h"
#include "workflow/manager.h"

namespace workflowtest {

// The operations in the camera's log that change it (keystore, assignments, protocols).
[[nodiscard]] std::vector<std::string> changingOperations(const camsim::Camera& camera);

// The IDs the keystore holds, to show that a failed run left nothing of its own behind.
struct Keystore {
    std::vector<std::string> keys, certificates, paths, assigned;
    friend bool operator==(const Keystore&, const Keystore&) = default;
};
void PrintTo(const Keystore& k, std::ostream* os);

class CameraTest : public ::testing::Test {
  protected:
    [[nodiscard]] Keystore keystore() const;
    // Starts the camera; `https` selects the HTTPS device URL and pins the presented leaf.
    void start(camsim::Scenario scenario, bool https = false);
    [[nodiscard]] workflow::Manager manager() const;
    [[nodiscard]] static camsim::OperationFault fault(camsim::FaultAction action);

    // A fraction of a second into the clock's second, as a real clock would be.
    std::unique_ptr<base::ManualClock> m_clock =
        std::make_unique<base::ManualClock>(manualClockNow()->now() + std::chrono::milliseconds(900));
    std::unique_ptr<camsim::Camera> m_camera;
    workflow::Options m_options;
    ProgressLog m_log;
};

}  // namespace workflowtest
