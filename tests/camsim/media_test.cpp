// SPDX-License-Identifier: Apache-2.0
// The Media1 and Media2 services: what the scenario serves, what a Set stores and refuses, the
// media-signing quirks, and schema-valid answers.
#include <gtest/gtest.h>

#include "camsim/fixture.h"
#include "camsim/media_scenario.h"
#include "support/onvif_schema.h"

namespace camsimtest {
namespace {

// Default namespace declarations for the two media services, and the tt prefix used by the
// children of Media1 requests.
constexpr std::string_view kMedia1 = R"(xmlns="http://www.onvif.org/ver10/media/wsdl")";
constexpr std::string_view kMedia2 = R"(xmlns="http://www.onvif.org/ver20/media/wsdl")";
constexpr std::string_view kTt = R"(xmlns:tt="http://www.onvif.org/ver10/schema")";

// Media1 requests declare tt on the operation element, because their children, such as
// StreamSetup, use tt: elements. Media2 requests leave it to their children, as setH265 does.
std::string m1(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{0} {1} {2}>{3}</{0}>", name, kMedia1, kTt, children);
}
std::string m2(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{0} {1}>{2}</{0}>", name, kMedia2, children);
}
// Same shape as the security request builder used by the enrollment tests.
std::string sec(std::string_view name, std::string_view children = {}) {
    return fmt::format("<{} {}>{}</{}>", name, kSecurity, children, name);
}
std::string encoderArg(std::string_view token) {
    return fmt::format("<ConfigurationToken>{}</ConfigurationToken>", token);
}

// The shared streams with every URI; the H264 encoder names its profile, the JPEG one an infinite
// quality.
camsim::Scenario mediaScenario() {
    auto s = plainScenario();
    auto& m = s.media;
    addMainAndSubStreams(m);
    m.snapshotUri = "https://{host}:{https_port}/snapshot/{profile}.jpg";
    m.streamUris = {{"RtspUnicast", "rtsp://{host}:554/{profile}"},
                    {"RtspsUnicast", "rtsps://{host}:322/{profile}"},
                    {"RtspOverHttp", "https://{host}:{https_port}/rtsp/{profile}"},
                    {"Odd", "rtsp://user:pw@elsewhere.example/x#frag"}};
    m.webSocketUri = "wss://{host}:{https_port}/rtsp-over-websocket";
    m.videoEncoders[0].profile = "High";
    m.videoEncoders[2].quality = "INF";
    s.capabilities.mediaSigning = true;
    s.capabilities.mediaSigningSupported = true;
    s.capabilities.userMediaSigningKeySupported = true;
    s.inventory.addIdentity("k1", "c1", "factory");
    s.inventory.addIdentity("k2", "c2", "user");
    s.inventory.addIdentity("k3", "c3", "other");
    // Names the third argument of the first identity, the same kind of ID the assignments hold in
    // the enrollment tests.
    s.inventory.mediaSigningAssignments = {"factory"};
    return s;
}

void expectValid(const Response& r) {
    const auto v = support::validateOnvifMessage(r.body, true);
    EXPECT_TRUE(v.valid) << v.errors << "\n" << r.body;
}

// A Set of the H265 encoder with every required part; `signedAttr` and `extra` go on Configuration.
std::string setH265(std::string_view token, std::string_view signedAttr, std::string_view quality = "7") {
    // An empty `quality` leaves out the Quality element, which the refusal cases use. The
    // Configuration declares tt and an extra x namespace, so the stored copy can be checked for
    // what was sent.
    return m2("SetVideoEncoderConfiguration",
              fmt::format(R"(<Configuration {} token="{}" {} xmlns:x="urn:example:kept">)"
                          "<tt:Name>Renamed</tt:Name><tt:UseCount>0</tt:UseCount><tt:Encoding>H265</tt:Encoding>"
                          "<tt:Resolution><tt:Width>1280</tt:Width><tt:Height>720</tt:Height></tt:Resolution>"
                          "{}</Configuration>",
                          kTt, token, signedAttr,
                          quality.empty() ? "" : fmt::format("<tt:Quality>{}</tt:Quality>", quality)));
}

TEST(CamsimMedia, EveryOperationAnswersFromTheScenario) {
    auto cam = startCamera(mediaScenario());
    Soap soap(*cam);
    // The address {host} is filled with when the client connects over loopback.
    const std::string host = "127.0.0.1";
    const std::string https = std::to_string(cam->httpsPort());
    struct Case {
        std::string name;
        std::string request;
        std::string element;  // local name whose texts are compared
        std::vector<std::string> want;
    };
    // The {} placeholder takes the Media1 transport protocol: RTSP maps to the RtspUnicast URI and
    // HTTP to RtspOverHttp. fmt::runtime is needed because this is not a compile-time format
    // string.
    const std::string setup =
        R"(<StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>{}</tt:Protocol>)"
        R"(</tt:Transport></StreamSetup><ProfileToken>sub</ProfileToken>)";
    const Case cases[] = {
        {"media1 profiles", m1("GetProfiles"), "Name", {"Main stream", "Sub stream"}},
        {"media1 snapshot",
         m1("GetSnapshotUri", "<ProfileToken>main</ProfileToken>"),
         "Uri",
         {"https://" + host + ":" + https + "/snapshot/main.jpg"}},
        {"media1 rtsp",
         m1("GetStreamUri", fmt::format(fmt::runtime(setup), "RTSP")),
         "Uri",
         {"rtsp://" + host + ":554/sub"}},
        {"media1 http",
         m1("GetStreamUri", fmt::format(fmt::runtime(setup), "HTTP")),
         "Uri",
         {"https://" + host + ":" + https + "/rtsp/sub"}},
        {"media2 profiles", m2("GetProfiles"), "Name", {"Main stream", "Sub stream"}},
        {"media2 one profile", m2("GetProfiles", "<Token>sub</Token>"), "Name", {"Sub stream"}},
        {"media2 snapshot",
         m2("GetSnapshotUri", "<ProfileToken>sub</ProfileToken>"),
         "Uri",
         {"https://" + host + ":" + https + "/snapshot/sub.jpg"}},
        {"media2 rtsps",
         m2("GetStreamUri", "<Protocol>RtspsUnicast</Protocol><ProfileToken>main</ProfileToken>"),
         "Uri",
         {"rtsps://" + host + ":322/main"}},
        {"media2 verbatim",
         m2("GetStreamUri", "<Protocol>Odd</Protocol><ProfileToken>main</ProfileToken>"),
         "Uri",
         {"rtsp://user:pw@elsewhere.example/x#frag"}},
        {"encoders", m2("GetVideoEncoderConfigurations"), "Encoding", {"H264", "H265", "JPEG"}},
        {"one encoder", m2("GetVideoEncoderConfigurations", encoderArg("enc_h265")), "Encoding", {"H265"}},
        {"options", m2("GetVideoEncoderConfigurationOptions", encoderArg("enc_jpeg")), "Encoding", {"JPEG"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = soap.call(c.request);
        EXPECT_EQ(r.status, 200) << r.body;
        EXPECT_EQ(texts(r.body, c.element), c.want) << r.body;
        expectValid(r);
    }

    // The WebSocket URI appears as an attribute of the capabilities, with the HTTPS port filled
    // in.
    const auto caps = soap.call(m2("GetServiceCapabilities"));
    EXPECT_NE(caps.body.find(R"(RTSPWebSocketUri="wss://127.0.0.1:)" + https + "/rtsp-over-websocket\""),
              std::string::npos)
        << caps.body;
    expectValid(caps);

    // The encoders carry what the scenario gives, Signed and SigningSupported absent, false or true.
    const auto all = soap.call(m2("GetVideoEncoderConfigurations")).body;
    // Attributes come out in the scenario's order, with Signed rendered from the scenario's value;
    // H265's extra namespace follows its Signed="false".
    EXPECT_NE(all.find(R"(token="enc_h264" GovLength="30" Profile="High" Signed="true")"), std::string::npos) << all;
    EXPECT_NE(all.find(R"(token="enc_h265" Signed="false" xmlns:v="urn:example:vendor")"), std::string::npos);
    EXPECT_NE(all.find(R"(<tt:RateControl ConstantBitRate="true"><tt:FrameRateLimit>25.5</tt:FrameRateLimit>)"),
              std::string::npos);
    // The last Quality belongs to the JPEG encoder.
    EXPECT_EQ(texts(all, "Quality").back(), "INF");
    std::vector<std::string> signing;
    for (const char* token : {"enc_h264", "enc_h265", "enc_jpeg"}) {
        const auto options = soap.call(m2("GetVideoEncoderConfigurationOptions", encoderArg(token))).body;
        const auto at = options.find("SigningSupported=\"");
        // 18 is the length of `SigningSupported="`, and the 4 characters after it give "true". A
        // "false" value would read as "fals", so "absent" stands for no attribute at all, as with
        // the JPEG encoder.
        signing.push_back(at == std::string::npos ? "absent" : options.substr(at + 18, 4));
    }
    EXPECT_EQ(signing, (std::vector<std::string>{"true", "true", "absent"}));

    // Refusals a client meets, each a proper fault.
    const std::pair<std::string, std::string> faults[] = {
        {m2("GetSnapshotUri", "<ProfileToken>nope</ProfileToken>"), "ter:NoProfile"},
        {m2("GetStreamUri", "<Protocol>RtspMulticast</Protocol><ProfileToken>main</ProfileToken>"),
         "ter:InvalidStreamSetup"},
        {m1("GetStreamUri",
            "<StreamSetup><tt:Stream>RTP-Multicast</tt:Stream><tt:Transport><tt:Protocol>UDP"
            "</tt:Protocol></tt:Transport></StreamSetup><ProfileToken>main</ProfileToken>"),
         "ter:InvalidStreamSetup"},
        {m2("GetVideoEncoderConfigurations", encoderArg("nope")), "ter:NoConfig"},
        {m2("GetVideoEncoderConfigurationOptions", encoderArg("nope")), "ter:NoConfig"},
    };
    for (const auto& [request, code] : faults) {
        SCOPED_TRACE(request);
        const auto r = soap.call(request);
        EXPECT_TRUE(hasCode(r, code)) << r.body;
        expectValid(r);
    }
}

// Each on/off combination changes both what GetServices and GetCapabilities advertise and whether
// the service answers at all. A service that is off refuses every call with ActionNotSupported.
TEST(CamsimMedia, ServicesAreAdvertisedAndAnsweredOnlyWhenTheScenarioHasThem) {
    struct Case {
        bool media1, media2;
    };
    for (const auto c : {Case{true, true}, Case{true, false}, Case{false, true}, Case{false, false}}) {
        SCOPED_TRACE(fmt::format("media1={} media2={}", c.media1, c.media2));
        auto s = mediaScenario();
        s.services.media.advertised = c.media1;
        s.services.media2.advertised = c.media2;
        auto cam = startCamera(s);
        Soap soap(*cam);
        const auto services = soap.call(
            fmt::format("<GetServices {}><IncludeCapability>true</IncludeCapability></GetServices>", kDevice));
        const auto namespaces = texts(services.body, "Namespace");
        EXPECT_EQ(std::ranges::count(namespaces, "http://www.onvif.org/ver10/media/wsdl"), c.media1 ? 1 : 0);
        EXPECT_EQ(std::ranges::count(namespaces, "http://www.onvif.org/ver20/media/wsdl"), c.media2 ? 1 : 0);
        expectValid(services);
        const auto xaddrs = texts(services.body, "XAddr");
        EXPECT_EQ(std::ranges::count_if(xaddrs, [](const auto& x) { return x.ends_with("/onvif/media2_service"); }),
                  c.media2 ? 1 : 0);
        const auto caps = soap.call(fmt::format("<GetCapabilities {}/>", kDevice));
        EXPECT_EQ(caps.body.find("<tt:Media>") != std::string::npos, c.media1);

        const auto p1 = soap.call(m1("GetProfiles"));
        const auto p2 = soap.call(m2("GetProfiles"));
        EXPECT_EQ(hasCode(p1, "ter:ActionNotSupported"), !c.media1) << p1.body;
        EXPECT_EQ(hasCode(p2, "ter:ActionNotSupported"), !c.media2) << p2.body;
    }
}

// A successful Set replaces the stored configuration with the element as sent, not merged into the
// old one. Each refusal answers 400 with its subcode and changes nothing.
TEST(CamsimMedia, SetStoresTheConfigurationAsReceivedAndRefusesWhatTheCameraCannotDo) {
    auto cam = startCamera(mediaScenario());
    Soap soap(*cam);
    const auto before = cam->state();

    // H265's options allow signing, so Signed="true" is accepted here, unlike the JPEG case below.
    const auto set = soap.call(setH265("enc_h265", R"(Signed="true")"));
    ASSERT_EQ(set.status, 200) << set.body;
    expectValid(set);
    const auto after = cam->state();
    const auto* stored = after.videoEncoder("enc_h265");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->signedStream, std::optional<bool>(true));
    EXPECT_EQ(stored->name, "Renamed");
    // The whole configuration as sent: the scenario's vendor declaration is gone, the sent one kept.
    const auto read = soap.call(m2("GetVideoEncoderConfigurations", encoderArg("enc_h265")));
    expectValid(read);
    EXPECT_NE(read.body.find(R"(xmlns:x="urn:example:kept")"), std::string::npos) << read.body;
    EXPECT_EQ(read.body.find("urn:example:vendor"), std::string::npos) << read.body;
    EXPECT_EQ(texts(read.body, "Width"), std::vector<std::string>{"1280"});
    EXPECT_EQ(texts(read.body, "Quality"), std::vector<std::string>{"7"});
    // The others are untouched.
    EXPECT_EQ(after.videoEncoder("enc_h264")->configuration, before.videoEncoder("enc_h264")->configuration);

    struct Case {
        std::string name;
        std::string request;
        std::string code;
    };
    const Case refusals[] = {
        {"unknown token", setH265("enc_nope", ""), "ter:NoConfig"},
        {"blank token", setH265("  ", ""), "ter:NoConfig"},
        {"signing the options deny",
         m2("SetVideoEncoderConfiguration",
            fmt::format(R"(<Configuration {} token="enc_jpeg" Signed="true"><tt:Name>J</tt:Name>)"
                        "<tt:UseCount>1</tt:UseCount><tt:Encoding>JPEG</tt:Encoding><tt:Resolution><tt:Width>1"
                        "</tt:Width><tt:Height>1</tt:Height></tt:Resolution><tt:Quality>5</tt:Quality>"
                        "</Configuration>",
                        kTt)),
         "ter:ConfigModify"},
        {"missing quality", setH265("enc_h265", "", ""), "ter:ConfigModify"},
        {"Signed not a boolean", setH265("enc_h265", R"(Signed="yes")"), "ter:ConfigModify"},
        {"no configuration", m2("SetVideoEncoderConfiguration"), "ter:InvalidArgs"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.name);
        const auto r = soap.call(c.request);
        EXPECT_EQ(r.status, 400) << r.body;
        EXPECT_TRUE(hasCode(r, c.code)) << r.body;
        expectValid(r);
    }
    // Every encoder must still equal its state right after the accepted Set, so no refusal stored
    // anything.
    EXPECT_EQ(cam->state().videoEncoders.size(), 3u);
    for (const auto& e : cam->state().videoEncoders) {
        SCOPED_TRACE(e.token);
        EXPECT_EQ(e.configuration, after.videoEncoder(e.token)->configuration);
    }

    // Only an administrator may change an encoder.
    auto s = mediaScenario();
    // A user whose role is not administrator is authenticated but refused the Set.
    s.users.push_back({"viewer", "viewer-secret", "User"});
    auto other = startCamera(s);
    const auto refused =
        send({other->httpPort()}, envelope(setH265("enc_h265", R"(Signed="true")"),
                                           Token{"viewer", "viewer-secret", base::systemClock().now(), {}, false}));
    ASSERT_TRUE(refused) << refused.error().text();
    EXPECT_TRUE(hasCode(*refused, "ter:NotAuthorized")) << refused->body;
}

// Each quirk makes the camera answer success while leaving out part of the change. The assignment
// cases also check what a later remove answers.
TEST(CamsimMedia, QuirksAnswerSuccessWithoutTheChange) {
    auto s = mediaScenario();
    s.quirks.ignoreEncoderSigningChanges = true;
    s.quirks.ignoreEncoderTokenFilter = true;
    auto cam = startCamera(s);
    Soap soap(*cam);

    // Signed stays absent, false or true as it was; the rest of the configuration is taken.
    ASSERT_EQ(soap.call(setH265("enc_h265", R"(Signed="true")")).status, 200);
    auto state = cam->state();
    // Signed was false in the scenario and stays false although true was sent, while Name is taken
    // from the request.
    EXPECT_EQ(state.videoEncoder("enc_h265")->signedStream, std::optional<bool>(false));
    EXPECT_EQ(state.videoEncoder("enc_h265")->name, "Renamed");
    // Changing s after the first camera started affects only the second camera, whose H265 encoder
    // has no Signed value at all.
    s.media.videoEncoders[1].signedStream.reset();
    auto absent = startCamera(s);
    ASSERT_EQ(Soap(*absent).call(setH265("enc_h265", R"(Signed="true")")).status, 200);
    const auto absentState = absent->state();
    EXPECT_EQ(absentState.videoEncoder("enc_h265")->signedStream, std::nullopt);
    EXPECT_EQ(absentState.videoEncoder("enc_h265")->xml.find("Signed"), std::string::npos);

    // The token filter is ignored: every encoder comes back.
    const auto read = soap.call(m2("GetVideoEncoderConfigurations", encoderArg("enc_h265")));
    EXPECT_EQ(texts(read.body, "Encoding").size(), 3u) << read.body;

    struct Case {
        std::string name;
        bool ignore, replaceFactory;
        std::vector<std::string> start, afterAdd, afterRemove;
    };
    // Normally adding "user" takes the place of "other" next to "factory". With the ignore quirk
    // nothing changes. With replaceFactory, "user" takes the factory's place, and removing "other"
    // then leaves only "user".
    const Case cases[] = {
        {"normal", false, false, {"factory", "other"}, {"factory", "user"}, {"factory", "user"}},
        {"ignored", true, false, {"factory", "other"}, {"factory", "other"}, {"factory", "other"}},
        {"factory replaced", false, true, {"factory", "other"}, {"user", "other"}, {"user"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sc = mediaScenario();
        sc.quirks.ignoreMediaSigningAssignmentChanges = c.ignore;
        sc.quirks.mediaSigningAddReplacesFactory = c.replaceFactory;
        sc.inventory.mediaSigningAssignments = c.start;
        auto cam2 = startCamera(sc);
        Soap soap2(*cam2);
        const auto add =
            soap2.call(sec("AddMediaSigningCertificateAssignment", "<CertificationPathID>user</CertificationPathID>"));
        EXPECT_EQ(add.status, 200) << add.body;
        EXPECT_EQ(cam2->state().mediaSigningAssignments, c.afterAdd);
        const auto remove = soap2.call(
            sec("RemoveMediaSigningCertificateAssignment", "<CertificationPathID>other</CertificationPathID>"));
        // Removing succeeds only when "other" is still listed after the add: 400 in the normal
        // case, and 200 in the other two. In the ignored case the list still stays as it was.
        const bool assigned = std::ranges::count(c.afterAdd, "other") > 0;
        EXPECT_EQ(remove.status, assigned ? 200 : 400) << remove.body;
        EXPECT_EQ(cam2->state().mediaSigningAssignments, c.afterRemove);
    }

    const auto parsed = camsim::parseScenario(
        R"({"quirks": {"ignore_encoder_signing_changes": true, "ignore_media_signing_assignment_changes": true,
                       "media_signing_add_replaces_factory": true, "ignore_encoder_token_filter": true}})");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_TRUE(parsed->quirks.ignoreEncoderSigningChanges && parsed->quirks.ignoreMediaSigningAssignmentChanges &&
                parsed->quirks.mediaSigningAddReplacesFactory && parsed->quirks.ignoreEncoderTokenFilter);
}

// A fault key prefixed with a service name applies only to that service's operation. skip 1 and
// count 1 let the first call through, fault the second and stop after it, giving false, true,
// false.
TEST(CamsimMedia, ServiceQualifiedFaultsLetTheFirstReadThrough) {
    auto cam = startCamera(mediaScenario());
    camsim::OperationFault f;
    f.subcode = "ter:Simulated";
    f.skip = 1;
    f.count = 1;
    cam->setFault("media2:GetVideoEncoderConfigurations", f);
    camsim::OperationFault always;
    // A default OperationFault on Media1 GetProfiles only; the Media2 GetProfiles below still
    // answers 200.
    cam->setFault("media:GetProfiles", always);
    Soap soap(*cam);
    std::vector<bool> faulted;
    for (int i = 0; i < 3; ++i)
        faulted.push_back(hasCode(soap.call(m2("GetVideoEncoderConfigurations")), "ter:Simulated"));
    EXPECT_EQ(faulted, (std::vector<bool>{false, true, false}));
    // The same name in the other service is not affected.
    EXPECT_TRUE(hasCode(soap.call(m1("GetProfiles")), "ter:Action"));
    EXPECT_EQ(soap.call(m2("GetProfiles")).status, 200);

    // An ignored Set answers the Media2 success element and changes nothing.
    camsim::OperationFault ignore;
    // Registered under the bare operation name; the camera still answers with the success element
    // but stores nothing.
    ignore.action = camsim::FaultAction::Ignore;
    cam->setFault("SetVideoEncoderConfiguration", ignore);
    const auto before = cam->state();
    const auto r = soap.call(setH265("enc_h265", R"(Signed="true")"));
    EXPECT_EQ(r.status, 200) << r.body;
    expectValid(r);
    const auto after = cam->state();
    EXPECT_EQ(after.videoEncoder("enc_h265")->xml, before.videoEncoder("enc_h265")->xml);
}

TEST(CamsimMedia, ScenarioMediaSection) {
    // CAMSIM_SCENARIOS_DIR comes from the build, so the shipped demo scenario is loaded as a user
    // would load it.
    auto demo = camsim::loadScenario(CAMSIM_SCENARIOS_DIR "/demo.json");
    ASSERT_TRUE(demo) << demo.error().text();
    auto cam = startCamera(*demo);
    const auto state = cam->state();
    std::vector<std::tuple<std::string, std::optional<bool>, std::optional<bool>>> encoders;
    for (const auto& e : state.videoEncoders) encoders.emplace_back(e.encoding, e.signedStream, e.signingSupported);
    EXPECT_EQ(encoders, (std::vector<std::tuple<std::string, std::optional<bool>, std::optional<bool>>>{
                            {"H264", true, true}, {"H265", false, true}, {"JPEG", std::nullopt, std::nullopt}}));
    EXPECT_EQ(cam->dump()["state"]["video_encoders"].size(), 3u);

    // Vendor content at every level the schema leaves open still validates, spelled as given.
    auto s = camsim::parseScenario(R"({"media": {"video_encoders": [{
        "token": "v", "signed": null, "signing_supported": false, "quality": 4.5,
        "extra_attributes": "xmlns:v=\"urn:v\" v:a=\"1\"", "extra_elements": "<v:e xmlns:v=\"urn:v\"/>",
        "resolution": {"width": "0640", "extra_elements": "<v:r xmlns:v=\"urn:v\"/>"},
        "rate_control": {"frame_rate_limit": "NaN", "extra_attributes": "xmlns:v=\"urn:v\" v:b=\"2\""},
        "multicast": {"port": 5000, "address": {"ipv4_address": null}, "extra_elements": "<v:m xmlns:v=\"urn:v\"/>"},
        "options": [{"encoding": "H264", "signing_supported": true}]}]}})");
    ASSERT_TRUE(s) << s.error().text();
    // A parsed scenario has no credentials of its own, so the test client's password is set before
    // starting.
    s->credentials.password = kPassword;
    auto vendor = startCamera(*s);
    const auto read = Soap(*vendor).call(m2("GetVideoEncoderConfigurations"));
    expectValid(read);
    for (const char* piece : {R"(v:a="1")", "<tt:Width>0640</tt:Width>", "<tt:FrameRateLimit>NaN<",
                              "<tt:Quality>4.5</tt:Quality><v:e", "<tt:Port>5000</tt:Port>", R"(v:b="2")"}) {
        EXPECT_NE(read.body.find(piece), std::string::npos) << piece << "\n" << read.body;
    }
    EXPECT_EQ(read.body.find("IPv4Address"), std::string::npos);
    const auto options = Soap(*vendor).call(m2("GetVideoEncoderConfigurationOptions"));
    EXPECT_EQ(texts(options.body, "Encoding"), std::vector<std::string>{"H264"});

    // An unclosed extra element, an unknown field and a non-string URI must each be refused,
    // either while parsing or when the camera starts.
    for (const char* bad : {R"({"media": {"video_encoders": [{"token": "v", "extra_elements": "<open>"}]}})",
                            R"({"media": {"video_encoders": [{"token": "v", "colour": "red"}]}})",
                            R"({"media": {"stream_uris": {"RtspUnicast": 5}}})"}) {
        SCOPED_TRACE(bad);
        auto parsed = camsim::parseScenario(bad);
        // A refusal while parsing already passes; otherwise starting the camera must fail.
        if (!parsed) continue;  // refused while parsing
        parsed->credentials.password = kPassword;
        EXPECT_FALSE(camsim::Camera::start(*parsed)) << "started";
    }
}

}  // namespace
}  // namespace camsimtest
