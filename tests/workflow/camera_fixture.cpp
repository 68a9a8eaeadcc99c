// SPDX-License-Identifier: Apache-2.0
#include "workflow/camera_fixture.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "support/test_ca.h"
#include "trust/fetch_peer.h"

namespace workflowtest {

camsim::Scenario plainScenario() {
    camsim::Scenario s;
    s.name = "plain";
    s.credentials.password = "camera-secret";
    // HTTP enabled and HTTPS disabled, with nothing in the keystore, so every other scenario adds
    // only what it pushes on top.
    s.protocols.http = {true, 0};
    s.protocols.https = {false, 0};
    return s;
}

camsim::Scenario httpsScenario() {
    camsim::Scenario s = plainScenario();
    s.name = "https";
    s.protocols.https = {true, 0};
    s.inventory.keys.push_back({.id = "k1", .alias = "Orbelin Vestrel"});
    s.inventory.certificates.push_back({.id = "c1",
                                        .alias = "Orbelin Vestrel",
                                        .keyId = "k1",
                                        .commonName = "127.0.0.1",
                                        .ipAddresses = {"127.0.0.1"}});
    s.inventory.paths.push_back({.id = "p1", .alias = "Orbelin Vestrel", .certificateIds = {"c1"}});
    s.inventory.tlsServerAssignments = {"p1"};
    return s;
}

void enableMediaSigning(camsim::Scenario& s) {
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
}

camsim::Scenario mediaSigningScenario() {
    camsim::Scenario s = plainScenario();
    enableMediaSigning(s);
    // Each addIdentity call appends one key, one certificate and one one-certificate path, in the
    // order given as key, certificate, path. The call order fixes their list indexes.
    s.inventory.addIdentity("fk", "fc", "fp", "factory signer");
    s.inventory.addIdentity("uk", "uc", "up", "user signer");
    s.inventory.addIdentity("nk", "nc", "np", "next signer");
    // The paths fp and up are assigned; np stays free, ready for a later assignment.
    s.inventory.mediaSigningAssignments = {"fp", "up"};
    s.media.videoEncoders = {
        {.token = "enc-h264", .signedStream = true, .encoding = "H264", .signingSupported = true},
        {.token = "enc-h265", .signedStream = false, .encoding = "H265", .signingSupported = true},
        {.token = "enc-jpeg", .encoding = "JPEG"},
        {.token = "enc-legacy", .signedStream = true, .encoding = "H264", .signingSupported = false},
    };
    return s;
}

camsim::Scenario replacedSignerScenario() {
    camsim::Scenario s = plainScenario();
    enableMediaSigning(s);
    auto& inv = s.inventory;
    inv.addIdentity("fk", "fc", "fp", "factory signer");
    inv.addIdentity("ok", "oc", "op", "old signer");
    inv.addIdentity("nk", "nc", "np", "new signer");
    // Index 0 is the factory identity, because the plain keystore starts empty and it was added
    // first.
    inv.keys[0].deletable = inv.certificates[0].deletable = inv.paths[0].deletable = false;
    // Indexes 1 and 2 are the old and new identities. Each gets the base text plus " key", "
    // certificate" or " path", e.g. "... enrollment E1 path" for index 2.
    for (const auto& [i, base] : {std::pair{1, "Orbelin Vestrel Media Signing enrollment E0"},
                                  std::pair{2, "Orbelin Vestrel Media Signing enrollment E1"}}) {
        inv.keys[i].alias = std::string(base) + " key";
        inv.certificates[i].alias = std::string(base) + " certificate";
        inv.paths[i].alias = std::string(base) + " path";
    }
    // The new identity np is assigned, which leaves op as the unassigned, replaced one.
    inv.mediaSigningAssignments = {"fp", "np"};
    return s;
}

std::unique_ptr<camsim::Camera> startCamera(camsim::Scenario scenario, const base::Clock* clock) {
    auto camera = camsim::Camera::start(std::move(scenario), camsim::Camera::Options{.clock = clock});
    // A failed start becomes an exception carrying the simulator's error text.
    if (!camera) throw std::runtime_error("start camera: " + camera.error().text());
    return std::move(*camera);
}

workflow::Options optionsFor(const camsim::Camera& camera, std::string deviceURL) {
    workflow::Options o;
    o.DeviceURL = std::move(deviceURL);
    o.Username = camera.username();
    o.Password = camera.password();
    return o;
}

base::Bytes presentedLeaf(const camsim::Camera& camera) {
    // This connects straight to the HTTPS port, so it reports what is served right now, whatever
    // the keystore says.
    auto chain = trust::FetchPeer(base::Context::background(), camera.host(), camera.httpsPort());
    if (!chain || chain->empty())
        throw std::runtime_error("fetch presented certificate: " + (chain ? "empty chain" : chain.error().text()));
    return chain->front();
}

base::Bytes storedCertificate(const camsim::Camera& camera, const std::string& id) {
    const auto state = camera.state();
    const auto* c = state.certificate(id);
    if (!c) throw std::runtime_error("no stored certificate " + id);
    return c->der;
}

std::vector<std::string> operationNames(const camsim::Camera& camera) {
    std::vector<std::string> names;
    // Only operation names are kept, in the order the camera recorded them; bodies are dropped.
    for (const auto& op : camera.operations()) names.push_back(op.operation);
    return names;
}

workflow::Progress ProgressLog::callback() {
    // The lambda captures this, so the ProgressLog must outlive whatever holds the callback. Each
    // line is appended under m_mu.
    return [this](const std::string& line) {
        std::lock_guard lock(m_mu);
        m_lines.push_back(line);
    };
}

std::vector<std::string> ProgressLog::lines() const {
    // The copy is made while holding the lock, so callers get a consistent snapshot.
    std::lock_guard lock(m_mu);
    return m_lines;
}

std::unique_ptr<base::ManualClock> manualClockNow() {
    return std::make_unique<base::ManualClock>(support::now());
}

}  // namespace workflowtest
