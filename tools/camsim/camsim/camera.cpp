// SPDX-License-Identifier: Apache-2.0
#include "camsim/camera.h"

namespace camsim {

class Camera::Impl {};

Camera::Camera(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Camera::~Camera() { stop(); }

base::Result<std::unique_ptr<Camera>> Camera::start(Scenario scenario) { return start(std::move(scenario), Options{}); }
base::Result<std::unique_ptr<Camera>> Camera::start(Scenario, Options) {
    return base::fail("camera simulator is not built yet");
}

void Camera::stop() {}
std::string Camera::deviceUrl() const { return {}; }
std::string Camera::httpsDeviceUrl() const { return {}; }
std::uint16_t Camera::httpPort() const { return 0; }
std::uint16_t Camera::httpsPort() const { return 0; }
std::string Camera::host() const { return {}; }
std::string Camera::username() const { return {}; }
std::string Camera::password() const { return {}; }
State Camera::state() const { return {}; }
std::vector<OperationRecord> Camera::operations() const { return {}; }
void Camera::clearOperations() {}
base::Json Camera::dump() const { return base::Json::object(); }
void Camera::setFault(std::string, OperationFault) {}
void Camera::clearFault(std::string_view) {}
void Camera::clearFaults() {}
void Camera::setClockSkew(base::Duration) {}
void Camera::setCapabilities(Capabilities) {}
void Camera::setServices(Services) {}
void Camera::setQuirks(Quirks) {}
void Camera::setTiming(Timing) {}
void Camera::setCredentials(Credentials) {}
base::Result<void> Camera::addKey(const InventoryKey&) { return base::fail("not built yet"); }
base::Result<void> Camera::addCertificate(const InventoryCertificate&) { return base::fail("not built yet"); }
base::Result<void> Camera::addPath(const InventoryPath&) { return base::fail("not built yet"); }
base::Result<void> Camera::setKeyStatus(std::string_view, std::string) { return base::fail("not built yet"); }
base::Result<void> Camera::setTlsServerAssignments(std::vector<std::string>) { return base::fail("not built yet"); }
base::Result<void> Camera::setMediaSigningAssignments(std::vector<std::string>) { return base::fail("not built yet"); }

const Key* State::key(std::string_view) const { return nullptr; }
const Certificate* State::certificate(std::string_view) const { return nullptr; }
const CertificationPath* State::path(std::string_view) const { return nullptr; }
const NetworkProtocol* State::protocol(std::string_view) const { return nullptr; }

base::Json toJson(const State&) { return base::Json::object(); }
base::Json toJson(const OperationRecord&) { return base::Json::object(); }

}  // namespace camsim
