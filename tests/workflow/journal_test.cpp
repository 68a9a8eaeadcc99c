// SPDX-License-Identifier: Apache-2.0
#include "workflow/journal.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"
#include "safefile/file_fixture.h"
#include "safefile/unflushable_platform.h"

namespace workflow {
namespace {

namespace fs = std::filesystem;
using testfs::TempDir;

const std::string kDigestA(64, 'a');
const std::string kDigestB(64, 'b');

// Renders an encode result as text, or as "error: " plus the message, so an encode failure shows
// up as a readable mismatch in EXPECT_EQ instead of dereferencing an empty result.
std::string text(const base::Result<base::Bytes>& r) {
    return r ? base::toString(*r) : "error: " + r.error().text();
}

// Minimal version 3 TLS journal at the key-preparing stage, the shape of a fresh reservation; many
// tests below start from it. Its 120000000 ns fraction is what produces ".12" in the expected
// text, because trailing zeros are trimmed.
Journal tlsReservation() {
    Journal j;
    j.Version = 3;
    j.Purpose = "tls";
    j.DeviceURL = "http://192.0.2.10/onvif/device_service";
    j.Username = "admin";
    j.CommonName = "camera.example";
    j.CreatedAt = base::Time::fromCivil(2026, 3, 1, 9, 30, 15, 120000000);
    j.Stage = "tls-preparing-key";
    return j;
}

// Pins the exact bytes: two-space indent, a trailing newline, empty strings written as "", empty
// lists and CSR as null, and a zero port as 0. key_algorithm and certificate_ids, empty here, do
// not appear at all, unlike key_id.
TEST(Journal, ReservationIsWrittenByteForByte) {
    const std::string want = R"({
  "version": 3,
  "purpose": "tls",
  "device_url": "http://192.0.2.10/onvif/device_service",
  "security_url": "",
  "username": "admin",
  "key_id": "",
  "common_name": "camera.example",
  "sans": null,
  "csr_der": null,
  "https_port": 0,
  "created_at": "2026-03-01T09:30:15.12Z",
  "stage": "tls-preparing-key"
}
)";
    const TempDir dir;
    const auto path = dir / "enrollment.json";
    // saveNewJournal returns the bytes it wrote; those same bytes are what
    // removeJournalReservation later compares the file against.
    auto bytes = saveNewJournal(path, tlsReservation());
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(base::toString(*bytes), want);
    EXPECT_EQ(testfs::readText(path), want);
    // The journal must be readable and writable by its owner only.
    EXPECT_EQ(testfs::modeOf(path), 0600u);
}

// Every field set, nested records with and without their optional key, and text that needs escapes.
const std::string kFullJournal = R"({
  "version": 4,
  "purpose": "media-signing",
  "device_url": "https://192.0.2.10/onvif/device_service",
  "security_url": "https://192.0.2.10/onvif/security",
  "username": "oper\"ator",
  "key_algorithm": "ecc-p256",
  "key_mode": "same",
  "enrollment_id": "0123456789abcdef01234567",
  "key_id": "KEY-7",
  "factory_path_id": "factory-path",
  "factory_path_digest": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
  "old_path_id": "user-path",
  "old_path_digest": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "common_name": "Lobby \u003cNorth\u003e \u0026 Gate é",
  "sans": [
    "camera.example",
    "192.0.2.10"
  ],
  "csr_der": "MIIBCgKCAQEA/w==",
  "https_port": 443,
  "created_at": "2026-03-01T09:30:15.123456789Z",
  "stage": "certificates-uploaded",
  "certificate_ids": [
    "cert-leaf",
    "cert-ca"
  ],
  "staged_certificates": [
    {
      "id": "cert-leaf",
      "der_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "key_id": "KEY-7"
    },
    {
      "id": "cert-ca",
      "der_sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    }
  ],
  "new_path_id": "path-9",
  "retire_certificates": [
    {
      "id": "old-leaf",
      "der_sha256": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
      "key_id": "KEY-3"
    }
  ],
  "retire_keys": [
    {
      "id": "KEY-3",
      "spki_sha256": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
    }
  ]
}
)";

TEST(Journal, FullJournalRoundTripsThroughTheFile) {
    auto j = decodeJournal(base::asBytes(kFullJournal));
    ASSERT_TRUE(j) << j.error().text();
    EXPECT_EQ(j->Username, "oper\"ator");
    EXPECT_EQ(j->CommonName, "Lobby <North> & Gate \xc3\xa9");
    EXPECT_EQ(j->CSRDER, (base::Bytes{0x30, 0x82, 0x01, 0x0a, 0x02, 0x82, 0x01, 0x01, 0x00, 0xff}));
    EXPECT_EQ(j->CreatedAt, base::Time::fromCivil(2026, 3, 1, 9, 30, 15, 123456789));
    ASSERT_EQ(j->StagedCertificates.size(), 2u);
    // The second staged certificate has no key_id in the text, so it decodes with an empty key ID;
    // since re-encoding matches kFullJournal, an empty key_id is omitted from nested records
    // again.
    EXPECT_EQ(j->StagedCertificates[1], (RetirementCertificate{"cert-ca", kDigestB, ""}));
    EXPECT_EQ(j->RetireKeys, (std::vector<RetirementKey>{{"KEY-3", kDigestB}}));
    EXPECT_EQ(text(encodeJournal(*j)), kFullJournal);

    const TempDir dir;
    const auto path = dir / "signing.json";
    // Saving and loading must not change anything: the file holds the encoded text and reads back
    // equal to the decoded journal.
    auto saved = SaveJournal(path, *j);
    ASSERT_TRUE(saved) << saved.error().text();
    EXPECT_EQ(testfs::readText(path), kFullJournal);
    EXPECT_EQ(testfs::modeOf(path), 0600u);
    auto loaded = LoadJournal(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, *j);
}

// Times are written in UTC with the fraction trimmed of trailing zeros: 100000000 ns gives ".1",
// 1000 ns gives ".000001", and no fraction at all gives no dot. The zero Time is written as year
// 1.
TEST(Journal, CreatedAtIsUTCWithTrimmedFraction) {
    struct Case {
        base::Time t;
        const char* want;
    };
    const Case cases[] = {
        {base::Time{}, "0001-01-01T00:00:00Z"},
        {base::Time::fromCivil(2026, 3, 1, 9, 30, 15), "2026-03-01T09:30:15Z"},
        {base::Time::fromCivil(2026, 3, 1, 9, 30, 15, 100000000), "2026-03-01T09:30:15.1Z"},
        {base::Time::fromCivil(2026, 3, 1, 9, 30, 15, 1000), "2026-03-01T09:30:15.000001Z"},
        {base::Time::fromCivil(9999, 12, 31, 23, 59, 59, 999999999), "9999-12-31T23:59:59.999999999Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        Journal j;
        j.CreatedAt = c.t;
        const auto got = text(encodeJournal(j));
        // Only the created_at member is searched for, because the rest of the encoded journal does
        // not matter here.
        EXPECT_NE(got.find(std::string("\"created_at\": \"") + c.want + "\""), std::string::npos) << got;
        auto back = decodeJournal(base::asBytes(got));
        ASSERT_TRUE(back) << back.error().text();
        // Each written form must decode to the same instant, down to the nanosecond.
        EXPECT_EQ(back->CreatedAt, c.t);
    }
}

// A time RFC 3339 cannot write would not read back; it must fail before anything is written.
TEST(Journal, UnencodableTimeFailsBeforeWriting) {
    const TempDir dir;
    auto j = tlsReservation();
    // Year 10000 has five digits, which the four-digit year form cannot hold.
    j.CreatedAt = base::Time::fromCivil(10000, 1, 1);
    const auto path = dir / "j.json";
    auto saved = SaveJournal(path, j);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().text().starts_with("encode enrollment journal: ")) << saved.error().text();
    // The reservation path must fail in the same encoding step as SaveJournal.
    auto reserved = saveNewJournal(path, j);
    ASSERT_FALSE(reserved);
    EXPECT_TRUE(reserved.error().text().starts_with("encode enrollment journal: ")) << reserved.error().text();
    // An empty directory shows that neither call left a temporary or partial file behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Keys are matched without regard to letter case and unknown keys are ignored at any depth, but
// each value must have exactly the expected JSON type. Error texts begin with the field's key.
TEST(Journal, DecodingMatchesKeysLooselyAndValuesStrictly) {
    struct Case {
        const char* name;
        std::string input;
        std::function<void(const Journal&)> check;  // for inputs that decode
        const char* err = nullptr;                  // error text prefix for inputs that fail
    };
    const Case cases[] = {
        {"letter case and unknown keys",
         R"({"VERSION": 3, "Key_Id": "k", "extra": {"deep": [1, true]}, "Certificate_IDs": ["c1"]})",
         [](const Journal& j) {
             EXPECT_EQ(j.Version, 3);
             EXPECT_EQ(j.KeyID, "k");
             EXPECT_EQ(j.CertificateIDs, std::vector<std::string>{"c1"});
         }},
        {"exact key preferred", R"({"KEY_ID": "folded", "key_id": "exact", "Key_ID": "other"})",
         [](const Journal& j) { EXPECT_EQ(j.KeyID, "exact"); }},
        {"nested records", R"({"retire_keys": [{"ID": "k1", "Spki_Sha256": "d", "x": 1}, null]})",
         [](const Journal& j) {
             // A null element of a record list becomes a default record, and unknown keys inside a
             // record ("x") are skipped.
             EXPECT_EQ(j.RetireKeys, (std::vector<RetirementKey>{{"k1", "d"}, {}}));
         }},
        {"nulls leave fields absent",
         R"({"version": null, "sans": null, "csr_der": null, "created_at": null, "stage": null,
             "staged_certificates": null, "certificate_ids": ["a", null]})",
         [](const Journal& j) {
             EXPECT_EQ(j.Version, 0);
             EXPECT_TRUE(j.SANs.empty());
             EXPECT_TRUE(j.CSRDER.empty());
             EXPECT_TRUE(j.CreatedAt.isZero());
             // A null inside a string list becomes an empty string, so the list keeps its length.
             EXPECT_EQ(j.CertificateIDs, (std::vector<std::string>{"a", ""}));
         }},
        {"null document", "null", [](const Journal& j) { EXPECT_EQ(j, Journal{}); }},
        {"invalid UTF-8 in a string",
         "{\"common_name\": \"a\xff"
         "b\"}",
         [](const Journal& j) {
             // The invalid byte 0xff is replaced by U+FFFD (ef bf bd) instead of failing the
             // decode.
             EXPECT_EQ(j.CommonName,
                       "a\xef\xbf\xbd"
                       "b");
         }},
        {"offset time", R"({"created_at": "2026-03-01T10:30:15+01:00"})",
         [](const Journal& j) { EXPECT_EQ(j.CreatedAt, base::Time::fromCivil(2026, 3, 1, 9, 30, 15)); }},
        {"invalid Base64", R"({"csr_der": "MIIB*"})", nullptr, "csr_der: illegal base64 data"},
        {"unpadded Base64", R"({"csr_der": "MIIBCg"})", nullptr, "csr_der: illegal base64 data"},
        {"invalid time", R"({"created_at": "2026-03-01 09:30:15"})", nullptr, "created_at: "},
        {"number as text", R"({"version": "3"})", nullptr, "version: expected an integer, found string"},
        {"fraction", R"({"https_port": 443.0})", nullptr, "https_port: expected an integer, found number"},
        {"huge number", R"({"https_port": 99999999999})", nullptr, "https_port: number 99999999999 out of range"},
        {"text as number", R"({"stage": 5})", nullptr, "stage: expected a string, found number"},
        {"object for a list", R"({"staged_certificates": {"id": "x"}})", nullptr,
         "staged_certificates: expected a list, found object"},
        {"list document", "[]", nullptr, "journal: expected an object, found array"},
        {"truncated", R"({"version": 3)", nullptr, "parse error"},
        {"trailing data", R"({"version": 3} {})", nullptr, "parse error"},
        {"empty file", "", nullptr, "parse error"},
    };
    // Cases that set err pass nullptr as check, so check is only called on cases that are expected
    // to decode.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto j = decodeJournal(base::asBytes(c.input));
        if (c.err) {
            ASSERT_FALSE(j);
            // Only a prefix is compared, so the parser's detail after the field name is left free.
            EXPECT_TRUE(j.error().text().starts_with(c.err)) << j.error().text();
        } else {
            ASSERT_TRUE(j) << j.error().text();
            c.check(*j);
        }
    }
}

// Each LoadJournal failure is prefixed with its step: "read enrollment journal" for file access
// and "decode enrollment journal" for content. The NotFound kind survives this wrapping, so
// callers can still tell a missing journal apart.
TEST(Journal, LoadJournalNamesTheFailingStep) {
    const TempDir dir;
    testfs::writeText(dir / "bad.json", R"({"version": 3, "csr_der": "%%%"})");
    auto bad = LoadJournal(dir / "bad.json");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().text().starts_with("decode enrollment journal: csr_der: ")) << bad.error().text();

    auto missing = LoadJournal(dir / "missing.json");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("read enrollment journal: ")) << missing.error().text();
    EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound));
}

// A reservation may be taken back only while the file still holds exactly the bytes that
// saveNewJournal returned; any later checkpoint makes it permanent.
TEST(Journal, ReservationsAreNeverReplacedAndOnlyRemovedWhileUntouched) {
    const TempDir dir;
    const auto path = dir / "enrollment.json";
    auto reserved = saveNewJournal(path, tlsReservation());
    ASSERT_TRUE(reserved) << reserved.error().text();

    // A second enrollment with the same file name must not start.
    auto other = tlsReservation();
    other.Username = "someone-else";
    // Refused with AlreadyExists, and the first reservation's bytes stay in the file.
    auto again = saveNewJournal(path, other);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(),
              "reserve enrollment journal: refusing to replace existing file " + base::quote(path));
    EXPECT_TRUE(again.error().is(base::ErrorKind::AlreadyExists));
    EXPECT_EQ(testfs::readText(path), base::toString(*reserved));

    // A checkpoint has been saved since: the reservation now records camera work and must stay.
    auto checkpoint = tlsReservation();
    checkpoint.KeyID = "KEY-1";
    auto saved = SaveJournal(path, checkpoint);
    ASSERT_TRUE(saved) << saved.error().text();
    // The file now differs from *reserved, so the removal is refused and the checkpoint is left on
    // disk.
    auto kept = removeJournalReservation(path, *reserved);
    ASSERT_FALSE(kept);
    EXPECT_EQ(kept.error().text(), "journal reservation changed and was preserved");
    EXPECT_EQ(testfs::readText(path), text(encodeJournal(checkpoint)));

    // Untouched: removed; already gone: nothing to do.
    const auto path2 = dir / "untouched.json";
    auto reserved2 = saveNewJournal(path2, tlsReservation());
    ASSERT_TRUE(reserved2) << reserved2.error().text();
    // The file still matches the reserved bytes, so it is deleted.
    auto removed = removeJournalReservation(path2, *reserved2);
    EXPECT_TRUE(removed) << removed.error().text();
    EXPECT_FALSE(fs::exists(path2));
    // A journal that is already gone counts as success, so the removal can be repeated.
    auto gone = removeJournalReservation(path2, *reserved2);
    EXPECT_TRUE(gone) << gone.error().text();

    // A name that cannot be read is an error, not "nothing to remove".
    fs::create_directory(dir / "folder");
    // A directory at the path cannot be read as a journal, so this is an error.
    EXPECT_FALSE(removeJournalReservation(dir / "folder", *reserved2));
    // None of the steps above left a temporary file in the directory.
    EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
}

// A start-up check that loads every listed journal must not hang on a FIFO put at one of the paths.
TEST(Journal, NonRegularJournalPathsAreRefusedAtOnce) {
    const TempDir dir;
    const auto path = dir / "j.json";
    // Opening a FIFO for reading would block until a writer appears, which is the hang this test
    // guards against.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto loaded = LoadJournal(path);
    ASSERT_FALSE(loaded);
    // The error names both the step and the path and says the file is not regular.
    EXPECT_EQ(loaded.error().text(), "read enrollment journal: read " + base::quote(path) + ": not a regular file");
    // The removal refuses the FIFO too, and the FIFO is left in place.
    EXPECT_FALSE(removeJournalReservation(path, base::asBytes(std::string_view("x"))));
    EXPECT_TRUE(fs::is_fifo(path));
}

// The file is what counts: memory goes back only when the file did.
TEST(Journal, CheckpointKeepsMemoryInStepWithTheFile) {
    // The mutation checkpointJournal applies to the journal; "key" is the step name that prefixes
    // any error as "checkpoint key: ".
    const auto addKey = [](Journal& j) { j.KeyID = "KEY-1"; };
    {
        SCOPED_TRACE("saved");
        const TempDir dir;
        auto j = tlsReservation();
        // On success the change stays in memory and the file holds the same journal.
        ASSERT_TRUE(checkpointJournal(dir / "j.json", j, "key", addKey));
        EXPECT_EQ(j.KeyID, "KEY-1");
        EXPECT_EQ(LoadJournal(dir / "j.json").value_or(Journal{}), j);
    }
    {
        SCOPED_TRACE("not replaced");
        const TempDir dir;
        // A directory at the path makes the save fail before anything is replaced, so the journal
        // in memory is put back to what it was before addKey ran.
        fs::create_directory(dir / "j.json");
        auto j = tlsReservation();
        auto r = checkpointJournal(dir / "j.json", j, "key", addKey);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "checkpoint key: write enrollment journal: refusing to replace non-regular file " +
                                        base::quote(dir / "j.json"));
        EXPECT_EQ(j, tlsReservation());
    }
    {
        SCOPED_TRACE("replaced, not durable");
        const TempDir dir;
        const auto path = dir / "j.json";
        ASSERT_TRUE(SaveJournal(path, tlsReservation()));
        // UnflushablePlatform makes the durability step fail with "injected" after the new file is
        // already in place.
        testfs::UnflushablePlatform platform;
        auto j = tlsReservation();
        auto r = checkpointJournal(platform, path, j, "key", addKey);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "checkpoint key: write enrollment journal: " + base::quote(path) +
                                        " written but not yet durable: injected");
        EXPECT_TRUE(r.error().is(base::ErrorKind::NotDurable));
        // The file was replaced, so the change is kept in memory even though the call reports
        // NotDurable.
        EXPECT_EQ(j.KeyID, "KEY-1");
        // The loaded file shows the new key ID, in step with memory.
        EXPECT_EQ(LoadJournal(path).value_or(Journal{}), j);
    }
}

// A reservation that reached the disk but was not flushed is taken back, and the error says so.
TEST(Journal, UnflushedReservationIsNamedAndRemoved) {
    const TempDir dir;
    const auto path = dir / "j.json";
    testfs::UnflushablePlatform platform;
    // The unflushed reservation is deleted again, and the error says both that it was not durable
    // and that it was removed.
    auto r = saveNewJournal(platform, path, tlsReservation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "reserve enrollment journal: " + base::quote(path) +
                                    " written but not yet durable: injected; the reservation " + base::quote(path) +
                                    " was removed again");
    // symlink_status is used so that not even a dangling link may remain at the path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
}

TEST(Journal, SaveJournalRefusesALink) {
    const TempDir dir;
    testfs::writeText(dir / "target", "kept");
    // The relative target makes j.json a link to "target" in the same directory.
    fs::create_symlink("target", dir / "j.json");
    auto r = SaveJournal(dir / "j.json", tlsReservation());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "write enrollment journal: refusing to replace symlink " + base::quote(dir / "j.json"));
    // The refusal happens before any write, so the link target keeps its content.
    EXPECT_EQ(testfs::readText(dir / "target"), "kept");
}

// Which version and purpose pairs are accepted: 1 with "" or "tls" (read as tls), 2 with
// media-signing only, 3 with either purpose, and 4 with media-signing only; 0 and 5 are refused.
// Key algorithms are not checked in version 1 ("bogus" passes), are compared case-sensitively from
// version 3 on, and may be empty only at a preparing-key stage.
TEST(Journal, PurposeRules) {
    struct Case {
        const char* name;
        int version;
        const char* purpose;
        const char* algorithm;
        const char* stage;
        const char* keyMode;
        const char* enrollmentID;
        const char* want;  // the purpose, or the error text
        bool ok;
    };
    const Case cases[] = {
        {"v1 without purpose", 1, "", "bogus", "", "", "", "tls", true},
        {"v1 tls", 1, "tls", "", "", "", "", "tls", true},
        {"v1 media signing", 1, "media-signing", "", "", "", "",
         "unsupported enrollment journal version 1 and purpose \"media-signing\"", false},
        {"v2 media signing", 2, "media-signing", "", "", "", "", "media-signing", true},
        {"v2 tls", 2, "tls", "", "", "", "", "unsupported enrollment journal version 2 and purpose \"tls\"", false},
        {"v3 tls p384", 3, "tls", "ecc-p384", "verified", "", "", "tls", true},
        {"v3 tls rsa-3072", 3, "tls", "rsa-3072", "csr-created", "", "", "tls", true},
        {"v3 media p384", 3, "media-signing", "ecc-p384", "verified", "", "",
         "version 3 enrollment journal has invalid key algorithm \"ecc-p384\"", false},
        {"v3 media p256", 3, "media-signing", "ecc-p256", "assigned", "", "", "media-signing", true},
        {"v3 auto", 3, "tls", "auto", "tls-preparing-key", "", "",
         "version 3 enrollment journal has invalid key algorithm \"auto\"", false},
        {"v3 case matters", 3, "tls", "RSA-2048", "verified", "", "",
         "version 3 enrollment journal has invalid key algorithm \"RSA-2048\"", false},
        {"v3 empty while preparing", 3, "tls", "", "tls-preparing-key", "", "", "tls", true},
        {"v3 empty, other preparing stage", 3, "tls", "", "media-signing-preparing-key", "", "", "tls", true},
        {"v3 empty after preparing", 3, "tls", "", "csr-created", "", "",
         "version 3 enrollment journal has invalid key algorithm \"\"", false},
        {"v3 without purpose", 3, "", "rsa-2048", "verified", "", "",
         "unsupported enrollment journal version 3 and purpose \"\"", false},
        {"v4 new", 4, "media-signing", "rsa-2048", "csr-created", "new", "0123", "media-signing", true},
        {"v4 same preparing", 4, "media-signing", "", "media-signing-preparing-key", "same", "0123", "media-signing",
         true},
        {"v4 empty in TLS preparing stage", 4, "media-signing", "", "tls-preparing-key", "same", "0123",
         "version 4 enrollment journal has invalid key algorithm \"\"", false},
        {"v4 rsa-3072", 4, "media-signing", "rsa-3072", "verified", "new", "0123",
         "version 4 enrollment journal has invalid key algorithm \"rsa-3072\"", false},
        {"v4 key mode case", 4, "media-signing", "rsa-2048", "verified", "NEW", "0123",
         "version 4 enrollment journal has invalid key mode \"NEW\"", false},
        {"v4 key mode before identity", 4, "media-signing", "bad", "verified", "", " ",
         "version 4 enrollment journal has invalid key mode \"\"", false},
        {"v4 identity before algorithm", 4, "media-signing", "bad", "verified", "same", " \t",
         "version 4 enrollment journal is missing its enrollment identity", false},
        {"v4 tls", 4, "tls", "rsa-2048", "verified", "new", "0123",
         "unsupported enrollment journal version 4 and purpose \"tls\"", false},
        {"v5", 5, "media-signing", "rsa-2048", "verified", "new", "0123",
         "unsupported enrollment journal version 5 and purpose \"media-signing\"", false},
        {"zero journal", 0, "", "", "", "", "", "unsupported enrollment journal version 0 and purpose \"\"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal j;
        j.Version = c.version;
        j.Purpose = c.purpose;
        j.KeyAlgorithm = c.algorithm;
        j.Stage = c.stage;
        j.KeyMode = c.keyMode;
        j.EnrollmentID = c.enrollmentID;
        auto got = EnrollmentJournalPurpose(j);
        if (c.ok) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            // On an unexpected success, the returned purpose is printed.
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().text(), c.want);
        }
    }
}

// Input is trimmed of surrounding whitespace and matched without regard to case; empty or blank
// input means "new". Anything else, including extra words or punctuation, gets one fixed refusal
// text.
TEST(Journal, ParseRenewalKeyMode) {
    struct Case {
        const char* input;
        const char* want;  // nullptr for a refusal
    };
    const Case cases[] = {
        {"", "new"},      {" \t", "new"},     {"new", "new"},        {"  Same\n", "same"},
        {"SAME", "same"}, {"reuse", nullptr}, {"same key", nullptr}, {"nEw!", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = ParseRenewalKeyMode(c.input);
        if (c.want) {
            ASSERT_TRUE(got) << got.error().text();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().text(), "renewal key mode must be new or same");
        }
    }
}

}  // namespace
}  // namespace workflow
