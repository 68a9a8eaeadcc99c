// SPDX-License-Identifier: Apache-2.0
// Simulated cameras and manager options for the connection, inspection and HTTPS wait tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/manual_clock.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"
#include "workflow/options.h"

namespace workflowtest {

// HTTP on, HTTPS off, an empty keystore.
[[nodiscard]] camsim::Scenario plainScenario();

// HTTPS on as well, presenting the self-signed certificate "c1" (alias "Orbelin Vestrel", for
// 127.0.0.1) of key "k1" through the assigned path "p1".
[[nodiscard]] camsim::Scenario httpsScenario();

// Turns on Media Signing with keys the camera makes for users.
void enableMediaSigning(camsim::Scenario& s);

// Media Signing on; factory "fp", user "up" and an unassigned "np" ("next signer"), each a
// one-certificate path, "fp" and "up" assigned; a signed H264 encoder, an unsigned H265 one, a JPEG
// one, and an H264 one that signs but whose options deny it.
[[nodiscard]] camsim::Scenario mediaSigningScenario();

// Media Signing on; factory "fp" (fk/fc, undeletable), the replaced user identity "op" (ok/oc,
// aliases "Orbelin Vestrel Media Signing enrollment E0 ...") and its assigned replacement "np" (nk/nc,
// "... enrollment E1 ..."), each a one-certificate path.
[[nodiscard]] camsim::Scenario replacedSignerScenario();

// Starts the camera or fails the test (throws, so it can be used in initialisers).
[[nodiscard]] std::unique_ptr<camsim::Camera> startCamera(camsim::Scenario scenario,
                                                          const base::Clock* clock = nullptr);

// Manager options for the camera's credentials at `deviceURL`.
[[nodiscard]] workflow::Options optionsFor(const camsim::Camera& camera, std::string deviceURL);

// The leaf the camera's HTTPS port presents right now.
[[nodiscard]] base::Bytes presentedLeaf(const camsim::Camera& camera);

// The DER of a stored certificate.
[[nodiscard]] base::Bytes storedCertificate(const camsim::Camera& camera, const std::string& id);

// The ONVIF operations the camera received, in order.
[[nodiscard]] std::vector<std::string> operationNames(const camsim::Camera& camera);

// Collects progress lines; safe to hand to a manager.
class ProgressLog {
  public:
    [[nodiscard]] workflow::Progress callback();
    [[nodiscard]] std::vector<std::string> lines() const;

  private:
    mutable std::mutex m_mu;
    std::vector<std::string> m_lines;
};

// A manual clock starting at the current time, so certificates made by the camera are valid.
[[nodiscard]] std::unique_ptr<base::ManualClock> manualClockNow();

}  // namespace workflowtest
