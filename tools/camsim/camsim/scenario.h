// SPDX-License-Identifier: Apache-2.0
#pragma once

// What a simulated camera is: identity, credentials, capabilities, protocols, keystore inventory,
// faults and quirks. Built in code or parsed from the JSON scenario format (tools/camsim/README.md).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"

namespace camsim {

using namespace std::chrono_literals;

struct Identity {
    std::string manufacturer = "Simulated Optics";
    std::string model = "SIM-1000";
    std::string firmwareVersion = "1.0.0";
    std::string serialNumber = "SIM0001";
    std::string hardwareId = "SIM-HW-1";
};

struct Credentials {
    std::string username = "admin";
    // Empty: the camera makes up a random one at start (read it back with Camera::password()).
    std::string password;
    // Demand HTTP Digest (MD5 or SHA-256, qop=auth) before the SOAP body is looked at.
    bool httpDigest = false;
    // How far a token's Created may lie from the camera's clock, either way.
    base::Duration createdWindow = 5min;
};

enum class TlsVersion { Tls12, Tls13 };

// One protocol of GetNetworkProtocols. Port 0 on HTTP or HTTPS means an ephemeral loopback port,
// reported back once the camera runs; RTSP is only reported, never served.
struct ProtocolSetting {
    bool enabled = false;
    std::uint16_t port = 0;
    // Further ports served alongside `port` (HTTP on 80 and 8080); 0 picks an ephemeral one.
    std::vector<std::uint16_t> extraPorts;
};

struct Protocols {
    ProtocolSetting http{true, 0, {}};
    ProtocolSetting https{false, 0, {}};
    ProtocolSetting rtsp{true, 554, {}};
    bool reportRtsp = true;
    // Versions the HTTPS listener accepts.
    TlsVersion tlsMin = TlsVersion::Tls12;
    TlsVersion tlsMax = TlsVersion::Tls13;
    // Offer session tickets and a session cache, as many cameras do.
    bool tlsSessionResumption = false;
};

// One entry of GetServices. Without an XAddr the camera advertises its own address for the service,
// on the scheme and port the request came in on. An XAddr may use the placeholders {host},
// {http_port}, {https_port}, {scheme} and {port} (the port the request came in on).
struct ServiceEntry {
    bool advertised = true;
    std::optional<std::string> xaddr;
};

struct Services {
    ServiceEntry device;
    ServiceEntry advancedSecurity;
    ServiceEntry media;
    ServiceEntry media2;
    // The Addons attribute of the device service's System capabilities; empty leaves it out.
    std::string addons;
};

struct SignatureAlgorithm {
    std::string algorithm;  // dotted OID
    std::string parameters;
};

// Advanced Security capabilities. An absent optional leaves the attribute out of the reply; the
// maximum numbers are also the capacity limits the camera enforces.
struct Capabilities {
    std::optional<int> maximumNumberOfKeys = 16;
    std::optional<int> maximumNumberOfCertificates = 16;
    std::optional<int> maximumNumberOfCertificationPaths = 8;
    std::optional<bool> rsaKeyPairGeneration = true;
    std::optional<bool> eccKeyPairGeneration = true;
    std::optional<std::string> keyPairGeneration;
    std::optional<std::string> rsaKeyLengths = "2048 3072 4096";
    std::optional<std::string> ellipticCurves = "secp256r1 secp384r1";
    std::vector<SignatureAlgorithm> signatureAlgorithms = {
        {"1.2.840.113549.1.1.11", ""},  // sha256WithRSAEncryption
        {"1.2.840.113549.1.1.12", ""},  // sha384WithRSAEncryption
        {"1.2.840.10045.4.3.2", ""},    // ecdsa-with-SHA256
        {"1.2.840.10045.4.3.3", ""},    // ecdsa-with-SHA384
    };
    std::optional<bool> pkcs10ExternalCertificationWithRSA = true;
    std::optional<bool> pkcs10 = true;
    std::optional<bool> selfSignedCertificateCreationWithRSA = true;
    std::optional<bool> selfSignedCertificateCreation = true;
    std::optional<bool> noPrivateKeySharing = true;
    std::optional<bool> autoDeleteKey;
    std::optional<std::string> tlsServerSupported = "1.2 1.3";
    // Not in the official schema, but some cameras send it and the client reads it.
    std::optional<std::string> setupDuration;
    std::optional<int> maximumNumberOfTLSCertificationPaths = 1;
    // The MediaSigning element is optional on the wire.
    bool mediaSigning = false;
    std::optional<bool> mediaSigningSupported;
    std::optional<bool> userMediaSigningKeySupported;
};

struct Timing {
    // How long a new key reports "generating" (at least until its generation really finished).
    base::Duration keyGeneration = 0ms;
    // How long after an assignment change HTTPS still presents the previous chain.
    base::Duration activationDelay = 0ms;
    // Per algorithm ("rsa-4096", "ecc-p256", ...): replaces keyGeneration for that algorithm.
    std::map<std::string, base::Duration, std::less<>> keyGenerationByAlgorithm;
    // Real time the affected listener stays away after a TLS assignment or protocol change.
    base::Duration restart = 0ms;
    // Real time every listener stays away after reboot().
    base::Duration reboot = 0ms;
};

// A key present when the camera starts. Its key material is generated at start unless a PKCS#8
// PEM private key is given.
struct InventoryKey {
    std::string id;
    std::string alias;
    std::string algorithm = "ecc-p256";  // rsa-2048, rsa-3072, rsa-4096, ecc-p256, ecc-p384
    std::string status = "ok";
    bool hasPrivateKey = true;
    bool externallyGenerated = false;
    std::string privateKeyPem;
    // A public key only (SubjectPublicKeyInfo DER), as an uploaded certificate leaves behind.
    std::optional<base::Bytes> publicKeyDer;
    bool deletable = true;  // false: a factory key DeleteKey refuses
};

// A certificate present when the camera starts, generated at start relative to the camera's clock.
struct InventoryCertificate {
    std::string id;
    std::string alias;
    std::string keyId;                // the key whose public key it carries
    std::string commonName;           // empty: the certificate ID
    std::string issuer;               // certificate ID whose key signs it; empty: self-signed
    base::Duration notBefore = -24h;  // relative to the camera's now
    base::Duration notAfter = 24h * 365;
    std::vector<std::string> dnsNames;
    std::vector<std::string> ipAddresses;
    bool ca = false;
    std::string signatureAlgorithm;  // dotted OID; empty picks SHA-256 for the issuer key
    // Stored bytes instead of a generated certificate (for example bytes that do not parse).
    std::optional<base::Bytes> content;
    bool deletable = true;
};

struct InventoryPath {
    std::string id;
    std::string alias;
    std::vector<std::string> certificateIds;  // leaf first
    bool deletable = true;
};

struct Inventory {
    std::vector<InventoryKey> keys;
    std::vector<InventoryCertificate> certificates;
    std::vector<InventoryPath> paths;
    std::vector<std::string> tlsServerAssignments;     // path IDs
    std::vector<std::string> mediaSigningAssignments;  // factory path first, then the user path
    // Key, certificate and path IDs in use outside TLS and media signing (802.1X and the like):
    // deleting them answers ReferenceExists.
    std::vector<std::string> otherUses;
    // A factory HTTPS certificate served while nothing is assigned, kept outside the keystore.
    std::optional<std::string> factoryHttpsCommonName;

    // Adds the usual identity: a P-256 key, a self-signed certificate on it (common name: the
    // certificate ID when empty) and a path holding only that certificate. Assigns nothing.
    Inventory& addIdentity(std::string keyId, std::string certificateId, std::string pathId,
                           std::string commonName = {});
};

// Content a client does not model, written verbatim at one level of an encoder configuration:
// `attributes` after the known attributes (namespace declarations included, for example
// `xmlns:v="urn:vendor" v:mode="fast"`), `elements` after the known children.
struct XmlExtras {
    std::string attributes;
    std::string elements;
};

// Numbers are kept as text so that any spelling ("INF", "007", "x") can be served; an absent
// optional leaves its attribute or element out.
struct VideoResolution {
    std::optional<std::string> width = "1920";
    std::optional<std::string> height = "1080";
    XmlExtras extras;
};

struct VideoRateControl {
    std::optional<bool> constantBitRate;
    std::optional<std::string> frameRateLimit = "25";
    std::optional<std::string> bitrateLimit = "4096";
    std::optional<std::string> averageBitRate;
    XmlExtras extras;
};

struct MulticastAddress {
    std::optional<std::string> type = "IPv4";
    std::optional<std::string> ipv4Address = "0.0.0.0";
    std::optional<std::string> ipv6Address;
    XmlExtras extras;
};

struct MulticastSettings {
    MulticastAddress address;
    std::optional<std::string> port = "0";
    std::optional<std::string> ttl = "1";
    std::optional<std::string> autoStart = "false";
    XmlExtras extras;
};

// One entry of the encoder options answer.
struct VideoEncoderOption {
    std::string encoding;
    std::optional<bool> signingSupported;
};

// A Media2 video encoder configuration as the camera starts with it.
struct VideoEncoderConfig {
    std::string token;
    std::optional<std::string> govLength;
    std::optional<std::string> anchorFrameDistance;
    std::optional<std::string> profile;
    std::optional<bool> guaranteedFrameRate;
    std::optional<bool> signedStream;  // the Signed attribute
    std::optional<std::string> secureStreamingProtocolAlgorithm;
    std::optional<std::string> name = "Video encoder";
    std::optional<std::string> useCount = "1";
    std::optional<std::string> encoding = "H264";
    std::optional<VideoResolution> resolution = VideoResolution{};
    std::optional<VideoRateControl> rateControl;
    std::optional<MulticastSettings> multicast;
    std::optional<std::string> quality = "5";
    XmlExtras extras;
    // SigningSupported of the options answer for the encoder's current encoding.
    std::optional<bool> signingSupported;
    // Replaces that derived answer when not empty (other encodings, several entries).
    std::vector<VideoEncoderOption> options;
};

struct MediaProfile {
    std::string token;
    std::string name;
};

// What the Media1 and Media2 services answer. URIs are sent verbatim after replacing {host},
// {http_port}, {https_port} and {profile}; an absent one is refused with a fault.
struct Media {
    std::vector<MediaProfile> profiles;
    std::optional<std::string> snapshotUri;
    // By Media2 transport name ("RtspUnicast", "RtspsUnicast", "RtspOverHttp", ...).
    std::map<std::string, std::string, std::less<>> streamUris;
    std::optional<std::string> webSocketUri;  // RTSPWebSocketUri of the Media2 capabilities
    std::vector<VideoEncoderConfig> videoEncoders;
};

enum class FaultAction {
    Fault,           // answer a SOAP fault without doing the work
    CommitThenFail,  // do the work, then answer a SOAP fault
    Delay,           // wait, then answer normally
    Drop,            // close the connection without an answer
    Redirect,        // answer 307 with a Location header
    Oversized,       // answer a body of `size` bytes
    CommitThenDrop,  // do the work, then close the connection without an answer
    Hold,            // hold the answer until Camera::release() (doing the work first when `commit`)
    Ignore,          // answer an empty success and change nothing
};

// A fault for one operation (by ONVIF operation name; "*" for every operation).
struct OperationFault {
    FaultAction action = FaultAction::Fault;
    std::string code = "Receiver";       // SOAP 1.2 Code value: Sender or Receiver
    std::string subcode = "ter:Action";  // Subcode value as a ter: QName
    std::string reason = "Simulated failure";
    base::Duration delay = 0ms;  // waited before any action (the whole of Delay)
    std::string location;        // Redirect target; empty: the same path over HTTPS
    std::size_t size = 4194305;  // Oversized body length in bytes
    int count = -1;              // how many requests it still affects; -1 = every one
    int skip = 0;                // matching requests let through before the fault starts
    bool commit = true;          // Hold: do the work before holding (else on release)
};

struct Quirks {
    bool omitSelfSignedSANs = false;                   // drop requested subjectAltName extensions
    std::int64_t selfSignedValidityShiftSeconds = 0;   // added to both validity bounds
    bool keepPresentingOldCertificate = false;         // assignment changes never reach HTTPS
    bool ignoreSetNetworkProtocols = false;            // answer success and change nothing
    bool omitHttpsPort = false;                        // GetNetworkProtocols: HTTPS without Port
    bool omitHttpsProtocol = false;                    // GetNetworkProtocols: no HTTPS entry at all
    bool corruptKeyGeneration = false;                 // new keys end "corrupt" instead of "ok"
    bool enforceNoPrivateKeySharing = false;           // refuse a second certificate on a private key
    bool reuseIds = false;                             // new objects take the lowest free ID again
    bool restartFlap = false;                          // after a restart, one handshake with the old chain
    bool rebootCorruptsGeneratingKeys = false;         // reboot: generating keys end corrupt, not absent
    bool keepOneWebProtocol = false;                   // refuse to disable both HTTP and HTTPS
    bool httpAnswersWhenDisabled = false;              // HTTP reported off keeps serving
    bool keyOkBeforeUsable = false;                    // "ok" once before the key can sign
    bool tokenFailureUnauthorized = false;             // token failures answer HTTP 401, not 400
    bool digestStale = false;                          // the first Digest answer is stale=true
    bool ignoreServerAssignmentChanges = false;        // Add/Replace assignment: success, old assignment kept
    bool misbindUploadedCertificates = false;          // an uploaded certificate names another key than its own
    bool ignoreEncoderSigningChanges = false;          // SetVideoEncoderConfiguration keeps the old Signed
    bool ignoreMediaSigningAssignmentChanges = false;  // Add/Remove media signing assignment: success, no change
    bool mediaSigningAddReplacesFactory = false;       // an added media signing path takes the factory entry
    bool ignoreEncoderTokenFilter = false;             // GetVideoEncoderConfigurations returns every encoder
    bool deleteKeyWithCertificate = false;             // DeleteCertificate also drops a key nothing else uses
    // CreatePKCS10CSR answers another key usage than asked: "" as asked, "extra_bit" (nonRepudiation
    // added), "missing" (left out) or "duplicated" (sent twice).
    std::string csrKeyUsage;
    // CreatePKCS10CSR answers a request of another key: "" the asked one, "other_key" (another usable key
    // of the keystore, a fresh one when there is none) or "fresh_key" (a key made for the request).
    std::string csrSignedBy;
};

// Accounts besides the administrator in `credentials`.
struct User {
    std::string username;
    std::string password;
    std::string level = "Operator";  // "Administrator", "Operator", "User"
};

struct Scenario {
    std::string name;
    // Listeners bind only here; loopback unless a caller decides otherwise.
    std::string listenAddress = "127.0.0.1";
    Identity identity;
    Credentials credentials;
    base::Duration clockSkew = 0ms;  // added to the clock for the camera's own time
    Protocols protocols;
    Services services;
    Capabilities capabilities;
    Timing timing;
    Inventory inventory;
    Media media;
    std::map<std::string, OperationFault, std::less<>> faults;
    Quirks quirks;
    std::vector<User> users;
    std::size_t maxRequestBytes = 1 << 20;
};

// Parses the JSON scenario format. Unknown keys are errors, so a typo does not go unnoticed.
[[nodiscard]] base::Result<Scenario> parseScenario(std::string_view json);
[[nodiscard]] base::Result<Scenario> loadScenario(const std::filesystem::path& file);
// Replaces the inventory and protocol settings with the "resume" object of a state file.
[[nodiscard]] base::Result<void> applyResumeState(Scenario& scenario, std::string_view stateJson);

}  // namespace camsim
