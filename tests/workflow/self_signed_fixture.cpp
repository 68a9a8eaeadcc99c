// SPDX-License-Identifier: Apache-2.0
#include "workflow/self_signed_fixture.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace workflowtest {

// Returns the names from operationNames that the simulator's supported-operation table marks as
// changing, in the order operationNames gives them and with repeats kept. Reads and names missing
// from the table are dropped, so an empty result means the run never changed the camera.
std::vector<std::string> changingOperations(const camsim::Camera& camera) {
    std::set<std::string> changing;
    for (const auto& op : camsim::supportedOperations())
        if (op.changes) changing.insert(op.operation);
    std::vector<std::string> out;
    for (const auto& name : operationNames(camera))
        if (changing.contains(name)) out.push_back(name);
    return out;
}

// Each call replaces any earlier camera and options, so a test may call it again for a fresh
// camera. Camera and options both run on m_clock.
void CameraTest::start(camsim::Scenario scenario, bool https) {
    m_camera = startCamera(std::move(scenario), m_clock.get());
    m_options = optionsFor(*m_camera, https ? m_camera->httpsDeviceUrl() : m_camera->deviceUrl());
    // Pinning the leaf presented before the run means that connection trusts only the starting
    // certificate.
    if (https) m_options.PinDER = presentedLeaf(*m_camera);
    m_options.Clock = m_clock.get();
    m_options.Progress = m_log.callback();
}

void PrintTo(const Keystore& k, std::ostream* os) {
    *os << fmt::format("keys [{}] certificates [{}] paths [{}] assigned [{}]", fmt::join(k.keys, " "),
                       fmt::join(k.certificates, " "), fmt::join(k.paths, " "), fmt::join(k.assigned, " "));
}

// Collects IDs in the order the camera state lists them. The defaulted == compares the vectors
// element by element, so the comparison is order-sensitive.
Keystore CameraTest::keystore() const {
    const auto state = m_camera->state();
    Keystore k;
    for (const auto& key : state.keys) k.keys.push_back(key.id);
    for (const auto& c : state.certificates) k.certificates.push_back(c.id);
    for (const auto& p : state.paths) k.paths.push_back(p.id);
    k.assigned = state.tlsServerAssignments;
    return k;
}

workflow::Manager CameraTest::manager() const {
    return workflow::New(m_options);
}

// Only the action is set; skip and count keep their defaults.
camsim::OperationFault CameraTest::fault(camsim::FaultAction action) {
    camsim::OperationFault f;
    f.action = action;
    return f;
}

}  // namespace workflowtest
