// SPDX-License-Identifier: Apache-2.0
// The media client against canned cameras: which service answers, the URI checks, and the signing
// read-modify-write that must never lose or invent what the camera sent.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/url.h"
#include "onvif/client.h"
#include "onvif/endpoint.h"
#include "onvif/media.h"
#include "onvif/media_wire.h"
#include "onvif/namespaces.h"
#include "onvif/onvif_test_util.h"
#include "onvif/xml.h"

namespace {

using namespace std::chrono_literals;
using nettest::LoopbackServer;

const base::Context kCtx = base::Context::background();
const std::string kTrt(onvif::kMediaNS);
const std::string kTr2(onvif::kMedia2NS);
const std::string kTT(onvif::kSchemaNS);
constexpr std::string_view kM1 = "/onvif/media";
constexpr std::string_view kM2 = "/onvif/media2";

std::string trt(std::string_view operation, std::string_view inner = {}) {
    return fmt::format(R"(<trt:{0}Response xmlns:trt="{1}">{2}</trt:{0}Response>)", operation, kTrt, inner);
}
std::string tr2(std::string_view operation, std::string_view inner = {}) {
    return fmt::format(R"(<tr2:{0}Response xmlns:tr2="{1}">{2}</tr2:{0}Response>)", operation, kTr2, inner);
}
std::string fault(std::string_view reason) {
    return fmt::format("FAULT:{}", reason);
}

// "<path> <operation>", for example "/onvif/media2 GetProfiles".
std::string key(std::string_view path, std::string_view operation) {
    return fmt::format("{} {}", path, operation);
}

// Answers "<path> <operation>" with its bodies in turn (the last one repeats); "FAULT:<reason>"
// answers with a SOAP fault, anything not listed with the fault "not canned".
LoopbackServer::Handler camera(std::map<std::string, std::vector<std::string>> answers) {
    struct State {
        std::mutex mu;
        std::map<std::string, std::vector<std::string>> answers;
        std::map<std::string, std::size_t> used;
    };
    auto state = std::make_shared<State>();
    state->answers = std::move(answers);
    return [state](const nettest::ReceivedRequest& req, int) {
        std::string body = "FAULT:not canned";
        {
            std::lock_guard lock(state->mu);
            const auto k = key(req.target, onviftest::operationOf(req));
            if (const auto it = state->answers.find(k); it != state->answers.end() && !it->second.empty())
                body = it->second[std::min(state->used[k]++, it->second.size() - 1)];
        }
        if (body.starts_with("FAULT:"))
            return nettest::Reply{nettest::httpResponse(
                400, onviftest::envelope(fmt::format(
                         "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:Sender</SOAP-ENV:Value>"
                         "</SOAP-ENV:Code><SOAP-ENV:Reason><SOAP-ENV:Text xml:lang=\"en\">{}</SOAP-ENV:Text>"
                         "</SOAP-ENV:Reason></SOAP-ENV:Fault>",
                         body.substr(6))))};
        return nettest::Reply{nettest::httpResponse(200, onviftest::envelope(body),
                                                    {{"Content-Type", "application/soap+xml; charset=utf-8"}})};
    };
}

onvif::Service service(std::string_view ns, std::string_view xaddr) {
    return {.Namespace = std::string(ns), .XAddr = std::string(xaddr), .Addons = {}};
}

onvif::MediaClient mediaAt(const LoopbackServer& server, bool media1, bool media2) {
    onvif::Options o;
    o.Username = "admin";
    o.Password = "pw";
    o.Timeout = 3s;
    std::vector<onvif::Service> services = {service(onvif::kDeviceNS, server.url("/onvif/device_service"))};
    if (media1) services.push_back(service(kTrt, server.url(kM1)));
    if (media2) services.push_back(service(kTr2, server.url(kM2)));
    auto m = onvif::NewMediaClient(std::make_shared<onvif::Client>(o), server.url("/onvif/device_service"), services);
    if (!m) throw std::runtime_error(m.error().text());
    return std::move(*m);
}

// Every request the camera got, as "<path> <operation>".
std::vector<std::string> requestsOf(const LoopbackServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(key(r.target, onviftest::operationOf(r)));
    return out;
}

template <class T>
std::string textOf(const base::Result<T>& r) {
    if (r) return "ok";
    return r.error().text();
}
// The URI, or the error text.
std::string show(const base::Result<std::string>& r) {
    return r ? *r : r.error().text();
}

// A camera answering every profile and URI request of the service at `path`, its tokens and URIs
// named after `tag`.
void addMediaAnswers(std::map<std::string, std::vector<std::string>>& a, std::string_view path, std::string_view tag) {
    const bool two = path == kM2;
    const auto resp = [&](std::string_view op, std::string_view inner) {
        return two ? tr2(op, inner) : trt(op, inner);
    };
    const auto uri = [&](std::string_view u) {
        return two ? fmt::format("<tr2:Uri>{}</tr2:Uri>", u)
                   : fmt::format("<trt:MediaUri><tt:Uri>{}</tt:Uri><tt:Timeout>PT0S</tt:Timeout></trt:MediaUri>", u);
    };
    const std::string p = two ? "tr2" : "trt";
    a[key(path, "GetProfiles")] = {
        resp("GetProfiles", fmt::format(R"(<{0}:Profiles token=" {1}-main "/><{0}:Profiles token=" "/>)"
                                        R"(<{0}:Profiles token="{1}-sub"/>)",
                                        p, tag))};
    a[key(path, "GetSnapshotUri")] = {resp("GetSnapshotUri", uri(fmt::format("https://127.0.0.1/{}.jpg", tag)))};
    a[key(path, "GetStreamUri")] = {resp("GetStreamUri", uri(fmt::format("rtsp://127.0.0.1:554/{}", tag)))};
    if (two)
        a[key(path, "GetServiceCapabilities")] = {
            tr2("GetServiceCapabilities",
                R"(<tr2:Capabilities><tr2:StreamingCapabilities RTSPWebSocketUri=" wss://127.0.0.1/ws "/>)"
                R"(</tr2:Capabilities>)")};
}

TEST(MediaClient, AnswersFromMedia2FirstAndMedia1WhenAlone) {
    struct Case {
        std::string name;
        bool media1, media2;
        std::vector<std::string> profiles;
        std::string snapshot, rtsp, rtspOverHttp, rtsps, webSocket, signing;
    };
    const std::vector<Case> cases = {
        {"Media1 only",
         true,
         false,
         {"m1-main", "m1-sub"},
         "https://127.0.0.1/m1.jpg",
         "rtsp://127.0.0.1:554/m1",
         // Media1 answers RtspOverHttp with the same rtsp URI here, which the https rule refuses.
         "advertised media URI uses insecure or unexpected scheme \"rtsp\"",
         "Media1 cannot request transport RtspsUnicast",
         "Media2 WebSocket streaming is not supported",
         "Media2 signing is not available"},
        {"Media2 only",
         false,
         true,
         {"m2-main", "m2-sub"},
         "https://127.0.0.1/m2.jpg",
         "rtsp://127.0.0.1:554/m2",
         "advertised media URI uses insecure or unexpected scheme \"rtsp\"",
         "advertised media URI uses insecure or unexpected scheme \"rtsp\"",
         "wss://127.0.0.1/ws",
         "not canned"},
        {"both",
         true,
         true,
         {"m2-main", "m2-sub"},
         "https://127.0.0.1/m2.jpg",
         "rtsp://127.0.0.1:554/m2",
         "advertised media URI uses insecure or unexpected scheme \"rtsp\"",
         "advertised media URI uses insecure or unexpected scheme \"rtsp\"",
         "wss://127.0.0.1/ws",
         "not canned"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::vector<std::string>> answers;
        if (c.media1) addMediaAnswers(answers, kM1, "m1");
        if (c.media2) addMediaAnswers(answers, kM2, "m2");
        LoopbackServer server(camera(answers));
        const auto m = mediaAt(server, c.media1, c.media2);

        const auto profiles = m.Profiles(kCtx);
        ASSERT_TRUE(profiles) << profiles.error().text();
        EXPECT_EQ(*profiles, c.profiles);
        EXPECT_EQ(show(m.SnapshotURI(kCtx, "p")), c.snapshot);
        EXPECT_EQ(show(m.StreamURI(kCtx, "p", "RtspUnicast")), c.rtsp);
        EXPECT_EQ(show(m.StreamURI(kCtx, "p", "RtspOverHttp")), c.rtspOverHttp);
        EXPECT_EQ(show(m.StreamURI(kCtx, "p", "RtspsUnicast")), c.rtsps);
        EXPECT_EQ(show(m.WebSocketURI(kCtx)), c.webSocket);
        EXPECT_EQ(textOf(m.SigningConfigurations(kCtx)), c.signing);
        if (!c.media2) {
            EXPECT_EQ(textOf(m.SetSigning(kCtx, "ve0", true)), c.signing);
        } else {
            // Media1 is never asked when Media2 answers.
            for (const auto& r : requestsOf(server)) EXPECT_TRUE(r.starts_with(kM2)) << r;
        }
    }
}

TEST(MediaClient, Media1RequestsStreamsAsRtpUnicastOverRtspOrHttp) {
    std::map<std::string, std::vector<std::string>> answers;
    addMediaAnswers(answers, kM1, "m1");
    LoopbackServer server(camera(answers));
    const auto m = mediaAt(server, true, false);
    (void)m.StreamURI(kCtx, "p1", "RtspUnicast");
    (void)m.StreamURI(kCtx, "p1", "RtspOverHttp");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& [i, protocol] : {std::pair{0, "RTSP"}, std::pair{1, "HTTP"}}) {
        const auto& body = requests[static_cast<std::size_t>(i)].body;
        EXPECT_NE(body.find(fmt::format(R"(<Stream xmlns="{}">RTP-Unicast</Stream>)", kTT)), std::string::npos);
        EXPECT_NE(body.find(fmt::format(R"(<Protocol xmlns="{}">{}</Protocol>)", kTT, protocol)), std::string::npos);
        EXPECT_NE(body.find(fmt::format(R"(<ProfileToken xmlns="{}">p1</ProfileToken>)", kTrt)), std::string::npos);
    }
}

TEST(MediaClient, ProfilesAndSnapshotFallBackToMedia1StreamsDoNot) {
    struct Case {
        std::string name;
        bool media1;
        std::map<std::string, std::vector<std::string>> answers;
        std::string profiles, snapshot, stream;
        std::vector<std::string> wantRequests;
    };
    const std::string m1Profiles = trt("GetProfiles", R"(<trt:Profiles token="m1"/>)");
    const std::string m1Snapshot =
        trt("GetSnapshotUri", "<trt:MediaUri><tt:Uri>https://127.0.0.1/m1.jpg</tt:Uri></trt:MediaUri>");
    const std::vector<Case> cases = {
        {"Media2 faults, Media1 answers",
         true,
         {{key(kM2, "GetProfiles"), {fault("busy")}},
          {key(kM2, "GetSnapshotUri"), {fault("busy")}},
          {key(kM2, "GetStreamUri"), {fault("no such profile")}},
          {key(kM1, "GetProfiles"), {m1Profiles}},
          {key(kM1, "GetSnapshotUri"), {m1Snapshot}}},
         "m1",
         "https://127.0.0.1/m1.jpg",
         "no such profile",
         {key(kM2, "GetProfiles"), key(kM1, "GetProfiles"), key(kM2, "GetSnapshotUri"), key(kM1, "GetSnapshotUri"),
          key(kM2, "GetStreamUri")}},
        {"Media2 has no tokens, Media1 answers",
         true,
         {{key(kM2, "GetProfiles"), {tr2("GetProfiles", R"(<tr2:Profiles token="  "/>)")}},
          {key(kM1, "GetProfiles"), {m1Profiles}}},
         "m1",
         "not canned",
         "not canned",
         {key(kM2, "GetProfiles"), key(kM1, "GetProfiles"), key(kM2, "GetSnapshotUri"), key(kM1, "GetSnapshotUri"),
          key(kM2, "GetStreamUri")}},
        {"neither has tokens",
         true,
         {{key(kM2, "GetProfiles"), {tr2("GetProfiles")}}, {key(kM1, "GetProfiles"), {trt("GetProfiles")}}},
         "camera returned no media profiles",
         "not canned",
         "not canned",
         {key(kM2, "GetProfiles"), key(kM1, "GetProfiles"), key(kM2, "GetSnapshotUri"), key(kM1, "GetSnapshotUri"),
          key(kM2, "GetStreamUri")}},
        {"Media2 only: its own error, not a generic text",
         false,
         {{key(kM2, "GetProfiles"), {fault("Sender not authorized")}},
          {key(kM2, "GetSnapshotUri"), {fault("Sender not authorized")}}},
         "Sender not authorized",
         "Sender not authorized",
         "not canned",
         {key(kM2, "GetProfiles"), key(kM2, "GetSnapshotUri"), key(kM2, "GetStreamUri")}},
        {"Media2 only without tokens",
         false,
         {{key(kM2, "GetProfiles"), {tr2("GetProfiles")}}},
         "camera returned no media profiles",
         "not canned",
         "not canned",
         {key(kM2, "GetProfiles"), key(kM2, "GetSnapshotUri"), key(kM2, "GetStreamUri")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(camera(c.answers));
        const auto m = mediaAt(server, c.media1, true);
        const auto profiles = m.Profiles(kCtx);
        EXPECT_EQ(profiles ? fmt::format("{}", fmt::join(*profiles, ",")) : profiles.error().text(), c.profiles);
        EXPECT_EQ(show(m.SnapshotURI(kCtx, "p")), c.snapshot);
        EXPECT_EQ(textOf(m.StreamURI(kCtx, "p", "RtspUnicast")), c.stream);
        EXPECT_EQ(requestsOf(server), c.wantRequests);
    }
}

TEST(MediaClient, NewMediaClientChecksTheAdvertisedServices) {
    auto client = std::make_shared<onvif::Client>(onvif::Options{});
    const auto make = [&](std::string device, std::vector<onvif::Service> services) {
        return onvif::NewMediaClient(client, device, services);
    };
    EXPECT_EQ(textOf(make("cam", {service(onvif::kDeviceNS, "http://cam/onvif/device_service")})),
              "camera advertises neither Media1 nor Media2");
    EXPECT_EQ(textOf(make("cam", {service(kTr2, "http://other/onvif/media2")})),
              "advertised ONVIF service points to a different host \"other\"");
    EXPECT_EQ(textOf(make("ftp://cam", {service(kTr2, "http://cam/onvif/media2")})),
              "device URL must use HTTP or HTTPS");

    // Over an https device URL the signing switch never goes to a plain-HTTP address.
    auto m = make("https://cam:8443",
                  {service(kTr2, " http://cam/onvif/media2 "), service(kTrt, "https://cam:443/onvif/media")});
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->media2Endpoint(), "https://cam:8443/onvif/media2");
    ASSERT_TRUE(m->media2() && m->media1());
    EXPECT_TRUE(m->media2()->movedToHTTPS());
    EXPECT_EQ(m->media1()->URL, "https://cam:443/onvif/media");
}

TEST(MediaURI, SafeURIKeepsMediaOnTheCameraAndOnExpectedSchemes) {
    struct Case {
        std::string name;
        std::string device;
        std::string advertised;
        std::vector<std::string_view> allowed;
        std::string want;  // the URI, or the error text
    };
    const std::vector<std::string_view> https = {"https"};
    const auto rtsp = onvif::wire::streamSchemes("RtspUnicast");
    const auto any = onvif::wire::streamSchemes("VendorTunnel");
    const std::string unsafe = "advertised media URI is incomplete or contains unsafe components";
    const auto badScheme = [](std::string_view scheme) {
        return fmt::format("advertised media URI uses insecure or unexpected scheme \"{}\"", scheme);
    };
    const auto otherHost = [](std::string_view host) {
        return fmt::format("advertised media URI points to a different host \"{}\"", host);
    };
    const std::vector<Case> cases = {
        {"same host, query kept, letter case ignored", "http://Cam.local", " HTTPS://cam.LOCAL/snap.jpg?res=1 ", https,
         "https://cam.LOCAL/snap.jpg?res=1"},
        {"another port kept", "http://cam:8080", "https://cam:8443/snap.jpg", https, "https://cam:8443/snap.jpg"},
        {"other host", "http://cam", "https://evil.example:443/snap.jpg", https, otherHost("evil.example")},
        {"no host, rtsp on an http device: host alone", "http://cam:8080", "rtsp:///live", rtsp, "rtsp://cam/live"},
        {"no host, same scheme as the device: its port too", "https://cam:8443", "https:/snap.jpg", https,
         "https://cam:8443/snap.jpg"},
        {"no host, scheme differs from the device: host alone", "http://cam:8080", "https:/snap.jpg", https,
         "https://cam/snap.jpg"},
        {"user information removed", "http://cam", "rtsp://admin:secret@cam:554/live", rtsp, "rtsp://cam:554/live"},
        {"empty path", "http://cam", "rtsp://cam:554", rtsp, unsafe},
        {"fragment", "http://cam", "rtsp://cam/live#x", rtsp, unsafe},
        {"http snapshot on an http device URL", "http://cam", "http://cam/snap.jpg", https, badScheme("http")},
        {"scheme checked before host", "http://cam", "http://evil/snap.jpg", https, badScheme("http")},
        {"IPv6 brackets", "http://[fe80::1]:80", "rtsp://[FE80::1]:554/live", rtsp, "rtsp://[FE80::1]:554/live"},
        {"IPv6 other host", "http://[fe80::1]", "rtsp://[fe80::2]/live", rtsp, otherHost("fe80::2")},
        {"unknown transport allows rtsps", "http://cam", "rtsps://cam/live", any, "rtsps://cam/live"},
        {"unknown transport allows https", "http://cam", "https://cam/live", any, "https://cam/live"},
        {"unknown transport refuses http", "http://cam", "http://cam/live", any, badScheme("http")},
        {"RtspUnicast refuses rtsps", "http://cam", "rtsps://cam/live", rtsp, badScheme("rtsps")},
        {"relative reference has no scheme", "http://cam", "/snap.jpg", https, badScheme("")},
        {"unparsable", "http://cam", "rtsp://cam:abc/live", rtsp, "parse advertised media URI: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto device = onvif::ParseDeviceURL(c.device);
        ASSERT_TRUE(device) << device.error().text();
        const auto got = onvif::wire::safeURI(*device, c.advertised, c.allowed);
        const std::string text = got ? *got : got.error().text();
        if (c.want.ends_with(": "))
            EXPECT_TRUE(text.starts_with(c.want)) << text;
        else
            EXPECT_EQ(text, c.want);
    }
}

// A Media2 video encoder configuration as cameras write it; tests edit it with `edit`.
const std::string kEncoder = R"(<tr2:Configurations token="ve0" GovLength="60" Profile="Main" Signed="false">
  <tt:Name>Main stream</tt:Name><tt:UseCount>2</tt:UseCount><tt:Encoding>H264</tt:Encoding>
  <tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>
  <tt:RateControl ConstantBitRate="false"><tt:FrameRateLimit>29.97</tt:FrameRateLimit>
    <tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>
  <tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address></tt:Address>
    <tt:Port>5000</tt:Port><tt:TTL>5</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>
  <tt:Quality>16777216</tt:Quality>
</tr2:Configurations>)";

std::string edit(std::string s, std::string_view from, std::string_view to) {
    const auto at = s.find(from);
    if (at == std::string::npos) throw std::runtime_error(fmt::format("fixture has no {}", from));
    return s.replace(at, from.size(), to);
}

std::string encoders(std::string_view inner) {
    return tr2("GetVideoEncoderConfigurations", inner);
}

std::string option(std::string_view attr, std::string_view encoding = "H264") {
    return fmt::format(R"(<tr2:Options {}><tt:Encoding>{}</tt:Encoding></tr2:Options>)", attr, encoding);
}
std::string signingOptions(std::string_view attr, std::string_view encoding = "H264") {
    return tr2("GetVideoEncoderConfigurationOptions", option(attr, encoding));
}

const std::string kGet = key(kM2, "GetVideoEncoderConfigurations");
const std::string kOptions = key(kM2, "GetVideoEncoderConfigurationOptions");
const std::string kSet = key(kM2, "SetVideoEncoderConfiguration");

// Every field of a decoded configuration, written independently of the request encoder.
std::string describe(const onvif::wire::VideoEncoderConfigurationWire& c) {
    const auto o = [](const auto& v) {
        if (!v) return std::string("-");
        if constexpr (std::is_same_v<std::decay_t<decltype(*v)>, std::string>)
            return *v;
        else
            return fmt::format("{}", *v);
    };
    std::string out = fmt::format(
        "token={} gov={} anchor={} profile={} gfr={} signed={} sspa={} name={} use={} "
        "enc={} q={}",
        o(c.token), o(c.GovLength), o(c.AnchorFrameDistance), o(c.Profile), o(c.GuaranteedFrameRate), o(c.Signed),
        o(c.SecureStreamingProtocolAlgorithm), o(c.Name), o(c.UseCount), o(c.Encoding), o(c.Quality));
    if (c.Resolution) out += fmt::format(" res={}x{}", o(c.Resolution->Width), o(c.Resolution->Height));
    if (c.RateControl)
        out += fmt::format(" rc={},{},{},{}", o(c.RateControl->ConstantBitRate), o(c.RateControl->FrameRateLimit),
                           o(c.RateControl->BitrateLimit), o(c.RateControl->AverageBitRate));
    if (c.Multicast) {
        const auto& m = *c.Multicast;
        out += fmt::format(" mc={},{},{}", o(m.Port), o(m.TTL), o(m.AutoStart));
        if (m.Address)
            out +=
                fmt::format(" addr={},{},{}", o(m.Address->Type), o(m.Address->IPv4Address), o(m.Address->IPv6Address));
    }
    return out;
}

// The Configuration of a SetVideoEncoderConfiguration request as it went out.
onvif::wire::VideoEncoderConfigurationWire sentConfiguration(const std::string& envelope) {
    auto doc = onvif::xml::Document::Parse(envelope);
    if (!doc) throw std::runtime_error(doc.error().text());
    const auto body = doc->root().element(onvif::kSoapEnvelopeNS, "Body");
    const auto set = body ? body->element(kTr2, "SetVideoEncoderConfiguration") : std::nullopt;
    const auto cfg = set ? set->element(kTr2, "Configuration") : std::nullopt;
    if (!cfg) throw std::runtime_error("no Configuration sent");
    return onvif::wire::decodeVideoEncoderConfiguration(*cfg);
}

onvif::wire::VideoEncoderConfigurationWire decoded(const std::string& configurations) {
    auto doc = onvif::xml::Document::Parse(onviftest::envelope(encoders(configurations)));
    if (!doc) throw std::runtime_error(doc.error().text());
    const auto body = doc->root().element(onvif::kSoapEnvelopeNS, "Body");
    const auto response = body ? body->element(kTr2, "GetVideoEncoderConfigurationsResponse") : std::nullopt;
    if (!response) throw std::runtime_error("no response element");
    return onvif::wire::decodeVideoEncoderConfigurations(*response).at(0);
}

TEST(MediaSigning, ConfigurationsReportSigningAndAskOptionsOnlyForH264AndH265) {
    const std::string h265 =
        edit(edit(edit(kEncoder, R"(token="ve0")", R"(token=" ve1 ")"), R"( Signed="false")", ""), "H264", " h265 ");
    const std::string jpeg = edit(edit(kEncoder, R"(token="ve0")", R"(token="ve2")"), "H264", "JPEG");
    LoopbackServer server(camera({
        {kGet, {encoders(edit(kEncoder, R"(Signed="false")", R"(Signed="1")") + h265 + jpeg)}},
        {kOptions,
         {signingOptions(R"(SigningSupported="true")"),
          tr2("GetVideoEncoderConfigurationOptions",
              option(R"(SigningSupported="true")", "H264") + option("", "H265"))}},
    }));
    const auto got = mediaAt(server, false, true).SigningConfigurations(kCtx);
    ASSERT_TRUE(got) << got.error().text();
    const std::vector<onvif::SigningConfiguration> want = {
        {"ve0", "Main stream", "H264", true, true},
        {"ve1", "Main stream", " h265 ", false, false},  // H265 is offered, but without SigningSupported
        {"ve2", "Main stream", "JPEG", false, false},
    };
    EXPECT_EQ(*got, want);
    EXPECT_EQ(requestsOf(server), (std::vector<std::string>{kGet, kOptions, kOptions}));
    EXPECT_EQ(base::encodeJson(toJson(want[0]), false),
              R"({"token":"ve0","name":"Main stream","encoding":"H264","signed":true,"supported":true})");

    struct Case {
        std::string name;
        std::string configurations;
        std::string want;
    };
    const std::vector<Case> errors = {
        {"blank token", edit(kEncoder, R"(token="ve0")", R"(token=" ")"),
         "Media2 returned a video encoder configuration without a token"},
        {"options fault", kEncoder, "get signing options for video encoder \"ve0\": not canned"},
    };
    for (const auto& c : errors) {
        SCOPED_TRACE(c.name);
        LoopbackServer s(camera({{kGet, {encoders(c.configurations)}}}));
        EXPECT_EQ(textOf(mediaAt(s, false, true).SigningConfigurations(kCtx)), c.want);
    }
}

TEST(MediaSigning, EqualStateSendsNothingEvenWithVendorContent) {
    const std::string vendor =
        edit(edit(kEncoder, R"(Signed="false")", R"(Signed="true" xmlns:v="urn:vendor" v:Mode="x")"), "<tt:Quality>",
             "<v:Extra/><tt:Quality>");
    for (const auto& [cfg, enable] : {std::pair{vendor, true}, std::pair{kEncoder, false}}) {
        LoopbackServer server(camera({{kGet, {encoders(cfg)}}}));
        const auto r = mediaAt(server, false, true).SetSigning(kCtx, " ve0 ", enable);
        EXPECT_TRUE(r) << r.error().text();
        EXPECT_EQ(requestsOf(server), std::vector<std::string>{kGet});
        EXPECT_NE(server.requests().at(0).body.find(
                      fmt::format(R"(<ConfigurationToken xmlns="{}">ve0</ConfigurationToken>)", kTr2)),
                  std::string::npos);
    }
}

TEST(MediaSigning, ContentTheClientDoesNotModelIsRefusedBeforeAnyWrite) {
    struct Case {
        std::string name;
        std::string from, to;
        std::string want;  // after `video encoder "ve0" cannot be updated safely: `
    };
    const std::string vendorNS = R"( xmlns:v="urn:vendor")";
    const std::vector<Case> cases = {
        {"vendor attribute on the configuration", R"(Profile="Main")", R"(Profile="Main" v:Mode="x")" + vendorNS,
         "configuration contains unsupported extension content"},
        {"unknown unqualified attribute", R"(Profile="Main")", R"(Profile="Main" Bframes="2")",
         "configuration contains unsupported extension content"},
        {"vendor child", "<tt:Quality>", "<v:Extra" + vendorNS + "/><tt:Quality>",
         "configuration contains unsupported extension content"},
        {"a known name in another namespace", "<tt:Quality>", "<v:Name" + vendorNS + ">x</v:Name><tt:Quality>",
         "configuration contains unsupported extension content"},
        {"ONVIF extension child", "<tt:Quality>", "<tt:Extension/><tt:Quality>",
         "configuration contains unsupported extension content"},
        {"resolution child", "<tt:Height>1080</tt:Height>", "<tt:Height>1080</tt:Height><tt:Depth>8</tt:Depth>",
         "resolution contains unsupported extension content"},
        {"rate control vendor attribute", R"(ConstantBitRate="false")", R"(ConstantBitRate="false" Vbr="1")",
         "rate control contains unsupported extension content"},
        {"rate control child", "<tt:BitrateLimit>4096</tt:BitrateLimit>",
         "<tt:BitrateLimit>4096</tt:BitrateLimit><v:Peak" + vendorNS + ">1</v:Peak>",
         "rate control contains unsupported extension content"},
        {"multicast child", "<tt:AutoStart>false</tt:AutoStart>", "<tt:AutoStart>false</tt:AutoStart><tt:Extension/>",
         "multicast contains unsupported extension content"},
        {"multicast address attribute", "<tt:Address>", R"(<tt:Address v:Scope="site")" + vendorNS + ">",
         "multicast contains unsupported extension content"},
        {"required field missing", "<tt:Quality>16777216</tt:Quality>", "", "field \"Quality\" is missing"},
        {"required field repeated", "<tt:UseCount>", "<tt:Name>Second</tt:Name><tt:UseCount>",
         "field \"Name\" is repeated"},
        {"nested field unreadable", "<tt:Width>1920</tt:Width>", "<tt:Width>wide</tt:Width>",
         "field \"Resolution/Width\" cannot be read: invalid integer \"wide\""},
        {"optional attribute unreadable", R"(GovLength="60")", R"(GovLength="sixty")",
         "field \"GovLength\" cannot be read: invalid integer \"sixty\""},
        {"float out of range", "<tt:FrameRateLimit>29.97</tt:FrameRateLimit>",
         "<tt:FrameRateLimit>1e39</tt:FrameRateLimit>",
         "field \"RateControl/FrameRateLimit\" cannot be read: "
         "invalid float \"1e39\""},
        {"multicast without address",
         R"(<tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address></tt:Address>)", "",
         "field \"Multicast/Address\" is missing"},
        {"leaf with an attribute", "<tt:Encoding>", R"(<tt:Encoding v:Profile="High")" + vendorNS + ">",
         "field \"Encoding\" carries content that cannot be kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(camera({{kGet, {encoders(edit(kEncoder, c.from, c.to))}},
                                      {kOptions, {signingOptions("SigningSupported=\"true\"")}}}));
        EXPECT_EQ(textOf(mediaAt(server, false, true).SetSigning(kCtx, "ve0", true)),
                  "video encoder \"ve0\" cannot be updated safely: " + c.want);
        EXPECT_EQ(requestsOf(server), std::vector<std::string>{kGet});
    }
}

TEST(MediaSigning, EnableSendsTheWholeConfigurationBackWithOnlySignedChanged) {
    struct Case {
        std::string name;
        std::string configuration;
        bool enable;
        std::vector<std::string> wantRequests;
    };
    // Declarations alone are not content; they are not written back either.
    const std::string declarations =
        edit(edit(edit(kEncoder, R"(Signed="false")", R"(Signed="false" xmlns:v="urn:vendor")"), "<tt:Resolution>",
                  R"(<tt:Resolution xmlns:w="urn:w">)"),
             "<tt:RateControl ", R"(<tt:RateControl xmlns="urn:default" )");
    const std::string minimal =
        edit(edit(edit(edit(kEncoder, R"(Signed="false")", R"(Signed="true")"), "<tt:UseCount>2</tt:UseCount>", ""),
                  R"(<tt:RateControl ConstantBitRate="false"><tt:FrameRateLimit>29.97</tt:FrameRateLimit>
    <tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl>)",
                  ""),
             R"(<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>239.0.0.1</tt:IPv4Address></tt:Address>
    <tt:Port>5000</tt:Port><tt:TTL>5</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>)",
             "");
    const std::string special = edit(edit(edit(kEncoder, "16777216", " INF "), "29.97", "+0.1"), R"( Profile="Main")",
                                     R"( AnchorFrameDistance="3" GuaranteedFrameRate="TRUE")"
                                     R"( SecureStreamingProtocolAlgorithm="SRTP")");
    const std::vector<Case> cases = {
        {"enable with rate control and multicast", kEncoder, true, {kGet, kOptions, kSet, kGet}},
        {"xmlns declarations only", declarations, true, {kGet, kOptions, kSet, kGet}},
        {"disable without rate control, multicast and use count, no support check", minimal, false, {kGet, kSet, kGet}},
        {"xs:float spellings and every optional attribute", special, true, {kGet, kOptions, kSet, kGet}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = decoded(c.configuration);
        const std::string after =
            edit(c.configuration, before.Signed.value() ? R"(Signed="true")" : R"(Signed="false")",
                 c.enable ? R"(Signed="true")" : R"(Signed="false")");
        LoopbackServer server(camera({{kGet, {encoders(c.configuration), encoders(after)}},
                                      {kOptions, {signingOptions(R"(SigningSupported="true")")}},
                                      {kSet, {tr2("SetVideoEncoderConfiguration")}}}));
        const auto r = mediaAt(server, false, true).SetSigning(kCtx, "ve0", c.enable);
        ASSERT_TRUE(r) << r.error().text();
        ASSERT_EQ(requestsOf(server), c.wantRequests);

        const std::string set = server.requests().at(c.wantRequests.size() - 2).body;
        auto want = before;
        want.Signed = c.enable;
        if (!want.UseCount) want.UseCount = 0;
        const auto sent = sentConfiguration(set);
        EXPECT_EQ(describe(sent), describe(want));
        EXPECT_TRUE(sent.problems.empty());
        EXPECT_TRUE(sent.other.attributes.empty() && sent.other.elements == 0);
        EXPECT_NE(set.find(c.enable ? R"(Signed="true")" : R"(Signed="false")"), std::string::npos);
        EXPECT_EQ(set.find("urn:"), std::string::npos) << set;
        const auto v = onviftest::validateOnvif(set);
        EXPECT_TRUE(v.valid) << v.output;
    }
}

TEST(MediaSigning, NumbersGoBackInTheirShortestExactForm) {
    LoopbackServer server(camera({{kGet,
                                   {encoders(edit(edit(kEncoder, "29.97", "0.1"), "16777216", "-INF")),
                                    encoders(edit(kEncoder, R"(Signed="false")", R"(Signed="true")"))}},
                                  {kOptions, {signingOptions(R"(SigningSupported="true")")}},
                                  {kSet, {tr2("SetVideoEncoderConfiguration")}}}));
    ASSERT_TRUE(mediaAt(server, false, true).SetSigning(kCtx, "ve0", true));
    const std::string set = server.requests().at(2).body;
    for (const auto& want : {fmt::format(R"(<FrameRateLimit xmlns="{}">0.1</FrameRateLimit>)", kTT),
                             fmt::format(R"(<Quality xmlns="{}">-INF</Quality>)", kTT),
                             fmt::format(R"(<UseCount xmlns="{}">2</UseCount>)", kTT)})
        EXPECT_NE(set.find(want), std::string::npos) << want << "\n" << set;

    struct Case {
        std::string in, out;
    };
    for (const auto& c : std::vector<Case>{{"4.5", "4.5"},
                                           {"16777216", "16777216"},
                                           {" +2.50 ", "2.5"},
                                           {"1e-3", "0.001"},
                                           {"NaN", "NaN"},
                                           {"INF", "INF"},
                                           {"+INF", "INF"},
                                           {"inf", "invalid float \"inf\""},
                                           {"nan", "invalid float \"nan\""},
                                           {"1e39", "invalid float \"1e39\""},
                                           {"0x10", "invalid float \"0x10\""},
                                           {"+-1", "invalid float \"+-1\""},
                                           {"", "invalid float \"\""}}) {
        SCOPED_TRACE(c.in);
        const auto f = onvif::wire::parseFloat(c.in);
        EXPECT_EQ(f ? onvif::wire::formatFloat(*f) : f.error().text(), c.out);
    }
}

TEST(MediaSigning, RefusalsAndReadBackFailures) {
    const std::string jpeg = edit(kEncoder, "H264", "JPEG");
    const std::string signedOn = edit(kEncoder, R"(Signed="false")", R"(Signed="true")");
    const std::string ok = tr2("SetVideoEncoderConfiguration");
    const std::string supported = signingOptions(R"(SigningSupported="true")");
    struct Case {
        std::string name;
        std::string token;
        std::map<std::string, std::vector<std::string>> answers;
        std::string want;
        std::vector<std::string> wantRequests;
    };
    const std::vector<Case> cases = {
        {"blank token", "  ", {}, "video encoder token is required", {}},
        {"unknown token",
         "ve9",
         {{kGet, {encoders(kEncoder)}}},
         "Media2 returned no video encoder configuration \"ve9\"",
         {kGet}},
        {"token compared exactly",
         "VE0",
         {{kGet, {encoders(kEncoder)}}},
         "Media2 returned no video encoder configuration \"VE0\"",
         {kGet}},
        {"duplicate token on the first read",
         "ve0",
         {{kGet, {encoders(kEncoder + kEncoder)}}},
         "Media2 returned video encoder \"ve0\" more than once",
         {kGet}},
        {"JPEG is refused without asking",
         "ve0",
         {{kGet, {encoders(jpeg)}}},
         "video encoder \"ve0\" (JPEG) does not support media signing",
         {kGet}},
        {"options without signing",
         "ve0",
         {{kGet, {encoders(kEncoder)}}, {kOptions, {signingOptions(R"(SigningSupported="false")")}}},
         "video encoder \"ve0\" (H264) does not support media signing",
         {kGet, kOptions}},
        {"options fault",
         "ve0",
         {{kGet, {encoders(kEncoder)}}, {kOptions, {fault("busy")}}},
         "get signing options for video encoder \"ve0\": busy",
         {kGet, kOptions}},
        {"Set fault comes back unchanged",
         "ve0",
         {{kGet, {encoders(kEncoder)}}, {kOptions, {supported}}, {kSet, {fault("ter:ConfigModify")}}},
         "ter:ConfigModify",
         {kGet, kOptions, kSet}},
        {"accepted but not applied",
         "ve0",
         {{kGet, {encoders(kEncoder)}}, {kOptions, {supported}}, {kSet, {ok}}},
         "video encoder \"ve0\" media signing readback is false, want true",
         {kGet, kOptions, kSet, kGet}},
        {"read-back fault",
         "ve0",
         {{kGet, {encoders(kEncoder), fault("busy")}}, {kOptions, {supported}}, {kSet, {ok}}},
         "verify media signing state for video encoder \"ve0\": busy",
         {kGet, kOptions, kSet, kGet}},
        {"duplicate token on the read-back",
         "ve0",
         {{kGet, {encoders(kEncoder), encoders(signedOn + signedOn)}}, {kOptions, {supported}}, {kSet, {ok}}},
         "verify media signing state: Media2 returned video encoder \"ve0\" more than once",
         {kGet, kOptions, kSet, kGet}},
        {"read-back without the encoder",
         "ve0",
         {{kGet, {encoders(kEncoder), encoders("")}}, {kOptions, {supported}}, {kSet, {ok}}},
         "verify media signing state: Media2 returned no video encoder configuration \"ve0\"",
         {kGet, kOptions, kSet, kGet}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(camera(c.answers));
        EXPECT_EQ(textOf(mediaAt(server, false, true).SetSigning(kCtx, c.token, true)), c.want);
        EXPECT_EQ(requestsOf(server), c.wantRequests);
    }
}

TEST(MediaWire, EveryRequestValidatesAgainstTheSchemas) {
    std::map<std::string, std::vector<std::string>> answers;
    addMediaAnswers(answers, kM1, "m1");
    addMediaAnswers(answers, kM2, "m2");
    answers[kOptions] = {signingOptions(R"(SigningSupported="true")")};
    answers[kSet] = {tr2("SetVideoEncoderConfiguration")};
    LoopbackServer server(camera(answers));
    const auto m1 = mediaAt(server, true, false);
    const auto m2 = mediaAt(server, false, true);
    (void)m1.Profiles(kCtx);
    (void)m1.SnapshotURI(kCtx, "p");
    (void)m1.StreamURI(kCtx, "p", "RtspUnicast");
    (void)m1.StreamURI(kCtx, "p", "RtspOverHttp");
    (void)m2.Profiles(kCtx);
    (void)m2.SnapshotURI(kCtx, "p");
    (void)m2.StreamURI(kCtx, "p", "RtspsUnicast");
    (void)m2.WebSocketURI(kCtx);
    (void)m2.SigningConfigurations(kCtx);    // every configuration: no token
    (void)m2.SetSigning(kCtx, "ve0", true);  // one configuration: with token

    auto requests = server.requests();
    std::vector<std::string> operations;
    for (const auto& r : requests) operations.push_back(key(r.target, onviftest::operationOf(r)));
    EXPECT_EQ(operations,
              (std::vector<std::string>{key(kM1, "GetProfiles"), key(kM1, "GetSnapshotUri"), key(kM1, "GetStreamUri"),
                                        key(kM1, "GetStreamUri"), key(kM2, "GetProfiles"), key(kM2, "GetSnapshotUri"),
                                        key(kM2, "GetStreamUri"), key(kM2, "GetServiceCapabilities"), kGet, kGet}));
    // The Set shapes are validated where they are sent; here the reads of both kinds.
    EXPECT_EQ(requests.at(8).body.find("ConfigurationToken"), std::string::npos);
    EXPECT_NE(requests.at(9).body.find("ConfigurationToken"), std::string::npos);
    for (const auto& r : requests) {
        SCOPED_TRACE(key(r.target, onviftest::operationOf(r)));
        EXPECT_EQ(r.header("Soapaction"),
                  fmt::format("\"{}/{}\"", r.target == kM1 ? kTrt : kTr2, onviftest::operationOf(r)));
        const auto v = onviftest::validateOnvif(r.body);
        EXPECT_TRUE(v.valid) << v.output;
    }
    const auto options = onvif::wire::getVideoEncoderConfigurationOptions("ve0").str();
    const auto v = onviftest::validateOnvif(options);
    EXPECT_TRUE(v.valid) << v.output;
}

}  // namespace
