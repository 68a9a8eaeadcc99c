// SPDX-License-Identifier: Apache-2.0
#include "workflow/journal.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "safefile/platform.h"
#include "safefile/safefile.h"

namespace workflow {

// Encoding. The key order is the file format; base::JsonObject keeps insertion order.

// Found by argument-dependent lookup from base::JsonObject::setList.
static base::Json toJson(const RetirementCertificate& c) {
    // An empty KeyID leaves "key_id" out of the record entirely.
    base::JsonObject o;
    o.set("id", c.ID).set("der_sha256", c.DERDigest).setOmitEmpty("key_id", c.KeyID);
    return o.build();
}

static base::Json toJson(const RetirementKey& k) {
    base::JsonObject o;
    o.set("id", k.ID).set("spki_sha256", k.SPKIDigest);
    return o.build();
}

// Example: a CreatedAt in year 10000 is refused with the year in the message, instead of writing a
// time that decodeJournal could not parse back.
base::Result<base::Bytes> encodeJournal(const Journal& j) {
    // RFC 3339 has four-digit years only; such a time would not read back.
    if (const auto year = j.CreatedAt.civil().year; year < 0 || year > 9999)
        return base::fail(fmt::format("encode enrollment journal: created_at year {} outside of range [0,9999]", year));
    // Empty SANs are written as null and an empty csr_der as null, while empty lists written with
    // EmptyList::Omit and empty optional strings disappear; the decoder treats null and a missing
    // key alike, so both read back as empty.
    base::JsonObject o;
    o.set("version", j.Version)
        .setOmitEmpty("purpose", j.Purpose)
        .set("device_url", j.DeviceURL)
        .set("security_url", j.SecurityURL)
        .set("username", j.Username)
        .setOmitEmpty("key_algorithm", j.KeyAlgorithm)
        .setOmitEmpty("key_mode", j.KeyMode)
        .setOmitEmpty("enrollment_id", j.EnrollmentID)
        .set("key_id", j.KeyID)
        .setOmitEmpty("factory_path_id", j.FactoryPathID)
        .setOmitEmpty("factory_path_digest", j.FactoryPathDigest)
        .setOmitEmpty("old_path_id", j.OldPathID)
        .setOmitEmpty("old_path_digest", j.OldPathDigest)
        .set("common_name", j.CommonName)
        .setList("sans", j.SANs, base::EmptyList::Null)
        .set("csr_der", j.CSRDER.empty() ? base::Json(nullptr) : base::Json(base::base64Encode(j.CSRDER)))
        .set("https_port", j.HTTPSPort)
        .set("created_at", base::jsonTime(j.CreatedAt))
        .set("stage", j.Stage)
        .setList("certificate_ids", j.CertificateIDs, base::EmptyList::Omit)
        .setList("staged_certificates", j.StagedCertificates, base::EmptyList::Omit)
        .setOmitEmpty("new_path_id", j.NewPathID)
        .setList("retire_certificates", j.RetireCertificates, base::EmptyList::Omit)
        .setList("retire_keys", j.RetireKeys, base::EmptyList::Omit);
    auto text = base::encodeJson(o.build());
    // The final line feed is part of the bytes saveNewJournal returns, so removeJournalReservation
    // must compare against exactly these bytes.
    text += '\n';
    return base::toBytes(text);
}

// Decoding: a tolerant struct decoder. Each field takes the member with exactly its key or, failing
// that, one whose key equals it without regard to case; null and missing members leave the field
// as it is; members of the wrong type fail.
namespace {

using Json = nlohmann::json;

// Example: "https_port": "443" yields "https_port: expected an integer, found string".
base::Error typeError(std::string_view key, std::string_view want, const Json& v) {
    return base::Error(fmt::format("{}: expected {}, found {}", key, want, v.type_name()));
}

// An exact key wins; otherwise the first case-insensitive match in iteration order does.
// nlohmann::json objects iterate in sorted key order, so with "STAGE" and "Stage" both present, a
// lookup of "stage" takes "STAGE", because upper-case letters sort first.
const Json* member(const Json& obj, std::string_view key) {
    if (const auto it = obj.find(std::string(key)); it != obj.end()) return &*it;
    for (auto it = obj.begin(); it != obj.end(); ++it)
        if (base::equalFold(it.key(), key)) return &*it;
    return nullptr;
}

// Null keeps whatever the field already held rather than clearing it.
base::Result<void> decodeInto(const Json& v, std::string_view key, std::string& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::fail(typeError(key, "a string", v));
    out = v.get_ref<const std::string&>();
    return {};
}

// Only integer JSON numbers are accepted, so 443.0 fails as not an integer. Example: 4294967296
// exceeds INT_MAX and fails, and -1 passes the signed branch.
base::Result<void> decodeInto(const Json& v, std::string_view key, int& out) {
    if (v.is_null()) return {};
    if (!v.is_number_integer()) return base::fail(typeError(key, "an integer", v));
    constexpr auto kMax = std::numeric_limits<int>::max();
    constexpr auto kMin = std::numeric_limits<int>::min();
    if (v.is_number_unsigned() ? v.get<std::uint64_t>() > static_cast<std::uint64_t>(kMax)
                               : v.get<std::int64_t>() < kMin || v.get<std::int64_t>() > kMax)
        return base::fail(fmt::format("{}: number {} out of range", key, v.dump()));
    // Reading an unsigned value as int64 is sound here because the range check already capped it
    // at INT_MAX.
    out = static_cast<int>(v.get<std::int64_t>());
    return {};
}

base::Result<void> decodeInto(const Json& v, std::string_view key, base::Bytes& out) {
    // Unlike strings and integers, a null byte field is cleared rather than left as it was.
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_string()) return base::fail(typeError(key, "a Base64 string", v));
    auto bytes = base::base64Decode(v.get_ref<const std::string&>());
    if (!bytes) return base::wrapFail(key, bytes.error());
    out = std::move(*bytes);
    return {};
}

base::Result<void> decodeInto(const Json& v, std::string_view key, base::Time& out) {
    if (v.is_null()) return {};
    if (!v.is_string()) return base::fail(typeError(key, "an RFC 3339 time", v));
    auto t = base::parseRFC3339(v.get_ref<const std::string&>());
    if (!t) return base::wrapFail(key, t.error());
    out = *t;
    return {};
}

// All results in the braced list are computed, left to right, before this runs, so every field is
// decoded even after a failure; only the first failure in list order is reported.
base::Result<void> firstError(std::initializer_list<base::Result<void>> results) {
    for (const auto& r : results)
        if (!r) return r;
    return {};
}

// Declared ahead of the list template so that its unqualified decodeInto call can find the record
// overloads.
base::Result<void> decodeInto(const Json& v, std::string_view key, RetirementCertificate& out);
base::Result<void> decodeInto(const Json& v, std::string_view key, RetirementKey& out);

// Null makes the list absent; null entries stay zero values.
template <class T>
base::Result<void> decodeInto(const Json& v, std::string_view key, std::vector<T>& out) {
    // On any failing element the output list is left unchanged, because items are assigned only at
    // the end; element errors name the list key, not the index.
    if (v.is_null()) {
        out.clear();
        return {};
    }
    if (!v.is_array()) return base::fail(typeError(key, "a list", v));
    std::vector<T> items(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        if (auto r = decodeInto(v[i], key, items[i]); !r) return r;
    out = std::move(items);
    return {};
}

// A missing member succeeds and leaves `out` untouched, the same as null.
template <class T>
base::Result<void> field(const Json& obj, std::string_view key, T& out) {
    const Json* v = member(obj, key);
    return v == nullptr ? base::Result<void>{} : decodeInto(*v, key, out);
}

// Nested records use the same case-insensitive member lookup, and their unknown keys are ignored
// as well.
base::Result<void> decodeInto(const Json& v, std::string_view key, RetirementCertificate& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(typeError(key, "an object", v));
    return firstError({field(v, "id", out.ID), field(v, "der_sha256", out.DERDigest), field(v, "key_id", out.KeyID)});
}

base::Result<void> decodeInto(const Json& v, std::string_view key, RetirementKey& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return base::fail(typeError(key, "an object", v));
    return firstError({field(v, "id", out.ID), field(v, "spki_sha256", out.SPKIDigest)});
}

base::Result<void> decodeFields(const Json& v, Journal& j) {
    return firstError({
        field(v, "version", j.Version),
        field(v, "purpose", j.Purpose),
        field(v, "device_url", j.DeviceURL),
        field(v, "security_url", j.SecurityURL),
        field(v, "username", j.Username),
        field(v, "key_algorithm", j.KeyAlgorithm),
        field(v, "key_mode", j.KeyMode),
        field(v, "enrollment_id", j.EnrollmentID),
        field(v, "key_id", j.KeyID),
        field(v, "factory_path_id", j.FactoryPathID),
        field(v, "factory_path_digest", j.FactoryPathDigest),
        field(v, "old_path_id", j.OldPathID),
        field(v, "old_path_digest", j.OldPathDigest),
        field(v, "common_name", j.CommonName),
        field(v, "sans", j.SANs),
        field(v, "csr_der", j.CSRDER),
        field(v, "https_port", j.HTTPSPort),
        field(v, "created_at", j.CreatedAt),
        field(v, "stage", j.Stage),
        field(v, "certificate_ids", j.CertificateIDs),
        field(v, "staged_certificates", j.StagedCertificates),
        field(v, "new_path_id", j.NewPathID),
        field(v, "retire_certificates", j.RetireCertificates),
        field(v, "retire_keys", j.RetireKeys),
    });
}

// nlohmann's messages start with an internal tag such as "[json.exception.parse_error.101] ".
std::string exceptionText(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return std::string(text);
}

}  // namespace

base::Result<Journal> decodeJournal(base::ByteView data) {
    Json doc;
    try {
        // Invalid UTF-8 inside strings reads as U+FFFD rather than failing the whole journal.
        doc = Json::parse(base::toValidUTF8(base::toString(data)));
    } catch (const std::exception& e) {
        return base::fail(exceptionText(e));
    }
    Journal j;
    // A document that is just null yields a default journal with Version 0, which
    // EnrollmentJournalPurpose then refuses because no version branch matches 0.
    if (doc.is_null()) return j;
    if (!doc.is_object()) return base::fail(typeError("journal", "an object", doc));
    // A failure discards the partly filled journal; only the error is returned.
    if (auto r = decodeFields(doc, j); !r) return base::fail(r.error());
    return j;
}

base::Result<Journal> LoadJournal(std::string_view path) {
    auto data = safefile::ReadFile(path);
    // Read and decode failures get different prefixes, so a message tells a missing or unreadable
    // file apart from bad content.
    if (!data) return base::wrapFail("read enrollment journal", data.error());
    auto j = decodeJournal(*data);
    if (!j) return base::wrapFail("decode enrollment journal", j.error());
    return j;
}

base::Result<void> SaveJournal(safefile::Platform& platform, std::string_view path, const Journal& journal) {
    auto data = encodeJournal(journal);
    // An encoding failure, such as an out-of-range year, is returned without the write prefix, and
    // nothing is written.
    if (!data) return base::fail(data.error());
    if (auto r = safefile::WritePrivate(platform, path, *data); !r)
        return base::wrapFail("write enrollment journal", r.error());
    return {};
}

base::Result<void> SaveJournal(std::string_view path, const Journal& journal) {
    return SaveJournal(safefile::systemPlatform(), path, journal);
}

// The encoded bytes are returned only on success. A NotDurable failure triggers a content-checked
// removal, and only the branch where removal failed sets kind NotDurable explicitly.
base::Result<base::Bytes> saveNewJournal(safefile::Platform& platform, std::string_view path, const Journal& journal) {
    auto data = encodeJournal(journal);
    if (!data) return base::fail(data.error());
    auto r = safefile::WritePrivateNew(platform, path, *data);
    if (r) return data;
    auto err = base::Error::wrap("reserve enrollment journal", r.error());
    if (!r.error().is(base::ErrorKind::NotDurable)) return base::fail(err);
    // The file exists although the caller gets no bytes to recognise it by: take it back while it
    // is still ours, and say what became of the name either way.
    if (auto removed = removeJournalReservation(path, *data); !removed)
        return base::fail(base::Error::withCause(
            fmt::format("{}; the reservation {} remains: {}", err.text(), base::quote(path), removed.error().text()),
            err, base::ErrorKind::NotDurable));
    return base::fail(base::Error::withCause(
        fmt::format("{}; the reservation {} was removed again", err.text(), base::quote(path)), err));
}

base::Result<base::Bytes> saveNewJournal(std::string_view path, const Journal& journal) {
    return saveNewJournal(safefile::systemPlatform(), path, journal);
}

// A file that is already gone counts as removed; a file whose bytes differ in any way is kept and
// reported.
base::Result<void> removeJournalReservation(std::string_view path, base::ByteView reserved) {
    auto data = safefile::ReadFile(path);
    if (!data) {
        if (data.error().is(base::ErrorKind::NotFound)) return {};
        return base::fail(data.error());
    }
    if (!std::ranges::equal(*data, reserved)) return base::fail("journal reservation changed and was preserved");
    return safefile::RemoveFile(path);
}

// `before` is copied before `change` runs so memory can be restored. Any failure other than
// NotDurable, including an encoding failure, restores it. Example: label "assigned" gives
// "checkpoint assigned: write enrollment journal: …".
base::Result<void> checkpointJournal(safefile::Platform& platform, std::string_view path, Journal& journal,
                                     std::string_view label, const std::function<void(Journal&)>& change) {
    Journal before = journal;
    change(journal);
    auto r = SaveJournal(platform, path, journal);
    if (r) return {};
    // A file that was replaced but not flushed holds the checkpoint: memory must agree with it.
    if (!r.error().is(base::ErrorKind::NotDurable)) journal = std::move(before);
    return base::fail(base::Error::wrap(fmt::format("checkpoint {}", label), r.error()));
}

base::Result<void> checkpointJournal(std::string_view path, Journal& journal, std::string_view label,
                                     const std::function<void(Journal&)>& change) {
    return checkpointJournal(safefile::systemPlatform(), path, journal, label, change);
}

base::Result<std::string> EnrollmentJournalPurpose(const Journal& j) {
    const auto& purpose = j.Purpose;
    const auto& algorithm = j.KeyAlgorithm;
    const bool tls = purpose == kJournalPurposeTLS;
    const bool mediaSigning = purpose == kJournalPurposeMediaSigning;
    // Version 1 returns the TLS constant even when Purpose is empty, whereas versions 3 and 4
    // return the stored purpose.
    if (j.Version == 1 && (purpose.empty() || tls)) return std::string(kJournalPurposeTLS);
    if (j.Version == 2 && mediaSigning) return std::string(kJournalPurposeMediaSigning);
    const bool anyProfile = algorithm == "rsa-2048" || algorithm == "ecc-p256";
    if (j.Version == 3 && (tls || mediaSigning)) {
        // Either preparing stage allows an empty algorithm, whichever purpose the journal names.
        const bool preparing = j.Stage == kStageTLSPreparingKey || j.Stage == kStageMediaSigningPreparingKey;
        // rsa-2048 and ecc-p256 fit both purposes; rsa-3072 and ecc-p384 fit TLS only, so a Media
        // Signing journal with ecc-p384 fails.
        if (anyProfile || (tls && (algorithm == "rsa-3072" || algorithm == "ecc-p384")) ||
            (algorithm.empty() && preparing))
            return purpose;
        return base::fail(
            fmt::format("version 3 enrollment journal has invalid key algorithm {}", base::quote(algorithm)));
    }
    if (j.Version == 4 && mediaSigning) {
        // Key mode is compared exactly here, without the trimming and case folding
        // ParseRenewalKeyMode applies to operator input.
        if (j.KeyMode != kRenewalKeyNew && j.KeyMode != kRenewalKeySame)
            return base::fail(
                fmt::format("version 4 enrollment journal has invalid key mode {}", base::quote(j.KeyMode)));
        // A whitespace-only enrollment identity counts as missing.
        if (base::trimSpace(j.EnrollmentID).empty())
            return base::fail("version 4 enrollment journal is missing its enrollment identity");
        if (!anyProfile && !(algorithm.empty() && j.Stage == kStageMediaSigningPreparingKey))
            return base::fail(
                fmt::format("version 4 enrollment journal has invalid key algorithm {}", base::quote(algorithm)));
        return purpose;
    }
    // Any other combination fails, such as version 4 with "tls" or version 1 with "media-signing".
    return base::fail(
        fmt::format("unsupported enrollment journal version {} and purpose {}", j.Version, base::quote(purpose)));
}

base::Result<RenewalKeyMode> ParseRenewalKeyMode(std::string_view text) {
    // Example: " SAME " gives "same", an empty or blank input gives "new", and "old" fails.
    const auto mode = base::toLowerASCII(base::trimSpace(text));
    if (mode.empty()) return RenewalKeyMode(kRenewalKeyNew);
    if (mode == kRenewalKeyNew || mode == kRenewalKeySame) return mode;
    return base::fail("renewal key mode must be new or same");
}

}  // namespace workflow
