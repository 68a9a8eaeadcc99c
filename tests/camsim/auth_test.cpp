// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/encoding.h"
#include "base/text.h"
#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// kSecurity is spliced into the start tag as attribute text, so the body reaches the camera as the
// security service's key-creation request.
const std::string kCreateKey = std::string("<CreateECCKeyPair ") + std::string(kSecurity) +
                               "><EllipticCurve>secp256r1</EllipticCurve></CreateECCKeyPair>";
// Clock read that the camera answers without any credentials; used to fetch challenges and to read
// the skewed clock.
const std::string kClockRead = "<GetSystemDateAndTime " + std::string(kDevice) + "/>";

// A fixed civil time, 2030-01-02 03:04:05, keeps the Created and clock checks repeatable under a
// ManualClock.
base::Time start2030() {
    return base::Time::fromCivil(2030, 1, 2, 3, 4, 5);
}

TEST(CamsimAuth, RefusedTokensAnswerNotAuthorizedAndChangeNothing) {
    base::ManualClock clock(start2030());
    auto s = plainScenario();
    // A 60 s window puts the ±61 s cases below just outside it. For example, Created minus 61 s is
    // one second older than the camera accepts.
    s.credentials.createdWindow = 60s;
    auto cam = startCamera(s, &clock);
    // Soap dates its tokens by the same manual clock as the camera, so the good token's Created
    // sits inside the window.
    Soap soap(*cam, &clock);

    const auto ok = soap.call(kCreateKey);
    ASSERT_EQ(ok.status, 200) << ok.body;

    struct Case {
        std::string name;
        std::optional<Token> token;
    };
    const Token good = soap.token();
    // Each case copies the good token and changes one field, so a refusal can only come from that
    // field.
    auto with = [&](auto change) {
        Token t = good;
        change(t);
        return std::optional<Token>(t);
    };
    const Case cases[] = {
        {"no security header", std::nullopt},
        {"wrong password", with([](Token& t) { t.password = "guess"; })},
        {"wrong username", with([](Token& t) { t.username = "operator"; })},
        {"Created too old", with([](Token& t) { t.created = t.created - 61s; })},
        {"Created too far ahead", with([](Token& t) { t.created = t.created + 61s; })},
        {"password in clear text", with([](Token& t) { t.passwordText = true; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = send({cam->httpPort()}, envelope(kCreateKey, c.token));
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->status, 400);
        EXPECT_TRUE(hasCode(*r, "ter:NotAuthorized")) << r->body;
    }
    // One key, made by the first good call, proves that no refused request created anything.
    EXPECT_EQ(cam->state().keys.size(), 1u);

    const auto ops = cam->operations();
    // The log holds one entry per request: the successful call first, then one for each refused
    // case in table order.
    ASSERT_EQ(ops.size(), 1 + std::size(cases));
    EXPECT_TRUE(ops[0].authenticated);
    EXPECT_EQ(ops[0].username, "admin");
    for (std::size_t i = 1; i < ops.size(); ++i) {
        EXPECT_EQ(ops[i].operation, "CreateECCKeyPair");
        EXPECT_FALSE(ops[i].authenticated);
        EXPECT_EQ(ops[i].fault, "ter:NotAuthorized");
    }
    // ops[1] is the "no security header" case, the only request logged without that header.
    EXPECT_FALSE(ops[1].securityHeader);
    // The log never carries the password, not even the one a client got wrong.
    const std::string dump = base::encodeJson(cam->dump());
    EXPECT_EQ(dump.find(kPassword), std::string::npos);
    EXPECT_EQ(dump.find("guess"), std::string::npos);
}

// Fixes a 16-byte nonce, then resends it with Created one second later, so the nonce is the only
// repeated part. The second request must fail, and the key count staying at 1 shows it changed
// nothing.
TEST(CamsimAuth, NonceIsAcceptedOnlyOnce) {
    auto cam = startCamera(plainScenario());
    Soap soap(*cam);
    Token t = soap.token();
    t.nonce = base::Bytes(16, 0x5a);
    auto first = send({cam->httpPort()}, envelope(kCreateKey, t));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200) << first->body;
    // Same nonce with a new Created: still a replay.
    t.created = t.created + 1s;
    auto again = send({cam->httpPort()}, envelope(kCreateKey, t));
    ASSERT_TRUE(again);
    EXPECT_TRUE(hasCode(*again, "ter:NotAuthorized")) << again->body;
    EXPECT_EQ(cam->state().keys.size(), 1u);
}

TEST(CamsimAuth, ClockReadIsOpenAndTokensFollowTheSkewedClock) {
    base::ManualClock clock(start2030());
    auto s = plainScenario();
    // A negative skew makes the camera clock read two hours behind the manual clock. The 5 min
    // window is far smaller than that gap.
    s.clockSkew = -2h;
    s.credentials.createdWindow = 5min;
    auto cam = startCamera(s, &clock);

    auto r = send({cam->httpPort()}, envelope(kClockRead, std::nullopt));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Expected fields come from 03:04:05 minus 2 h, which is 01:04:05 on the same day, so Hour is
    // 1 and Minute is 4.
    const auto camera = (start2030() - 2h).civil();
    EXPECT_EQ(text(r->body, "Year"), std::to_string(camera.year));
    EXPECT_EQ(text(r->body, "Hour"), std::to_string(camera.hour));
    EXPECT_EQ(text(r->body, "Minute"), std::to_string(camera.minute));
    EXPECT_FALSE(cam->operations().back().authenticated);

    // A token dated by the workstation clock is two hours off; one dated by the camera clock passes.
    Soap workstation(*cam, &clock);
    // This Soap dates tokens by the manual clock, two hours ahead of the camera, so its call is
    // refused. Redating Created by hand to the camera's time makes it pass.
    EXPECT_TRUE(hasCode(workstation.call(kCreateKey), "ter:NotAuthorized"));
    Token t = workstation.token();
    t.created = start2030() - 2h;
    auto skewed = send({cam->httpPort()}, envelope(kCreateKey, t));
    ASSERT_TRUE(skewed);
    EXPECT_EQ(skewed->status, 200) << skewed->body;

    // A skew changed while running applies at once.
    cam->setClockSkew(0s);
    // With the skew removed, the workstation's own dating passes without a restart.
    EXPECT_EQ(workstation.call(kCreateKey).status, 200);
}

// Hashes data with the OpenSSL digest named by md ("MD5" or "SHA256") and returns lowercase hex of
// the digest's length.
std::string hexHash(const char* md, std::string_view data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, EVP_get_digestbyname(md), nullptr);
    return base::hexLower(base::ByteView(out, len));
}

// Pulls the value of name="..." out of a challenge and returns empty when the key is absent. If no
// closing quote follows, substr takes the rest of the text.
std::string param(std::string_view challenge, std::string_view name) {
    const std::string key = std::string(name) + "=\"";
    const auto pos = challenge.find(key);
    if (pos == std::string_view::npos) return {};
    const auto end = challenge.find('"', pos + key.size());
    return std::string(challenge.substr(pos + key.size(), end - pos - key.size()));
}

// Builds a qop=auth Digest answer: HA1 = H(user:realm:password), HA2 = H(POST:uri), and response =
// H(HA1:nonce:nc:cnonce:auth:HA2). Any label other than "MD5" selects SHA256, so "SHA-256" maps to
// the SHA256 digest. The uri and cnonce are fixed, and opaque is echoed from the challenge.
std::string digestAuthorization(std::string_view challenge, std::string_view algorithm, std::string_view user,
                                std::string_view password, std::string_view nc) {
    const char* md = algorithm == "MD5" ? "MD5" : "SHA256";
    const std::string realm = param(challenge, "realm"), nonce = param(challenge, "nonce");
    const std::string uri = "/onvif/device_service", cnonce = "0a4f113b";
    const std::string ha1 = hexHash(md, fmt::format("{}:{}:{}", user, realm, password));
    const std::string ha2 = hexHash(md, "POST:" + uri);
    const std::string response = hexHash(md, fmt::format("{}:{}:{}:{}:auth:{}", ha1, nonce, nc, cnonce, ha2));
    return fmt::format(
        R"(Digest username="{}", realm="{}", nonce="{}", uri="{}", algorithm={}, qop=auth, nc={}, cnonce="{}", response="{}", opaque="{}")",
        user, realm, nonce, uri, algorithm, nc, cnonce, response, param(challenge, "opaque"));
}

// With httpDigest on, a body carrying a valid WS-Security token is still turned away with 401 and
// two challenges: SHA-256 first, MD5 second.
TEST(CamsimAuth, HttpDigestIsDemandedBeforeTheBody) {
    auto s = plainScenario();
    s.credentials.httpDigest = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    const Target target{cam->httpPort()};

    auto bare = send(target, envelope(kCreateKey, soap.token()));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 401);
    const auto challenges = bare->header("WWW-Authenticate");
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_NE(challenges[0].find("algorithm=SHA-256"), std::string::npos);
    EXPECT_NE(challenges[1].find("algorithm=MD5"), std::string::npos);
    EXPECT_NE(challenges[0].find("qop=\"auth\""), std::string::npos);

    struct Case {
        std::string algorithm;
        std::size_t challenge;
    };
    for (const Case& c : {Case{"SHA-256", 0}, Case{"MD5", 1}}) {
        SCOPED_TRACE(c.algorithm);
        // The unauthenticated clock read also draws a fresh challenge, because digest is checked
        // before the SOAP body is looked at.
        auto fresh = send(target, envelope(kClockRead, std::nullopt));
        ASSERT_TRUE(fresh);
        const std::string challenge = fresh->header("WWW-Authenticate")[c.challenge];
        const auto auth = digestAuthorization(challenge, c.algorithm, "admin", kPassword, "00000001");
        auto ok = send(target, envelope(kCreateKey, soap.token()), {{"Authorization", auth}});
        ASSERT_TRUE(ok);
        EXPECT_EQ(ok->status, 200) << ok->body;
        // The same nonce count again is a replay.
        auto replay = send(target, envelope(kCreateKey, soap.token()), {{"Authorization", auth}});
        ASSERT_TRUE(replay);
        EXPECT_EQ(replay->status, 401);
        // The wrong password is sent with a new count, 00000002, so this refusal comes from the
        // password and not from a repeated count.
        const auto wrong = digestAuthorization(challenge, c.algorithm, "admin", "guess", "00000002");
        auto refused = send(target, envelope(kCreateKey, soap.token()), {{"Authorization", wrong}});
        ASSERT_TRUE(refused);
        EXPECT_EQ(refused->status, 401);
    }
    // Two keys, one per algorithm's successful call; the replays and wrong passwords added none.
    EXPECT_EQ(cam->state().keys.size(), 2u);
}

}  // namespace
}  // namespace camsimtest

namespace camsimtest {
namespace {

TEST(CamsimAuth, StaleDigestNonceIsAnsweredOnceThenAccepted) {
    auto s = plainScenario();
    s.credentials.httpDigest = true;
    s.quirks.digestStale = true;
    auto cam = startCamera(s);
    Soap soap(*cam);
    const Target target{cam->httpPort()};
    // The lambda throws instead of using ASSERT, because gtest ASSERT macros can only return from
    // void functions. It answers the first (SHA-256) challenge of the given response.
    auto answerTo = [&](const Response& challenged, std::string_view nc) {
        const auto auth =
            digestAuthorization(challenged.header("WWW-Authenticate")[0], "SHA-256", "admin", kPassword, nc);
        auto r = send(target, envelope(kCreateKey, soap.token()), {{"Authorization", auth}});
        if (!r) throw std::runtime_error(r.error().text());
        return *r;
    };
    auto first = send(target, envelope(kClockRead, std::nullopt));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->header("WWW-Authenticate")[0].find("stale"), std::string::npos);
    // Right credentials, yet the camera wants a new nonce: the client must retry without asking
    // the user again.
    auto stale = answerTo(*first, "00000001");
    EXPECT_EQ(stale.status, 401);
    ASSERT_FALSE(stale.header("WWW-Authenticate").empty());
    EXPECT_NE(stale.header("WWW-Authenticate")[0].find("stale=true"), std::string::npos);
    // Answering the new stale challenge with count 00000001 again succeeds, so the count starts
    // over with the new nonce.
    EXPECT_EQ(answerTo(stale, "00000001").status, 200);
    EXPECT_EQ(cam->state().keys.size(), 1u);
}

// A user with the Operator role passes both reads, and each of the three changes gets 400 with
// ter:NotAuthorized. The state check confirms the key, path p1 and the HTTPS setting are
// untouched.
TEST(CamsimAuth, OperatorMayReadButNotChange) {
    auto s = httpsScenario();
    s.users.push_back({"viewer", "viewer-password", "Operator"});
    auto cam = startCamera(s);
    auto as = [&](std::string_view body) {
        // Created comes from the system clock because this camera runs without a manual clock.
        Token t{"viewer", "viewer-password", base::systemClock().now(), {}, false};
        auto r = send({cam->httpPort()}, envelope(body, t));
        if (!r) throw std::runtime_error(r.error().text());
        return *r;
    };
    EXPECT_EQ(as(fmt::format("<GetAllKeys {}/>", kSecurity)).status, 200);
    EXPECT_EQ(as(fmt::format("<GetNetworkProtocols {}/>", kDevice)).status, 200);
    const std::string changes[] = {
        kCreateKey,
        fmt::format(
            "<DeleteCertificationPath {}><CertificationPathID>p1</CertificationPathID></DeleteCertificationPath>",
            kSecurity),
        fmt::format("<SetNetworkProtocols {}><NetworkProtocols><Name {}>HTTPS</Name><Enabled {}>false</Enabled>"
                    "</NetworkProtocols></SetNetworkProtocols>",
                    kDevice, kSchema, kSchema),
    };
    for (const auto& body : changes) {
        auto r = as(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_TRUE(hasCode(r, "ter:NotAuthorized")) << r.body;
    }
    const auto state = cam->state();
    EXPECT_EQ(state.keys.size(), 1u);
    EXPECT_TRUE(state.path("p1"));
    EXPECT_TRUE(state.protocol("HTTPS")->enabled);
}

// The quirk changes only the HTTP status, from 400 to 401; the fault code stays ter:NotAuthorized
// in both cases.
TEST(CamsimAuth, TokenFailuresCanBeAnswered401) {
    for (const bool unauthorized : {false, true}) {
        auto s = plainScenario();
        s.quirks.tokenFailureUnauthorized = unauthorized;
        auto cam = startCamera(s);
        Token t{"admin", "wrong", base::systemClock().now(), {}, false};
        auto r = send({cam->httpPort()}, envelope(kCreateKey, t));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, unauthorized ? 401 : 400);
        EXPECT_TRUE(hasCode(*r, "ter:NotAuthorized")) << r->body;
    }
}

}  // namespace
}  // namespace camsimtest
