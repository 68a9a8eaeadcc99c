// SPDX-License-Identifier: Apache-2.0
#include "camsim/camera.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "base/url.h"
#include "camsim/impl.h"
#include "camsim/server.h"

namespace camsim {

// ---- Faults -------------------------------------------------------------------------------------

std::unexpected<SoapFault> invalidArg(std::string detail, std::string reason) {
    return std::unexpected(SoapFault{"Sender", {"ter:InvalidArgVal", "ter:" + detail}, std::move(reason)});
}

std::unexpected<SoapFault> actionFault(std::string detail, std::string reason) {
    return std::unexpected(SoapFault{"Receiver", {"ter:Action", "ter:" + detail}, std::move(reason)});
}

std::unexpected<SoapFault> notAuthorized(std::string reason) {
    return std::unexpected(SoapFault{"Sender", {"ter:NotAuthorized"}, std::move(reason)});
}

std::unexpected<SoapFault> notSupported(std::string reason) {
    return std::unexpected(SoapFault{"Receiver", {"ter:ActionNotSupported"}, std::move(reason)});
}

std::string faultName(const SoapFault& fault) {
    return fault.subcodes.empty() ? "env:" + fault.code : fault.subcodes.back();
}

namespace {

constexpr std::string_view kEnvelopeOpen = R"(<?xml version="1.0" encoding="UTF-8"?>)"
                                           R"(<env:Envelope xmlns:env="http://www.w3.org/2003/05/soap-envelope")"
                                           R"( xmlns:ter="http://www.onvif.org/ver10/error")"
                                           R"( xmlns:tt="http://www.onvif.org/ver10/schema")"
                                           R"( xmlns:tds="http://www.onvif.org/ver10/device/wsdl")"
                                           R"( xmlns:tas="http://www.onvif.org/ver10/advancedsecurity/wsdl">)";
constexpr std::string_view kEnvelopeClose = "</env:Envelope>";

std::string qualifyCode(const std::string& code) {
    return code.find(':') == std::string::npos ? "env:" + code : code;
}

void writeSubcodes(xml::Writer& w, const std::vector<std::string>& subcodes, std::size_t i) {
    if (i >= subcodes.size()) return;
    w.open("env:Subcode").leaf("env:Value", subcodes[i]);
    writeSubcodes(w, subcodes, i + 1);
    w.close();
}

}  // namespace

std::string faultEnvelope(const SoapFault& fault) {
    xml::Writer w;
    w.open("env:Fault").open("env:Code").leaf("env:Value", qualifyCode(fault.code));
    writeSubcodes(w, fault.subcodes, 0);
    w.close();
    w.open("env:Reason").leaf("env:Text", fault.reason, {{"xml:lang", "en"}}).close();
    w.close();
    std::string out(kEnvelopeOpen);
    out += "<env:Header/><env:Body>";
    out += w.str();
    out += "</env:Body>";
    out += kEnvelopeClose;
    return out;
}

std::string responseEnvelope(std::string_view bodyXml) {
    std::string out(kEnvelopeOpen);
    out += "<env:Header/><env:Body>";
    out += bodyXml;
    out += "</env:Body>";
    out += kEnvelopeClose;
    return out;
}

// ---- Camera::Impl: life cycle -------------------------------------------------------------------

struct Camera::Impl::Parsed {
    xml::Document doc;
    xml::Element op;
};

Camera::Impl::Impl(Scenario scenario, const base::Clock& clock) : m_scenario(std::move(scenario)), m_clock(clock) {}

Camera::Impl::~Impl() {
    stop();
}

base::Result<void> Camera::Impl::loadInventory() {
    {
        Lock lock(m_mu);
        if (m_scenario.credentials.password.empty()) {
            auto random = base::randomBytes(12);
            if (!random) return base::wrapFail("make up a password", random.error());
            m_scenario.credentials.password = base::hexLower(*random);
        }
        auto inventory = m_scenario.inventory;
        for (const auto& k : inventory.keys) {
            if (auto r = addKeyLocked(k); !r) return base::wrapFail("inventory key " + base::quote(k.id), r.error());
        }
        for (const auto& c : inventory.certificates) {
            if (auto r = addCertificateLocked(c); !r) {
                return base::wrapFail("inventory certificate " + base::quote(c.id), r.error());
            }
        }
        for (const auto& p : inventory.paths) {
            if (auto r = addPathLocked(p); !r) return base::wrapFail("inventory path " + base::quote(p.id), r.error());
        }
        for (const auto& id : inventory.tlsServerAssignments) {
            if (!findPath(id)) return base::fail("TLS server assignment names unknown path " + base::quote(id));
        }
        m_tlsAssignments = inventory.tlsServerAssignments;
        m_mediaAssignments = inventory.mediaSigningAssignments;
        assignmentsChanged(true);
    }
    return {};
}

base::Result<void> Camera::Impl::serve() {
    m_worker = std::thread([this] { generationWorker(); });
    m_server = std::make_unique<Server>(*this, m_scenario.listenAddress);
    Lock lock(m_mu);
    return m_server->start(m_scenario.protocols.http, m_scenario.protocols.https);
}

void Camera::Impl::stop() {
    if (m_server) m_server->stop();
    {
        Lock lock(m_mu);
        m_stopping = true;
    }
    m_jobsCv.notify_all();
    if (m_worker.joinable()) m_worker.join();
}

base::Time Camera::Impl::cameraNow() const {
    return m_clock.now() + m_scenario.clockSkew;
}

// ---- Requests -----------------------------------------------------------------------------------

namespace {

std::string serviceName(std::string_view ns) {
    if (ns == xml::kDeviceNs) return "device";
    if (ns == xml::kSecurityNs) return "advanced_security";
    if (ns == xml::kMediaNs) return "media";
    if (ns == xml::kMedia2Ns) return "media2";
    return "unknown";
}

Camera::Impl::HttpReply soapReply(const Answer& answer) {
    Camera::Impl::HttpReply r;
    if (answer) {
        r.body = responseEnvelope(*answer);
        return r;
    }
    const auto& f = answer.error();
    r.status = f.httpStatus != 0 ? f.httpStatus : f.code == "Sender" ? 400 : 500;
    r.body = faultEnvelope(f);
    return r;
}

}  // namespace

Camera::Impl::HttpReply Camera::Impl::handle(const RequestContext& rc, std::string_view authorization,
                                             std::string_view body) {
    Lock lock(m_mu);
    OperationRecord rec;
    rec.https = rc.https;
    rec.service = "unknown";

    auto parsed = std::make_shared<Parsed>();
    auto doc = xml::Document::parse(body);
    std::optional<SoapFault> envelopeFault;
    if (!doc) {
        envelopeFault = SoapFault{"Sender", {"ter:WellFormed"}, "The request is not well-formed XML"};
    } else {
        parsed->doc = std::move(*doc);
        const auto root = parsed->doc.root();
        if (root.localName() == "Envelope" && root.ns() == xml::kSoap11Ns) {
            envelopeFault = SoapFault{"VersionMismatch", {}, "Only SOAP 1.2 is supported"};
        } else if (root.localName() != "Envelope" || root.ns() != xml::kSoapNs) {
            envelopeFault = SoapFault{"Sender", {"ter:WellFormed"}, "The request is not a SOAP 1.2 envelope"};
        } else {
            const auto bodyEl = root.child("Body", xml::kSoapNs);
            const auto elements = bodyEl ? bodyEl.children() : std::vector<xml::Element>{};
            if (elements.size() != 1) {
                envelopeFault = SoapFault{"Sender", {"ter:InvalidArgs"}, "The SOAP body must hold exactly one element"};
            } else {
                parsed->op = elements.front();
                rec.operation = std::string(parsed->op.localName());
                rec.service = serviceName(parsed->op.ns());
            }
        }
    }

    if (m_scenario.credentials.httpDigest) {
        if (std::string why = checkDigest(authorization, rc.target); !why.empty()) {
            rec.fault = "http:401";
            m_log.push_back(std::move(rec));
            HttpReply r;
            r.status = 401;
            r.contentType = "text/plain; charset=utf-8";
            for (auto& c : digestChallenges()) r.headers.emplace_back("WWW-Authenticate", std::move(c));
            r.body = "Unauthorized\n";
            return r;
        }
    }
    if (envelopeFault) {
        rec.fault = faultName(*envelopeFault);
        m_log.push_back(std::move(rec));
        return soapReply(std::unexpected(*envelopeFault));
    }

    std::string username;
    const std::string why = checkUsernameToken(parsed->doc.root(), username);
    const auto header = parsed->doc.root().child("Header", xml::kSoapNs);
    rec.securityHeader = header && header.child("Security", xml::kWsseNs);
    rec.username = username;
    rec.authenticated = why.empty();
    const bool open = rec.operation == "GetSystemDateAndTime" && parsed->op.ns() == xml::kDeviceNs;
    if (!why.empty() && !open) {
        const auto fault = notAuthorized("Sender not Authorized");
        rec.fault = faultName(fault.error());
        m_log.push_back(std::move(rec));
        return soapReply(fault);
    }

    std::optional<OperationFault> fault;
    auto it = m_scenario.faults.find(rec.operation);
    if (it == m_scenario.faults.end()) it = m_scenario.faults.find("*");
    if (it != m_scenario.faults.end()) {
        fault = it->second;
        if (it->second.count > 0 && --it->second.count == 0) m_scenario.faults.erase(it);
    }
    m_log.push_back(std::move(rec));
    const std::size_t logIndex = m_logBase + m_log.size() - 1;

    if (fault && fault->delay > base::Duration::zero()) {
        HttpReply r;
        r.wait = fault->delay;
        r.resume = [this, rc, parsed, logIndex, fault] {
            Lock relock(m_mu);
            return finish(rc, parsed, logIndex, fault);
        };
        return r;
    }
    return finish(rc, parsed, logIndex, fault);
}

Camera::Impl::HttpReply Camera::Impl::finish(const RequestContext& rc, const std::shared_ptr<Parsed>& request,
                                             std::size_t logIndex, std::optional<OperationFault> fault) {
    auto note = [&](std::string what) {
        if (logIndex >= m_logBase && logIndex - m_logBase < m_log.size()) m_log[logIndex - m_logBase].fault = what;
    };
    auto answerFault = [&]() {
        SoapFault f{fault->code, {}, fault->reason};
        if (!fault->subcode.empty()) f.subcodes.push_back(fault->subcode);
        note(faultName(f));
        return soapReply(std::unexpected(f));
    };
    const FaultAction action = fault ? fault->action : FaultAction::Delay;
    switch (action) {
        case FaultAction::Fault:
            return answerFault();
        case FaultAction::Drop: {
            note("drop");
            HttpReply r;
            r.drop = true;
            return r;
        }
        case FaultAction::Redirect: {
            note("redirect");
            HttpReply r;
            r.status = 307;
            r.contentType = "text/plain; charset=utf-8";
            std::string location = fault->location;
            if (location.empty()) {
                location =
                    "https://" +
                    base::joinHostPort(m_scenario.listenAddress, std::to_string(m_scenario.protocols.https.port)) +
                    rc.target;
            }
            r.headers.emplace_back("Location", location);
            r.body = "Temporary Redirect\n";
            return r;
        }
        case FaultAction::CommitThenFail: {
            const Answer done = dispatch(rc, request->op);
            if (!done) {
                note(faultName(done.error()));
                return soapReply(done);
            }
            return answerFault();
        }
        case FaultAction::Oversized: {
            note("oversized");
            HttpReply r = soapReply(dispatch(rc, request->op));
            // Trailing white space after the root element keeps the document well-formed.
            if (r.body.size() < fault->size) r.body.append(fault->size - r.body.size(), ' ');
            return r;
        }
        case FaultAction::Delay:
            break;
    }
    const Answer answer = dispatch(rc, request->op);
    if (!answer) note(faultName(answer.error()));
    return soapReply(answer);
}

Answer Camera::Impl::dispatch(const RequestContext& rc, const xml::Element& op) {
    refreshKeys();
    if (op.ns() == xml::kDeviceNs) return deviceOperation(rc, op);
    if (op.ns() == xml::kSecurityNs) return securityOperation(op);
    return notSupported("The operation " + std::string(op.localName()) + " is not supported");
}

Answer Camera::Impl::deviceOperation(const RequestContext& rc, const xml::Element& op) {
    const auto name = op.localName();
    if (name == "GetSystemDateAndTime") return getSystemDateAndTime();
    if (name == "GetServices") return getServices(rc, op);
    if (name == "GetDeviceInformation") return getDeviceInformation();
    if (name == "GetNetworkProtocols") return getNetworkProtocols();
    if (name == "SetNetworkProtocols") return setNetworkProtocols(op);
    return notSupported("The operation " + std::string(name) + " is not supported");
}

Answer Camera::Impl::securityOperation(const xml::Element& op) {
    const auto name = op.localName();
    if (name == "GetServiceCapabilities") return getServiceCapabilities();
    if (name == "CreateRSAKeyPair") return createKeyPair(op, true);
    if (name == "CreateECCKeyPair") return createKeyPair(op, false);
    if (name == "GetKeyStatus") return getKeyStatus(op);
    if (name == "GetAllKeys") return getAllKeys();
    if (name == "DeleteKey") return deleteKey(op);
    if (name == "CreatePKCS10CSR") return createCsr(op);
    if (name == "CreateSelfSignedCertificate") return createSelfSigned(op);
    if (name == "UploadCertificate") return uploadCertificate(op);
    if (name == "GetCertificate") return getCertificate(op);
    if (name == "GetAllCertificates") return getAllCertificates();
    if (name == "DeleteCertificate") return deleteCertificate(op);
    if (name == "CreateCertificationPath") return createPath(op);
    if (name == "GetCertificationPath") return getPath(op);
    if (name == "GetAllCertificationPaths") return getAllPaths();
    if (name == "DeleteCertificationPath") return deletePath(op);
    if (name == "AddServerCertificateAssignment") return addServerAssignment(op);
    if (name == "RemoveServerCertificateAssignment") return removeServerAssignment(op);
    if (name == "ReplaceServerCertificateAssignment") return replaceServerAssignment(op);
    if (name == "GetAssignedServerCertificates") return getServerAssignments();
    if (name == "GetAssignedMediaSigningCertificates") return getMediaSigningAssignments();
    if (name == "AddMediaSigningCertificateAssignment") return addMediaSigningAssignment(op);
    if (name == "RemoveMediaSigningCertificateAssignment") return removeMediaSigningAssignment(op);
    return notSupported("The operation " + std::string(name) + " is not supported");
}

// ---- TLS identity -------------------------------------------------------------------------------

std::shared_ptr<const TlsIdentity> Camera::Impl::identityFor(std::string_view pathId) {
    const PathEntry* path = findPath(pathId);
    if (!path || path->certificateIds.empty()) return nullptr;
    auto id = std::make_shared<TlsIdentity>();
    id->pathId = path->id;
    for (const auto& certId : path->certificateIds) {
        const CertEntry* cert = findCert(certId);
        if (!cert) return nullptr;
        auto x509 = crypto::parseCertificate(cert->der);
        if (!x509) return nullptr;
        id->chain.emplace_back(x509->release(), X509_free);
    }
    const CertEntry* leaf = findCert(path->certificateIds.front());
    const KeyEntry* key = findKey(leaf->keyId);
    if (!key || !key->hasPrivateKey || !key->key) return nullptr;
    id->key = key->key;
    return id;
}

void Camera::Impl::assignmentsChanged(bool immediately) {
    auto target = m_tlsAssignments.empty() ? nullptr : identityFor(m_tlsAssignments.front());
    if (!immediately && m_scenario.quirks.keepPresentingOldCertificate && m_presented) return;
    if (immediately || m_scenario.timing.activationDelay <= base::Duration::zero()) {
        m_presented = std::move(target);
        m_pending.reset();
        m_hasPending = false;
        return;
    }
    m_pending = std::move(target);
    m_hasPending = true;
    m_pendingAt = m_clock.now() + m_scenario.timing.activationDelay;
}

std::shared_ptr<const TlsIdentity> Camera::Impl::presentedIdentity() {
    Lock lock(m_mu);
    if (m_hasPending && m_clock.now() >= m_pendingAt) {
        m_presented = std::move(m_pending);
        m_pending.reset();
        m_hasPending = false;
    }
    return m_presented;
}

std::pair<TlsVersion, TlsVersion> Camera::Impl::tlsVersions() const {
    Lock lock(m_mu);
    return {m_scenario.protocols.tlsMin, m_scenario.protocols.tlsMax};
}

std::size_t Camera::Impl::maxRequestBytes() const {
    Lock lock(m_mu);
    return m_scenario.maxRequestBytes;
}

// ---- Keys and background generation -------------------------------------------------------------

void Camera::Impl::refreshKeys() {
    const base::Time now = m_clock.now();
    for (auto& k : m_keys) {
        if (k.status == "generating" && k.generated && now >= k.readyAt) k.status = k.endsCorrupt ? "corrupt" : "ok";
    }
}

void Camera::Impl::startGeneration(KeyEntry& entry, std::string algorithm) {
    entry.status = "generating";
    entry.generated = false;
    entry.readyAt = m_clock.now() + m_scenario.timing.keyGeneration;
    entry.endsCorrupt = m_scenario.quirks.corruptKeyGeneration;
    entry.generation = m_nextGeneration++;
    m_jobs.push_back(Job{entry.id, entry.generation, std::move(algorithm)});
    m_jobsCv.notify_one();
}

void Camera::Impl::generationWorker() {
    Lock lock(m_mu);
    for (;;) {
        m_jobsCv.wait(lock, [this] { return m_stopping || !m_jobs.empty(); });
        if (m_stopping) return;
        Job job = std::move(m_jobs.front());
        m_jobs.pop_front();
        lock.unlock();
        auto key = crypto::generateKey(job.algorithm);
        std::optional<base::Bytes> pub;
        if (key) {
            if (auto der = crypto::publicKeyDer(**key); der) pub = std::move(*der);
        }
        lock.lock();
        KeyEntry* entry = findKey(job.keyId);
        if (!entry || entry->generation != job.generation) continue;
        entry->generated = true;
        if (!key || !pub) entry->endsCorrupt = true;
        if (entry->endsCorrupt) continue;
        entry->key = crypto::share(std::move(*key));
        entry->publicKeyDer = std::move(*pub);
    }
}

KeyEntry* Camera::Impl::findKey(std::string_view id) {
    auto it = std::ranges::find(m_keys, id, &KeyEntry::id);
    return it == m_keys.end() ? nullptr : &*it;
}

CertEntry* Camera::Impl::findCert(std::string_view id) {
    auto it = std::ranges::find(m_certs, id, &CertEntry::id);
    return it == m_certs.end() ? nullptr : &*it;
}

PathEntry* Camera::Impl::findPath(std::string_view id) {
    auto it = std::ranges::find(m_paths, id, &PathEntry::id);
    return it == m_paths.end() ? nullptr : &*it;
}

std::string Camera::Impl::newId(std::string_view prefix, int& counter) {
    for (;;) {
        std::string id = fmt::format("{}{}", prefix, counter++);
        if (!findKey(id) && !findCert(id) && !findPath(id)) return id;
    }
}

int Camera::Impl::capacity(const std::optional<int>& maximum) const {
    // Without an advertised maximum the camera still has a finite store.
    return maximum ? *maximum : 64;
}

// ---- Inventory ----------------------------------------------------------------------------------

namespace {

base::Result<void> checkId(std::string_view id) {
    if (id.empty() || id.size() > 64) return base::fail("an ID must have 1 to 64 characters");
    const unsigned char first = static_cast<unsigned char>(id.front());
    if (std::isdigit(first) || first == '-' || first == '.')
        return base::fail("an ID must not start with " + std::string(1, id.front()));
    for (char c : id) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-' && c != '.' && u < 0x80) {
            return base::fail("an ID must be an XML NCName: " + base::quote(id));
        }
    }
    return {};
}

}  // namespace

base::Result<void> Camera::Impl::addKeyLocked(const InventoryKey& k) {
    if (auto r = checkId(k.id); !r) return r;
    if (findKey(k.id) || findCert(k.id) || findPath(k.id)) return base::fail("duplicate ID " + base::quote(k.id));
    if (k.status != "ok" && k.status != "generating" && k.status != "corrupt") {
        return base::fail("key status must be ok, generating or corrupt");
    }
    KeyEntry e;
    e.id = k.id;
    e.alias = k.alias;
    e.status = k.status;
    e.hasPrivateKey = k.hasPrivateKey;
    e.externallyGenerated = k.externallyGenerated;
    e.generated = k.status != "generating";
    auto key = k.privateKeyPem.empty() ? crypto::generateKey(k.algorithm) : crypto::parsePrivateKeyPem(k.privateKeyPem);
    if (!key) return base::fail(key.error());
    auto pub = crypto::publicKeyDer(**key);
    if (!pub) return base::fail(pub.error());
    e.algorithm = crypto::describeKey(**key);
    e.key = crypto::share(std::move(*key));
    e.publicKeyDer = std::move(*pub);
    m_keys.push_back(std::move(e));
    return {};
}

base::Result<void> Camera::Impl::addCertificateLocked(const InventoryCertificate& c) {
    if (auto r = checkId(c.id); !r) return r;
    if (findKey(c.id) || findCert(c.id) || findPath(c.id)) return base::fail("duplicate ID " + base::quote(c.id));
    const KeyEntry* key = findKey(c.keyId);
    if (!key) return base::fail("unknown key " + base::quote(c.keyId));
    CertEntry e{c.id, c.alias, c.keyId, {}};
    if (c.content) {
        e.der = *c.content;
        m_certs.push_back(std::move(e));
        return {};
    }
    if (!key->key) return base::fail("key " + base::quote(c.keyId) + " has no key material");
    crypto::CertificateParams params;
    params.subject = {{"CN", c.commonName.empty() ? c.id : c.commonName}};
    const base::Time now = cameraNow().truncateToSecond();
    params.notBefore = now + c.notBefore;
    params.notAfter = now + c.notAfter;
    params.subjectKey = key->key.get();
    crypto::UniqueX509 issuerCert;
    const EVP_PKEY* signer = key->key.get();
    if (!c.issuer.empty()) {
        const CertEntry* issuer = findCert(c.issuer);
        if (!issuer) return base::fail("unknown issuer certificate " + base::quote(c.issuer));
        auto parsed = crypto::parseCertificate(issuer->der);
        if (!parsed) return base::wrapFail("issuer certificate " + base::quote(c.issuer), parsed.error());
        issuerCert = std::move(*parsed);
        const KeyEntry* issuerKey = findKey(issuer->keyId);
        if (!issuerKey || !issuerKey->key) return base::fail("issuer key has no key material");
        signer = issuerKey->key.get();
        params.issuerCert = issuerCert.get();
    }
    params.issuerKey = signer;
    const std::string oid = c.signatureAlgorithm.empty() ? crypto::defaultSignatureOid(*signer) : c.signatureAlgorithm;
    auto md = crypto::signatureDigest(oid, *signer);
    if (!md) return base::fail(md.error().text);
    params.digest = *md;
    auto bc = crypto::basicConstraintsExtension(c.ca);
    if (!bc) return base::fail(bc.error());
    params.extensions.push_back(std::move(*bc));
    if (!c.dnsNames.empty() || !c.ipAddresses.empty()) {
        auto san = crypto::subjectAltNameExtension(c.dnsNames, c.ipAddresses);
        if (!san) return base::fail(san.error());
        params.extensions.push_back(std::move(*san));
    }
    auto der = crypto::makeCertificate(params);
    if (!der) return base::fail(der.error());
    e.der = std::move(*der);
    m_certs.push_back(std::move(e));
    return {};
}

base::Result<void> Camera::Impl::addPathLocked(const InventoryPath& p) {
    if (auto r = checkId(p.id); !r) return r;
    if (findKey(p.id) || findCert(p.id) || findPath(p.id)) return base::fail("duplicate ID " + base::quote(p.id));
    if (p.certificateIds.empty()) return base::fail("a path needs at least one certificate");
    for (const auto& id : p.certificateIds) {
        if (!findCert(id)) return base::fail("unknown certificate " + base::quote(id));
    }
    m_paths.push_back(PathEntry{p.id, p.alias, p.certificateIds});
    return {};
}

// ---- Public API support -------------------------------------------------------------------------

State Camera::Impl::snapshot() const {
    Lock lock(m_mu);
    const_cast<Impl*>(this)->refreshKeys();
    State s;
    for (const auto& k : m_keys) {
        s.keys.push_back(Key{k.id, k.alias, k.status, k.algorithm, k.hasPrivateKey, k.externallyGenerated,
                             k.status == "ok" ? k.publicKeyDer : base::Bytes{}});
    }
    for (const auto& c : m_certs) s.certificates.push_back(Certificate{c.id, c.alias, c.keyId, c.der});
    for (const auto& p : m_paths) s.paths.push_back(CertificationPath{p.id, p.alias, p.certificateIds});
    s.tlsServerAssignments = m_tlsAssignments;
    s.mediaSigningAssignments = m_mediaAssignments;
    const auto& pr = m_scenario.protocols;
    s.protocols.push_back(NetworkProtocol{"HTTP", pr.http.enabled, {pr.http.port}});
    s.protocols.push_back(NetworkProtocol{"HTTPS", pr.https.enabled, {pr.https.port}});
    if (pr.reportRtsp) s.protocols.push_back(NetworkProtocol{"RTSP", pr.rtsp.enabled, {pr.rtsp.port}});
    return s;
}

std::vector<OperationRecord> Camera::Impl::log() const {
    Lock lock(m_mu);
    return m_log;
}

void Camera::Impl::clearLog() {
    Lock lock(m_mu);
    m_logBase += m_log.size();
    m_log.clear();
}

std::uint16_t Camera::Impl::port(bool https) const {
    Lock lock(m_mu);
    return https ? m_scenario.protocols.https.port : m_scenario.protocols.http.port;
}

std::string Camera::Impl::host() const {
    return m_scenario.listenAddress;
}

Credentials Camera::Impl::credentials() const {
    Lock lock(m_mu);
    return m_scenario.credentials;
}

base::Json Camera::Impl::dump() const {
    const State s = snapshot();
    const auto ops = log();
    base::Json out = base::Json::object();
    Lock lock(m_mu);
    const auto& pr = m_scenario.protocols;
    out["device_url"] = "http://" + base::joinHostPort(m_scenario.listenAddress, std::to_string(pr.http.port)) +
                        "/onvif/device_service";
    out["https_device_url"] = "https://" + base::joinHostPort(m_scenario.listenAddress, std::to_string(pr.https.port)) +
                              "/onvif/device_service";
    out["username"] = m_scenario.credentials.username;
    out["presented_path"] = m_presented ? base::Json(m_presented->pathId) : base::Json(nullptr);
    out["state"] = toJson(s);
    base::Json list = base::Json::array();
    for (const auto& op : ops) list.push_back(toJson(op));
    out["operations"] = std::move(list);
    return out;
}

void Camera::Impl::setFault(std::string op, OperationFault f) {
    Lock lock(m_mu);
    m_scenario.faults.insert_or_assign(std::move(op), std::move(f));
}

void Camera::Impl::clearFault(std::string_view op) {
    Lock lock(m_mu);
    if (auto it = m_scenario.faults.find(op); it != m_scenario.faults.end()) m_scenario.faults.erase(it);
}

void Camera::Impl::clearFaults() {
    Lock lock(m_mu);
    m_scenario.faults.clear();
}

void Camera::Impl::setClockSkew(base::Duration d) {
    Lock lock(m_mu);
    m_scenario.clockSkew = d;
}

void Camera::Impl::setCapabilities(Capabilities c) {
    Lock lock(m_mu);
    m_scenario.capabilities = std::move(c);
}

void Camera::Impl::setServices(Services s) {
    Lock lock(m_mu);
    m_scenario.services = std::move(s);
}

void Camera::Impl::setQuirks(Quirks q) {
    Lock lock(m_mu);
    m_scenario.quirks = q;
}

void Camera::Impl::setTiming(Timing t) {
    Lock lock(m_mu);
    m_scenario.timing = t;
}

void Camera::Impl::setCredentials(Credentials c) {
    Lock lock(m_mu);
    if (c.password.empty()) c.password = m_scenario.credentials.password;
    m_scenario.credentials = std::move(c);
}

base::Result<void> Camera::Impl::addKey(const InventoryKey& k) {
    Lock lock(m_mu);
    return addKeyLocked(k);
}

base::Result<void> Camera::Impl::addCertificate(const InventoryCertificate& c) {
    Lock lock(m_mu);
    return addCertificateLocked(c);
}

base::Result<void> Camera::Impl::addPath(const InventoryPath& p) {
    Lock lock(m_mu);
    return addPathLocked(p);
}

base::Result<void> Camera::Impl::setKeyStatus(std::string_view id, std::string status) {
    Lock lock(m_mu);
    KeyEntry* k = findKey(id);
    if (!k) return base::fail("unknown key " + base::quote(id), base::ErrorKind::NotFound);
    k->status = std::move(status);
    k->generated = k->status != "generating";
    k->readyAt = {};
    ++k->generation;  // a running generation no longer decides
    return {};
}

base::Result<void> Camera::Impl::setTlsAssignments(std::vector<std::string> ids) {
    Lock lock(m_mu);
    for (const auto& id : ids) {
        if (!findPath(id)) return base::fail("unknown path " + base::quote(id), base::ErrorKind::NotFound);
    }
    m_tlsAssignments = std::move(ids);
    assignmentsChanged(true);
    return {};
}

base::Result<void> Camera::Impl::setMediaAssignments(std::vector<std::string> ids) {
    Lock lock(m_mu);
    m_mediaAssignments = std::move(ids);
    return {};
}

// ---- Camera -------------------------------------------------------------------------------------

Camera::Camera(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Camera::~Camera() {
    stop();
}

base::Result<std::unique_ptr<Camera>> Camera::start(Scenario scenario) {
    return start(std::move(scenario), Options{});
}

base::Result<std::unique_ptr<Camera>> Camera::start(Scenario scenario, Options options) {
    const base::Clock& clock = options.clock ? *options.clock : base::systemClock();
    auto impl = std::make_unique<Impl>(std::move(scenario), clock);
    if (auto r = impl->loadInventory(); !r) return base::wrapFail("start camera simulator", r.error());
    if (auto r = impl->serve(); !r) return base::wrapFail("start camera simulator", r.error());
    return std::unique_ptr<Camera>(new Camera(std::move(impl)));
}

void Camera::stop() {
    m_impl->stop();
}

std::string Camera::deviceUrl() const {
    return "http://" + base::joinHostPort(host(), std::to_string(httpPort())) + "/onvif/device_service";
}

std::string Camera::httpsDeviceUrl() const {
    return "https://" + base::joinHostPort(host(), std::to_string(httpsPort())) + "/onvif/device_service";
}

std::uint16_t Camera::httpPort() const {
    return m_impl->port(false);
}
std::uint16_t Camera::httpsPort() const {
    return m_impl->port(true);
}
std::string Camera::host() const {
    return m_impl->host();
}
std::string Camera::username() const {
    return m_impl->credentials().username;
}
std::string Camera::password() const {
    return m_impl->credentials().password;
}
State Camera::state() const {
    return m_impl->snapshot();
}
std::vector<OperationRecord> Camera::operations() const {
    return m_impl->log();
}
void Camera::clearOperations() {
    m_impl->clearLog();
}
base::Json Camera::dump() const {
    return m_impl->dump();
}
void Camera::setFault(std::string operation, OperationFault fault) {
    m_impl->setFault(std::move(operation), std::move(fault));
}
void Camera::clearFault(std::string_view operation) {
    m_impl->clearFault(operation);
}
void Camera::clearFaults() {
    m_impl->clearFaults();
}
void Camera::setClockSkew(base::Duration skew) {
    m_impl->setClockSkew(skew);
}
void Camera::setCapabilities(Capabilities capabilities) {
    m_impl->setCapabilities(std::move(capabilities));
}
void Camera::setServices(Services services) {
    m_impl->setServices(std::move(services));
}
void Camera::setQuirks(Quirks quirks) {
    m_impl->setQuirks(quirks);
}
void Camera::setTiming(Timing timing) {
    m_impl->setTiming(timing);
}
void Camera::setCredentials(Credentials credentials) {
    m_impl->setCredentials(std::move(credentials));
}
base::Result<void> Camera::addKey(const InventoryKey& key) {
    return m_impl->addKey(key);
}
base::Result<void> Camera::addCertificate(const InventoryCertificate& certificate) {
    return m_impl->addCertificate(certificate);
}
base::Result<void> Camera::addPath(const InventoryPath& path) {
    return m_impl->addPath(path);
}
base::Result<void> Camera::setKeyStatus(std::string_view keyId, std::string status) {
    return m_impl->setKeyStatus(keyId, std::move(status));
}
base::Result<void> Camera::setTlsServerAssignments(std::vector<std::string> pathIds) {
    return m_impl->setTlsAssignments(std::move(pathIds));
}
base::Result<void> Camera::setMediaSigningAssignments(std::vector<std::string> pathIds) {
    return m_impl->setMediaAssignments(std::move(pathIds));
}

// ---- State --------------------------------------------------------------------------------------

const Key* State::key(std::string_view id) const& {
    auto it = std::ranges::find(keys, id, &Key::id);
    return it == keys.end() ? nullptr : &*it;
}

const Certificate* State::certificate(std::string_view id) const& {
    auto it = std::ranges::find(certificates, id, &Certificate::id);
    return it == certificates.end() ? nullptr : &*it;
}

const CertificationPath* State::path(std::string_view id) const& {
    auto it = std::ranges::find(paths, id, &CertificationPath::id);
    return it == paths.end() ? nullptr : &*it;
}

const NetworkProtocol* State::protocol(std::string_view name) const& {
    auto it = std::ranges::find(protocols, name, &NetworkProtocol::name);
    return it == protocols.end() ? nullptr : &*it;
}

base::Json toJson(const State& state) {
    base::Json keys = base::Json::array();
    for (const auto& k : state.keys) {
        keys.push_back(
            base::Json{{"id", k.id},
                       {"alias", k.alias},
                       {"status", k.status},
                       {"algorithm", k.algorithm},
                       {"has_private_key", k.hasPrivateKey},
                       {"externally_generated", k.externallyGenerated},
                       {"public_key_sha256", k.publicKeyDer.empty() ? "" : base::sha256Hex(k.publicKeyDer)}});
    }
    base::Json certs = base::Json::array();
    for (const auto& c : state.certificates) {
        certs.push_back(base::Json{
            {"id", c.id}, {"alias", c.alias}, {"key_id", c.keyId}, {"der_base64", base::base64Encode(c.der)}});
    }
    base::Json paths = base::Json::array();
    for (const auto& p : state.paths) {
        paths.push_back(base::Json{{"id", p.id}, {"alias", p.alias}, {"certificate_ids", p.certificateIds}});
    }
    base::Json protocols = base::Json::array();
    for (const auto& p : state.protocols) {
        protocols.push_back(base::Json{{"name", p.name}, {"enabled", p.enabled}, {"ports", p.ports}});
    }
    base::Json out = base::Json::object();
    out["keys"] = std::move(keys);
    out["certificates"] = std::move(certs);
    out["certification_paths"] = std::move(paths);
    out["tls_server_assignments"] = state.tlsServerAssignments;
    out["media_signing_assignments"] = state.mediaSigningAssignments;
    out["network_protocols"] = std::move(protocols);
    return out;
}

base::Json toJson(const OperationRecord& record) {
    base::Json out = base::Json::object();
    out["operation"] = record.operation;
    out["service"] = record.service;
    out["https"] = record.https;
    out["security_header"] = record.securityHeader;
    out["authenticated"] = record.authenticated;
    out["username"] = record.username;
    out["fault"] = record.fault;
    return out;
}

}  // namespace camsim
