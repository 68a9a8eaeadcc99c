// SPDX-License-Identifier: Apache-2.0
#include "net/http_client.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "base/context.h"
#include "net/conn.h"
#include "net/loopback_server.h"
#include "support/test_ca.h"

namespace {

using namespace std::chrono_literals;
using nettest::httpResponse;
using nettest::LoopbackServer;
using nettest::Reply;

net::Request post(std::string url, std::string body = "<x/>") {
    net::Request r;
    r.method = "POST";
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

TEST(HttpClient, SendsOneHttp11RequestAndReadsTheResponse) {
    LoopbackServer server([](const nettest::ReceivedRequest&, int) {
        return Reply{httpResponse(500, "<fault/>", {{"Content-Type", "application/soap+xml"}})};
    });
    net::HttpClient client({});
    auto req = post(server.url("/onvif/device_service?x=1"), "<Envelope/>");
    req.headers = {{"Content-Type", "application/soap+xml; charset=utf-8"}, {"User-Agent", "test/1"}};
    auto resp = client.Do(base::Context::background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 500);
    EXPECT_EQ(resp->body, "<fault/>");
    EXPECT_EQ(resp->header("content-type"), "application/soap+xml");

    const auto got = server.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/onvif/device_service?x=1");
    EXPECT_EQ(got[0].header("Host"), fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(got[0].header("Connection"), "close");
    EXPECT_EQ(got[0].header("Content-Length"), "11");
    EXPECT_EQ(got[0].header("User-Agent"), "test/1");
    EXPECT_EQ(got[0].header("Accept-Encoding"), "");
    EXPECT_EQ(got[0].header("Authorization"), "");
    EXPECT_EQ(got[0].body, "<Envelope/>");
}

TEST(HttpClient, RefusesRedirectsButReturnsOther3xx) {
    LoopbackServer server([](const nettest::ReceivedRequest& req, int) {
        if (req.target == "/moved") return Reply{httpResponse(302, "", {{"Location", "http://127.0.0.2/elsewhere"}})};
        return Reply{httpResponse(304, "")};
    });
    net::ClientOptions opts;
    opts.redirectRefusal = "ONVIF redirects are disabled";
    net::HttpClient client(opts);

    auto moved = client.Do(base::Context::background(), post(server.url("/moved")));
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(),
              fmt::format("Post \"http://127.0.0.1:{}/moved\": ONVIF redirects are disabled", server.port()));
    EXPECT_EQ(server.requests().size(), 1u);

    // A 3xx without Location is no redirect: the caller sees it.
    auto other = client.Do(base::Context::background(), post(server.url("/same")));
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->status, 304);
}

TEST(HttpClient, BodyLimitFailsOnlyWhenAByteBeyondItExists) {
    constexpr std::size_t kLimit = 1000;
    struct Case {
        const char* name;
        std::string raw;
        std::size_t size;  // of the body sent
    };
    const auto body = [](std::size_t n) { return std::string(n, 'a'); };
    const auto chunked = [&](std::size_t n) {
        return fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", n, body(n));
    };
    const auto untilClose = [&](std::size_t n) { return "HTTP/1.1 200 OK\r\n\r\n" + body(n); };
    const Case cases[] = {
        {"content-length at the limit", httpResponse(200, body(kLimit)), kLimit},
        {"content-length one over", httpResponse(200, body(kLimit + 1)), kLimit + 1},
        {"read to close at the limit", untilClose(kLimit), kLimit},
        {"read to close one over", untilClose(kLimit + 1), kLimit + 1},
        {"chunked at the limit", chunked(kLimit), kLimit},
        {"chunked one over", chunked(kLimit + 1), kLimit + 1},
        {"empty body", httpResponse(200, ""), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const nettest::ReceivedRequest&, int) { return Reply{c.raw}; });
        auto req = post(server.url());
        req.bodyLimit = kLimit;
        auto resp = net::HttpClient({}).Do(base::Context::background(), req);
        if (c.size <= kLimit) {
            ASSERT_TRUE(resp) << resp.error().text();
            EXPECT_EQ(resp->body, body(c.size));
        } else {
            ASSERT_FALSE(resp);
            EXPECT_TRUE(resp.error().is(net::errBodyTooLarge()));
            EXPECT_EQ(resp.error().text(), fmt::format("Post \"{}\": response body exceeds 1000 bytes", server.url()));
        }
    }
}

TEST(HttpClient, BoundsTheHeaderBlock) {
    LoopbackServer server([](const nettest::ReceivedRequest&, int) {
        return Reply{httpResponse(200, "", {{"X-Big", std::string(70000, 'h')}})};
    });
    auto resp = net::HttpClient({}).Do(base::Context::background(), post(server.url()));
    ASSERT_FALSE(resp);
    EXPECT_NE(resp.error().text().find("headers exceeded 65536 bytes"), std::string::npos) << resp.error().text();
}

TEST(HttpClient, ErrorsCarryKindsCallersReactTo) {
    LoopbackServer silent([](const nettest::ReceivedRequest&, int) { return Reply{"", true}; });
    struct Case {
        const char* name;
        std::string url;
        net::ClientOptions opts;
        std::function<base::Context()> ctx;
        base::ErrorKind kind;
        std::string textPart;
    };
    net::ClientOptions headerTimeout;
    headerTimeout.responseHeaderTimeout = 200ms;
    net::ClientOptions exchangeTimeout;
    exchangeTimeout.exchangeTimeout = 200ms;
    const auto refusedPort = nettest::closedPort();
    const auto refusedUrl = fmt::format("http://127.0.0.1:{}/", refusedPort);
    const Case cases[] = {
        {"refused connect",
         refusedUrl,
         {},
         [] { return base::Context::background(); },
         base::ErrorKind::ConnectionRefused,
         fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", refusedPort)},
        {"response header timeout", silent.url(), headerTimeout, [] { return base::Context::background(); },
         base::ErrorKind::Timeout, "timeout awaiting response headers"},
        {"whole exchange timeout", silent.url(), exchangeTimeout, [] { return base::Context::background(); },
         base::ErrorKind::Timeout, "timeout awaiting response headers"},
        {"context deadline",
         silent.url(),
         {},
         [] { return base::Context::background().withTimeout(200ms); },
         base::ErrorKind::DeadlineExceeded,
         "context deadline exceeded"},
        {"context canceled",
         silent.url(),
         {},
         [] {
             auto [ctx, cancel] = base::Context::background().withCancel();
             std::thread([cancel] {
                 std::this_thread::sleep_for(200ms);
                 cancel();
             }).detach();
             return ctx;
         },
         base::ErrorKind::Canceled,
         "context canceled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = std::chrono::steady_clock::now();
        auto resp = net::HttpClient(c.opts).Do(c.ctx(), post(c.url));
        ASSERT_FALSE(resp);
        EXPECT_TRUE(resp.error().is(c.kind)) << resp.error().text();
        EXPECT_EQ(resp.error().text(), fmt::format("Post \"{}\": ", c.url) + c.textPart) << resp.error().text();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    }
}

// The https tests present this certificate: valid for 127.0.0.1 and camera.test.
class HttpsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        s_cert = new support::Cert(
            support::selfSigned({.subject = "CN=camera", .dnsNames = {"camera.test"}, .ipAddresses = {"127.0.0.1"}}));
    }
    static void TearDownTestSuite() { delete s_cert; }
    static nettest::ServerTls tls(int maxVersion = 0) { return {s_cert->pem(), s_cert->key.pem(), 0, maxVersion}; }
    static Reply ok(const nettest::ReceivedRequest&, int) { return Reply{httpResponse(200, "hello")}; }
    static support::Cert* s_cert;
};
support::Cert* HttpsTest::s_cert = nullptr;

TEST_F(HttpsTest, CustomCheckSeesThePresentedChainAndNoIpAsSni) {
    LoopbackServer server(ok, tls());
    std::vector<base::Bytes> seen;
    net::ClientOptions opts;
    auto tls = net::TlsConfig::ReplacingVerification([&](const std::vector<base::Bytes>& chain) -> base::Result<void> {
        seen = chain;
        return {};
    });
    ASSERT_TRUE(tls) << tls.error().text();
    opts.tls = *tls;
    auto resp = net::HttpClient(opts).Do(base::Context::background(), post(server.url()));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "hello");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], s_cert->der);

    opts.tls->serverName = "camera.test";
    ASSERT_TRUE(net::HttpClient(opts).Do(base::Context::background(), post(server.url())));
    const auto got = server.requests();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sni, "");
    EXPECT_EQ(got[1].sni, "camera.test");
}

TEST_F(HttpsTest, CustomCheckErrorIsTheCauseAndNothingIsSent) {
    LoopbackServer server(ok, tls());
    net::ClientOptions opts;
    auto tls = net::TlsConfig::ReplacingVerification([](const std::vector<base::Bytes>&) -> base::Result<void> {
        return base::fail("TLS certificate pin mismatch: presented AA:BB");
    });
    ASSERT_TRUE(tls) << tls.error().text();
    opts.tls = *tls;
    auto resp = net::HttpClient(opts).Do(base::Context::background(), post(server.url("/onvif/device_service")));
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), fmt::format("Post \"https://127.0.0.1:{}/onvif/device_service\": TLS certificate "
                                               "pin mismatch: presented AA:BB",
                                               server.port()));
    EXPECT_TRUE(server.requests().empty());
}

TEST(TlsConfig, RefusesVerificationOffWithoutAReplacement) {
    const auto refused = net::TlsConfig::ReplacingVerification(net::PeerCheck{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "TLS configuration turns off certificate verification without a replacement check");
}

TEST_F(HttpsTest, DefaultVerificationUsesTheTrustStoreAndTheDialledName) {
    LoopbackServer server(ok, tls());
    const auto caFile = std::filesystem::temp_directory_path() / fmt::format("ov-net-ca-{}.pem", ::getpid());
    std::ofstream(caFile) << s_cert->pem();
    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::string saved = previous ? previous : "";

    // Not in the trust store: refused.
    ::setenv("SSL_CERT_FILE", "/nonexistent", 1);
    auto untrusted = net::HttpClient({}).Do(base::Context::background(), post(server.url()));
    ASSERT_FALSE(untrusted);
    EXPECT_NE(untrusted.error().text().find("tls: failed to verify certificate: "), std::string::npos)
        << untrusted.error().text();

    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);
    auto trusted = net::HttpClient({}).Do(base::Context::background(), post(server.url()));
    EXPECT_TRUE(trusted) << trusted.error().text();

    // Trusted, but the name checked is not in the certificate.
    net::ClientOptions other;
    other.tls = net::TlsConfig{};
    other.tls->serverName = "other.test";
    auto misnamed = net::HttpClient(other).Do(base::Context::background(), post(server.url()));
    ASSERT_FALSE(misnamed);
    EXPECT_NE(misnamed.error().text().find("hostname mismatch"), std::string::npos) << misnamed.error().text();

    if (previous)
        ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
    else
        ::unsetenv("SSL_CERT_FILE");
    std::filesystem::remove(caFile);
}

TEST_F(HttpsTest, VersionBoundsAreHonoured) {
    LoopbackServer server(ok, tls(TLS1_2_VERSION));
    net::DialOptions dial;
    dial.tls = net::TlsConfig::FetchWithoutVerification();
    dial.tls->minVersion = net::TlsVersion::Tls12;
    auto conn = net::Conn::Dial(base::Context::background(), "127.0.0.1", server.port(), dial);
    ASSERT_TRUE(conn) << conn.error().text();
    EXPECT_EQ((*conn)->tlsVersion(), "TLSv1.2");
    conn->reset();

    dial.tls->minVersion = net::TlsVersion::Tls13;
    auto refused = net::Conn::Dial(base::Context::background(), "127.0.0.1", server.port(), dial);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text().rfind("tls handshake: ", 0), 0u) << refused.error().text();
}

TEST(HttpClientDigest, AnswersOneChallengeAndResendsTheBody) {
    struct Case {
        const char* name;
        std::string challenge;
    };
    const Case cases[] = {
        {"MD5 with qop", R"(Digest realm="cam", qop="auth", nonce="n1", opaque="op")"},
        {"SHA-256 among several",
         R"(Digest realm="cam", nonce="n1", algorithm=MD5, Digest realm="cam", nonce="n2", algorithm=SHA-256, qop=auth)"},
        {"legacy without qop", R"(digest realm=cam nonce=n1)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const nettest::ReceivedRequest& req, int index) {
            if (index == 0) return Reply{httpResponse(401, "no", {{"WWW-Authenticate", c.challenge}})};
            return Reply{httpResponse(200, req.body)};
        });
        net::ClientOptions opts;
        opts.digest = net::DigestCredentials{"admin", "secret"};
        auto resp = net::HttpClient(opts).Do(base::Context::background(), post(server.url("/p?q"), "payload"));
        ASSERT_TRUE(resp) << resp.error().text();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->body, "payload");
        const auto got = server.requests();
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[0].header("Authorization"), "");
        const std::string auth(got[1].header("Authorization"));
        EXPECT_EQ(auth.rfind("Digest username=\"admin\", realm=\"cam\"", 0), 0u) << auth;
        EXPECT_NE(auth.find("uri=\"/p?q\""), std::string::npos) << auth;
        EXPECT_EQ(auth.find("secret"), std::string::npos);
    }
}

TEST(HttpClientDigest, ReturnsA401ItCannotOrMayNotAnswer) {
    struct Case {
        const char* name;
        std::optional<net::DigestCredentials> cred;
        std::string challenge;
        std::size_t requests;
    };
    const Case cases[] = {
        {"second challenge is final", net::DigestCredentials{"admin", "wrong"}, R"(Digest realm="cam", nonce="n")", 2},
        {"no credentials configured", std::nullopt, R"(Digest realm="cam", nonce="n")", 1},
        {"only Basic offered", net::DigestCredentials{"admin", "pw"}, R"(Basic realm="cam")", 1},
        {"unsupported algorithm", net::DigestCredentials{"admin", "pw"},
         R"(Digest realm="cam", nonce="n", algorithm=SHA-512-256)", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackServer server([&](const nettest::ReceivedRequest&, int) {
            return Reply{httpResponse(401, "denied", {{"WWW-Authenticate", c.challenge}})};
        });
        net::ClientOptions opts;
        opts.digest = c.cred;
        auto resp = net::HttpClient(opts).Do(base::Context::background(), post(server.url()));
        ASSERT_TRUE(resp) << resp.error().text();
        EXPECT_EQ(resp->status, 401);
        EXPECT_EQ(resp->body, "denied");
        EXPECT_EQ(server.requests().size(), c.requests);
    }
}

TEST(HttpClient, RefusesHeaderInjectionAndMasksPasswords) {
    net::Request bad = post("http://user:pw@127.0.0.1:1/");
    bad.headers = {{"X-Evil", "a\r\nInjected: yes"}};
    auto resp = net::HttpClient({}).Do(base::Context::background(), bad);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(), "Post \"http://user:***@127.0.0.1:1/\": invalid header field value for \"X-Evil\"");
}

}  // namespace
