// SPDX-License-Identifier: Apache-2.0
#include "workflow/self_signed_fixture.h"

#include <set>

namespace workflowtest {

std::vector<std::string> changingOperations(const camsim::Camera& camera) {
    std::set<std::string> changing;
    for (const auto& op : camsim::supportedOperations())
        if (op.changes) changing.insert(op.operation);
    std::vector<std::string> out;
    for (const auto& name : operationNames(camera))
        if (changing.contains(name)) out.push_back(name);
    return out;
}

void CameraTest::start(camsim::Scenario scenario, bool https) {
    m_camera = startCamera(std::move(scenario), m_clock.get());
    m_options = optionsFor(*m_camera, https ? m_camera->httpsDeviceUrl() : m_camera->deviceUrl());
    if (https) m_options.PinDER = presentedLeaf(*m_camera);
    m_options.Clock = m_clock.get();
    m_options.Progress = m_log.callback();
}

workflow::Manager CameraTest::manager() const {
    return workflow::New(m_options);
}

camsim::OperationFault CameraTest::fault(camsim::FaultAction action) {
    camsim::OperationFault f;
    f.action = action;
    return f;
}

}  // namespace workflowtest
