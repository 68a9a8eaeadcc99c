// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internals shared by the simulator's translation units: the camera's state, the SOAP faults it
// answers and the request handlers.

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "camsim/camera.h"
#include "camsim/crypto.h"
#include "camsim/xml.h"

namespace camsim {

// A SOAP 1.2 fault as the camera sends it: Code value, nested Subcode values (ter: QNames), Reason.
struct SoapFault {
    std::string code;                   // "Sender", "Receiver", "VersionMismatch"
    std::vector<std::string> subcodes;  // outermost first
    std::string reason;
    int httpStatus = 0;  // 0: 400 for Sender, 500 otherwise
};

// Ready to return from a handler as a failed Answer.
[[nodiscard]] std::unexpected<SoapFault> invalidArg(std::string detail, std::string reason);
[[nodiscard]] std::unexpected<SoapFault> actionFault(std::string detail, std::string reason);
[[nodiscard]] std::unexpected<SoapFault> notAuthorized(std::string reason);
[[nodiscard]] std::unexpected<SoapFault> notSupported(std::string reason);
// The innermost subcode, as the operation log records it.
[[nodiscard]] std::string faultName(const SoapFault& fault);
[[nodiscard]] std::string faultEnvelope(const SoapFault& fault);
[[nodiscard]] std::string responseEnvelope(std::string_view bodyXml);

// A response body element (XML text) or a fault.
using Answer = std::expected<std::string, SoapFault>;

struct KeyEntry {
    std::string id;
    std::string alias;
    std::string algorithm;
    std::string status;  // "generating", "ok", "corrupt"
    bool hasPrivateKey = false;
    bool externallyGenerated = false;
    crypto::SharedPkey key;  // the private key (or only the public key when hasPrivateKey is false)
    base::Bytes publicKeyDer;
    // While generating: the key appears "ok" (or "corrupt") once generation finished and this passed.
    base::Time readyAt;
    bool generated = false;
    bool endsCorrupt = false;
    std::uint64_t generation = 0;  // identifies the background job
};

struct CertEntry {
    std::string id;
    std::string alias;
    std::string keyId;
    base::Bytes der;
};

struct PathEntry {
    std::string id;
    std::string alias;
    std::vector<std::string> certificateIds;
};

// What HTTPS presents: the leaf-first chain and the leaf's private key.
struct TlsIdentity {
    std::string pathId;
    std::vector<std::shared_ptr<X509>> chain;
    crypto::SharedPkey key;
};

// Where a request came in: used for default XAddrs and the log.
struct RequestContext {
    bool https = false;
    std::uint16_t localPort = 0;
    std::string target;
};

class Server;

class Camera::Impl {
  public:
    Impl(Scenario scenario, const base::Clock& clock);
    ~Impl();

    // Builds the scenario's inventory; then `serve` opens the listeners. A fuzz harness stops after
    // the first and calls handle() directly.
    base::Result<void> loadInventory();
    base::Result<void> serve();
    void stop();

    // What to send back for one HTTP request. Runs on the network thread.
    struct HttpReply {
        bool drop = false;  // close the connection without an answer
        int status = 200;
        std::string contentType = "application/soap+xml; charset=utf-8";
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        // When set, wait this long, then send what `resume` gives instead.
        base::Duration wait{};
        std::function<HttpReply()> resume;
    };
    HttpReply handle(const RequestContext& rc, std::string_view authorization, std::string_view body);

    // For the TLS certificate callback: the identity HTTPS presents now (nullptr: refuse).
    std::shared_ptr<const TlsIdentity> presentedIdentity();
    std::pair<TlsVersion, TlsVersion> tlsVersions() const;
    std::size_t maxRequestBytes() const;

    // Public API support.
    State snapshot() const;
    std::vector<OperationRecord> log() const;
    void clearLog();
    base::Json dump() const;
    std::uint16_t port(bool https) const;
    std::string host() const;
    Credentials credentials() const;

    void setFault(std::string op, OperationFault f);
    void clearFault(std::string_view op);
    void clearFaults();
    void setClockSkew(base::Duration d);
    void setCapabilities(Capabilities c);
    void setServices(Services s);
    void setQuirks(Quirks q);
    void setTiming(Timing t);
    void setCredentials(Credentials c);
    base::Result<void> addKey(const InventoryKey& k);
    base::Result<void> addCertificate(const InventoryCertificate& c);
    base::Result<void> addPath(const InventoryPath& p);
    base::Result<void> setKeyStatus(std::string_view id, std::string status);
    base::Result<void> setTlsAssignments(std::vector<std::string> ids);
    base::Result<void> setMediaAssignments(std::vector<std::string> ids);

  private:
    friend class Server;
    using Lock = std::unique_lock<std::mutex>;

    // Time as the camera sees it (clock plus skew).
    base::Time cameraNow() const;
    void refreshKeys();

    // Authentication (auth.cpp). Each returns an empty string when accepted, else why not.
    std::string checkDigest(std::string_view authorization, std::string_view target);
    std::vector<std::string> digestChallenges();
    std::string checkUsernameToken(const xml::Element& envelope, std::string& usernameOut);

    // Dispatch (camera.cpp) and the two services.
    struct Parsed;
    HttpReply finish(const RequestContext& rc, const std::shared_ptr<Parsed>& request, std::size_t logIndex,
                     std::optional<OperationFault> fault);
    Answer dispatch(const RequestContext& rc, const xml::Element& op);
    Answer deviceOperation(const RequestContext& rc, const xml::Element& op);
    Answer securityOperation(const xml::Element& op);

    // Device service (device_service.cpp).
    Answer getSystemDateAndTime();
    Answer getServices(const RequestContext& rc, const xml::Element& op);
    Answer getDeviceInformation();
    Answer getNetworkProtocols();
    Answer setNetworkProtocols(const xml::Element& op);
    std::string xaddr(const RequestContext& rc, const ServiceEntry& entry, std::string_view path) const;

    // Advanced Security (security_service.cpp).
    Answer getServiceCapabilities();
    std::string capabilitiesXml(std::string_view element) const;
    Answer createKeyPair(const xml::Element& op, bool rsa);
    Answer getKeyStatus(const xml::Element& op);
    Answer getAllKeys();
    Answer deleteKey(const xml::Element& op);
    Answer createCsr(const xml::Element& op);
    Answer createSelfSigned(const xml::Element& op);
    Answer uploadCertificate(const xml::Element& op);
    Answer getCertificate(const xml::Element& op);
    Answer getAllCertificates();
    Answer deleteCertificate(const xml::Element& op);
    Answer createPath(const xml::Element& op);
    Answer getPath(const xml::Element& op);
    Answer getAllPaths();
    Answer deletePath(const xml::Element& op);
    Answer addServerAssignment(const xml::Element& op);
    Answer removeServerAssignment(const xml::Element& op);
    Answer replaceServerAssignment(const xml::Element& op);
    Answer getServerAssignments();
    Answer getMediaSigningAssignments();
    Answer addMediaSigningAssignment(const xml::Element& op);
    Answer removeMediaSigningAssignment(const xml::Element& op);

    // Keystore helpers.
    KeyEntry* findKey(std::string_view id);
    CertEntry* findCert(std::string_view id);
    PathEntry* findPath(std::string_view id);
    std::string newId(std::string_view prefix, int& counter);
    int capacity(const std::optional<int>& maximum) const;
    void startGeneration(KeyEntry& entry, std::string algorithm);
    void generationWorker();
    // A TLS identity for a path, or nullptr when it cannot be presented.
    std::shared_ptr<const TlsIdentity> identityFor(std::string_view pathId);
    // The assignment list changed: schedule what HTTPS presents.
    void assignmentsChanged(bool immediately);
    base::Result<void> addKeyLocked(const InventoryKey& k);
    base::Result<void> addCertificateLocked(const InventoryCertificate& c);
    base::Result<void> addPathLocked(const InventoryPath& p);

    mutable std::mutex m_mu;
    Scenario m_scenario;
    const base::Clock& m_clock;

    std::vector<KeyEntry> m_keys;
    std::vector<CertEntry> m_certs;
    std::vector<PathEntry> m_paths;
    std::vector<std::string> m_tlsAssignments;
    std::vector<std::string> m_mediaAssignments;
    int m_nextKey = 1;
    int m_nextCert = 1;
    int m_nextPath = 1;

    std::shared_ptr<const TlsIdentity> m_presented;
    std::shared_ptr<const TlsIdentity> m_pending;
    bool m_hasPending = false;
    base::Time m_pendingAt;

    std::vector<OperationRecord> m_log;
    std::size_t m_logBase = 0;  // records cleared so far, so a delayed answer finds its own

    // Replay protection for UsernameToken nonces: nonce text to its Created time.
    std::map<std::string, base::Time> m_seenNonces;
    // HTTP Digest nonces we issued and the highest nonce count seen for each.
    std::map<std::string, unsigned long> m_digestNonces;
    std::deque<std::string> m_digestNonceOrder;

    // Background key generation.
    struct Job {
        std::string keyId;
        std::uint64_t generation;
        std::string algorithm;
    };
    std::deque<Job> m_jobs;
    std::condition_variable m_jobsCv;
    bool m_stopping = false;
    std::uint64_t m_nextGeneration = 1;
    std::thread m_worker;

    std::unique_ptr<Server> m_server;
};

}  // namespace camsim
