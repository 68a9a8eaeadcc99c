// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// Wraps `children` in a device-service element named `name`, with kDevice placed inside the
// opening tag. For example, dev("GetDeviceInformation") gives an empty GetDeviceInformation
// element carrying kDevice. Children are inserted verbatim, so callers must pass XML that is
// already escaped.
std::string dev(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kDevice, children, name);
}

// Builds a SetNetworkProtocols body holding a single NetworkProtocols entry. Format index 0
// repeats kSchema inside each of the Name, Enabled and Port tags. Enabled is written as "true" or
// "false" and the port in decimal, so ("HTTP", false, 8080) sends Enabled false and Port 8080.
std::string setProtocol(std::string_view name, bool enabled, std::uint16_t port) {
    return dev("SetNetworkProtocols",
               fmt::format("<NetworkProtocols><Name {0}>{1}</Name><Enabled {0}>{2}</Enabled><Port {0}>{3}</Port>"
                           "</NetworkProtocols>",
                           kSchema, name, enabled ? "true" : "false", port));
}

// One GetServices request with capabilities included, reused for both the plain call and the HTTPS
// call so the two answers differ only by listener.
const std::string kServices = dev("GetServices", "<IncludeCapability>true</IncludeCapability>");

TEST(CamsimDevice, ServicesAdvertiseTheArrivalAddressOrTheScenarioOnes) {
    auto s = httpsScenario();
    s.services.addons = "AdvancedSecurity MediaSigning";
    auto cam = startCamera(s);
    Soap soap(*cam);

    auto http = soap.call(kServices);
    ASSERT_EQ(http.status, 200) << http.body;
    // The expected addresses are built from the loopback address and the camera's own HTTP port,
    // because the advertised XAddrs follow the listener the request arrived on.
    const std::string base = fmt::format("http://127.0.0.1:{}/onvif/", cam->httpPort());
    // Both the namespaces and the XAddrs are compared as ordered lists: device first, then
    // advanced security, media and media2.
    EXPECT_EQ(texts(http.body, "Namespace"),
              (std::vector<std::string>{
                  "http://www.onvif.org/ver10/device/wsdl", "http://www.onvif.org/ver10/advancedsecurity/wsdl",
                  "http://www.onvif.org/ver10/media/wsdl", "http://www.onvif.org/ver20/media/wsdl"}));
    EXPECT_EQ(texts(http.body, "XAddr"), (std::vector<std::string>{base + "device_service", base + "security_service",
                                                                   base + "media_service", base + "media2_service"}));
    // The scenario's add-on string must appear unchanged as the Addons attribute.
    EXPECT_NE(http.body.find(R"(Addons="AdvancedSecurity MediaSigning")"), std::string::npos);
    // IncludeCapability was true, so exactly one keystore capability block is expected.
    EXPECT_EQ(texts(http.body, "KeystoreCapabilities").size(), 1u);

    // The same request over HTTPS (second argument true) must change the scheme and the port in
    // the device XAddr.
    auto https = soap.call(kServices, true);
    ASSERT_EQ(https.status, 200) << https.body;
    EXPECT_EQ(text(https.body, "XAddr"), fmt::format("https://127.0.0.1:{}/onvif/device_service", cam->httpsPort()));

    // A fresh Services value replaces the scenario's list on the running camera. An explicit xaddr
    // is reported instead of the arrival address, an empty xaddr gives an empty XAddr element
    // rather than no entry, and media2 drops out entirely, leaving three addresses.
    camsim::Services other;
    other.advancedSecurity.xaddr = "http://192.0.2.7/onvif/security_service";
    other.media.xaddr = "";
    other.media2.advertised = false;
    cam->setServices(other);
    // With IncludeCapability false the capability blocks disappear from the answer.
    auto changed = soap.call(dev("GetServices", "<IncludeCapability>false</IncludeCapability>"));
    EXPECT_EQ(texts(changed.body, "XAddr"),
              (std::vector<std::string>{base + "device_service", "http://192.0.2.7/onvif/security_service", ""}));
    EXPECT_TRUE(texts(changed.body, "KeystoreCapabilities").empty());
}

TEST(CamsimDevice, IdentityAndProtocolsComeFromTheScenario) {
    auto s = plainScenario();
    s.identity.manufacturer = "Maker & Sons";
    s.identity.hardwareId = "HW-9";
    s.quirks.omitHttpsPort = true;
    auto cam = startCamera(s);
    Soap soap(*cam);

    // The ampersand in the manufacturer must come back intact through the XML response.
    auto info = soap.call(dev("GetDeviceInformation"));
    EXPECT_EQ(text(info.body, "Manufacturer"), "Maker & Sons");
    EXPECT_EQ(text(info.body, "HardwareId"), "HW-9");

    auto protocols = soap.call(dev("GetNetworkProtocols"));
    // plainScenario leaves HTTPS reserved but off, which is why its Enabled value is "false" while
    // it still appears in the list.
    EXPECT_EQ(texts(protocols.body, "Name"), (std::vector<std::string>{"HTTP", "HTTPS", "RTSP"}));
    EXPECT_EQ(texts(protocols.body, "Enabled"), (std::vector<std::string>{"true", "false", "true"}));
    // The HTTPS entry carries no Port under this quirk.
    EXPECT_EQ(texts(protocols.body, "Port"), (std::vector<std::string>{std::to_string(cam->httpPort()), "554"}));

    // Adding omitHttpsProtocol drops the whole HTTPS entry; setQuirks takes effect on the running
    // camera without a restart.
    s.quirks.omitHttpsProtocol = true;
    cam->setQuirks(s.quirks);
    protocols = soap.call(dev("GetNetworkProtocols"));
    EXPECT_EQ(texts(protocols.body, "Name"), (std::vector<std::string>{"HTTP", "RTSP"}));
}

TEST(CamsimDevice, ProtocolChangesReachTheListeners) {
    auto s = httpsScenario();
    s.protocols.https.enabled = false;
    auto cam = startCamera(s);
    Soap soap(*cam);
    // Both ports are read once up front, because a disabled protocol keeps its port and the later
    // requests must name the same numbers.
    const std::uint16_t httpPort = cam->httpPort(), httpsPort = cam->httpsPort();
    ASSERT_NE(httpsPort, 0);
    // A disabled protocol keeps its port reserved: reported, but connects are refused.
    EXPECT_TRUE(connectRefused(httpsPort));

    auto on = soap.call(setProtocol("HTTPS", true, httpsPort));
    ASSERT_EQ(on.status, 200) << on.body;
    // After HTTPS is enabled, a TLS handshake on the reserved port must present a certificate
    // chain.
    auto chain = presentedChain(httpsPort);
    EXPECT_TRUE(chain) << chain.error().text();

    // Switched off over HTTPS: the HTTP port closes and stays reported as disabled.
    auto off = soap.call(setProtocol("HTTP", false, httpPort), true);
    ASSERT_EQ(off.status, 200) << off.body;
    EXPECT_TRUE(connectRefused(httpPort));
    const auto state = cam->state();
    EXPECT_FALSE(state.protocol("HTTP")->enabled);
    // The disabled HTTP entry still lists exactly its original port.
    EXPECT_EQ(state.protocol("HTTP")->ports, std::vector<std::uint16_t>{httpPort});

    // Switched off over HTTP itself: the answer still arrives, then the port is gone.
    ASSERT_EQ(soap.call(setProtocol("HTTP", true, httpPort), true).status, 200);
    ASSERT_FALSE(connectRefused(httpPort));
    // This request disables HTTP while travelling over HTTP; the 200 must arrive before the
    // listener closes.
    auto self = soap.call(setProtocol("HTTP", false, httpPort));
    EXPECT_EQ(self.status, 200) << self.body;
    EXPECT_TRUE(connectRefused(httpPort));

    // Port 0 is refused with InvalidArgVal. The request goes over HTTPS because HTTP was just
    // turned off.
    EXPECT_TRUE(hasCode(soap.call(setProtocol("HTTP", true, 0), true), "ter:InvalidArgVal"));
}

TEST(CamsimDevice, QuirkIgnoresProtocolChanges) {
    auto s = plainScenario();
    s.quirks.ignoreSetNetworkProtocols = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    // Under this quirk the change is acknowledged with 200, but the listener stays open and the
    // recorded state keeps HTTP enabled.
    EXPECT_EQ(soap.call(setProtocol("HTTP", false, cam->httpPort())).status, 200);
    EXPECT_FALSE(connectRefused(cam->httpPort()));
    const auto state = cam->state();
    EXPECT_TRUE(state.protocol("HTTP")->enabled);
}

TEST(CamsimDevice, KeepAliveServesSeveralRequestsUntilConnectionClose) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    auto cam = startCamera(plainScenario());
    Soap soap(*cam);
    // Uses a raw socket instead of Soap, so that all three requests share one TCP connection.
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    sock.connect({asio::ip::make_address("127.0.0.1"), cam->httpPort()});
    // The buffer lives outside the loop because a read may pull in bytes beyond the current
    // response.
    boost::beast::flat_buffer buffer;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        // Uses HTTP/1.1 (version 11), where keep-alive is the default; on the third pass
        // keep_alive(false) asks for Connection: close.
        http::request<http::string_body> req{http::verb::post, "/onvif/device_service", 11};
        req.set(http::field::host, "127.0.0.1");
        // Each request carries a token from the Soap helper, since bodies without one are refused.
        req.body() = envelope(dev("GetDeviceInformation"), soap.token());
        req.keep_alive(i < 2);
        req.prepare_payload();
        http::write(sock, req);
        http::response<http::string_body> res;
        http::read(sock, buffer, res);
        EXPECT_EQ(res.result_int(), 200u);
        // The response must echo the connection choice: keep-alive on the first two passes and
        // close on the last.
        EXPECT_EQ(res.keep_alive(), i < 2);
    }
    // After Connection: close the camera closes its side.
    boost::system::error_code ec;
    char byte;
    // Reading a single byte shows whether the camera closed its side: eof means the peer shut the
    // connection, rather than the read hanging.
    sock.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof);
}

}  // namespace
}  // namespace camsimtest
