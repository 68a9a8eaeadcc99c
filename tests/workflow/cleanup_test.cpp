// SPDX-License-Identifier: Apache-2.0
// Cleanup planning without a camera: managed aliases, the generic selection over hand-made
// inventories, archive names, the plan file and the description text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/bytes.h"
#include "workflow/cleanup.h"

namespace workflow {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Matching is sensitive to case and to leading or trailing spaces. The first name is accepted with
// the suffixes shown except the Media Signing forms; the other two names are accepted only
// exactly.
TEST(ManagedAlias, NearMisses) {
    struct Case {
        const char* alias;
        bool want;
    };
    const Case cases[] = {
        {"Orbelin Vestrel", true},
        {"Orbelin Vestrel CA certificate", true},
        {"Orbelin Vestrel2", true},
        {"Orbelin Vestrel Media Signing", false},
        {"Orbelin Vestrel Media Signing enrollment E1 key", false},
        {"Orbelin Vestrel Media Signingx", false},
        {"Orbelin Vestrel Media", true},
        {"orbelin vestrel", false},
        {" Orbelin Vestrel", false},
        {"Orbelin Vestre", false},
        {"Tarnwick", true},
        {"Tarnwick ", false},
        {"Tarnwick key", false},
        {"tarnwick", false},
        {"Orbelin TLS bootstrap", true},
        {"Orbelin TLS bootstrap key", false},
        {"", false},
        {"vendor", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alias);
        EXPECT_EQ(managedAlias(c.alias), c.want);
    }
}

// One-byte content is enough here, because the generic planner tested in this file never computes
// evidence from the DER.
onvif::Certificate cert(std::string id, std::string key, std::string alias) {
    return {.ID = std::move(id), .KeyID = std::move(key), .Alias = std::move(alias), .Content = base::Bytes{1}};
}

// Every certificate goes into certificateObjects; only the describable ones into Certificates.
Inspection inventory(std::vector<onvif::Key> keys, std::vector<onvif::Certificate> certs,
                     std::vector<onvif::Path> paths, std::vector<std::string> assigned = {},
                     std::vector<std::string> signing = {}) {
    // Every certificate goes into both lists, so the certificate tests below see all of them as
    // describable unless a test adds extras.
    Inspection i;
    i.DeviceURL = "http://127.0.0.1:80/onvif/device_service";
    i.SecurityURL = "http://127.0.0.1:80/onvif/security";
    i.Keys = std::move(keys);
    // Certificates is filled before certs is moved into certificateObjects, which would leave
    // certs empty.
    for (const auto& c : certs) i.Certificates.push_back({.Object = c});
    i.certificateObjects = std::move(certs);
    i.Paths = std::move(paths);
    i.AssignedPathIDs = std::move(assigned);
    i.MediaSigningPathIDs = std::move(signing);
    return i;
}

constexpr const char* kVestrel = "Orbelin Vestrel";

// Hand-made inventory covering each reason to keep an object: assigned, referenced by an unmanaged
// path, in Media Signing use, an unmanaged alias, or a key still used by a certificate.
// "p-factory" is absent from Paths, so unknown signing IDs must be tolerated.
TEST(CleanupPlanGeneric, SelectsOnlyUnreferencedManagedObjects) {
    const Inspection i = inventory(
        {
            {.ID = "k-assigned", .Alias = kVestrel},
            {.ID = "k-old", .Alias = kVestrel},
            {.ID = "k-shared", .Alias = kVestrel},
            {.ID = "k-vendor", .Alias = "vendor"},
            {.ID = "k-loose", .Alias = "Tarnwick"},
            {.ID = "k-signing", .Alias = kVestrel},
            {.ID = "k-unparsable", .Alias = kVestrel},
        },
        {
            cert("c-assigned", "k-assigned", kVestrel),
            cert("c-old", "k-old", kVestrel),
            cert("c-in-vendor-path", "k-shared", kVestrel),
            cert("c-shared-old", "k-shared", kVestrel),
            cert("c-vendor", "k-vendor", "vendor"),
            cert("c-signing", "k-signing", "Orbelin Vestrel Media Signing enrollment E1 certificate"),
            cert("c-loose", "", "Orbelin TLS bootstrap"),
        },
        {
            {.ID = "p-assigned", .Alias = kVestrel, .CertificateIDs = {"c-assigned"}},
            {.ID = "p-old", .Alias = kVestrel, .CertificateIDs = {"c-old"}},
            {.ID = "p-vendor", .Alias = "vendor", .CertificateIDs = {"c-in-vendor-path"}},
            {.ID = "p-signing", .Alias = kVestrel, .CertificateIDs = {"c-signing"}},
        },
        {"p-assigned"}, {"p-factory", "p-signing"});
    Inspection withJunk = i;
    // Not describable, so only in certificateObjects: its key must still count as used.
    withJunk.certificateObjects.push_back(cert("c-junk", "k-unparsable", "vendor"));

    const CleanupPlan plan = cleanupPlan(withJunk);
    EXPECT_EQ(plan.DeviceURL, i.DeviceURL);
    // p-assigned is assigned, p-vendor is unmanaged and p-signing is in Media Signing use, so only
    // p-old qualifies.
    EXPECT_THAT(plan.PathIDs, ElementsAre("p-old"));
    // c-old is freed with p-old, c-shared-old and c-loose are unreferenced and managed, and the
    // list comes out sorted.
    EXPECT_THAT(plan.CertificateIDs, ElementsAre("c-loose", "c-old", "c-shared-old"));
    // k-shared stays for c-in-vendor-path, k-assigned for c-assigned, k-signing for c-signing, and
    // k-unparsable for c-junk.
    EXPECT_THAT(plan.KeyIDs, ElementsAre("k-loose", "k-old"));
    EXPECT_THAT(plan.RetainedPathIDs, IsEmpty());
    EXPECT_THAT(plan.Notes, IsEmpty());
    // A generic plan has no journal action.
    EXPECT_EQ(plan.Action, "");

    // The unparsable certificate is the only thing keeping its key.
    EXPECT_THAT(cleanupPlan(i).KeyIDs, ElementsAre("k-loose", "k-old", "k-unparsable"));
    // Adding c-junk changes only which keys are freed; planning the same inspection twice gives an
    // equal plan.
    EXPECT_EQ(cleanupPlan(withJunk), plan);
}

// The reference chain p-admin → c1 → k1 survives, even though p-mine also lists c1 and is deleted;
// only c2 and k2 belong to p-mine alone.
TEST(CleanupPlanGeneric, NestedReferencesFollowTheKeptObject) {
    // A managed chain under an unmanaged path: path keeps certificate keeps key.
    const Inspection i =
        inventory({{.ID = "k1", .Alias = kVestrel}, {.ID = "k2", .Alias = kVestrel}},
                  {cert("c1", "k1", kVestrel), cert("c2", "k2", kVestrel)},
                  {{.ID = "p-admin", .Alias = "", .CertificateIDs = {"c1"}},
                   {.ID = "p-mine", .Alias = "Orbelin Vestrel CA path", .CertificateIDs = {"c2", "c1"}}});
    const CleanupPlan plan = cleanupPlan(i);
    EXPECT_THAT(plan.PathIDs, ElementsAre("p-mine"));
    EXPECT_THAT(plan.CertificateIDs, ElementsAre("c2"));
    EXPECT_THAT(plan.KeyIDs, ElementsAre("k2"));
}

// Journals without a stage protect what they name: a path keeps its certificates and their keys,
// and a bare KeyID keeps that key. A journal naming a missing object, k-gone, adds no note.
TEST(CleanupPlanGeneric, UnfinishedEnrollmentKeepsItsObjects) {
    const Inspection i =
        inventory({{.ID = "k-new", .Alias = "Orbelin Vestrel CA enrollment"}, {.ID = "k-old", .Alias = kVestrel}},
                  {cert("c-new", "k-new", "Orbelin Vestrel CA certificate"), cert("c-old", "k-old", kVestrel)},
                  {{.ID = "p-new", .Alias = "Orbelin Vestrel CA path", .CertificateIDs = {"c-new"}}});
    Journal pathCreated{.NewPathID = "p-new"};
    Journal keyOnly{.KeyID = "k-new"};
    const CleanupPlan plan = cleanupPlan(i, {{"/j/a.enrollment.json", pathCreated},
                                             {"/j/b.enrollment.json", keyOnly},
                                             {"/j/c.enrollment.json", Journal{.KeyID = "k-gone"}}});
    EXPECT_THAT(plan.PathIDs, IsEmpty());
    EXPECT_THAT(plan.CertificateIDs, ElementsAre("c-old"));
    EXPECT_THAT(plan.KeyIDs, ElementsAre("k-old"));
    EXPECT_THAT(plan.RetainedPathIDs, ElementsAre("p-new"));
    EXPECT_THAT(plan.RetainedCertificateIDs, ElementsAre("c-new"));
    EXPECT_THAT(plan.RetainedKeyIDs, ElementsAre("k-new"));
    // Notes name only the journals that actually kept something, in the order of their paths.
    EXPECT_THAT(plan.Notes, ElementsAre(R"(kept for unfinished enrollment journal "/j/a.enrollment.json")",
                                        R"(kept for unfinished enrollment journal "/j/b.enrollment.json")"));
    // Still a generic plan: nothing to archive.
    EXPECT_EQ(plan.JournalPath, "");
}

// Strips a trailing ".enrollment.json", or else the last extension of the final name only (dots in
// directories count for nothing, with either separator), then appends ".closed-" plus the first 12
// hex digits of the digest and ".json".
TEST(CleanupArchivePath, NamesNextToTheJournal) {
    const std::string digest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    struct Case {
        const char* journal;
        const char* want;
    };
    const Case cases[] = {
        {"camera.enrollment.json", "camera.closed-0123456789ab.json"},
        {"/data/x/camera.enrollment.json", "/data/x/camera.closed-0123456789ab.json"},
        {"plan.json", "plan.closed-0123456789ab.json"},
        {"dir.v2/journal", "dir.v2/journal.closed-0123456789ab.json"},
        {"C:\\a.b\\journal", "C:\\a.b\\journal.closed-0123456789ab.json"},
        {"journal", "journal.closed-0123456789ab.json"},
        {"a.tar.gz", "a.tar.closed-0123456789ab.json"},
        {".enrollment.json", ".closed-0123456789ab.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.journal);
        EXPECT_EQ(cleanupArchivePath(c.journal, digest), c.want);
    }
}

// A journal plan with every optional field set, shared by the file and description tests.
CleanupPlan journalPlan() {
    return {.DeviceURL = "http://127.0.0.1:80/onvif/device_service",
            .PathIDs = {"op"},
            .CertificateIDs = {"oc"},
            .KeyIDs = {},
            .RetainedKeyIDs = {"ok", "ok2"},
            .Notes = {"first", "second"},
            .JournalPath = "/j/camera.enrollment.json",
            .JournalSHA256 = std::string(64, 'a'),
            .ArchivePath = "/j/camera.closed-aaaaaaaaaaaa.json",
            .Action = std::string(kCleanupActionRetire)};
}

// A generic plan always writes the four list keys, even empty, and leaves out empty optional
// fields; a full plan writes its keys in the fixed order below. The file ends with a newline and
// decodes to equal plans.
TEST(CleanupPlanFile, WritesListsAlwaysAndReadsBack) {
    const CleanupPlan generic{.DeviceURL = "http://cam/onvif/device_service"};
    EXPECT_EQ(base::encodeJson(toJson(generic), false),
              R"({"device_url":"http://cam/onvif/device_service","path_ids":[],"certificate_ids":[],"key_ids":[]})");
    const std::vector<CleanupPlan> plans{generic, journalPlan()};
    const std::string file = encodeCleanupPlans(plans);
    EXPECT_EQ(file.back(), '\n');
    const auto json = base::Json::parse(file);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json[1].items()) keys.push_back(key);
    EXPECT_THAT(keys, ElementsAre("device_url", "path_ids", "certificate_ids", "key_ids", "retained_key_ids", "notes",
                                  "journal_path", "journal_sha256", "archive_path", "action"));
    const auto decoded = decodeCleanupPlans(file);
    ASSERT_TRUE(decoded) << decoded.error().text();
    EXPECT_EQ(*decoded, plans);
}

// The decoder demands a JSON array of objects with exact, case-sensitive key names and types.
// Missing lists are reported in field order: with path_ids present, certificate_ids is named
// first. An empty array decodes to no plans.
TEST(CleanupPlanFile, RefusesAnythingElse) {
    struct Case {
        const char* name;
        const char* text;
        const char* want;
    };
    const Case cases[] = {
        {"not json", "[{", "cleanup plan file is not valid JSON"},
        {"object", R"({"path_ids":[]})", "cleanup plan file is not a JSON array of plans"},
        {"array of strings", R"(["x"])", "cleanup plan file is not a JSON array of plans"},
        {"unknown key", R"([{"device_url":"u","path_ids":[],"certificate_ids":[],"key_ids":[],"extra":1}])",
         R"(cleanup plan: unknown key "extra")"},
        {"key in other case", R"([{"Device_URL":"u","path_ids":[],"certificate_ids":[],"key_ids":[]}])",
         R"(cleanup plan: unknown key "Device_URL")"},
        {"list as string", R"([{"device_url":"u","path_ids":"p1","certificate_ids":[],"key_ids":[]}])",
         R"(cleanup plan: "path_ids" has the wrong type)"},
        {"number in list", R"([{"device_url":"u","path_ids":[],"certificate_ids":[1],"key_ids":[]}])",
         R"(cleanup plan: "certificate_ids" must hold strings)"},
        {"null list", R"([{"device_url":"u","path_ids":[],"certificate_ids":[],"key_ids":null}])",
         R"(cleanup plan: "key_ids" has the wrong type)"},
        {"text as number", R"([{"device_url":"u","path_ids":[],"certificate_ids":[],"key_ids":[],"action":4}])",
         R"(cleanup plan: "action" has the wrong type)"},
        {"missing lists", R"([{"device_url":"u","path_ids":[]}])", R"(cleanup plan: "certificate_ids" is missing)"},
        {"missing url", R"([{"path_ids":[],"certificate_ids":[],"key_ids":[]}])",
         R"(cleanup plan: "device_url" is missing)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto decoded = decodeCleanupPlans(c.text);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().text(), c.want);
    }
    const auto none = decodeCleanupPlans("[]");
    ASSERT_TRUE(none);
    EXPECT_THAT(*none, IsEmpty());
}

// Retained IDs and notes alone do not make a plan non-empty; a journal path does, since its
// archive step still has to run.
TEST(CleanupPlan, EmptyMeansNothingToDeleteAndNoJournal) {
    EXPECT_TRUE((CleanupPlan{.RetainedPathIDs = {"p"}, .Notes = {"n"}}.Empty()));
    EXPECT_FALSE(CleanupPlan{.KeyIDs = {"k"}}.Empty());
    EXPECT_FALSE(CleanupPlan{.JournalPath = "j"}.Empty());
}

// The counts line always appears; the retained lines (path, certificate, key order), the notes,
// the action and the archive line appear only when set.
TEST(CleanupDescription, Texts) {
    EXPECT_EQ(cleanupDescription(CleanupPlan{.PathIDs = {"p1", "p2"}, .KeyIDs = {"k1"}}),
              "Automatic deletion candidates: 2 path(s), 0 certificate(s), and 1 key(s).");
    CleanupPlan plan = journalPlan();
    plan.RetainedPathIDs = {"p3"};
    plan.RetainedCertificateIDs = {"c3", "c4"};
    EXPECT_EQ(cleanupDescription(plan),
              "Automatic deletion candidates: 1 path(s), 1 certificate(s), and 0 key(s).\n"
              "Retained path IDs: p3.\n"
              "Retained certificate IDs: c3, c4.\n"
              "Retained key IDs: ok, ok2.\n"
              "first\n"
              "second\n"
              "Journal action: retire-previous-media-signing-identity\n"
              "After successful cleanup, recovery evidence moves to /j/camera.closed-aaaaaaaaaaaa.json.");
}

}  // namespace
}  // namespace workflow
