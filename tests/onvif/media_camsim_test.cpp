// SPDX-License-Identifier: Apache-2.0
// The media client against the camera simulator over real loopback sockets: the simulator shares no
// ONVIF code with the client, so a misreading on one side shows here.
#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "camsim/camera.h"
#include "camsim/media_scenario.h"
#include "onvif/client.h"
#include "onvif/media.h"
#include "onvif/onvif_test_util.h"

namespace {

using namespace std::chrono_literals;

// Background context used by every test here.
const base::Context kCtx = base::Context::background();

// skip lets that many matching calls through before the fault applies: with 1, the first
// GetVideoEncoderConfigurations succeeds and the read-back after the Set fails.
camsim::OperationFault fault(std::string reason, int skip = 0) {
    camsim::OperationFault f;
    f.reason = std::move(reason);
    f.skip = skip;
    return f;
}

// The shared streams with every URI, one with user information and one on another host; the H265
// encoder has a fractional quality.
camsim::Scenario scenario() {
    camsim::Scenario s;
    s.name = "media";
    s.credentials.password = "cam-pass";
    auto& m = s.media;
    // The "main" and "sub" profiles and their encoders come from this helper; the tests below read
    // back enc_h264, enc_h265 and enc_jpeg.
    camsimtest::addMainAndSubStreams(m);
    m.snapshotUri = "https://{host}:8443/snapshot/{profile}.jpg";
    // RtspsUnicast carries user information that must be removed from the returned URI, and
    // Elsewhere points at another host, which Media2 refuses.
    m.streamUris = {{"RtspUnicast", "rtsp://{host}:554/{profile}"},
                    {"RtspsUnicast", "rtsps://user:pw@{host}:322/{profile}"},
                    {"RtspOverHttp", "https://{host}:8443/rtsp/{profile}"},
                    {"Elsewhere", "rtsp://elsewhere.example/{profile}"}};
    m.webSocketUri = "wss://{host}:8443/rtsp-over-websocket";
    // videoEncoders[1] is the H265 encoder, per the comment above; its quality "0.1" must survive
    // being sent back unchanged in a Set.
    m.videoEncoders[1].quality = "0.1";
    return s;
}

// Throws instead of asserting, because gtest assertions cannot return a value; an uncaught
// exception still fails the test.
std::unique_ptr<camsim::Camera> start(camsim::Scenario s) {
    auto cam = camsim::Camera::start(std::move(s));
    if (!cam) throw std::runtime_error("camera did not start: " + cam.error().text());
    return std::move(*cam);
}

// Bound to the services the camera advertises, as a connection does.
onvif::MediaClient mediaFor(const camsim::Camera& cam) {
    onvif::Options o;
    o.Username = cam.username();
    o.Password = cam.password();
    o.Timeout = 5s;
    // The client is shared with the media client, which keeps it for later calls.
    auto client = std::make_shared<onvif::Client>(o);
    // Service addresses come from the camera's own GetServices answer, so the media client uses
    // only what is advertised.
    auto services = client->GetServices(kCtx, cam.deviceUrl());
    if (!services) throw std::runtime_error(services.error().text());
    auto m = onvif::NewMediaClient(client, cam.deviceUrl(), *services);
    if (!m) throw std::runtime_error(m.error().text());
    return std::move(*m);
}

// Collapses a result to its value or its error text, so each expectation compares a single string.
std::string show(const base::Result<std::string>& r) {
    return r ? *r : r.error().text();
}
// Collapses a void result to "ok" or its error text.
std::string show(const base::Result<void>& r) {
    return r ? "ok" : r.error().text();
}

// The media operations the camera logged, as "<service>:<operation>".
std::vector<std::string> mediaOperations(const camsim::Camera& cam) {
    // Both "media" and "media2" start with "media", so the filter keeps the log order across both
    // services.
    std::vector<std::string> out;
    for (const auto& op : cam.operations())
        if (op.service.starts_with("media")) out.push_back(fmt::format("{}:{}", op.service, op.operation));
    return out;
}

// Checks every logged request body against the ONVIF schemas, not only the media ones.
void expectValidRequests(const camsim::Camera& cam) {
    for (const auto& op : cam.operations()) {
        SCOPED_TRACE(op.operation);
        const auto v = onviftest::validateOnvif(op.body);
        EXPECT_TRUE(v.valid) << v.output;
    }
}

TEST(MediaCamsim, Media1OnlyMedia2OnlyAndBoth) {
    struct Case {
        std::string name;
        bool media1, media2;
        std::string rtsps, webSocket, service;
    };
    // With only Media1, RTSPS and WebSocket URIs are refused and every call goes to "media";
    // whenever Media2 is advertised, every call goes to "media2", even when Media1 is advertised
    // too.
    const std::vector<Case> cases = {
        {"Media1 only", true, false, "Media1 cannot request transport RtspsUnicast",
         "Media2 WebSocket streaming is not supported", "media"},
        {"Media2 only", false, true, "rtsps://127.0.0.1:322/main", "wss://127.0.0.1:8443/rtsp-over-websocket",
         "media2"},
        {"both", true, true, "rtsps://127.0.0.1:322/main", "wss://127.0.0.1:8443/rtsp-over-websocket", "media2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scenario();
        s.services.media.advertised = c.media1;
        s.services.media2.advertised = c.media2;
        const auto cam = start(std::move(s));
        const auto m = mediaFor(*cam);

        const auto profiles = m.Profiles(kCtx);
        ASSERT_TRUE(profiles) << profiles.error().text();
        EXPECT_EQ(*profiles, (std::vector<std::string>{"main", "sub"}));
        EXPECT_EQ(show(m.SnapshotURI(kCtx, "sub")), "https://127.0.0.1:8443/snapshot/sub.jpg");
        EXPECT_EQ(show(m.StreamURI(kCtx, "main", "RtspUnicast")), "rtsp://127.0.0.1:554/main");
        EXPECT_EQ(show(m.StreamURI(kCtx, "main", "RtspOverHttp")), "https://127.0.0.1:8443/rtsp/main");
        EXPECT_EQ(show(m.StreamURI(kCtx, "main", "RtspsUnicast")), c.rtsps);
        EXPECT_EQ(show(m.WebSocketURI(kCtx)), c.webSocket);
        // Every media operation must have gone to the one service the case expects.
        for (const auto& op : mediaOperations(*cam)) EXPECT_TRUE(op.starts_with(c.service + ":")) << op;
        if (c.media2) {
            // The different-host refusal is only checked when Media2 is advertised.
            EXPECT_EQ(show(m.StreamURI(kCtx, "main", "Elsewhere")),
                      "advertised media URI points to a different host \"elsewhere.example\"");
        }
        expectValidRequests(*cam);
    }
}

TEST(MediaCamsim, Media2FaultsFallBackToMedia1ForProfilesAndSnapshotOnly) {
    auto s = scenario();
    // All three Media2 operations fail with the same SOAP fault text.
    for (const auto* op : {"media2:GetProfiles", "media2:GetSnapshotUri", "media2:GetStreamUri"})
        s.faults[op] = fault("Media2 is resting");
    const auto cam = start(std::move(s));
    const auto m = mediaFor(*cam);
    // Profiles and snapshot retry on Media1 after the Media2 fault; the stream URI does not and
    // returns the Media2 fault text.
    EXPECT_EQ(m.Profiles(kCtx).value_or(std::vector<std::string>{}), (std::vector<std::string>{"main", "sub"}));
    EXPECT_EQ(show(m.SnapshotURI(kCtx, "main")), "https://127.0.0.1:8443/snapshot/main.jpg");
    EXPECT_EQ(show(m.StreamURI(kCtx, "main", "RtspUnicast")), "Media2 is resting");
    // The log shows each Media2 attempt before its Media1 fallback, and no fallback after
    // GetStreamUri.
    EXPECT_EQ(mediaOperations(*cam),
              (std::vector<std::string>{"media2:GetProfiles", "media:GetProfiles", "media2:GetSnapshotUri",
                                        "media:GetSnapshotUri", "media2:GetStreamUri"}));
}

TEST(MediaCamsim, SigningStateAndSwitch) {
    const auto cam = start(scenario());
    const auto m = mediaFor(*cam);
    const auto got = m.SigningConfigurations(kCtx);
    ASSERT_TRUE(got) << got.error().text();
    // By the steps below, H264 starts signed, H265 starts unsigned but can be switched, and JPEG
    // cannot be signed.
    const std::vector<onvif::SigningConfiguration> want = {
        {"enc_h264", "Main", "H264", true, true},
        {"enc_h265", "Video encoder", "H265", false, true},
        {"enc_jpeg", "Video encoder", "JPEG", false, false},
    };
    EXPECT_EQ(*got, want);

    // Enabling H265: the camera then holds the old configuration with only Signed changed; the
    // vendor namespace declaration is not content.
    const auto before = cam->state();
    // Clearing the log leaves only the traffic caused by the next SetSigning.
    cam->clearOperations();
    ASSERT_EQ(show(m.SetSigning(kCtx, "enc_h265", true)), "ok");
    // The client reads the configurations, asks for H265 options, sends the Set, then reads again
    // to verify the new state.
    EXPECT_EQ(
        mediaOperations(*cam),
        (std::vector<std::string>{"media2:GetVideoEncoderConfigurations", "media2:GetVideoEncoderConfigurationOptions",
                                  "media2:SetVideoEncoderConfiguration", "media2:GetVideoEncoderConfigurations"}));
    // The expected stored configuration is the previous one with only the Signed attribute
    // changed, so everything else must have been sent back verbatim.
    auto wantStored = before.videoEncoder("enc_h265")->configuration;
    for (auto& a : wantStored.attributes)
        if (a.name == "Signed") a.value = "true";
    const auto after = cam->state();
    EXPECT_EQ(after.videoEncoder("enc_h265")->configuration, wantStored);
    EXPECT_EQ(after.videoEncoder("enc_h265")->signedStream, std::optional<bool>(true));

    // Disabling H264 (rate control and multicast) asks no options.
    cam->clearOperations();
    // Read, Set and read-back only, with no options request.
    ASSERT_EQ(show(m.SetSigning(kCtx, "enc_h264", false)), "ok");
    EXPECT_EQ(mediaOperations(*cam),
              (std::vector<std::string>{"media2:GetVideoEncoderConfigurations", "media2:SetVideoEncoderConfiguration",
                                        "media2:GetVideoEncoderConfigurations"}));
    auto wantH264 = before.videoEncoder("enc_h264")->configuration;
    for (auto& a : wantH264.attributes)
        if (a.name == "Signed") a.value = "false";
    const auto final = cam->state();
    EXPECT_EQ(final.videoEncoder("enc_h264")->configuration, wantH264);

    // JPEG is refused without asking; an equal state sends nothing more than the read.
    cam->clearOperations();
    // JPEG is refused after the read, and no Set is sent.
    EXPECT_EQ(show(m.SetSigning(kCtx, "enc_jpeg", true)),
              "video encoder \"enc_jpeg\" (JPEG) does not support media signing");
    // H265 is already signed, so only the read is sent, without a Set or a verification read.
    EXPECT_EQ(show(m.SetSigning(kCtx, "enc_h265", true)), "ok");
    EXPECT_EQ(mediaOperations(*cam), (std::vector<std::string>{"media2:GetVideoEncoderConfigurations",
                                                               "media2:GetVideoEncoderConfigurations"}));
    expectValidRequests(*cam);
}

TEST(MediaCamsim, RefusalsAndReadBackFailures) {
    struct Case {
        std::string name;
        std::function<void(camsim::Scenario&)> setup;
        std::string want;
        bool setSent;
    };
    // The first three configurations cannot be sent back faithfully, so the client refuses before
    // any Set; in the last two the Set is sent and the verifying read either shows no change or
    // fails.
    const std::vector<Case> cases = {
        {"vendor attribute on the rate control",
         [](camsim::Scenario& s) { s.media.videoEncoders[0].rateControl->extras.attributes = R"(Vbr="1")"; },
         "video encoder \"enc_h264\" cannot be updated safely: rate control contains unsupported extension content",
         false},
        {"vendor element in the resolution",
         [](camsim::Scenario& s) {
             // An unknown element inside the resolution is content the client cannot reproduce in
             // a Set, so it refuses.
             s.media.videoEncoders[0].resolution->extras.elements = R"(<v:Depth xmlns:v="urn:v">8</v:Depth>)";
         },
         "video encoder \"enc_h264\" cannot be updated safely: resolution contains unsupported extension content",
         false},
        {"quality left out", [](camsim::Scenario& s) { s.media.videoEncoders[0].quality.reset(); },
         "video encoder \"enc_h264\" cannot be updated safely: field \"Quality\" is missing", false},
        {"Set answered, Signed unchanged", [](camsim::Scenario& s) { s.quirks.ignoreEncoderSigningChanges = true; },
         "video encoder \"enc_h264\" media signing readback is true, want false", true},
        {"read-back fails after the same read succeeded",
         [](camsim::Scenario& s) { s.faults["media2:GetVideoEncoderConfigurations"] = fault("Simulated failure", 1); },
         "verify media signing state for video encoder \"enc_h264\": Simulated failure", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = scenario();
        c.setup(s);
        const auto cam = start(std::move(s));
        // Each case tries to disable signing on enc_h264, which starts signed.
        EXPECT_EQ(show(mediaFor(*cam).SetSigning(kCtx, "enc_h264", false)), c.want);
        const auto ops = mediaOperations(*cam);
        // The number of Set requests separates refusals made before sending from failures found
        // while verifying.
        EXPECT_EQ(std::ranges::count(ops, "media2:SetVideoEncoderConfiguration"), c.setSent ? 1 : 0);
        const auto state = cam->state();
        // After a refusal, the camera must still report enc_h264 as signed.
        if (!c.setSent) {
            EXPECT_EQ(state.videoEncoder("enc_h264")->signedStream, std::optional<bool>(true));
        }
    }
}

}  // namespace
