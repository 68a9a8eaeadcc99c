// SPDX-License-Identifier: Apache-2.0
// FetchPeer and the pinned configuration against real TLS servers on loopback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/context.h"
#include "net/conn.h"
#include "net/http_client.h"
#include "support/test_ca.h"
#include "tls_server.h"
#include "trust/certificate.h"
#include "trust/fetch_peer.h"
#include "trust/pinned_tls.h"
#include "trust/verification.h"

namespace trust {
namespace {

using namespace std::chrono_literals;
using trusttest::TlsServer;

// Sets an environment variable for one scope and restores what was there.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const std::string& value) : m_name(name) {
        if (const char* old = std::getenv(name)) m_old = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (m_old)
            ::setenv(m_name, m_old->c_str(), 1);
        else
            ::unsetenv(m_name);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    const char* m_name;
    std::optional<std::string> m_old;
};

TEST(FetchPeer, CopiesThePresentedChainLeafFirst) {
    // A CA-issued server identity presented with its intermediate.
    const auto root = support::selfSigned({.subject = "CN=Fetch Root", .ca = true});
    const auto intermediate = support::issue(root, {.subject = "CN=Fetch Intermediate", .ca = true});
    const auto leaf = support::issue(intermediate, {.subject = "CN=localhost", .dnsNames = {"localhost"}});
    TlsServer server({leaf, intermediate});

    const auto chain = FetchPeer(base::Context::background(), "127.0.0.1", server.port());
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(*chain, (std::vector<base::Bytes>{leaf.der, intermediate.der}));
}

TEST(FetchPeer, FetchesLegacyIdentitiesToo) {
    // An old camera's 1024-bit RSA identity signed with SHA-1: it must still be shown, not refused.
    const auto legacy = support::selfSigned({.subject = "CN=legacy", .digest = "SHA1"}, support::Key::rsa(1024));
    TlsServer server({legacy});
    const auto chain = FetchPeer(base::Context::background(), "127.0.0.1", server.port());
    ASSERT_TRUE(chain) << chain.error().text();
    EXPECT_EQ(*chain, std::vector<base::Bytes>{legacy.der});
}

TEST(FetchPeer, SendsTheHostAsServerNameUnlessItIsAnAddress) {
    // Any identity will do: nothing is verified.
    const auto self = support::selfSigned({.subject = "CN=sni"});
    TlsServer v4({self});
    TlsServer v6({self}, "::1");

    ASSERT_TRUE(FetchPeer(base::Context::background(), "localhost", v4.port()));
    ASSERT_TRUE(FetchPeer(base::Context::background(), "127.0.0.1", v4.port()));
    // An IPv6 literal is dialled as [::1]:port.
    const auto viaV6 = FetchPeer(base::Context::background(), "::1", v6.port());
    ASSERT_TRUE(viaV6) << viaV6.error().text();
    EXPECT_EQ(*viaV6, std::vector<base::Bytes>{self.der});

    EXPECT_EQ(v4.serverNames(), (std::vector<std::string>{"localhost", ""}));
    EXPECT_EQ(v6.serverNames(), std::vector<std::string>{""});
}

TEST(FetchPeer, DialFailures) {
    const auto port = trusttest::closedPort();
    const auto refused = FetchPeer(base::Context::background(), "127.0.0.1", port);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().text().starts_with("open TLS connection: dial tcp 127.0.0.1:" + std::to_string(port)))
        << refused.error().text();
    EXPECT_TRUE(refused.error().is(base::ErrorKind::ConnectionRefused));

    // An IPv6 literal is written in brackets before the port.
    const auto refused6 = FetchPeer(base::Context::background(), "::1", port);
    ASSERT_FALSE(refused6);
    EXPECT_TRUE(refused6.error().text().starts_with("open TLS connection: dial tcp [::1]:" + std::to_string(port)))
        << refused6.error().text();

    // A server that accepts the connection but never speaks TLS: the context's deadline ends it.
    trusttest::SilentServer silent;
    const auto start = std::chrono::steady_clock::now();
    const auto late = FetchPeer(base::Context::background().withTimeout(300ms), "127.0.0.1", silent.port());
    ASSERT_FALSE(late);
    EXPECT_TRUE(late.error().is(base::errDeadlineExceeded())) << late.error().text();
    EXPECT_TRUE(late.error().text().starts_with("open TLS connection: ")) << late.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

    auto [ctx, cancel] = base::Context::background().withCancel();
    std::thread canceler([cancel = cancel] {
        std::this_thread::sleep_for(100ms);
        cancel();
    });
    const auto canceled = FetchPeer(ctx, "127.0.0.1", silent.port());
    canceler.join();
    ASSERT_FALSE(canceled);
    EXPECT_TRUE(canceled.error().is(base::errCanceled())) << canceled.error().text();
}

class PinnedTLSConfigTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // An expired certificate whose name fits nothing: the pin alone decides.
        pinned = new support::Cert(support::selfSigned({.subject = "CN=old camera",
                                                        .notBefore = support::fromNow(-std::chrono::days(400)),
                                                        .notAfter = support::fromNow(-std::chrono::days(35))}));
        // What another camera (or an impostor at the same address) presents.
        other = new support::Cert(support::selfSigned({.subject = "CN=old camera"}));
    }
    static void TearDownTestSuite() {
        delete pinned;
        delete other;
    }
    static base::Result<net::Response> get(const TlsServer& server, const net::TlsConfig& tls) {
        net::ClientOptions opts;
        opts.tls = tls;
        const net::HttpClient client(opts);
        net::Request req;
        req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/onvif/device_service";
        return client.Do(base::Context::background().withTimeout(10s), req);
    }
    static inline support::Cert* pinned = nullptr;
    static inline support::Cert* other = nullptr;
};

TEST_F(PinnedTLSConfigTest, HttpsClientTrustsExactlyThePin) {
    TlsServer pinnedServer({*pinned});
    TlsServer otherServer({*other});
    const auto cfg = PinnedTLSConfig("camera.example", pinned->der);

    const auto ok = get(pinnedServer, cfg);
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, "ok");
    EXPECT_EQ(pinnedServer.serverNames(), std::vector<std::string>{"camera.example"});

    const auto refused = get(otherServer, cfg);
    ASSERT_FALSE(refused);
    const std::string want = "TLS certificate pin mismatch: presented " + Fingerprint(other->der);
    EXPECT_TRUE(refused.error().text().ends_with(want)) << refused.error().text();

    // Without the pin the same expired, misnamed certificate is refused by normal verification.
    net::TlsConfig normal;
    normal.serverName = "camera.example";
    EXPECT_FALSE(get(pinnedServer, normal));
}

TEST_F(PinnedTLSConfigTest, ChecksOnlyTheLeafAgainstItsOwnCopy) {
    auto pin = pinned->der;
    const auto cfg = PinnedTLSConfig("camera.example", pin);
    pin.assign(pin.size(), 0);
    EXPECT_EQ(cfg.minVersion, net::TlsVersion::Tls12);
    EXPECT_FALSE(cfg.verifiesByDefault());
    const auto& check = cfg.replacementCheck();
    ASSERT_TRUE(check);

    EXPECT_TRUE(check({pinned->der, other->der}));
    // The pinned certificate further down a chain is no match.
    const auto behind = check({other->der, pinned->der});
    ASSERT_FALSE(behind);
    EXPECT_EQ(behind.error().text(), "TLS certificate pin mismatch: presented " + Fingerprint(other->der));
    const auto none = check({});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(), "TLS peer returned no certificate");
}

// Unpinned HTTPS and the inspection verdict apply one host rule: subject alternative names only.
TEST(HostRule, ConnectionAndVerdictAgree) {
    struct Case {
        const char* name;
        support::CertSpec spec;
        std::string host;      // what the client dials and Verify judges
        std::string mismatch;  // empty when the name matches
    };
    const Case cases[] = {
        // Older cameras name themselves only in the common name: no longer a match anywhere.
        {"common name only", {.subject = "CN=camera.example"}, "camera.example", "hostname mismatch"},
        {"common name only, address", {.subject = "CN=127.0.0.1"}, "127.0.0.1", "IP address mismatch"},
        {"DNS SAN", {.subject = "CN=other", .dnsNames = {"camera.example"}}, "camera.example", ""},
        {"IP SAN", {.subject = "CN=other", .ipAddresses = {"127.0.0.1"}}, "127.0.0.1", ""},
        // A DNS SAN that reads like the address is no IP SAN.
        {"address as DNS SAN", {.subject = "CN=other", .dnsNames = {"127.0.0.1"}}, "127.0.0.1", "IP address mismatch"},
        {"whole-label wildcard", {.subject = "CN=other", .dnsNames = {"*.cams.example"}}, "cam1.cams.example", ""},
        {"partial wildcard",
         {.subject = "CN=other", .dnsNames = {"cam*.cams.example"}},
         "cam1.cams.example",
         "hostname mismatch"},
    };
    const auto store = std::filesystem::temp_directory_path() / ("ov-host-rule-" + std::to_string(::getpid()));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto cert = support::selfSigned(c.spec);
        TlsServer server({cert});
        std::ofstream(store, std::ios::trunc) << cert.pem();
        const ScopedEnv trustStore("SSL_CERT_FILE", store.string());

        net::ClientOptions opts;
        opts.tls = net::TlsConfig{};
        if (!net::isIpAddress(c.host)) opts.tls->serverName = c.host;  // dialled at 127.0.0.1 under this name
        net::Request req;
        req.url = "https://127.0.0.1:" + std::to_string(server.port()) + "/";
        const auto resp = net::HttpClient(opts).Do(base::Context::background().withTimeout(10s), req);

        const auto verdict = Verify(c.host, {cert.der}, std::vector<base::Bytes>{cert.der}, support::now());
        ASSERT_TRUE(verdict) << verdict.error().text();
        EXPECT_EQ(verdict->NameMatches, c.mismatch.empty());
        EXPECT_EQ(verdict->TrustError, c.mismatch);
        if (c.mismatch.empty()) {
            EXPECT_TRUE(resp) << resp.error().text();
        } else {
            ASSERT_FALSE(resp);
            EXPECT_TRUE(resp.error().text().ends_with("tls: failed to verify certificate: " + c.mismatch))
                << resp.error().text();
        }
    }
    std::filesystem::remove(store);
}

}  // namespace
}  // namespace trust
