// SPDX-License-Identifier: Apache-2.0
#include "onvif/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/manual_clock.h"
#include "onvif/namespaces.h"
#include "onvif/onvif_test_util.h"
#include "onvif/soap.h"

namespace {

using namespace std::chrono_literals;
using nettest::httpResponse;
using nettest::LoopbackServer;
using nettest::Reply;
using onviftest::envelope;

// Background context used by every test here; a deadline or cancellation in these tests comes only
// from Options.Timeout or from a context derived with withCancel.
const base::Context kCtx = base::Context::background();

// Fields of one WS-Security UsernameToken as read from a request body; a request without a token
// yields all fields empty, which then fails the comparisons that use them.
struct Token {
    std::string username, password, nonce, created, passwordType, nonceType;
};

// Reads the UsernameToken of a request envelope as the camera would.
Token tokenOf(const std::string& request) {
    // A parse failure records a non-fatal test failure and returns an empty Token, so the caller's
    // field checks report the mismatch instead of the test aborting here.
    auto doc = onvif::xml::Document::Parse(request);
    EXPECT_TRUE(doc) << doc.error().text();
    if (!doc) return {};
    // Walks Envelope, Header, Security, UsernameToken by namespace-qualified name; each step
    // passes std::nullopt along, so a missing level at any depth ends at the check below with an
    // empty Token.
    const auto header = doc->root().element(onvif::kSoapEnvelopeNS, "Header");
    const auto security = header ? header->element(onvif::kWsseNS, "Security") : std::nullopt;
    const auto ut = security ? security->element(onvif::kWsseNS, "UsernameToken") : std::nullopt;
    if (!ut) return {};
    // Security must carry mustUnderstand="1", so a receiver that cannot process the header has to
    // reject the message rather than ignore it.
    EXPECT_EQ(security->attr("mustUnderstand"), "1");
    Token t;
    t.username = ut->childText(onvif::kWsseNS, "Username");
    const auto pw = ut->element(onvif::kWsseNS, "Password");
    t.password = pw->text();
    // value_or("") turns a missing Type attribute into an empty string, which then differs from
    // kPasswordDigestType in the caller.
    t.passwordType = pw->attr("Type").value_or("");
    const auto nonce = ut->element(onvif::kWsseNS, "Nonce");
    t.nonce = nonce->text();
    // The nonce's EncodingType is checked against kBase64EncodingType by the caller;
    // expectedDigest decodes the nonce text as base64 accordingly.
    t.nonceType = nonce->attr("EncodingType").value_or("");
    // Created is in the wsu namespace, not wsse, so it is looked up under kWsuNS.
    t.created = ut->childText(onvif::kWsuNS, "Created");
    return t;
}

// Recomputes the PasswordDigest as base64(SHA-1(nonce bytes, then Created text, then password));
// the order matters. Example: a 16-byte nonce, a 24-character Created such as
// "2024-05-06T07:08:09.123Z" and "pa55" make 44 bytes of material, hashed to 20 bytes and encoded
// as 28 base64 characters.
std::string expectedDigest(const Token& t, std::string_view password) {
    auto material = base::base64Decode(t.nonce).value();
    material.insert(material.end(), t.created.begin(), t.created.end());
    material.insert(material.end(), password.begin(), password.end());
    return base::base64Encode(base::sha1(material));
}

// Default credentials with a 3s timeout; tests pass an empty user to reach the unauthenticated
// path, or override Clock and Timeout on the returned copy.
onvif::Options options(std::string user = "admin", std::string password = "pa55") {
    onvif::Options o;
    o.Username = std::move(user);
    o.Password = std::move(password);
    o.Timeout = 3s;
    return o;
}

// Response bodies handed to cannedCamera, keyed by the operation name of the request. The UTC time
// 03:04:05 in GetSystemDateAndTime is what SyncTimeStoresTheCameraOffset compares with its clock
// set to 03:00:00, giving an offset of 4min + 5s.
const std::map<std::string, std::string> kCanned = {
    {"GetSystemDateAndTime",
     "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
     "<tt:DaylightSavings>false</tt:DaylightSavings><tt:UTCDateTime><tt:Time><tt:Hour>3</tt:Hour>"
     "<tt:Minute>4</tt:Minute><tt:Second>5</tt:Second></tt:Time><tt:Date><tt:Year>2030</tt:Year>"
     "<tt:Month>1</tt:Month><tt:Day>2</tt:Day></tt:Date></tt:UTCDateTime></tds:SystemDateAndTime>"
     "</tds:GetSystemDateAndTimeResponse>"},
    {"GetServices", "<tds:GetServicesResponse/>"},
    {"GetDeviceInformation", "<tds:GetDeviceInformationResponse/>"},
    {"GetNetworkProtocols", "<tds:GetNetworkProtocolsResponse/>"},
    {"SetNetworkProtocols", "<tds:SetNetworkProtocolsResponse/>"},
};

// Every request the client builds: fixed headers, the token a camera can verify, and a Body the
// ONVIF schemas accept.
TEST(OnvifClient, EveryRequestCarriesTheFixedWireAndValidates) {
    // A new server per test, so requests() holds only this test's traffic.
    LoopbackServer server(onviftest::cannedCamera(kCanned));
    const std::string url = server.url("/onvif/device_service");
    auto client = onvif::NewClient(options());
    // SetHTTPS and SetHTTP both send SetNetworkProtocols, so these six calls produce six requests
    // but only five distinct operations.
    ASSERT_TRUE(client.SyncTime(kCtx, url));
    ASSERT_TRUE(client.GetServices(kCtx, url));
    ASSERT_TRUE(client.GetDeviceInformation(kCtx, url));
    ASSERT_TRUE(client.GetNetworkProtocols(kCtx, url));
    ASSERT_TRUE(client.SetHTTPS(kCtx, url, true, 443));
    ASSERT_TRUE(client.SetHTTP(kCtx, url, false, 80));

    const auto requests = server.requests();
    // Exactly six requests, so no call was retried or sent twice.
    ASSERT_EQ(requests.size(), 6u);
    std::set<std::string> nonces;
    for (const auto& req : requests) {
        const std::string op = onviftest::operationOf(req);
        SCOPED_TRACE(op);
        // The expected action is the device WSDL namespace followed by the operation name that
        // operationOf reads from the request.
        const std::string action = "http://www.onvif.org/ver10/device/wsdl/" + op;
        EXPECT_EQ(req.method, "POST");
        EXPECT_EQ(req.target, "/onvif/device_service");
        // The action must appear both as the Content-Type action parameter and, quoted, in the
        // Soapaction header, and the two must agree.
        EXPECT_EQ(req.header("Content-Type"), "application/soap+xml; charset=utf-8; action=\"" + action + "\"");
        EXPECT_EQ(req.header("Soapaction"), "\"" + action + "\"");
        EXPECT_FALSE(req.header("User-Agent").empty());
        // Connection: close and an empty Accept-Encoding mean one request per connection with no
        // compressed response advertised.
        EXPECT_EQ(req.header("Connection"), "close");
        EXPECT_EQ(req.header("Accept-Encoding"), "");
        // rfind(prefix, 0) == 0 is a starts-with test: the body must open directly with Envelope,
        // Header and Security, each declaring its default namespace, with nothing before the
        // Envelope.
        EXPECT_EQ(
            req.body.rfind(
                R"(<Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Header xmlns="http://www.w3.org/2003/05/soap-envelope"><Security xmlns=")",
                0),
            0u)
            << req.body;

        const Token t = tokenOf(req.body);
        EXPECT_EQ(t.username, "admin");
        EXPECT_EQ(t.passwordType, onvif::kPasswordDigestType);
        EXPECT_EQ(t.nonceType, onvif::kBase64EncodingType);
        // value_or(empty Bytes) makes a nonce that is not valid base64 show up as size 0 instead
        // of stopping the test; a valid nonce must hold exactly 16 bytes.
        EXPECT_EQ(base::base64Decode(t.nonce).value_or(base::Bytes{}).size(), 16u);
        // The digest must match the recomputation with the configured password, while the plain
        // password itself may not appear anywhere in the body.
        EXPECT_EQ(t.password, expectedDigest(t, "pa55"));
        EXPECT_EQ(req.body.find("pa55"), std::string::npos);
        // Nonces are collected so the check after the loop can detect reuse across requests.
        nonces.insert(t.nonce);

        // validateOnvif checks the body against the ONVIF schemas; its output explains any
        // failure.
        const auto v = onviftest::validateOnvif(req.body);
        EXPECT_TRUE(v.valid) << v.output;
    }
    // The set is as large as the request list only if every nonce was distinct.
    EXPECT_EQ(nonces.size(), requests.size());
}

TEST(OnvifClient, TokenTimesFollowTheClockAndTheOffset) {
    // 2024-05-06T07:08:09.123999999Z: milliseconds are truncated, never rounded.
    base::ManualClock clock(base::Time::fromCivil(2024, 5, 6, 7, 8, 9, 123999999));
    auto o = options();
    // The manual clock is declared before the client that holds its address, so it outlives the
    // client.
    o.Clock = &clock;
    auto client = onvif::NewClient(o);
    // usernameToken returns a result whose value must itself be non-empty; the token is wrapped in
    // a real envelope and read back with tokenOf, so Created is checked in its on-the-wire form.
    const auto created = [&] {
        auto token = client.usernameToken();
        EXPECT_TRUE(token && *token);
        return tokenOf(onvif::BuildEnvelope(**token, onvif::xml::Element(onvif::kDeviceNS, "GetServices")));
    };
    const Token first = created();
    // 07:08:09.123999999 plus 1.5s is 07:08:10.623999999, and truncation gives .623 in the second
    // token.
    clock.advance(1500ms);
    const Token second = created();
    EXPECT_EQ(first.created, "2024-05-06T07:08:09.123Z");
    EXPECT_EQ(second.created, "2024-05-06T07:08:10.623Z");
    EXPECT_NE(first.nonce, second.nonce);

    // The offset is added to the clock reading without moving the clock: 07:08:10.623 minus 90s is
    // 07:06:40.623.
    client.setTimeOffset(-90s);
    EXPECT_EQ(created().created, "2024-05-06T07:06:40.623Z");
}

TEST(OnvifClient, SyncTimeStoresTheCameraOffset) {
    LoopbackServer server(onviftest::cannedCamera(kCanned));
    // The clock reads 03:00:00 while the canned camera reports 03:04:05 UTC, so SyncTime should
    // store +4min 5s.
    base::ManualClock clock(base::Time::fromCivil(2030, 1, 2, 3, 0, 0));
    auto o = options();
    o.Clock = &clock;
    auto client = onvif::NewClient(o);
    ASSERT_TRUE(client.SyncTime(kCtx, server.url("/onvif/device_service")));
    EXPECT_EQ(client.timeOffset(), 4min + 5s);
    // The next token's Created is the clock plus the offset, with .000 because the manual clock
    // never advanced.
    ASSERT_TRUE(client.GetServices(kCtx, server.url("/onvif/device_service")));
    EXPECT_EQ(tokenOf(server.requests().back().body).created, "2030-01-02T03:04:05.000Z");

    // A second camera whose SystemDateAndTime has no UTCDateTime element.
    LoopbackServer noUtc(onviftest::cannedCamera({{"GetSystemDateAndTime",
                                                   "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime/>"
                                                   "</tds:GetSystemDateAndTimeResponse>"}}));
    // The same client is reused, so the unchanged timeOffset below shows that a failed sync keeps
    // the earlier offset.
    auto err = client.SyncTime(kCtx, noUtc.url("/onvif/device_service"));
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "camera returned no UTC date and time");
    EXPECT_EQ(client.timeOffset(), 4min + 5s);
}

TEST(OnvifClient, WithoutUsernameNothingAuthenticates) {
    // Every request gets status 401 with a digest challenge and a valid response body; success
    // shows that a client without a username decodes that body instead of answering the challenge.
    LoopbackServer server([](const nettest::ReceivedRequest&, int) {
        return Reply{httpResponse(401, envelope("<tds:GetDeviceInformationResponse/>"),
                                  {{"WWW-Authenticate", R"(Digest realm="cam", nonce="n", qop="auth")"}})};
    });
    // The password is set but, with an empty username, must appear neither as HTTP digest nor as
    // WS-Security.
    auto client = onvif::NewClient(options("", "ignored"));
    ASSERT_TRUE(client.GetDeviceInformation(kCtx, server.url("/onvif/device_service")));
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].header("Authorization"), "");
    EXPECT_EQ(got[0].body.find("Security"), std::string::npos);
    // The Header element is still sent, only empty.
    EXPECT_NE(got[0].body.find(R"(<Header xmlns="http://www.w3.org/2003/05/soap-envelope"></Header>)"),
              std::string::npos);
}

TEST(OnvifClient, AnswersDigestChallengeWithTheSameEnvelope) {
    // index counts requests received: the first is always challenged, and later ones only when
    // they carry no Authorization header.
    LoopbackServer server([](const nettest::ReceivedRequest& req, int index) {
        if (index == 0 || req.header("Authorization").empty())
            return Reply{httpResponse(401, "", {{"WWW-Authenticate", R"(Digest realm="cam", nonce="n", qop="auth")"}})};
        return Reply{httpResponse(200, envelope("<tds:GetDeviceInformationResponse><tds:Model>M1</tds:Model>"
                                                "</tds:GetDeviceInformationResponse>"))};
    });
    auto client = onvif::NewClient(options());
    auto info = client.GetDeviceInformation(kCtx, server.url("/onvif/device_service"));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_EQ(info->Model, "M1");
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    // The retry resends the byte-identical envelope, so its WS-Security nonce and Created are
    // reused rather than regenerated.
    EXPECT_EQ(got[1].body, got[0].body);
    // Starts-with test: the retry answers the challenge with HTTP Digest for the configured user.
    EXPECT_EQ(std::string(got[1].header("Authorization")).rfind("Digest username=\"admin\"", 0), 0u);
}

TEST(OnvifClient, TransportAndDecodingFailures) {
    // Builds a valid response of exactly kMaxResponseBytes by inserting spaces before the Body's
    // closing tag, so padding does not break the XML.
    const std::string exact = [] {
        // A valid response of exactly 4,194,304 bytes: the padding is white space inside the Body.
        std::string head = envelope(
            "<tds:GetDeviceInformationResponse><tds:Model>big</tds:Model>"
            "</tds:GetDeviceInformationResponse>");
        const auto at = head.find("</SOAP-ENV:Body>");
        // kMaxResponseBytes minus the unpadded size gives the number of spaces needed to reach the
        // cap exactly.
        head.insert(at, std::string(onvif::kMaxResponseBytes - head.size(), ' '));
        return head;
    }();
    ASSERT_EQ(exact.size(), onvif::kMaxResponseBytes);
    struct Case {
        const char* name;
        std::string raw;
        std::string error;  // empty: success
    };
    // One body has the right namespace but the wrong element, the other the right name in the
    // wrong namespace; each has its own error text.
    const std::string wrongElement = envelope("<tds:GetServicesResponse/>");
    const std::string otherNs = envelope("<x:GetDeviceInformationResponse xmlns:x=\"urn:other\"/>");
    // Each case is a raw HTTP reply and its expected error text; "{url}" in an expected text
    // stands for the server's URL, which the redirect error quotes.
    const Case cases[] = {
        {"exactly the cap", httpResponse(200, exact), ""},
        {"one byte over the cap", httpResponse(200, exact + " "), "ONVIF response exceeds 4194304 bytes"},
        {"redirect", httpResponse(307, "", {{"Location", "http://127.0.0.1:9/onvif/device_service"}}),
         "Post \"{url}\": ONVIF redirects are disabled"},
        {"fault with only Code and Subcode",
         httpResponse(400, envelope("<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                                    "<SOAP-ENV:Subcode><SOAP-ENV:Value>ter:NotAuthorized</SOAP-ENV:Value>"
                                    "</SOAP-ENV:Subcode></SOAP-ENV:Code></SOAP-ENV:Fault>")),
         "SOAP-ENV:Sender. ter:NotAuthorized"},
        {"two elements in the Body",
         httpResponse(200, envelope("<tds:GetDeviceInformationResponse/><tds:GetDeviceInformationResponse/>")),
         "Found multiple elements inside SOAP body; not wrapped-document/literal WS-I compliant"},
        {"another response element", httpResponse(200, wrongElement),
         "expected element type <GetDeviceInformationResponse> but have <GetServicesResponse>"},
        {"the right name in another namespace", httpResponse(200, otherNs),
         "expected element <GetDeviceInformationResponse> in name space http://www.onvif.org/ver10/device/wsdl but "
         "have urn:other"},
        {"response in ISO-8859-1",
         httpResponse(200,
                      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><Envelope xmlns=\"http://www.w3.org/2003/05/"
                      "soap-envelope\"><Body><GetDeviceInformationResponse xmlns=\"http://www.onvif.org/ver10/device/"
                      "wsdl\"><Manufacturer>M\xFCller</Manufacturer></GetDeviceInformationResponse></Body></Envelope>"),
         ""},
        {"DOCTYPE with entities",
         httpResponse(
             200,
             R"(<?xml version="1.0"?><!DOCTYPE E [<!ENTITY x "expanded">]><Envelope xmlns="http://www.w3.org/2003/05/soap-envelope"><Body><GetDeviceInformationResponse xmlns="http://www.onvif.org/ver10/device/wsdl"><Model>&x;</Model></GetDeviceInformationResponse></Body></Envelope>)"),
         "XML document type declarations are not accepted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server per case; the lambda captures c by reference, which stays valid because the
        // server is destroyed at the end of each iteration.
        LoopbackServer server([&](const nettest::ReceivedRequest&, int) { return Reply{c.raw}; });
        const std::string url = server.url("/onvif/device_service");
        // A new client per case, so nothing from an earlier case carries over.
        auto info = onvif::NewClient(options()).GetDeviceInformation(kCtx, url);
        if (c.error.empty()) {
            ASSERT_TRUE(info) << info.error().text();
            // The cap case succeeds with Model "big"; the ISO-8859-1 case must come back with
            // Manufacturer transcoded to UTF-8.
            EXPECT_TRUE(info->Model == "big" || info->Manufacturer == "M\xC3\xBCller");
        } else {
            ASSERT_FALSE(info);
            std::string want = c.error;
            // "{url}" is five characters long, hence the replace length of 5.
            if (const auto at = want.find("{url}"); at != std::string::npos) want.replace(at, 5, url);
            EXPECT_EQ(info.error().text(), want);
        }
        // Exactly one request per case: oversize bodies, faults and decode errors are not retried,
        // and the 307 is not followed.
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST(OnvifClient, TimeoutIsTheClientTimeoutAndContextsCutItShort) {
    // The test expects this server not to answer in time, so the request can end only by timeout
    // or cancellation.
    LoopbackServer silent([](const nettest::ReceivedRequest&, int) { return Reply{"", true}; });
    auto o = options();
    // A 300ms timeout, checked below against the 3s that options() would set, shows that
    // Options.Timeout is applied.
    o.Timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto r = onvif::NewClient(o).GetNetworkProtocols(kCtx, silent.url("/onvif/device_service"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::Timeout)) << r.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    // The context is canceled before the call, so the request must fail as Canceled instead of
    // waiting out the 3s timeout.
    auto [ctx, cancel] = kCtx.withCancel();
    cancel();
    auto canceled = onvif::NewClient(options()).GetNetworkProtocols(ctx, silent.url("/onvif/device_service"));
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is(base::ErrorKind::Canceled)) << canceled.error().text();
}

}  // namespace
