// SPDX-License-Identifier: Apache-2.0
#pragma once

// Internals shared by the simulator's translation units: the camera's state, the request pipeline
// and the handlers the dispatch table (dispatch.cpp) names.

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
#include "camsim/keystore.h"
#include "camsim/soap.h"
#include "camsim/xml.h"

namespace camsim {

// Where a request came in: used for default XAddrs and the log.
struct RequestContext {
    bool https = false;
    std::uint16_t localPort = 0;
    std::string target;
};

// A request whose answer a "hold" fault keeps back until Camera::release().
struct HeldRequest {
    std::string operation;
    bool released = false;
    bool dropped = false;  // a reboot took the connection away
};

class Server;

// A Media2 video encoder configuration held by the camera: the whole element as it is sent.
struct EncoderEntry {
    std::string token;  // trimmed
    std::string xml;    // a standalone element named Configurations
    std::optional<bool> signingSupported;
    std::vector<VideoEncoderOption> options;  // replaces the derived options answer when not empty
};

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
        // Runs on the network thread once the answer was written (or dropped).
        std::function<void()> after;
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
    base::Result<void> replaceCertificateDer(std::string_view id, base::Bytes der);
    base::Result<void> replaceKeyMaterial(std::string_view id, std::string_view privateKeyPem);
    base::Result<void> removeObject(std::string_view id);
    std::size_t release(std::string_view operation);
    std::size_t heldCount() const;
    void reboot();
    base::Json resumeState() const;

    // The dispatch table: one row per operation the camera answers.
    struct Operation {
        std::string_view service;  // "device", "advanced_security"
        std::string_view name;
        bool changes;  // refused to accounts below Administrator
        Answer (*handler)(Impl&, const RequestContext&, const xml::Element&);
    };
    static const std::vector<Operation>& operationTable();

  private:
    friend class Server;

    // A Media2 video encoder configuration held by the camera: the whole element as it is sent.
    struct EncoderEntry {
        std::string token;  // trimmed
        std::string xml;    // a standalone element named Configurations
        std::optional<bool> signingSupported;
        std::vector<VideoEncoderOption> options;  // replaces the derived options answer when not empty
    };
    using Lock = std::unique_lock<std::mutex>;

    // Time as the camera sees it (clock plus skew).
    base::Time cameraNow() const;
    void refreshKeys();

    // Authentication (auth.cpp). Each returns an empty string when accepted, else why not.
    std::string checkDigest(std::string_view authorization, std::string_view target);
    std::vector<std::string> digestChallenges();
    std::string checkUsernameToken(const xml::Element& envelope, std::string& usernameOut);

    // The request pipeline (dispatch.cpp).
    struct Parsed;
    HttpReply finish(const RequestContext& rc, const std::shared_ptr<Parsed>& request, std::size_t logIndex,
                     std::optional<OperationFault> fault);
    HttpReply holdReply(const RequestContext& rc, const std::shared_ptr<Parsed>& request,
                        std::shared_ptr<HeldRequest> held, std::shared_ptr<const HttpReply> prepared);
    Answer dispatch(const RequestContext& rc, const xml::Element& op);
    std::optional<OperationFault> takeFault(std::string_view service, std::string_view operation);
    void note(std::size_t logIndex, std::string what);
    // Restarts a change asked for, run once its answer is out.
    std::function<void()> takeRestart();
    // The password of an account, or nullptr for an unknown one.
    const std::string* passwordOf(std::string_view username) const;
    std::string levelOf(std::string_view username) const;

    // Device service (device_service.cpp).
    Answer getSystemDateAndTime();
    Answer getServices(const RequestContext& rc, const xml::Element& op);
    Answer getDeviceInformation();
    Answer getNetworkProtocols();
    Answer setNetworkProtocols(const xml::Element& op);
    Answer getCapabilities(const RequestContext& rc, const xml::Element& op);
    Answer getScopes();
    Answer getHostname();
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

    // Media1 and Media2 (media_service.cpp).
    base::Result<void> loadEncoders();
    Answer media1Profiles();
    Answer media1SnapshotUri(const xml::Element& op);
    Answer media1StreamUri(const xml::Element& op);
    Answer media2Capabilities();
    std::string media2CapabilitiesXml(std::string_view element) const;
    Answer media2Profiles(const xml::Element& op);
    Answer media2SnapshotUri(const xml::Element& op);
    Answer media2StreamUri(const xml::Element& op);
    Answer getVideoEncoderConfigurations(const xml::Element& op);
    Answer getVideoEncoderOptions(const xml::Element& op);
    Answer setVideoEncoderConfiguration(const xml::Element& op);
    // The scenario's URI with its placeholders filled in.
    std::string mediaUri(std::string_view pattern, std::string_view profile) const;
    bool hasProfile(std::string_view token) const;
    std::vector<VideoEncoderOption> encoderOptions(const EncoderEntry& entry) const;
    std::vector<VideoEncoder> encoderSnapshot() const;

    // Keystore helpers.
    int capacity(const std::optional<int>& maximum) const;
    base::Duration generationTime(std::string_view algorithm) const;
    // NoPrivateKeySharing, when the scenario enforces it: this key already has a certificate.
    bool sharingRefused(std::string_view keyId) const;
    void startGeneration(KeyEntry& entry, std::string algorithm);
    void generationWorker();
    // The identity HTTPS presents for the current assignments (the factory one without any).
    std::shared_ptr<const TlsIdentity> assignedIdentity() const;
    // The assignment list changed: schedule what HTTPS presents.
    void assignmentsChanged(bool immediately);

    mutable std::mutex m_mu;
    Scenario m_scenario;
    const base::Clock& m_clock;

    Keystore m_store;
    std::vector<EncoderEntry> m_encoders;
    std::shared_ptr<const TlsIdentity> m_factory;  // outside the keystore, may be null

    std::shared_ptr<const TlsIdentity> m_presented;
    // After a restart with the flap quirk: presented once before the new chain.
    std::shared_ptr<const TlsIdentity> m_flap;
    bool m_restartHttps = false;  // a change wants the HTTPS listener restarted
    bool m_restartHttp = false;
    std::vector<std::shared_ptr<HeldRequest>> m_held;
    bool m_staleSent = false;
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
