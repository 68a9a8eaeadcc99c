// SPDX-License-Identifier: Apache-2.0
#pragma once

// A simulated ONVIF camera with the Advanced Security service, running in-process on loopback.
//
//   auto cam = camsim::Camera::start(scenario);          // ports are ephemeral unless set
//   ASSERT_TRUE(cam) << cam.error().text();
//   client.talkTo((*cam)->deviceUrl(), (*cam)->username(), (*cam)->password());
//   EXPECT_EQ((*cam)->state().keys.size(), 1u);
//
// Every method is thread-safe; the camera stops when the object is destroyed.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "camsim/scenario.h"

namespace camsim {

struct Key {
    std::string id;
    std::string alias;
    std::string status;     // "ok", "generating", "corrupt"
    std::string algorithm;  // "rsa-2048", "ecc-p256", ...; empty for an uploaded public key
    bool hasPrivateKey = false;
    bool externallyGenerated = false;
    base::Bytes publicKeyDer;  // SubjectPublicKeyInfo; empty while generating
};

struct Certificate {
    std::string id;
    std::string alias;
    std::string keyId;
    base::Bytes der;  // as stored (need not parse)
};

struct CertificationPath {
    std::string id;
    std::string alias;
    std::vector<std::string> certificateIds;  // leaf first
};

struct NetworkProtocol {
    std::string name;  // "HTTP", "HTTPS", "RTSP"
    bool enabled = false;
    std::vector<std::uint16_t> ports;
};

// An XML element as the camera holds it, for comparing what a client wrote with what it read: namespace
// declarations and white space between elements left out, text trimmed.
struct XmlAttribute {
    std::string ns;
    std::string name;
    std::string value;
    bool operator==(const XmlAttribute&) const = default;
};
struct XmlNode {
    std::string ns;
    std::string name;
    std::vector<XmlAttribute> attributes;
    std::string text;
    std::vector<XmlNode> children;
    bool operator==(const XmlNode&) const = default;
};

// A Media2 video encoder configuration as stored: from the scenario, or as the last Set sent it.
struct VideoEncoder {
    std::string token;  // trimmed
    std::string name;
    std::string encoding;
    std::optional<bool> signedStream;      // the Signed attribute; absent (or not a boolean) when not set
    std::optional<bool> signingSupported;  // what the options answer says for its encoding
    XmlNode configuration;                 // the whole element
    std::string xml;                       // the element as the camera sends it
};

// A consistent copy of everything a client can change.
struct State {
    std::vector<Key> keys;
    std::vector<Certificate> certificates;
    std::vector<CertificationPath> paths;
    std::vector<std::string> tlsServerAssignments;
    std::vector<std::string> mediaSigningAssignments;
    std::vector<NetworkProtocol> protocols;
    std::vector<VideoEncoder> videoEncoders;

    // Lookups by ID (nullptr when absent). Only on a State held in a variable, never on the temporary
    // that Camera::state() returns, whose entries would dangle.
    [[nodiscard]] const Key* key(std::string_view id) const&;
    [[nodiscard]] const Certificate* certificate(std::string_view id) const&;
    [[nodiscard]] const CertificationPath* path(std::string_view id) const&;
    [[nodiscard]] const NetworkProtocol* protocol(std::string_view name) const&;
    [[nodiscard]] const VideoEncoder* videoEncoder(std::string_view token) const&;
    const Key* key(std::string_view) const&& = delete;
    const Certificate* certificate(std::string_view) const&& = delete;
    const CertificationPath* path(std::string_view) const&& = delete;
    const NetworkProtocol* protocol(std::string_view) const&& = delete;
    const VideoEncoder* videoEncoder(std::string_view) const&& = delete;
};

// One SOAP request the camera received (never its password or token).
struct OperationRecord {
    std::string operation;        // ONVIF operation name, or the body element's local name
    std::string service;          // "device", "advanced_security", "media", "media2" or "unknown"
    bool https = false;           // arrived over the HTTPS listener
    bool securityHeader = false;  // carried a WS-Security UsernameToken
    bool authenticated = false;   // the token (and HTTP Digest when demanded) was accepted
    std::string username;         // as sent in the token, empty without one
    std::string fault;            // the fault subcode answered, empty on success
    // The request body as received, for checking a whole workflow's requests against the schemas.
    // Kept in-process only: never in dump() or the state file.
    std::string body;
};

// One operation the camera answers, by service ("device", "advanced_security", "media", "media2") and
// ONVIF name.
struct SupportedOperation {
    std::string service;
    std::string operation;
    bool changes = false;  // changes the camera, so only an Administrator may call it
};
[[nodiscard]] std::vector<SupportedOperation> supportedOperations();

class Camera {
  public:
    struct Options {
        // Wall clock for the camera's time, token checks, key generation and activation delays.
        // Must outlive the camera; nullptr means the system clock.
        const base::Clock* clock = nullptr;
    };

    // Binds the listeners, generates the inventory and starts serving. Fails when a port cannot be
    // bound or the scenario is inconsistent (for example a path naming an unknown certificate).
    [[nodiscard]] static base::Result<std::unique_ptr<Camera>> start(Scenario scenario, Options options);
    [[nodiscard]] static base::Result<std::unique_ptr<Camera>> start(Scenario scenario);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    // Closes the listeners and every connection and joins the threads; idempotent.
    void stop();

    // Addresses of the device service: "http://127.0.0.1:<port>/onvif/device_service" and the https
    // form. The ports are the current ones (a SetNetworkProtocols may change them); a port is 0
    // while that protocol has none.
    [[nodiscard]] std::string deviceUrl() const;
    [[nodiscard]] std::string httpsDeviceUrl() const;
    [[nodiscard]] std::uint16_t httpPort() const;
    [[nodiscard]] std::uint16_t httpsPort() const;
    [[nodiscard]] std::string host() const;

    [[nodiscard]] std::string username() const;
    [[nodiscard]] std::string password() const;

    [[nodiscard]] State state() const;
    [[nodiscard]] std::vector<OperationRecord> operations() const;
    void clearOperations();
    // State and operation log as JSON (what the executable dumps); never the password.
    [[nodiscard]] base::Json dump() const;

    // Live changes.
    // `operation` is an ONVIF operation name, optionally qualified by its service
    // ("advanced_security:DeleteKey"), or "*"; the qualified entry wins over the plain one.
    void setFault(std::string operation, OperationFault fault);
    void clearFault(std::string_view operation);
    void clearFaults();
    void setClockSkew(base::Duration skew);
    void setCapabilities(Capabilities capabilities);
    void setServices(Services services);
    void setQuirks(Quirks quirks);
    void setTiming(Timing timing);
    void setCredentials(Credentials credentials);

    // Inventory edits, checked like the scenario's inventory.
    [[nodiscard]] base::Result<void> addKey(const InventoryKey& key);
    [[nodiscard]] base::Result<void> addCertificate(const InventoryCertificate& certificate);
    [[nodiscard]] base::Result<void> addPath(const InventoryPath& path);
    [[nodiscard]] base::Result<void> setKeyStatus(std::string_view keyId, std::string status);
    [[nodiscard]] base::Result<void> setTlsServerAssignments(std::vector<std::string> pathIds);
    [[nodiscard]] base::Result<void> setMediaSigningAssignments(std::vector<std::string> pathIds);

    // Edits behind the camera's back, as a reset, another tool or a firmware fault would make them. They
    // skip the keystore rules; what HTTPS presents changes only with the next assignment change.
    // Stores other bytes (need not parse) under a certificate's ID, keeping its key and paths.
    [[nodiscard]] base::Result<void> replaceCertificateDer(std::string_view certificateId, base::Bytes der);
    // Puts another key under a key's ID: a PEM private key, or with an empty text a fresh key of the
    // same algorithm. Certificates and paths that use the ID stay.
    [[nodiscard]] base::Result<void> replaceKeyMaterial(std::string_view keyId, std::string_view privateKeyPem = {});
    // Removes a key, certificate or path whatever refers to it (factory marks, paths, assignments and
    // other uses); references to it are left dangling.
    [[nodiscard]] base::Result<void> removeObject(std::string_view id);

    // Answers the requests a "hold" fault keeps back (only those of this operation when not empty;
    // a "hold" without commit does its work now). Returns how many were released.
    std::size_t release(std::string_view operation = {});
    // Requests held right now.
    [[nodiscard]] std::size_t heldCount() const;
    // Reboots: every connection drops (held ones too), the listeners stay away for
    // timing.reboot, keys still generating become absent (or corrupt), everything else is kept.
    // Returns once the connections are gone.
    void reboot();
    // The "resume" object of the state file: inventory with private keys, and protocols.
    // applyResumeState() reads it back. Never part of dump().
    [[nodiscard]] base::Json resumeState() const;

    class Impl;

  private:
    explicit Camera(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

// JSON forms used by dump(); also handy in test failure messages.
[[nodiscard]] base::Json toJson(const State& state);
[[nodiscard]] base::Json toJson(const OperationRecord& record);

}  // namespace camsim
