// SPDX-License-Identifier: Apache-2.0
// The client against the camera simulator over real loopback sockets.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "camsim/camera.h"
#include "net/loopback_server.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"

namespace {

using namespace std::chrono_literals;

// One background context shared by every call in this file.
const base::Context kCtx = base::Context::background();

// A camera with HTTP and HTTPS on ephemeral ports; HTTPS presents a self-signed certificate for
// 127.0.0.1 through an assigned certification path.
camsim::Scenario scenario() {
    camsim::Scenario s;
    s.name = "onvif client";
    // optionsFor copies this password from the camera, and it differs from the "wrong" one the
    // refusal checks use.
    s.credentials.password = "cam-pass";
    s.protocols.https.enabled = true;
    // The device service is expected to list these add-ons in this order, as
    // DeviceOperationsReadAndSwitchProtocols checks, and AdvancedSecurity is the namespace the
    // first test looks up.
    s.services.addons = "AdvancedSecurity MediaSigning";
    camsim::InventoryKey key;
    key.id = "k1";
    key.alias = "tls key";
    s.inventory.keys.push_back(key);
    camsim::InventoryCertificate cert;
    cert.id = "c1";
    cert.alias = "tls cert";
    cert.keyId = "k1";
    cert.commonName = "127.0.0.1";
    cert.ipAddresses = {"127.0.0.1"};
    s.inventory.certificates.push_back(cert);
    camsim::InventoryPath path;
    path.id = "p1";
    path.alias = "tls path";
    path.certificateIds = {"c1"};
    s.inventory.paths.push_back(path);
    // Key k1, certificate c1 and path p1 refer to each other by id; assigning p1 to the TLS server
    // is what puts c1, whose DER the pinned case compares, on HTTPS.
    s.inventory.tlsServerAssignments = {"p1"};
    return s;
}

std::unique_ptr<camsim::Camera> start(camsim::Scenario s) {
    auto cam = camsim::Camera::start(std::move(s));
    // EXPECT rather than ASSERT because gtest's ASSERT works only in functions returning void;
    // callers ASSERT on the null result.
    EXPECT_TRUE(cam) << cam.error().text();
    return cam ? std::move(*cam) : nullptr;
}

onvif::Options optionsFor(const camsim::Camera& cam) {
    onvif::Options o;
    o.Username = cam.username();
    o.Password = cam.password();
    o.Timeout = 5s;
    return o;
}

// Trusts exactly the certificate the simulator stores for its TLS path.
net::TlsConfig pinnedTo(base::Bytes der) {
    // The callback accepts only when the first certificate of the presented chain equals the
    // pinned DER byte for byte; an empty chain is refused too.
    return net::TlsConfig::ReplacingVerification(
               [der = std::move(der)](const std::vector<base::Bytes>& chain) -> base::Result<void> {
                   if (chain.empty() || chain[0] != der) return base::fail("TLS certificate pin mismatch");
                   return {};
               })
        .value();
}

TEST(OnvifCamsim, AuthenticatedExchangesOverHttpAndHttps) {
    auto cam = start(scenario());
    ASSERT_TRUE(cam);
    const auto state = cam->state();
    const auto* cert = state.certificate("c1");
    ASSERT_NE(cert, nullptr);

    struct Case {
        const char* name;
        std::string url;
        std::optional<net::TlsConfig> tls;
    };
    const Case cases[] = {
        {"http", cam->deviceUrl(), std::nullopt},
        {"https pinned", cam->httpsDeviceUrl(), pinnedTo(cert->der)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing the log first makes the count of 2 below cover only this case's
        // GetDeviceInformation and GetServices.
        cam->clearOperations();
        auto o = optionsFor(*cam);
        o.TLSConfig = c.tls;
        const auto client = onvif::NewClient(o);
        auto info = client.GetDeviceInformation(kCtx, c.url);
        ASSERT_TRUE(info) << info.error().text();
        EXPECT_EQ(info->Manufacturer, "Simulated Optics");
        EXPECT_EQ(info->HardwareID, "SIM-HW-1");
        auto services = client.GetServices(kCtx, c.url);
        ASSERT_TRUE(services) << services.error().text();
        EXPECT_TRUE(onvif::FindService(*services, onvif::kAdvancedSecurityNS));
        const auto ops = cam->operations();
        ASSERT_EQ(ops.size(), 2u);
        for (const auto& op : ops) {
            EXPECT_TRUE(op.authenticated) << op.operation << " " << op.fault;
            // Every recorded operation must have gone over HTTPS exactly when this case supplies a
            // TLS config.
            EXPECT_EQ(op.https, c.tls.has_value());
        }
    }

    // The wrong password is refused by the camera and reported as its fault.
    auto o = optionsFor(*cam);
    o.Password = "wrong";
    auto refused = onvif::NewClient(o).GetDeviceInformation(kCtx, cam->deviceUrl());
    ASSERT_FALSE(refused);
    // A non-empty error text is all that is required of the refusal, not a particular error kind.
    EXPECT_FALSE(refused.error().text().empty());
}

TEST(OnvifCamsim, AnswersTheCamerasDigestChallenge) {
    auto s = scenario();
    // With httpDigest set, the same exchange must still succeed with the right password and fail
    // with a wrong one.
    s.credentials.httpDigest = true;
    auto cam = start(s);
    ASSERT_TRUE(cam);
    auto info = onvif::NewClient(optionsFor(*cam)).GetDeviceInformation(kCtx, cam->deviceUrl());
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Model, "SIM-1000");

    auto o = optionsFor(*cam);
    o.Password = "wrong";
    EXPECT_FALSE(onvif::NewClient(o).GetDeviceInformation(kCtx, cam->deviceUrl()));
}

TEST(OnvifCamsim, SyncTimeMakesTokensMatchASkewedCamera) {
    auto s = scenario();
    // A clockSkew of 2h sets the camera's clock ahead of the test's.
    s.clockSkew = 2h;
    auto cam = start(s);
    ASSERT_TRUE(cam);
    auto client = onvif::NewClient(optionsFor(*cam));
    // The token's Created is two hours behind the camera: refused.
    EXPECT_FALSE(client.GetDeviceInformation(kCtx, cam->deviceUrl()));

    // SyncTime stores the camera-minus-local offset in the client; up to 5 s of slack covers the
    // exchange time, so any offset within 2h plus or minus 5 s passes.
    ASSERT_TRUE(client.SyncTime(kCtx, cam->deviceUrl()));
    EXPECT_LT(std::chrono::abs(client.timeOffset() - 2h), 5s);
    auto info = client.GetDeviceInformation(kCtx, cam->deviceUrl());
    EXPECT_TRUE(info) << info.error().text();
}

TEST(OnvifCamsim, DeviceOperationsReadAndSwitchProtocols) {
    auto cam = start(scenario());
    ASSERT_TRUE(cam);
    const auto client = onvif::NewClient(optionsFor(*cam));
    const std::string url = cam->deviceUrl();

    auto services = client.GetServices(kCtx, url);
    ASSERT_TRUE(services) << services.error().text();
    ASSERT_FALSE(services->empty());
    // Only the device service may list add-ons, in the scenario string's order; every other
    // service must list none.
    for (const auto& s : *services) {
        if (s.Namespace == onvif::kDeviceNS)
            EXPECT_EQ(s.Addons, (std::vector<std::string>{"AdvancedSecurity", "MediaSigning"}));
        else
            EXPECT_TRUE(s.Addons.empty()) << s.Namespace;
    }

    auto protocols = client.GetNetworkProtocols(kCtx, url);
    ASSERT_TRUE(protocols) << protocols.error().text();
    const std::vector<onvif::NetworkProtocol> before = *protocols;
    // An absent name yields a default NetworkProtocol, so a missing entry fails the comparison
    // instead of faulting.
    const auto find = [](const std::vector<onvif::NetworkProtocol>& list, std::string_view name) {
        for (const auto& p : list)
            if (p.Name == name) return p;
        return onvif::NetworkProtocol{};
    };
    EXPECT_EQ(find(before, "HTTP").Ports, std::vector<int>{cam->httpPort()});
    EXPECT_EQ(find(before, "HTTPS").Ports, std::vector<int>{cam->httpsPort()});

    // Moving HTTPS to another port leaves HTTP and RTSP as they were.
    const int newHttps = nettest::closedPort();
    // closedPort gave a loopback port with no listener, free for the simulator to move HTTPS to.
    ASSERT_TRUE(client.SetHTTPS(kCtx, url, true, newHttps));
    auto after = client.GetNetworkProtocols(kCtx, url);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(find(*after, "HTTPS"), (onvif::NetworkProtocol{"HTTPS", true, {newHttps}}));
    // HTTP and RTSP are compared whole against their values from before the change.
    EXPECT_EQ(find(*after, "HTTP"), find(before, "HTTP"));
    EXPECT_EQ(find(*after, "RTSP"), find(before, "RTSP"));

    // Switching HTTP off closes its port: the next exchange over it is refused.
    ASSERT_TRUE(client.SetHTTP(kCtx, url, false, 80));
    // The port 80 passed to SetHTTP is not checked; only the enabled flags in the simulator state
    // are.
    const auto state = cam->state();
    ASSERT_NE(state.protocol("HTTP"), nullptr);
    EXPECT_FALSE(state.protocol("HTTP")->enabled);
    EXPECT_TRUE(state.protocol("HTTPS")->enabled);
    auto closed = client.GetDeviceInformation(kCtx, url);
    ASSERT_FALSE(closed);
    // The URL still names the old HTTP port, so with HTTP off the connection itself is refused
    // rather than answered with a fault.
    EXPECT_TRUE(closed.error().is(base::ErrorKind::ConnectionRefused)) << closed.error().text();
}

}  // namespace
