// SPDX-License-Identifier: Apache-2.0
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "onvif/client.h"
#include "onvif/namespaces.h"
#include "onvif/onvif_test_util.h"

namespace {

using namespace std::chrono_literals;
using nettest::LoopbackServer;

// Background context used by every test here.
const base::Context kCtx = base::Context::background();

// A new client on each call, with fixed credentials and a 3s timeout.
onvif::Client client() {
    onvif::Options o;
    o.Username = "admin";
    o.Password = "pw";
    o.Timeout = 3s;
    return onvif::NewClient(o);
}

TEST(DeviceManagement, GetServicesReadsAddonsOnlyFromTheDeviceService) {
    // Four services: the device service, whose System Addons are space-padded and split across
    // lines; a Service written with another prefix for the device namespace, whose Namespace names
    // a different service, so its Addons must be ignored; a Media2 entry with a blank XAddr; and a
    // second Media2 entry.
    LoopbackServer server(onviftest::cannedCamera({{"GetServices", R"(
    <tds:GetServicesResponse xmlns:x="urn:unrelated">
      <tds:Service>
        <tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace>
        <tds:XAddr>http://127.0.0.1/onvif/device_service</tds:XAddr>
        <tds:Capabilities><tds:Capabilities><tds:Network/><tds:System Addons="  AdvancedSecurity
            MediaSigning " DiscoveryBye="true"/></tds:Capabilities></tds:Capabilities>
        <tds:Version><tt:Major>2</tt:Major><tt:Minor>0</tt:Minor></tds:Version>
      </tds:Service>
      <d:Service xmlns:d="http://www.onvif.org/ver10/device/wsdl">
        <d:Namespace>http://www.onvif.org/ver10/advancedsecurity/wsdl</d:Namespace>
        <d:XAddr> http://127.0.0.1/onvif/security </d:XAddr>
        <d:Capabilities><d:Capabilities><d:System Addons="Ignored"/></d:Capabilities></d:Capabilities>
      </d:Service>
      <tds:Service>
        <tds:Namespace>http://www.onvif.org/ver20/media/wsdl</tds:Namespace>
        <tds:XAddr>   </tds:XAddr>
      </tds:Service>
      <tds:Service>
        <tds:Namespace>http://www.onvif.org/ver20/media/wsdl</tds:Namespace>
        <tds:XAddr>http://127.0.0.1/onvif/media2</tds:XAddr>
      </tds:Service>
    </tds:GetServicesResponse>)"}}));
    auto services = client().GetServices(kCtx, server.url("/onvif/device_service"));
    ASSERT_TRUE(services) << services.error().text();
    // Addons are split on white space, XAddr values are kept untrimmed, even the all-blank one,
    // and order follows the document.
    const std::vector<onvif::Service> want = {
        {std::string(onvif::kDeviceNS), "http://127.0.0.1/onvif/device_service", {"AdvancedSecurity", "MediaSigning"}},
        {std::string(onvif::kAdvancedSecurityNS), " http://127.0.0.1/onvif/security ", {}},
        {std::string(onvif::kMedia2NS), "   ", {}},
        {std::string(onvif::kMedia2NS), "http://127.0.0.1/onvif/media2", {}},
    };
    EXPECT_EQ(*services, want);
    // GetServices must ask with IncludeCapability true, or the Capabilities blocks read above
    // would not be returned.
    EXPECT_NE(server.requests()[0].body.find(
                  R"(<IncludeCapability xmlns="http://www.onvif.org/ver10/device/wsdl">true</IncludeCapability>)"),
              std::string::npos);

    // The blank media2 address is skipped; addresses come back untrimmed.
    EXPECT_EQ(onvif::FindService(*services, onvif::kMedia2NS), "http://127.0.0.1/onvif/media2");
    // Only blank addresses are skipped; a non-blank address is returned with its surrounding
    // spaces.
    EXPECT_EQ(onvif::FindService(*services, onvif::kAdvancedSecurityNS), " http://127.0.0.1/onvif/security ");
    // No Media1 service was advertised, so the lookup yields nullopt.
    EXPECT_EQ(onvif::FindService(*services, onvif::kMediaNS), std::nullopt);

    // The JSON omits "addons" when the list is empty, as the second object shows.
    EXPECT_EQ(
        base::encodeJson(base::Json::array({toJson(want[0]), toJson(want[1])}), false),
        R"([{"namespace":"http://www.onvif.org/ver10/device/wsdl","xaddr":"http://127.0.0.1/onvif/device_service",)"
        R"("addons":["AdvancedSecurity","MediaSigning"]},{"namespace":"http://www.onvif.org/ver10/advancedsecurity/wsdl",)"
        R"("xaddr":" http://127.0.0.1/onvif/security "}])");
}

TEST(DeviceManagement, GetServicesIgnoresSystemOutsideTheDeviceNamespace) {
    // The service is the device service, but its System element sits in urn:other, so it must
    // contribute no addons.
    LoopbackServer server(onviftest::cannedCamera({{"GetServices", R"(
    <tds:GetServicesResponse><tds:Service>
      <tds:Namespace>http://www.onvif.org/ver10/device/wsdl</tds:Namespace><tds:XAddr>x</tds:XAddr>
      <tds:Capabilities><o:Capabilities xmlns:o="urn:other"><o:System Addons="A B"/></o:Capabilities></tds:Capabilities>
    </tds:Service></tds:GetServicesResponse>)"}}));
    auto services = client().GetServices(kCtx, server.url("/onvif/device_service"));
    ASSERT_TRUE(services) << services.error().text();
    ASSERT_EQ(services->size(), 1u);
    EXPECT_TRUE((*services)[0].Addons.empty());
}

TEST(DeviceManagement, GetDeviceInformationAndNetworkProtocols) {
    // SerialNumber contains an escaped ampersand, one protocol name is lower case, one Enabled
    // value is padded with spaces, and HTTP lists two Port elements.
    LoopbackServer server(onviftest::cannedCamera({
        {"GetDeviceInformation", R"(<tds:GetDeviceInformationResponse>
            <tds:Manufacturer>Acme</tds:Manufacturer><tds:Model>Cam 1</tds:Model>
            <tds:FirmwareVersion>1.2.3</tds:FirmwareVersion><tds:SerialNumber>SN&amp;1</tds:SerialNumber>
            <tds:HardwareId>HW-9</tds:HardwareId></tds:GetDeviceInformationResponse>)"},
        {"GetNetworkProtocols", R"(<tds:GetNetworkProtocolsResponse>
            <tds:NetworkProtocols><tt:Name>http</tt:Name><tt:Enabled>true</tt:Enabled><tt:Port>80</tt:Port>
              <tt:Port>8080</tt:Port></tds:NetworkProtocols>
            <tds:NetworkProtocols><tt:Name>HTTPS</tt:Name><tt:Enabled> 1 </tt:Enabled></tds:NetworkProtocols>
            <tds:NetworkProtocols><tt:Name>RTSP</tt:Name><tt:Enabled>false</tt:Enabled><tt:Port>554</tt:Port>
            </tds:NetworkProtocols></tds:GetNetworkProtocolsResponse>)"},
    }));
    const std::string url = server.url("/onvif/device_service");
    auto info = client().GetDeviceInformation(kCtx, url);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(base::encodeJson(toJson(*info), false),
              R"({"manufacturer":"Acme","model":"Cam 1","firmware_version":"1.2.3","serial_number":"SN\u00261",)"
              R"("hardware_id":"HW-9"})");

    auto protocols = client().GetNetworkProtocols(kCtx, url);
    ASSERT_TRUE(protocols) << protocols.error().text();
    // "http" becomes "HTTP", " 1 " is read as true after trimming, and repeated Port elements are
    // kept in order.
    const std::vector<onvif::NetworkProtocol> want = {
        {"HTTP", true, {80, 8080}}, {"HTTPS", true, {}}, {"RTSP", false, {554}}};
    EXPECT_EQ(*protocols, want);
    // Unlike empty addons, an empty port list is written as [] rather than omitted.
    EXPECT_EQ(base::encodeJson(toJson((*protocols)[1]), false), R"({"name":"HTTPS","enabled":true,"ports":[]})");
}

TEST(DeviceManagement, MalformedProtocolValuesFail) {
    // "yes" is not a valid boolean, and the whole call fails instead of skipping that entry.
    LoopbackServer server(onviftest::cannedCamera({{"GetNetworkProtocols", R"(<tds:GetNetworkProtocolsResponse>
        <tds:NetworkProtocols><tt:Name>HTTP</tt:Name><tt:Enabled>yes</tt:Enabled></tds:NetworkProtocols>
        </tds:GetNetworkProtocolsResponse>)"}}));
    auto protocols = client().GetNetworkProtocols(kCtx, server.url("/onvif/device_service"));
    ASSERT_FALSE(protocols);
    EXPECT_EQ(protocols.error().text(), "decode Enabled: invalid boolean \"yes\"");
}

TEST(DeviceManagement, SwitchesSendOneProtocolAndCheckThePortFirst) {
    LoopbackServer server(onviftest::cannedCamera({{"SetNetworkProtocols", "<tds:SetNetworkProtocolsResponse/>"}}));
    const std::string url = server.url("/onvif/device_service");
    const auto c = client();

    // 0 and 65536 lie just outside 1..65535; each switch rejects them with its own protocol name
    // in the message.
    for (int port : {0, 65536}) {
        auto https = c.SetHTTPS(kCtx, url, true, port);
        ASSERT_FALSE(https);
        EXPECT_EQ(https.error().text(), "HTTPS port must be between 1 and 65535");
        auto http = c.SetHTTP(kCtx, url, true, port);
        ASSERT_FALSE(http);
        EXPECT_EQ(http.error().text(), "HTTP port must be between 1 and 65535");
    }
    // Invalid ports are rejected before anything is sent.
    EXPECT_TRUE(server.requests().empty());

    // Disabling HTTP on port 80 sends a single NetworkProtocols entry naming only HTTP.
    ASSERT_TRUE(c.SetHTTP(kCtx, url, false, 80));
    const std::string body = server.requests().at(0).body;
    // NetworkProtocols is in the device namespace and its children are in the schema namespace;
    // each element declares its own default namespace.
    EXPECT_NE(body.find(R"(<Body xmlns="http://www.w3.org/2003/05/soap-envelope">)"
                        R"(<SetNetworkProtocols xmlns="http://www.onvif.org/ver10/device/wsdl">)"
                        R"(<NetworkProtocols xmlns="http://www.onvif.org/ver10/device/wsdl">)"
                        R"(<Name xmlns="http://www.onvif.org/ver10/schema">HTTP</Name>)"
                        R"(<Enabled xmlns="http://www.onvif.org/ver10/schema">false</Enabled>)"
                        R"(<Port xmlns="http://www.onvif.org/ver10/schema">80</Port>)"
                        R"(</NetworkProtocols></SetNetworkProtocols></Body></Envelope>)"),
              std::string::npos)
        << body;
}

}  // namespace
