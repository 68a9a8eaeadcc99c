// SPDX-License-Identifier: Apache-2.0
#include <filesystem>

#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

TEST(CamsimScenario, ReadyExamplesStart) {
    // Counts the example files actually loaded, so an empty or misplaced scenario directory fails
    // the test instead of passing with nothing checked.
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(CAMSIM_SCENARIOS_DIR)) {
        // Only .json files are scenarios; any other file in the directory is skipped and not
        // counted.
        if (entry.path().extension() != ".json") continue;
        // Names the file in every failure raised during this iteration.
        SCOPED_TRACE(entry.path().filename().string());
        ++count;
        auto s = camsim::loadScenario(entry.path());
        ASSERT_TRUE(s) << s.error().text();
        // Fixed ports in an example must not collide with anything on the test machine.
        s->protocols.http.port = 0;
        s->protocols.https.port = 0;
        // Read before the scenario is moved into the camera on the next line, because the
        // moved-from object is not read again here.
        const bool digest = s->credentials.httpDigest;
        auto cam = camsim::Camera::start(std::move(*s));
        ASSERT_TRUE(cam) << cam.error().text();
        Soap soap(**cam);
        // Soap::call sends only a WS-Security UsernameToken and no HTTP Authorization header. A
        // scenario that demands HTTP Digest must therefore refuse with 401, and every other
        // scenario must answer 200.
        EXPECT_EQ(soap.call("<GetSystemDateAndTime " + std::string(kDevice) + "/>").status, digest ? 401 : 200);
    }
    EXPECT_GE(count, 1);
}

TEST(CamsimScenario, ParsesTheDocumentedFields) {
    // Sets every documented section at once, using values that differ from what an unset field
    // would give, so a field the parser silently ignores shows up as a mismatch below.
    auto s = camsim::parseScenario(R"({
      "name": "sample",
      "credentials": {"username": "root", "password": "pw", "http_digest": true, "created_window_seconds": 30},
      "clock_skew_seconds": -90,
      "protocols": {"https": {"enabled": true, "port": 8443}, "tls_versions": ["1.3"], "report_rtsp": false},
      "services": {"advanced_security": {"xaddr": "http://192.0.2.1/onvif/security"}, "media2": {"advertised": false}},
      "capabilities": {"maximum_number_of_keys": null, "setup_duration": "PT45S", "media_signing": true,
                       "signature_algorithms": ["1.2.840.10045.4.3.2"]},
      "timing": {"key_generation_seconds": 0.25, "activation_delay_seconds": 2},
      "inventory": {"keys": [{"id": "k", "algorithm": "rsa-2048"}],
                    "certificates": [{"id": "c", "key_id": "k", "not_after_days": 29, "content_base64": "AAEC"}]},
      "faults": {"GetServices": {"action": "drop", "count": 2}, "*": {"action": "delay", "delay_seconds": 0.5}},
      "quirks": {"omit_https_port": true, "omit_https_protocol": true, "self_signed_validity_shift_seconds": -60}
    })");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->credentials.username, "root");
    EXPECT_TRUE(s->credentials.httpDigest);
    // created_window_seconds 30 becomes a 30-second duration, and clock_skew_seconds may be
    // negative, as -90 shows.
    EXPECT_EQ(s->credentials.createdWindow, 30s);
    EXPECT_EQ(s->clockSkew, -90s);
    EXPECT_EQ(s->protocols.https.port, 8443);
    // A tls_versions list holding only "1.3" makes TLS 1.3 the minimum accepted version.
    EXPECT_EQ(s->protocols.tlsMin, camsim::TlsVersion::Tls13);
    EXPECT_FALSE(s->protocols.reportRtsp);
    EXPECT_EQ(s->services.advancedSecurity.xaddr, "http://192.0.2.1/onvif/security");
    EXPECT_FALSE(s->services.media2.advertised);
    // An explicit null leaves the optional key limit empty, while maximum_number_of_certificates,
    // never given, reads back as 16.
    EXPECT_FALSE(s->capabilities.maximumNumberOfKeys.has_value());
    EXPECT_EQ(s->capabilities.maximumNumberOfCertificates, 16);
    EXPECT_EQ(s->capabilities.setupDuration, "PT45S");
    ASSERT_EQ(s->capabilities.signatureAlgorithms.size(), 1u);
    // Fractional seconds become exact milliseconds: 0.25 gives 250ms, and the wildcard fault's
    // delay_seconds of 0.5 gives 500ms.
    EXPECT_EQ(s->timing.keyGeneration, 250ms);
    // not_after_days counts whole days, so 29 becomes 29 times 24 hours; content_base64 "AAEC"
    // comes back as the three bytes 0, 1, 2.
    EXPECT_EQ(s->inventory.certificates[0].notAfter, 24h * 29);
    EXPECT_EQ(s->inventory.certificates[0].content, (base::Bytes{0, 1, 2}));
    // Fault keys are stored exactly as written in the JSON, including the "*" entry, so lookups
    // use those same strings.
    EXPECT_EQ(s->faults.at("GetServices").action, camsim::FaultAction::Drop);
    EXPECT_EQ(s->faults.at("GetServices").count, 2);
    EXPECT_EQ(s->faults.at("*").delay, 500ms);
    EXPECT_EQ(s->quirks.selfSignedValidityShiftSeconds, -60);
    EXPECT_TRUE(s->quirks.omitHttpsProtocol);
}

TEST(CamsimScenario, ParsesTheBehavioursUnderChange) {
    // Covers the fields that change live behaviour: extra listening ports, per-algorithm key
    // timing, restart and reboot timing, keys that cannot be deleted, further fault actions,
    // quirks and extra users.
    auto s = camsim::parseScenario(R"({
      "protocols": {"http": {"port": 80, "extra_ports": [8080]}, "tls_session_resumption": true},
      "timing": {"key_generation_by_algorithm": {"rsa-4096": 20}, "restart_seconds": 1.5, "reboot_seconds": 3},
      "inventory": {"keys": [{"id": "k", "deletable": false}], "other_uses": ["k"],
                    "factory_https_common_name": "factory"},
      "faults": {"advanced_security:DeleteKey": {"action": "hold", "commit": false, "skip": 2},
                 "DeleteCertificate": {"action": "commit_then_drop"}, "GetAllKeys": {"action": "ignore"}},
      "quirks": {"reuse_ids": true, "restart_flap": true, "digest_stale": true},
      "users": [{"username": "op", "password": "pw", "level": "Operator"}]
    })");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->protocols.http.extraPorts, std::vector<std::uint16_t>{8080});
    EXPECT_TRUE(s->protocols.tlsSessionResumption);
    EXPECT_EQ(s->timing.keyGenerationByAlgorithm.at("rsa-4096"), 20s);
    // restart_seconds 1.5 must come back as 1500ms, so the fractional part is not truncated.
    EXPECT_EQ(s->timing.restart, 1500ms);
    EXPECT_EQ(s->timing.reboot, 3s);
    EXPECT_FALSE(s->inventory.keys[0].deletable);
    EXPECT_EQ(s->inventory.otherUses, std::vector<std::string>{"k"});
    EXPECT_EQ(s->inventory.factoryHttpsCommonName, "factory");
    // A service prefix before the colon stays part of the fault key as written.
    const auto& hold = s->faults.at("advanced_security:DeleteKey");
    EXPECT_EQ(hold.action, camsim::FaultAction::Hold);
    EXPECT_FALSE(hold.commit);
    EXPECT_EQ(hold.skip, 2);
    EXPECT_EQ(s->faults.at("DeleteCertificate").action, camsim::FaultAction::CommitThenDrop);
    EXPECT_EQ(s->faults.at("GetAllKeys").action, camsim::FaultAction::Ignore);
    EXPECT_TRUE(s->quirks.reuseIds && s->quirks.restartFlap && s->quirks.digestStale);
    ASSERT_EQ(s->users.size(), 1u);
    EXPECT_EQ(s->users[0].level, "Operator");
    // An unknown user level such as "Root" makes the whole scenario fail to parse.
    EXPECT_FALSE(camsim::parseScenario(R"({"users": [{"username": "x", "level": "Root"}]})"));
}

TEST(CamsimScenario, MistakesAreReportedWithTheirPlace) {
    // Each case pairs an input with a fragment the error text must contain, so the wording around
    // that fragment can change without breaking the test.
    struct Case {
        std::string name, json, want;
    };
    // Error texts name the failing field as a dotted path, with list positions in brackets, as in
    // inventory.paths[0].certificate_ids. The value 70000 is above the 65535 that a port can hold.
    const Case cases[] = {
        {"not JSON", "{", "not JSON"},
        {"unknown key", R"({"credentials": {"user": "x"}})", "credentials.user: unknown key"},
        {"wrong type", R"({"protocols": {"http": {"port": "80"}}})", "protocols.http.port: must be a whole number"},
        {"port out of range", R"({"protocols": {"http": {"port": 70000}}})", "protocols.http.port: must be between"},
        {"unknown fault action", R"({"faults": {"GetServices": {"action": "explode"}}})", "unknown action"},
        {"bad TLS version", R"({"protocols": {"tls_versions": ["1.1"]}})", "tls_versions"},
        {"list entry", R"({"inventory": {"paths": [{"id": "p", "certificate_ids": [1]}]}})",
         "inventory.paths[0].certificate_ids"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = camsim::parseScenario(c.json);
        // The ASSERT ends this case before s.error() could be read from a successful result.
        ASSERT_FALSE(s);
        EXPECT_NE(s.error().text().find(c.want), std::string::npos) << s.error().text();
    }
}

TEST(CamsimScenario, InventoryIsGeneratedRelativeToTheCameraClock) {
    // The manual clock fixes the simulator's time, so certificate validity can be compared
    // exactly.
    base::ManualClock clock(base::Time::fromCivil(2030, 6, 1, 12, 0, 0));
    // The 3600-second skew puts the camera clock one hour after the manual clock. "broken" carries
    // supplied bytes instead of generated content, and the " " entry in media_signing_assignments
    // is a malformed ID that is kept on purpose.
    auto s = camsim::parseScenario(R"({
      "credentials": {"password": "pw"},
      "clock_skew_seconds": 3600,
      "inventory": {
        "keys": [{"id": "ca_key", "algorithm": "ecc-p384", "has_private_key": false},
                 {"id": "leaf_key"}],
        "certificates": [
          {"id": "ca", "key_id": "ca_key", "common_name": "Test CA", "ca": true, "not_before_days": -1, "not_after_days": 31},
          {"id": "leaf", "key_id": "leaf_key", "issuer": "ca", "not_before_days": 0, "not_after_days": 29,
           "dns_names": ["cam.test"], "ip_addresses": ["127.0.0.1"]},
          {"id": "broken", "key_id": "leaf_key", "content_base64": "bm90IGEgY2VydGlmaWNhdGU="}],
        "paths": [{"id": "p", "certificate_ids": ["leaf", "ca"]}, {"id": "q", "certificate_ids": ["leaf"]}],
        "tls_server_assignments": ["p"],
        "media_signing_assignments": ["q", "p", " "]
      }
    })");
    ASSERT_TRUE(s) << s.error().text();
    auto cam = startCamera(*s, &clock);
    const auto state = cam->state();
    // Camera time is the manual clock plus the 3600-second skew, so 12:00 becomes 13:00.
    const base::Time now = base::Time::fromCivil(2030, 6, 1, 13, 0, 0);
    // Decodes DER into an X509 owned by a unique_ptr that frees it. d2i_X509 returns null on bad
    // input, and the ASSERT below catches that.
    auto parse = [](const base::Bytes& der) {
        const unsigned char* p = der.data();
        return std::unique_ptr<X509, decltype(&X509_free)>(d2i_X509(nullptr, &p, static_cast<long>(der.size())),
                                                           X509_free);
    };
    auto ca = parse(state.certificate("ca")->der);
    auto leaf = parse(state.certificate("leaf")->der);
    ASSERT_TRUE(ca && leaf);
    // The signature check proves the leaf was signed with the CA's key, and X509_check_issued
    // confirms that the CA's names and extensions link it to the leaf as its issuer.
    EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(ca.get())), 1);
    EXPECT_EQ(X509_check_issued(ca.get(), leaf.get()), X509_V_OK);
    // Turns notAfter into a base::Time by taking the difference from an ASN1 time set to Unix
    // second 0, so days * 86400 + secs is the Unix timestamp.
    auto notAfter = [](X509* x) {
        int days = 0, secs = 0;
        ASN1_TIME* ref = ASN1_TIME_set(nullptr, 0);
        ASN1_TIME_diff(&days, &secs, ref, X509_get0_notAfter(x));
        ASN1_TIME_free(ref);
        return base::Time::fromUnix(std::int64_t{days} * 86400 + secs);
    };
    // Validity counts from the skewed camera time, not from the manual clock: the leaf expires 29
    // days and the CA 31 days after 13:00, and not_before_days does not move these ends.
    EXPECT_EQ(notAfter(leaf.get()), now + 24h * 29);
    EXPECT_EQ(notAfter(ca.get()), now + 24h * 31);
    // Supplied content is stored byte for byte, not parsed or replaced.
    EXPECT_EQ(state.certificate("broken")->der, base::toBytes("not a certificate"));
    EXPECT_FALSE(state.key("ca_key")->hasPrivateKey);
    EXPECT_EQ(state.key("ca_key")->algorithm, "ecc-p384");
    // Shapes a client must cope with are kept as given.
    EXPECT_EQ(state.mediaSigningAssignments, (std::vector<std::string>{"q", "p", " "}));

    // Path p is assigned for TLS, but presentedChain fails when nothing on that port accepts a TLS
    // handshake.
    auto chain = presentedChain(cam->httpsPort());
    EXPECT_FALSE(chain);  // HTTPS is off in this scenario
    // Tokens are dated by the camera's (skewed) clock.
    Token t{"admin", "pw", now, {}, false};
    // Switches HTTPS on at runtime over plain HTTP, on the port the camera already reports as its
    // HTTPS port.
    auto on =
        send({cam->httpPort()}, envelope(fmt::format("<SetNetworkProtocols {}><NetworkProtocols><Name {}>HTTPS</Name>"
                                                     "<Enabled {}>true</Enabled><Port {}>{}</Port></NetworkProtocols>"
                                                     "</SetNetworkProtocols>",
                                                     kDevice, kSchema, kSchema, kSchema, cam->httpsPort()),
                                         t));
    ASSERT_TRUE(on);
    ASSERT_EQ(on->status, 200) << on->body;
    chain = presentedChain(cam->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    // The presented chain follows path p's order: leaf first, then the CA.
    EXPECT_EQ(*chain, (std::vector<base::Bytes>{state.certificate("leaf")->der, state.certificate("ca")->der}));
}

}  // namespace
}  // namespace camsimtest
