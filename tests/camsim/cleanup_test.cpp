// SPDX-License-Identifier: Apache-2.0
// What cleanup relies on in the simulator: a camera that drops keys with their certificates, and the
// leftovers scenario whose unused objects the camera really lets go of.
#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

std::string deleteOp(std::string_view kind, std::string_view id) {
    // DeleteCertificationPath / DeleteCertificate / DeleteKey, each with its own ID element.
    const std::string element = kind == "CertificationPath" ? "CertificationPathID" : std::string(kind) + "ID";
    return fmt::format("<Delete{0} {1}><{2}>{3}</{2}></Delete{0}>", kind, kSecurity, element, id);
}

std::vector<std::string> keyIds(const camsim::State& s) {
    std::vector<std::string> ids;
    for (const auto& k : s.keys) ids.push_back(k.id);
    std::ranges::sort(ids);
    return ids;
}

// k1 holds two certificates, k2 one; kf is a factory key under a removable certificate; ko is used
// outside TLS (802.1X).
camsim::Scenario sharedKeys(bool quirk) {
    auto s = plainScenario();
    for (const char* id : {"k1", "k2", "kf", "ko"}) {
        camsim::InventoryKey k;
        k.id = id;
        k.deletable = k.id != "kf";
        s.inventory.keys.push_back(std::move(k));
    }
    for (const auto& [id, key] : {std::pair{"c1a", "k1"}, {"c1b", "k1"}, {"c2", "k2"}, {"cf", "kf"}, {"co", "ko"}}) {
        camsim::InventoryCertificate c;
        c.id = id;
        c.keyId = key;
        s.inventory.certificates.push_back(std::move(c));
    }
    s.inventory.otherUses = {"ko"};
    s.quirks.deleteKeyWithCertificate = quirk;
    return s;
}

TEST(CamsimCleanupQuirk, DeleteCertificateDropsAKeyNothingElseUses) {
    for (const bool quirk : {false, true}) {
        SCOPED_TRACE(quirk);
        auto cam = startCamera(sharedKeys(quirk));
        Soap soap(*cam);
        const auto remove = [&](std::string_view cert) {
            EXPECT_EQ(soap.call(deleteOp("Certificate", cert)).status, 200) << cert;
        };
        remove("c2");
        EXPECT_EQ(cam->state().keys.size(), quirk ? 3u : 4u);
        // The first of two certificates leaves the key to the second.
        remove("c1a");
        EXPECT_EQ(cam->state().keys.size(), quirk ? 3u : 4u);
        remove("c1b");
        // Factory keys and keys in other use stay whatever the quirk.
        remove("cf");
        remove("co");
        const std::vector<std::string> want =
            quirk ? std::vector<std::string>{"kf", "ko"} : std::vector<std::string>{"k1", "k2", "kf", "ko"};
        EXPECT_EQ(keyIds(cam->state()), want);
    }
}

TEST(CamsimCleanupQuirk, FollowsTheWorkNotTheAnswer) {
    struct Case {
        std::string name;
        camsim::FaultAction action;
        bool keyGone;
    };
    const Case cases[] = {
        {"ignored delete keeps both", camsim::FaultAction::Ignore, false},
        {"failed delete keeps both", camsim::FaultAction::Fault, false},
        {"committed delete with a fault answer", camsim::FaultAction::CommitThenFail, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = sharedKeys(true);
        camsim::OperationFault fault;
        fault.action = c.action;
        s.faults["DeleteCertificate"] = fault;
        auto cam = startCamera(s);
        (void)Soap(*cam).call(deleteOp("Certificate", "c2"));
        const auto state = cam->state();
        EXPECT_EQ(state.key("k2") == nullptr, c.keyGone);
        EXPECT_EQ(state.certificate("c2") == nullptr, c.keyGone);
    }
}

TEST(CamsimCleanupQuirk, NamedInScenarios) {
    EXPECT_FALSE(camsim::Quirks{}.deleteKeyWithCertificate);
    auto s = camsim::parseScenario(R"({"quirks": {"delete_key_with_certificate": true}})");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(s->quirks.deleteKeyWithCertificate);
}

// ---- the leftovers scenario ---------------------------------------------------------------------

// What the scenario is for: this program's and "Tarnwick"'s unused objects are leftovers; the assigned
// identity, vendor, factory, media-signing, shared-key and near-miss objects are not.
const std::vector<std::string> kLeftoverPaths = {"self_signed_path_1", "self_signed_path_2", "tarnwick_path",
                                                 "tls_path_previous"};
const std::vector<std::string> kLeftoverCertificates = {"self_signed_cert_1", "self_signed_cert_2", "shared_key_cert",
                                                        "tarnwick_cert", "tls_cert_previous"};
const std::vector<std::string> kLeftoverKeys = {"bootstrap_key", "self_signed_key_1", "self_signed_key_2",
                                                "tarnwick_key",  "tls_key_previous",  "tls_key_unfinished"};

std::unique_ptr<camsim::Camera> startLeftovers() {
    auto s = camsim::loadScenario(std::filesystem::path(CAMSIM_SCENARIOS_DIR) / "leftovers.json");
    if (!s) throw std::runtime_error(s.error().text());
    s->credentials.password = kPassword;
    return startCamera(std::move(*s));
}

TEST(CamsimLeftoversScenario, PresentsTheAssignedIdentityAndServesBothSigningPaths) {
    auto cam = startLeftovers();
    const auto state = cam->state();
    EXPECT_EQ(state.tlsServerAssignments, std::vector<std::string>{"tls_path_current"});
    EXPECT_EQ(state.mediaSigningAssignments,
              (std::vector<std::string>{"factory_signing_path", "signing_path_current"}));
    auto chain = presentedChain(cam->httpsPort());
    ASSERT_TRUE(chain) << chain.error().text();
    ASSERT_EQ(chain->size(), 2u);
    EXPECT_EQ((*chain)[0], state.certificate("tls_cert_current")->der);
    EXPECT_EQ((*chain)[1], state.certificate("site_ca_cert")->der);
    // The old CA identity was issued by the same CA that the current path still lists.
    EXPECT_EQ(state.path("tls_path_previous")->certificateIds,
              (std::vector<std::string>{"tls_cert_previous", "site_ca_cert"}));
}

TEST(CamsimLeftoversScenario, LeftoversGoAndEverythingElseIsHeld) {
    auto cam = startLeftovers();
    Soap soap(*cam);
    const auto before = cam->state();
    const auto presented = presentedChain(cam->httpsPort());
    ASSERT_TRUE(presented) << presented.error().text();

    // Objects kept for a reason the camera itself enforces refuse deletion even after the leftovers went.
    const auto refusals = [&] {
        struct Case {
            std::string kind, id, code;
        };
        const Case cases[] = {
            {"CertificationPath", "tls_path_current", "ter:ReferenceExists"},
            {"CertificationPath", "factory_signing_path", "ter:OperationProhibited"},
            {"CertificationPath", "signing_path_current", "ter:ReferenceExists"},
            {"CertificationPath", "dot1x_path", "ter:ReferenceExists"},
            {"Certificate", "site_ca_cert", "ter:ReferenceExists"},
            {"Certificate", "imported_cert", "ter:ReferenceExists"},
            {"Certificate", "factory_signing_cert", "ter:OperationProhibited"},
            {"Key", "shared_key", "ter:ReferenceExists"},
            {"Key", "factory_signing_key", "ter:OperationProhibited"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_TRUE(hasCode(soap.call(deleteOp(c.kind, c.id)), c.code));
        }
    };
    refusals();

    for (const auto& id : kLeftoverPaths) EXPECT_EQ(soap.call(deleteOp("CertificationPath", id)).status, 200) << id;
    for (const auto& id : kLeftoverCertificates) EXPECT_EQ(soap.call(deleteOp("Certificate", id)).status, 200) << id;
    for (const auto& id : kLeftoverKeys) EXPECT_EQ(soap.call(deleteOp("Key", id)).status, 200) << id;
    refusals();

    const auto after = cam->state();
    EXPECT_EQ(after.paths.size() + kLeftoverPaths.size(), before.paths.size());
    EXPECT_EQ(after.certificates.size() + kLeftoverCertificates.size(), before.certificates.size());
    EXPECT_EQ(after.keys.size() + kLeftoverKeys.size(), before.keys.size());
    // Near misses of the managed aliases are among what stays.
    for (const char* id : {"lowercase_key", "truncated_key", "spaced_key", "unnamed_key", "bootstrap_old_key",
                           "tarnwick_backup_key", "signing_key_previous", "imported_key"}) {
        EXPECT_NE(after.key(id), nullptr) << id;
    }
    EXPECT_EQ(after.tlsServerAssignments, before.tlsServerAssignments);
    EXPECT_EQ(after.mediaSigningAssignments, before.mediaSigningAssignments);
    const auto still = presentedChain(cam->httpsPort());
    ASSERT_TRUE(still) << still.error().text();
    EXPECT_EQ(*still, *presented);
}

}  // namespace
}  // namespace camsimtest
