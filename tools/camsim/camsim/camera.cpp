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

// ---- Camera::Impl: life cycle -------------------------------------------------------------------

Camera::Impl::Impl(Scenario scenario, const base::Clock& clock) : m_scenario(std::move(scenario)), m_clock(clock) {}

// Shuts down the server and joins the key-generation worker before members are destroyed.
Camera::Impl::~Impl() {
    stop();
}

// Runs before serve(), so nothing else touches state yet; if the scenario has no password, a
// 24-character hex one is made up from 12 random bytes.
base::Result<void> Camera::Impl::loadInventory() {
    {
        Lock lock(m_mu);
        if (m_scenario.credentials.password.empty()) {
            auto random = base::randomBytes(12);
            if (!random) return base::wrapFail("make up a password", random.error());
            m_scenario.credentials.password = base::hexLower(*random);
        }
        m_store.reuseIds = m_scenario.quirks.reuseIds;
        // Inventory is loaded against camera time, so the scenario's clock skew applies from the
        // start.
        if (auto r = m_store.load(m_scenario.inventory, cameraNow()); !r) return r;
        if (m_scenario.inventory.factoryHttpsCommonName) {
            auto factory = factoryIdentity(*m_scenario.inventory.factoryHttpsCommonName, cameraNow());
            if (!factory) return base::fail(factory.error());
            m_factory = std::move(*factory);
        }
        // immediately=true presents the configured identity at once, ignoring the activation
        // delay, restart and keep-old quirks.
        assignmentsChanged(true);
        if (auto r = loadEncoders(); !r) return r;
    }
    return {};
}

// The worker is started before the server so that key jobs queued by requests get processed; if
// the server fails to start, the worker keeps running until stop() joins it, which the destructor
// calls.
base::Result<void> Camera::Impl::serve() {
    m_worker = std::thread([this] { generationWorker(); });
    m_server = std::make_unique<Server>(*this, m_scenario.listenAddress);
    Lock lock(m_mu);
    return m_server->start(m_scenario.protocols.http, m_scenario.protocols.https,
                           m_scenario.protocols.tlsSessionResumption);
}

void Camera::Impl::stop() {
    // Stopping the server first ends new requests before the worker is told to quit.
    if (m_server) m_server->stop();
    {
        Lock lock(m_mu);
        // Set under the lock so the worker's wait predicate cannot miss it between its check and
        // its sleep.
        m_stopping = true;
    }
    m_jobsCv.notify_all();
    // The worker returns without running jobs still queued.
    if (m_worker.joinable()) m_worker.join();
}

// Camera-facing time, shifted by the scenario's skew; key readiness and pending certificate
// activation use the unshifted clock instead.
base::Time Camera::Impl::cameraNow() const {
    return m_clock.now() + m_scenario.clockSkew;
}

// ---- TLS identity -------------------------------------------------------------------------------

std::shared_ptr<const TlsIdentity> Camera::Impl::assignedIdentity() const {
    // Without TLS assignments the factory identity is used, which stays null when the scenario
    // names no factory certificate.
    if (m_store.tlsAssignments.empty()) return m_factory;
    // Only the first assigned path decides the presented chain.
    return m_store.identityFor(m_store.tlsAssignments.front());
}

// Called with m_mu held. With keepPresentingOldCertificate and something already presented, a
// non-immediate change is ignored outright; otherwise a restart delay marks HTTPS for restart, and
// an activation delay parks the new identity, e.g. a 2 s delay set at t keeps the old chain until
// t+2 s.
void Camera::Impl::assignmentsChanged(bool immediately) {
    auto target = assignedIdentity();
    if (!immediately && m_scenario.quirks.keepPresentingOldCertificate && m_presented) return;
    if (!immediately && m_scenario.timing.restart > base::Duration::zero()) {
        m_restartHttps = true;
        // With restartFlap, the chain that was about to be or is being presented is kept for one
        // handshake after the restart.
        if (m_scenario.quirks.restartFlap) m_flap = m_hasPending ? m_pending : m_presented;
    }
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
    // Promotion of the pending identity happens lazily here, on the first handshake after its
    // activation time.
    if (m_hasPending && m_clock.now() >= m_pendingAt) {
        m_presented = std::move(m_pending);
        m_pending.reset();
        m_hasPending = false;
    }
    // std::exchange clears the flap chain, so only the first handshake after the restart gets the
    // old chain.
    if (m_flap && m_server && m_server->restartDone()) {
        // Back from the restart, but the first handshake still gets the chain from before.
        return std::exchange(m_flap, nullptr);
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
    for (auto& k : m_store.keys) {
        if (k.status == "generating" && k.generated && now >= k.readyAt) {
            k.status = k.endsCorrupt ? "corrupt" : "ok";
            k.unusableOnce = !k.endsCorrupt && m_scenario.quirks.keyOkBeforeUsable;
        }
    }
}

// Called with m_mu held. The entry gets a fresh generation number from an increasing counter, and
// the job carries it so that a result arriving after the key was reset or replaced can be
// recognised and dropped.
void Camera::Impl::startGeneration(KeyEntry& entry, std::string algorithm) {
    entry.status = "generating";
    entry.generated = false;
    entry.readyAt = m_clock.now() + generationTime(algorithm);
    entry.endsCorrupt = m_scenario.quirks.corruptKeyGeneration;
    entry.generation = m_nextGeneration++;
    m_jobs.push_back(Job{entry.id, entry.generation, std::move(algorithm)});
    m_jobsCv.notify_one();
}

// A per-algorithm time overrides the general key-generation time.
base::Duration Camera::Impl::generationTime(std::string_view algorithm) const {
    const auto& t = m_scenario.timing;
    auto it = t.keyGenerationByAlgorithm.find(algorithm);
    return it != t.keyGenerationByAlgorithm.end() ? it->second : t.keyGeneration;
}

int Camera::Impl::capacity(const std::optional<int>& maximum) const {
    // Without an advertised maximum the camera still has a finite store.
    return maximum ? *maximum : 64;
}

// The lock is held except while a key is actually generated, so slow generation does not block
// requests.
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
        KeyEntry* entry = m_store.findKey(job.keyId);
        // The entry was removed, or its generation was bumped by setKeyStatus, replaceKeyMaterial
        // or reboot, so this result no longer applies.
        if (!entry || entry->generation != job.generation) continue;
        entry->generated = true;
        // Failed generation or public-key export marks the key to end corrupt; when the
        // corrupt-generation quirk already set this, the new material is thrown away.
        if (!key || !pub) entry->endsCorrupt = true;
        if (entry->endsCorrupt) continue;
        entry->key = crypto::share(std::move(*key));
        entry->publicKeyDer = std::move(*pub);
    }
}

// ---- Public API support -------------------------------------------------------------------------

State Camera::Impl::snapshot() const {
    Lock lock(m_mu);
    // The const_cast lets the read-only snapshot apply due key status changes first.
    const_cast<Impl*>(this)->refreshKeys();
    State s;
    for (const auto& k : m_store.keys) {
        s.keys.push_back(Key{k.id, k.alias, k.status, k.algorithm, k.hasPrivateKey, k.externallyGenerated,
                             k.status == "ok" ? k.publicKeyDer : base::Bytes{}});
    }
    for (const auto& c : m_store.certs) s.certificates.push_back(Certificate{c.id, c.alias, c.keyId, c.der});
    for (const auto& p : m_store.paths) s.paths.push_back(CertificationPath{p.id, p.alias, p.certificateIds});
    s.tlsServerAssignments = m_store.tlsAssignments;
    s.mediaSigningAssignments = m_store.mediaAssignments;
    s.videoEncoders = encoderSnapshot();
    const auto& pr = m_scenario.protocols;
    auto ports = [](const ProtocolSetting& p) {
        // The main port comes first, followed by the extra ports.
        std::vector<std::uint16_t> out{p.port};
        out.insert(out.end(), p.extraPorts.begin(), p.extraPorts.end());
        return out;
    };
    s.protocols.push_back(NetworkProtocol{"HTTP", pr.http.enabled, ports(pr.http)});
    s.protocols.push_back(NetworkProtocol{"HTTPS", pr.https.enabled, ports(pr.https)});
    // RTSP is listed only when the scenario asks for it, and only with its main port.
    if (pr.reportRtsp) s.protocols.push_back(NetworkProtocol{"RTSP", pr.rtsp.enabled, {pr.rtsp.port}});
    return s;
}

std::vector<OperationRecord> Camera::Impl::log() const {
    Lock lock(m_mu);
    return m_log;
}

void Camera::Impl::clearLog() {
    Lock lock(m_mu);
    // m_logBase counts every record cleared so far.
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

// snapshot() and log() each lock on their own before the lock here, so the three parts are not
// taken at one instant; the presented path is read from m_presented directly, so a due pending
// identity or a flap chain is not reflected.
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
    out["presented_path"] =
        m_presented && !m_presented->pathId.empty() ? base::Json(m_presented->pathId) : base::Json(nullptr);
    out["state"] = toJson(s);
    base::Json list = base::Json::array();
    for (const auto& op : ops) list.push_back(toJson(op));
    out["operations"] = std::move(list);
    return out;
}

void Camera::Impl::setFault(std::string op, OperationFault f) {
    Lock lock(m_mu);
    // Replaces any fault already set for the same operation.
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
    // An empty password keeps the current one, so other fields can be changed without resetting
    // it.
    if (c.password.empty()) c.password = m_scenario.credentials.password;
    m_scenario.credentials = std::move(c);
}

base::Result<void> Camera::Impl::addKey(const InventoryKey& k) {
    Lock lock(m_mu);
    return m_store.addKey(k);
}

base::Result<void> Camera::Impl::addCertificate(const InventoryCertificate& c) {
    Lock lock(m_mu);
    return m_store.addCertificate(c, cameraNow());
}

base::Result<void> Camera::Impl::addPath(const InventoryPath& p) {
    Lock lock(m_mu);
    return m_store.addPath(p);
}

// Bumping the generation means no running job can finish this key; set to "generating", it stays
// there because no job is queued and generated remains false, until something else changes it.
base::Result<void> Camera::Impl::setKeyStatus(std::string_view id, std::string status) {
    Lock lock(m_mu);
    KeyEntry* k = m_store.findKey(id);
    if (!k) return base::fail("unknown key " + base::quote(id), base::ErrorKind::NotFound);
    k->status = std::move(status);
    k->generated = k->status != "generating";
    k->readyAt = {};
    ++k->generation;  // a running generation no longer decides
    return {};
}

base::Result<void> Camera::Impl::setTlsAssignments(std::vector<std::string> ids) {
    Lock lock(m_mu);
    // All ids are checked before any change, so an unknown id leaves the assignments untouched;
    // the new list is presented at once, skipping delays and quirks.
    for (const auto& id : ids) {
        if (!m_store.findPath(id)) return base::fail("unknown path " + base::quote(id), base::ErrorKind::NotFound);
    }
    m_store.tlsAssignments = std::move(ids);
    assignmentsChanged(true);
    return {};
}

base::Result<void> Camera::Impl::setMediaAssignments(std::vector<std::string> ids) {
    Lock lock(m_mu);
    // Media-signing path ids are stored without checking that they exist.
    m_store.mediaAssignments = std::move(ids);
    return {};
}

base::Result<void> Camera::Impl::replaceCertificateDer(std::string_view id, base::Bytes der) {
    Lock lock(m_mu);
    CertEntry* c = m_store.findCert(id);
    if (!c) return base::fail("unknown certificate " + base::quote(id), base::ErrorKind::NotFound);
    c->der = std::move(der);
    return {};
}

// An empty PEM means fresh material of the key's current algorithm, generated under the lock; the
// stored algorithm name is then replaced by the description of the new key.
base::Result<void> Camera::Impl::replaceKeyMaterial(std::string_view id, std::string_view privateKeyPem) {
    Lock lock(m_mu);
    KeyEntry* k = m_store.findKey(id);
    if (!k) return base::fail("unknown key " + base::quote(id), base::ErrorKind::NotFound);
    std::string algorithm = k->algorithm;
    if (algorithm.empty() && k->key) algorithm = crypto::describeKey(*k->key);
    auto key = !privateKeyPem.empty() ? crypto::parsePrivateKeyPem(privateKeyPem) : crypto::generateKey(algorithm);
    if (!key) return base::wrapFail("replace key " + base::quote(id), key.error());
    auto pub = crypto::publicKeyDer(**key);
    if (!pub) return base::wrapFail("replace key " + base::quote(id), pub.error());
    k->algorithm = crypto::describeKey(**key);
    k->key = crypto::share(std::move(*key));
    k->publicKeyDer = std::move(*pub);
    // Only a generating key changes status; a corrupt or other status is kept as it was.
    if (k->status == "generating") {
        // The running generation must not overwrite the material put here.
        k->status = "ok";
        k->generated = true;
        k->readyAt = {};
        ++k->generation;
    }
    return {};
}

// Matching keys, certificates and paths are all removed; assignments and paths that refer to the
// id are left as they are.
base::Result<void> Camera::Impl::removeObject(std::string_view id) {
    Lock lock(m_mu);
    const auto byId = [&](const auto& e) { return e.id == id; };
    if (std::erase_if(m_store.keys, byId) + std::erase_if(m_store.certs, byId) + std::erase_if(m_store.paths, byId) ==
        0) {
        return base::fail("unknown object " + base::quote(id), base::ErrorKind::NotFound);
    }
    return {};
}

std::size_t Camera::Impl::release(std::string_view operation) {
    Lock lock(m_mu);
    std::size_t n = 0;
    // An empty operation releases every held request; each one released is flagged and taken off
    // the list, and the count is returned.
    std::erase_if(m_held, [&](const std::shared_ptr<HeldRequest>& h) {
        if (!operation.empty() && h->operation != operation) return false;
        h->released = true;
        ++n;
        return true;
    });
    return n;
}

std::size_t Camera::Impl::heldCount() const {
    Lock lock(m_mu);
    return m_held.size();
}

// Clears generation jobs, held requests, pending certificate changes and both nonce stores under
// the lock, then asks the server for the outage outside it.
void Camera::Impl::reboot() {
    base::Duration outage{};
    {
        Lock lock(m_mu);
        // Keys that were still being made do not survive; their jobs no longer count.
        for (auto& k : m_store.keys) {
            if (k.status != "generating") continue;
            ++k.generation;
            if (m_scenario.quirks.rebootCorruptsGeneratingKeys) {
                k.status = "corrupt";
                k.generated = true;
                k.key.reset();
                k.publicKeyDer.clear();
            }
        }
        if (!m_scenario.quirks.rebootCorruptsGeneratingKeys) {
            std::erase_if(m_store.keys, [](const KeyEntry& k) { return k.status == "generating"; });
        }
        m_jobs.clear();
        // Held requests are flagged dropped rather than released.
        for (auto& h : m_held) h->dropped = true;
        m_held.clear();
        // Whatever was still pending is in force after the boot.
        if (m_hasPending) {
            m_presented = std::move(m_pending);
            m_pending.reset();
            m_hasPending = false;
        }
        m_flap.reset();
        m_restartHttp = m_restartHttps = false;
        // Forgetting all nonces after a reboot lets a UsernameToken nonce seen before be accepted
        // again if its Created is still within the window.
        m_seenNonces.clear();
        m_digestNonces.clear();
        m_digestNonceOrder.clear();
        outage = m_scenario.timing.reboot;
    }
    if (m_server) m_server->reboot(outage);
}

// Captures the inventory and the three protocol settings as JSON.
base::Json Camera::Impl::resumeState() const {
    Lock lock(m_mu);
    const auto& pr = m_scenario.protocols;
    auto protocol = [](const ProtocolSetting& p) {
        return base::Json{{"enabled", p.enabled}, {"port", p.port}, {"extra_ports", p.extraPorts}};
    };
    base::Json protocols = base::Json::object();
    protocols["http"] = protocol(pr.http);
    protocols["https"] = protocol(pr.https);
    protocols["rtsp"] = protocol(pr.rtsp);
    base::Json out = base::Json::object();
    out["inventory"] = m_store.resumeInventory();
    out["protocols"] = std::move(protocols);
    return out;
}

// ---- Camera -------------------------------------------------------------------------------------

Camera::Camera(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}
Camera::~Camera() {
    stop();
}

base::Result<std::unique_ptr<Camera>> Camera::start(Scenario scenario) {
    return start(std::move(scenario), Options{});
}

// The system clock is used unless options supply one; if either step fails, the Impl is destroyed
// and its destructor stops whatever was started.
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
    // Host and port come from separate calls, so this URL is built the same way as the one in
    // dump().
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
base::Result<void> Camera::replaceCertificateDer(std::string_view certificateId, base::Bytes der) {
    return m_impl->replaceCertificateDer(certificateId, std::move(der));
}
base::Result<void> Camera::replaceKeyMaterial(std::string_view keyId, std::string_view privateKeyPem) {
    return m_impl->replaceKeyMaterial(keyId, privateKeyPem);
}
base::Result<void> Camera::removeObject(std::string_view id) {
    return m_impl->removeObject(id);
}
std::size_t Camera::release(std::string_view operation) {
    return m_impl->release(operation);
}
std::size_t Camera::heldCount() const {
    return m_impl->heldCount();
}
void Camera::reboot() {
    m_impl->reboot();
}
base::Json Camera::resumeState() const {
    return m_impl->resumeState();
}

// ---- State --------------------------------------------------------------------------------------

const Key* State::key(std::string_view id) const& {
    // The const& qualifier allows these lookups only on lvalues, so a pointer cannot be taken into
    // a temporary State; the first match is returned, and the pointer is valid while the State
    // lives unchanged.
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

const VideoEncoder* State::videoEncoder(std::string_view token) const& {
    auto it = std::ranges::find(videoEncoders, token, &VideoEncoder::token);
    return it == videoEncoders.end() ? nullptr : &*it;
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
    base::Json encoders = base::Json::array();
    // An unknown signing state becomes JSON null rather than false.
    auto optBool = [](const std::optional<bool>& b) { return b ? base::Json(*b) : base::Json(nullptr); };
    for (const auto& e : state.videoEncoders) {
        encoders.push_back(base::Json{{"token", e.token},
                                      {"name", e.name},
                                      {"encoding", e.encoding},
                                      {"signed", optBool(e.signedStream)},
                                      {"signing_supported", optBool(e.signingSupported)},
                                      {"xml", e.xml}});
    }
    out["video_encoders"] = std::move(encoders);
    return out;
}

// Mirrors each record field under a snake_case key.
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
