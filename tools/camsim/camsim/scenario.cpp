// SPDX-License-Identifier: Apache-2.0
#include "camsim/scenario.h"

#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/encoding.h"
#include "base/text.h"

namespace camsim {
namespace {

using nlohmann::json;

// Reads one JSON object field by field; remembers the first problem and which keys were read so
// that unknown keys can be reported.
class Obj {
  public:
    // All Obj instances share one optional error, so the first problem anywhere in the document
    // wins. A null value is accepted like an empty object, which lets an absent section read as
    // all defaults.
    Obj(std::optional<base::Error>& err, const json& j, std::string path)
        : m_err(err), m_j(j), m_path(std::move(path)) {
        if (!m_j.is_object() && !m_j.is_null()) fail("", "must be an object");
    }

    // Only the first failure is kept. The key is joined to the object's path with a dot: path
    // "protocols.http" and key "port" give "protocols.http.port: …"; an empty key reports the path
    // alone.
    void fail(std::string_view key, std::string_view what) {
        if (m_err) return;
        std::string where = m_path;
        if (!key.empty()) where += (where.empty() ? "" : ".") + std::string(key);
        m_err = base::Error(where + ": " + std::string(what), base::ErrorKind::InvalidArgument);
    }

    const json* find(std::string_view key) {
        // The key is marked as used even when it is absent or has the wrong type, so done() never
        // reports it a second time as unknown.
        m_used.emplace(key);
        if (!m_j.is_object()) return nullptr;
        auto it = m_j.find(std::string(key));
        return it == m_j.end() ? nullptr : &*it;
    }

    // An absent key leaves `out` untouched, so the struct's default survives; this holds for every
    // reader below.
    void str(std::string_view key, std::string& out) {
        if (const json* v = find(key)) {
            if (v->is_string())
                out = v->get<std::string>();
            else
                fail(key, "must be a string");
        }
    }
    void boolean(std::string_view key, bool& out) {
        if (const json* v = find(key)) {
            if (v->is_boolean())
                out = v->get<bool>();
            else
                fail(key, "must be true or false");
        }
    }
    template <class N>
    void number(std::string_view key, N& out, double min, double max) {
        if (const json* v = find(key)) {
            // Only JSON integers pass, so 3.0 fails as not whole. The range is checked in double
            // before the int64 conversion, so port 70000 fails with "must be between 0 and 65535".
            if (!v->is_number_integer() && !v->is_number_unsigned()) return fail(key, "must be a whole number");
            const double d = v->get<double>();
            if (d < min || d > max) return fail(key, fmt::format("must be between {} and {}", min, max));
            out = static_cast<N>(v->get<std::int64_t>());
        }
    }
    void duration(std::string_view key, base::Duration& out, double unitSeconds) {
        if (const json* v = find(key)) {
            if (!v->is_number()) return fail(key, "must be a number");
            // Fractions are allowed and scaled by the unit: 1.5 with 86400 gives 129600 seconds.
            // Negative values pass, but anything beyond 1e10 seconds or not finite fails.
            const double s = v->get<double>() * unitSeconds;
            if (!std::isfinite(s) || std::abs(s) > 1e10) return fail(key, "is out of range");
            out = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(s));
        }
    }
    // null leaves the attribute out.
    void optStr(std::string_view key, std::optional<std::string>& out) {
        if (const json* v = find(key)) {
            if (v->is_null())
                out.reset();
            else if (v->is_string())
                out = v->get<std::string>();
            else
                fail(key, "must be a string or null");
        }
    }
    void optBool(std::string_view key, std::optional<bool>& out) {
        if (const json* v = find(key)) {
            if (v->is_null())
                out.reset();
            else if (v->is_boolean())
                out = v->get<bool>();
            else
                fail(key, "must be true, false or null");
        }
    }
    // Text written verbatim: a string as it is, a number or boolean in its JSON spelling; null leaves it out.
    void optText(std::string_view key, std::optional<std::string>& out) {
        if (const json* v = find(key)) {
            if (v->is_null())
                out.reset();
            else if (v->is_string())
                out = v->get<std::string>();
            else if (v->is_number() || v->is_boolean())
                out = v->dump();
            else
                fail(key, "must be a string, a number, true, false or null");
        }
    }
    void optInt(std::string_view key, std::optional<int>& out) {
        if (const json* v = find(key)) {
            // null clears the value; anything else goes through number() with a range of 0 to 1e6.
            // A bad value leaves n at 0 and stores 0, but the recorded error fails the whole
            // parse.
            if (v->is_null()) return out.reset();
            int n = 0;
            number(key, n, 0, 1e6);
            out = n;
        }
    }
    void strList(std::string_view key, std::vector<std::string>& out) {
        if (const json* v = find(key)) {
            if (!v->is_array()) return fail(key, "must be a list of strings");
            // The list is replaced, not appended to. A non-string entry stops the loop with the
            // entries before it kept, alongside the recorded error.
            out.clear();
            for (const auto& e : *v) {
                if (!e.is_string()) return fail(key, "must be a list of strings");
                out.push_back(e.get<std::string>());
            }
        }
    }
    Obj obj(std::string_view key) {
        const json* v = find(key);
        // An absent key yields a child reading the shared null, so its fields keep their defaults;
        // a non-object value fails in the child's constructor under the child's path.
        return Obj(m_err, v ? *v : nullJson(), child(key));
    }
    std::vector<Obj> list(std::string_view key) {
        std::vector<Obj> out;
        const json* v = find(key);
        if (!v) return out;
        if (!v->is_array()) {
            fail(key, "must be a list");
            return out;
        }
        for (std::size_t i = 0; i < v->size(); ++i)
            out.emplace_back(m_err, (*v)[i], fmt::format("{}[{}]", child(key), i));
        return out;
    }
    // Lists the object's own keys so that maps keyed by user-chosen names, such as stream URIs,
    // faults and per-algorithm timings, can read each one and mark it as used.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        if (m_j.is_object()) {
            for (auto it = m_j.begin(); it != m_j.end(); ++it) out.push_back(it.key());
        }
        return out;
    }
    // Reports keys nobody read.
    void done() {
        // done() must come after every read of the object, because any key not yet passed to
        // find() is reported as unknown.
        for (const auto& k : keys()) {
            if (!m_used.contains(k)) fail(k, "unknown key");
        }
    }

  private:
    static const json& nullJson() {
        // A static null gives absent keys an object that outlives every Obj holding a reference to
        // it.
        static const json kNull;
        return kNull;
    }
    std::string child(std::string_view key) const {
        return m_path.empty() ? std::string(key) : m_path + "." + std::string(key);
    }
    std::optional<base::Error>& m_err;
    const json& m_j;
    std::string m_path;
    std::set<std::string, std::less<>> m_used;
};

void readProtocol(Obj o, ProtocolSetting& p) {
    o.boolean("enabled", p.enabled);
    o.number("port", p.port, 0, 65535);
    // The existing extra ports are dropped as soon as the key is present; each entry must be a
    // non-negative integer no larger than 65535, so -1 or 80.5 fails.
    if (const json* v = o.find("extra_ports")) {
        p.extraPorts.clear();
        if (!v->is_array()) return o.fail("extra_ports", "must be a list of ports");
        for (const auto& e : *v) {
            if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 65535) {
                return o.fail("extra_ports", "must be a list of ports");
            }
            p.extraPorts.push_back(static_cast<std::uint16_t>(e.get<std::uint64_t>()));
        }
    }
    o.done();
}

void readService(Obj o, ServiceEntry& s) {
    o.boolean("advertised", s.advertised);
    o.optStr("xaddr", s.xaddr);
    o.done();
}

std::optional<TlsVersion> tlsVersion(std::string_view text) {
    if (text == "1.2") return TlsVersion::Tls12;
    if (text == "1.3") return TlsVersion::Tls13;
    return std::nullopt;
}

// Optional capabilities accept null to clear a default, so the camera can leave the capability out
// of its answers.
void readCapabilities(Obj o, Capabilities& c) {
    o.optInt("maximum_number_of_keys", c.maximumNumberOfKeys);
    o.optInt("maximum_number_of_certificates", c.maximumNumberOfCertificates);
    o.optInt("maximum_number_of_certification_paths", c.maximumNumberOfCertificationPaths);
    o.optBool("rsa_key_pair_generation", c.rsaKeyPairGeneration);
    o.optBool("ecc_key_pair_generation", c.eccKeyPairGeneration);
    o.optStr("key_pair_generation", c.keyPairGeneration);
    o.optStr("rsa_key_lengths", c.rsaKeyLengths);
    o.optStr("elliptic_curves", c.ellipticCurves);
    // Each entry is either an OID string, stored with empty parameters, or an object with a string
    // "algorithm" and optional string "parameters"; other keys in such an object are not checked.
    // A bad entry records an error, and the loop still reads the rest.
    if (const json* algs = o.find("signature_algorithms")) {
        if (!algs->is_array()) {
            o.fail("signature_algorithms", "must be a list");
        } else {
            c.signatureAlgorithms.clear();
            for (const auto& a : *algs) {
                if (a.is_string()) {
                    c.signatureAlgorithms.push_back({a.get<std::string>(), ""});
                } else if (a.is_object() && a.contains("algorithm") && a["algorithm"].is_string()) {
                    SignatureAlgorithm s{a["algorithm"].get<std::string>(), ""};
                    if (a.contains("parameters") && a["parameters"].is_string()) s.parameters = a["parameters"];
                    c.signatureAlgorithms.push_back(std::move(s));
                } else {
                    o.fail("signature_algorithms", "entries must be OIDs or {\"algorithm\", \"parameters\"}");
                }
            }
        }
    }
    o.optBool("pkcs10_external_certification_with_rsa", c.pkcs10ExternalCertificationWithRSA);
    o.optBool("pkcs10", c.pkcs10);
    o.optBool("self_signed_certificate_creation_with_rsa", c.selfSignedCertificateCreationWithRSA);
    o.optBool("self_signed_certificate_creation", c.selfSignedCertificateCreation);
    o.optBool("no_private_key_sharing", c.noPrivateKeySharing);
    o.optBool("auto_delete_key", c.autoDeleteKey);
    o.optStr("tls_server_supported", c.tlsServerSupported);
    o.optStr("setup_duration", c.setupDuration);
    o.optInt("maximum_number_of_tls_certification_paths", c.maximumNumberOfTLSCertificationPaths);
    o.boolean("media_signing", c.mediaSigning);
    o.optBool("media_signing_supported", c.mediaSigningSupported);
    o.optBool("user_media_signing_key_supported", c.userMediaSigningKeySupported);
    o.done();
}

void readInventory(Obj o, Inventory& inv) {
    for (auto k : o.list("keys")) {
        InventoryKey key;
        k.str("id", key.id);
        k.str("alias", key.alias);
        k.str("algorithm", key.algorithm);
        k.str("status", key.status);
        k.boolean("has_private_key", key.hasPrivateKey);
        k.boolean("externally_generated", key.externallyGenerated);
        k.str("private_key_pem", key.privateKeyPem);
        // The key is decoded only when present, so an absent one leaves publicKeyDer empty instead
        // of failing.
        if (k.find("public_key_base64")) {
            std::string text;
            k.str("public_key_base64", text);
            if (auto bytes = base::base64Decode(text))
                key.publicKeyDer = std::move(*bytes);
            else
                k.fail("public_key_base64", "is not Base64");
        }
        k.boolean("deletable", key.deletable);
        k.done();
        inv.keys.push_back(std::move(key));
    }
    for (auto c : o.list("certificates")) {
        InventoryCertificate cert;
        c.str("id", cert.id);
        c.str("alias", cert.alias);
        c.str("key_id", cert.keyId);
        c.str("common_name", cert.commonName);
        c.str("issuer", cert.issuer);
        c.duration("not_before_days", cert.notBefore, 86400);
        c.duration("not_after_days", cert.notAfter, 86400);
        // The seconds keys are read after the day keys and write the same fields, so when both are
        // given the seconds win: not_before_days 1 with not_before_seconds 10 gives 10 seconds.
        c.duration("not_before_seconds", cert.notBefore, 1);
        c.duration("not_after_seconds", cert.notAfter, 1);
        c.strList("dns_names", cert.dnsNames);
        c.strList("ip_addresses", cert.ipAddresses);
        c.boolean("ca", cert.ca);
        c.str("signature_algorithm", cert.signatureAlgorithm);
        std::string content;
        if (c.find("content_base64")) {
            c.str("content_base64", content);
            auto bytes = base::base64Decode(content);
            if (!bytes)
                c.fail("content_base64", "is not Base64");
            else
                cert.content = std::move(*bytes);
        }
        c.boolean("deletable", cert.deletable);
        c.done();
        inv.certificates.push_back(std::move(cert));
    }
    for (auto p : o.list("paths")) {
        InventoryPath path;
        p.str("id", path.id);
        p.str("alias", path.alias);
        p.strList("certificate_ids", path.certificateIds);
        p.boolean("deletable", path.deletable);
        p.done();
        inv.paths.push_back(std::move(path));
    }
    o.strList("tls_server_assignments", inv.tlsServerAssignments);
    o.strList("media_signing_assignments", inv.mediaSigningAssignments);
    o.strList("other_uses", inv.otherUses);
    // The common name is assigned only when the key is present, so an absent key keeps whatever
    // the inventory already held.
    if (o.find("factory_https_common_name")) {
        std::string cn;
        o.str("factory_https_common_name", cn);
        inv.factoryHttpsCommonName = std::move(cn);
    }
    o.done();
}

// Extra attributes and elements are kept as raw text, which encoderXml inserts without escaping.
void readExtras(Obj& o, XmlExtras& e) {
    o.str("extra_attributes", e.attributes);
    o.str("extra_elements", e.elements);
}

// An object, or null to leave the element out; absent keeps the default.
template <class T, class Read>
void optObject(Obj& parent, std::string_view key, std::optional<T>& out, Read read) {
    // Three cases: absent keeps the default, null removes the element, and an object fills the
    // existing value or a default-constructed one.
    const json* v = parent.find(key);
    if (!v) return;
    if (v->is_null()) return out.reset();
    if (!out) out.emplace();
    read(parent.obj(key), *out);
}

void readEncoder(Obj o, VideoEncoderConfig& e) {
    o.str("token", e.token);
    // optText keeps a JSON number or boolean in its JSON spelling, so gov_length 30 is stored as
    // "30" and reaches the XML as written.
    o.optText("gov_length", e.govLength);
    o.optText("anchor_frame_distance", e.anchorFrameDistance);
    o.optText("profile", e.profile);
    o.optBool("guaranteed_frame_rate", e.guaranteedFrameRate);
    o.optBool("signed", e.signedStream);
    o.optText("secure_streaming_protocol_algorithm", e.secureStreamingProtocolAlgorithm);
    o.optText("name", e.name);
    o.optText("use_count", e.useCount);
    o.optText("encoding", e.encoding);
    optObject(o, "resolution", e.resolution, [](Obj r, VideoResolution& res) {
        r.optText("width", res.width);
        r.optText("height", res.height);
        readExtras(r, res.extras);
        r.done();
    });
    optObject(o, "rate_control", e.rateControl, [](Obj r, VideoRateControl& rc) {
        r.optBool("constant_bit_rate", rc.constantBitRate);
        r.optText("frame_rate_limit", rc.frameRateLimit);
        r.optText("bitrate_limit", rc.bitrateLimit);
        r.optText("average_bit_rate", rc.averageBitRate);
        readExtras(r, rc.extras);
        r.done();
    });
    optObject(o, "multicast", e.multicast, [](Obj m, MulticastSettings& mc) {
        // The address is always read as a child object, so a multicast without "address" keeps the
        // address defaults.
        auto a = m.obj("address");
        a.optText("type", mc.address.type);
        a.optText("ipv4_address", mc.address.ipv4Address);
        a.optText("ipv6_address", mc.address.ipv6Address);
        readExtras(a, mc.address.extras);
        a.done();
        m.optText("port", mc.port);
        m.optText("ttl", mc.ttl);
        m.optText("auto_start", mc.autoStart);
        readExtras(m, mc.extras);
        m.done();
    });
    o.optText("quality", e.quality);
    readExtras(o, e.extras);
    o.optBool("signing_supported", e.signingSupported);
    for (auto opt : o.list("options")) {
        VideoEncoderOption option;
        opt.str("encoding", option.encoding);
        opt.optBool("signing_supported", option.signingSupported);
        opt.done();
        e.options.push_back(std::move(option));
    }
    o.done();
}

void readMedia(Obj o, Media& m) {
    for (auto p : o.list("profiles")) {
        MediaProfile profile;
        p.str("token", profile.token);
        // The name defaults to the token and is overwritten only when "name" is present.
        profile.name = profile.token;
        p.str("name", profile.name);
        p.done();
        m.profiles.push_back(std::move(profile));
    }
    o.optStr("snapshot_uri", m.snapshotUri);
    {
        auto uris = o.obj("stream_uris");
        // Each key under stream_uris is a transport name such as "RtspUnicast", the same names the
        // Media1 and Media2 stream URI lookups use.
        for (const auto& transport : uris.keys()) {
            std::string uri;
            uris.str(transport, uri);
            m.streamUris.insert_or_assign(transport, std::move(uri));
        }
        uris.done();
    }
    o.optStr("websocket_uri", m.webSocketUri);
    for (auto e : o.list("video_encoders")) {
        VideoEncoderConfig encoder;
        readEncoder(e, encoder);
        m.videoEncoders.push_back(std::move(encoder));
    }
    o.done();
}

void readFault(Obj o, std::string_view op, OperationFault& f) {
    // An absent action means "fault". The table lookup sets the action only on an exact match, and
    // an unknown name is reported together with the operation it was given for.
    std::string action = "fault";
    o.str("action", action);
    static const std::pair<std::string_view, FaultAction> kActions[] = {
        {"fault", FaultAction::Fault},
        {"commit_then_fail", FaultAction::CommitThenFail},
        {"delay", FaultAction::Delay},
        {"drop", FaultAction::Drop},
        {"redirect", FaultAction::Redirect},
        {"oversized", FaultAction::Oversized},
        {"commit_then_drop", FaultAction::CommitThenDrop},
        {"hold", FaultAction::Hold},
        {"ignore", FaultAction::Ignore},
    };
    bool known = false;
    for (const auto& [name, value] : kActions) {
        if (name == action) {
            f.action = value;
            known = true;
        }
    }
    if (!known) o.fail("action", "unknown action " + base::quote(action) + " for " + std::string(op));
    o.str("code", f.code);
    o.str("subcode", f.subcode);
    o.str("reason", f.reason);
    o.duration("delay_seconds", f.delay, 1);
    o.str("location", f.location);
    // size may reach 1 << 30 bytes; count accepts -1 as well as 0 to 1e9.
    o.number("size", f.size, 0, 1 << 30);
    o.number("count", f.count, -1, 1e9);
    o.number("skip", f.skip, 0, 1e9);
    o.boolean("commit", f.commit);
    o.done();
}

void readQuirks(Obj o, Quirks& q) {
    o.boolean("omit_self_signed_sans", q.omitSelfSignedSANs);
    o.number("self_signed_validity_shift_seconds", q.selfSignedValidityShiftSeconds, -1e10, 1e10);
    o.boolean("keep_presenting_old_certificate", q.keepPresentingOldCertificate);
    o.boolean("ignore_set_network_protocols", q.ignoreSetNetworkProtocols);
    o.boolean("omit_https_port", q.omitHttpsPort);
    o.boolean("omit_https_protocol", q.omitHttpsProtocol);
    o.boolean("corrupt_key_generation", q.corruptKeyGeneration);
    o.boolean("enforce_no_private_key_sharing", q.enforceNoPrivateKeySharing);
    o.boolean("reuse_ids", q.reuseIds);
    o.boolean("restart_flap", q.restartFlap);
    o.boolean("reboot_corrupts_generating_keys", q.rebootCorruptsGeneratingKeys);
    o.boolean("keep_one_web_protocol", q.keepOneWebProtocol);
    o.boolean("http_answers_when_disabled", q.httpAnswersWhenDisabled);
    o.boolean("key_ok_before_usable", q.keyOkBeforeUsable);
    o.boolean("token_failure_unauthorized", q.tokenFailureUnauthorized);
    o.boolean("digest_stale", q.digestStale);
    o.boolean("ignore_server_assignment_changes", q.ignoreServerAssignmentChanges);
    o.boolean("misbind_uploaded_certificates", q.misbindUploadedCertificates);
    o.boolean("ignore_encoder_signing_changes", q.ignoreEncoderSigningChanges);
    o.boolean("ignore_media_signing_assignment_changes", q.ignoreMediaSigningAssignmentChanges);
    o.boolean("media_signing_add_replaces_factory", q.mediaSigningAddReplacesFactory);
    o.boolean("ignore_encoder_token_filter", q.ignoreEncoderTokenFilter);
    o.boolean("delete_key_with_certificate", q.deleteKeyWithCertificate);
    o.str("csr_key_usage", q.csrKeyUsage);
    // The CSR quirks take a fixed set of spellings, with "" meaning none; the value is checked
    // after it is read, so a non-string value fails in str() first.
    if (q.csrKeyUsage != "" && q.csrKeyUsage != "extra_bit" && q.csrKeyUsage != "missing" &&
        q.csrKeyUsage != "duplicated") {
        o.fail("csr_key_usage", "must be \"\", \"extra_bit\", \"missing\" or \"duplicated\"");
    }
    o.str("csr_signed_by", q.csrSignedBy);
    if (q.csrSignedBy != "" && q.csrSignedBy != "other_key" && q.csrSignedBy != "fresh_key") {
        o.fail("csr_signed_by", "must be \"\", \"other_key\" or \"fresh_key\"");
    }
    o.done();
}

}  // namespace

Inventory& Inventory::addIdentity(std::string keyId, std::string certificateId, std::string pathId,
                                  std::string commonName) {
    InventoryKey key;
    // The key id is copied into the key before it is moved into the certificate, so both refer to
    // the same id.
    key.id = keyId;
    keys.push_back(std::move(key));
    InventoryCertificate cert;
    cert.id = certificateId;
    cert.keyId = std::move(keyId);
    cert.commonName = std::move(commonName);
    certificates.push_back(std::move(cert));
    // The path has an empty alias, a chain of just this certificate, and is deletable. The method
    // returns the inventory, so calls can be chained.
    paths.push_back(InventoryPath{std::move(pathId), {}, {std::move(certificateId)}, true});
    return *this;
}

base::Result<Scenario> parseScenario(std::string_view text) {
    json j;
    try {
        // Syntax errors become one InvalidArgument carrying the parser's message.
        j = json::parse(text);
    } catch (const json::exception& e) {
        return base::fail(std::string("scenario is not JSON: ") + e.what(), base::ErrorKind::InvalidArgument);
    }
    std::optional<base::Error> err;
    Scenario s;
    Obj root(err, j, "");
    // A root that is not an object is refused at once with its own message, before any field is
    // read.
    if (!j.is_object()) return base::fail("scenario must be a JSON object", base::ErrorKind::InvalidArgument);
    root.str("name", s.name);
    // The description is read only so that done() accepts the key; its text is discarded.
    std::string description;  // free text for readers of the file
    root.str("description", description);
    root.str("listen_address", s.listenAddress);
    {
        auto o = root.obj("identity");
        o.str("manufacturer", s.identity.manufacturer);
        o.str("model", s.identity.model);
        o.str("firmware_version", s.identity.firmwareVersion);
        o.str("serial_number", s.identity.serialNumber);
        o.str("hardware_id", s.identity.hardwareId);
        o.done();
    }
    {
        auto o = root.obj("credentials");
        o.str("username", s.credentials.username);
        o.str("password", s.credentials.password);
        o.boolean("http_digest", s.credentials.httpDigest);
        o.duration("created_window_seconds", s.credentials.createdWindow, 1);
        o.done();
    }
    root.duration("clock_skew_seconds", s.clockSkew, 1);
    {
        auto o = root.obj("protocols");
        readProtocol(o.obj("http"), s.protocols.http);
        readProtocol(o.obj("https"), s.protocols.https);
        readProtocol(o.obj("rtsp"), s.protocols.rtsp);
        o.boolean("report_rtsp", s.protocols.reportRtsp);
        o.boolean("tls_session_resumption", s.protocols.tlsSessionResumption);
        std::vector<std::string> versions;
        o.strList("tls_versions", versions);
        // An empty list keeps the default range. Otherwise the lowest and highest entries by
        // TlsVersion's ordering become the minimum and maximum, so ["1.3", "1.2"] gives 1.2 to
        // 1.3.
        if (!versions.empty()) {
            std::optional<TlsVersion> lo, hi;
            for (const auto& v : versions) {
                auto t = tlsVersion(v);
                if (!t) {
                    o.fail("tls_versions", "versions are \"1.2\" and \"1.3\"");
                    break;
                }
                if (!lo || *t < *lo) lo = t;
                if (!hi || *t > *hi) hi = t;
            }
            if (lo && hi) {
                s.protocols.tlsMin = *lo;
                s.protocols.tlsMax = *hi;
            }
        }
        o.done();
    }
    {
        auto o = root.obj("services");
        readService(o.obj("device"), s.services.device);
        readService(o.obj("advanced_security"), s.services.advancedSecurity);
        readService(o.obj("media"), s.services.media);
        readService(o.obj("media2"), s.services.media2);
        o.str("addons", s.services.addons);
        o.done();
    }
    readCapabilities(root.obj("capabilities"), s.capabilities);
    {
        auto o = root.obj("timing");
        o.duration("key_generation_seconds", s.timing.keyGeneration, 1);
        o.duration("activation_delay_seconds", s.timing.activationDelay, 1);
        auto byAlg = o.obj("key_generation_by_algorithm");
        // Each key names an algorithm whose generation time replaces the general
        // key_generation_seconds for that algorithm's entry in the map.
        for (const auto& alg : byAlg.keys()) {
            base::Duration d{};
            byAlg.duration(alg, d, 1);
            s.timing.keyGenerationByAlgorithm.insert_or_assign(alg, d);
        }
        o.duration("restart_seconds", s.timing.restart, 1);
        o.duration("reboot_seconds", s.timing.reboot, 1);
        o.done();
    }
    readInventory(root.obj("inventory"), s.inventory);
    readMedia(root.obj("media"), s.media);
    {
        auto o = root.obj("faults");
        // Each key is an operation name, keyed by the same name in the faults map.
        for (const auto& op : o.keys()) {
            OperationFault f;
            readFault(o.obj(op), op, f);
            s.faults.insert_or_assign(op, std::move(f));
        }
        o.done();
    }
    readQuirks(root.obj("quirks"), s.quirks);
    for (auto u : root.list("users")) {
        User user;
        u.str("username", user.username);
        u.str("password", user.password);
        u.str("level", user.level);
        if (user.level != "Administrator" && user.level != "Operator" && user.level != "User") {
            u.fail("level", "must be Administrator, Operator or User");
        }
        u.done();
        s.users.push_back(std::move(user));
    }
    // The request size limit must lie between 1 KiB and 1 GiB.
    root.number("max_request_bytes", s.maxRequestBytes, 1024, 1 << 30);
    root.done();
    // Every section is read even after an error, but only the first error is returned, and no
    // Scenario is returned with it.
    if (err) return base::fail(*err);
    return s;
}

base::Result<Scenario> loadScenario(const std::filesystem::path& file) {
    // The whole file is read in binary so the JSON text reaches the parser byte for byte; a file
    // that will not open is NotFound.
    std::ifstream in(file, std::ios::binary);
    if (!in) return base::fail("open scenario " + base::quote(file.string()), base::ErrorKind::NotFound);
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return base::fail("read scenario " + base::quote(file.string()));
    auto s = parseScenario(text.str());
    if (!s) return base::wrapFail("scenario " + base::quote(file.string()), s.error());
    return s;
}

base::Result<void> applyResumeState(Scenario& scenario, std::string_view stateJson) {
    json j;
    try {
        j = json::parse(stateJson);
    } catch (const json::exception& e) {
        return base::fail(std::string("state file is not JSON: ") + e.what(), base::ErrorKind::InvalidArgument);
    }
    // The state must be an object with a "resume" object; anything else is refused before any
    // field is read.
    if (!j.is_object() || !j.contains("resume") || !j["resume"].is_object()) {
        return base::fail("state file has no \"resume\" object", base::ErrorKind::InvalidArgument);
    }
    std::optional<base::Error> err;
    Obj resume(err, j["resume"], "resume");
    Inventory inventory;
    // The inventory is read into a fresh object and replaces the scenario's inventory only when no
    // error was recorded, so the resumed keystore matches the state file exactly.
    readInventory(resume.obj("inventory"), inventory);
    {
        auto o = resume.obj("protocols");
        // The protocol settings are written straight into the scenario, so only the fields present
        // in the state file change.
        readProtocol(o.obj("http"), scenario.protocols.http);
        readProtocol(o.obj("https"), scenario.protocols.https);
        readProtocol(o.obj("rtsp"), scenario.protocols.rtsp);
        o.done();
    }
    resume.done();
    if (err) return base::fail(*err);
    // The factory HTTPS certificate lives outside the keystore; it stays as the scenario says.
    inventory.factoryHttpsCommonName = scenario.inventory.factoryHttpsCommonName;
    scenario.inventory = std::move(inventory);
    return {};
}

}  // namespace camsim
