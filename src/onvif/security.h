// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "onvif/endpoint.h"
#include "onvif/xml.h"

namespace onvif {

class Client;

// One signature algorithm the keystore can sign with.
struct SignatureIdentifier {
    std::string Algorithm;   // dotted OID
    std::string Parameters;  // empty when the camera sends none

    friend bool operator==(const SignatureIdentifier&, const SignatureIdentifier&) = default;
};

// The Advanced Security service capabilities, flattened into three groups.
struct Capabilities {
    struct KeystoreGroup {
        int MaximumKeys = 0;
        int MaximumCertificates = 0;
        int MaximumPaths = 0;
        bool RSAKeyGeneration = false;
        std::string RSAKeyLengths;  // white-space separated bit lengths, trimmed
        bool ECCKeyGeneration = false;
        std::string EllipticCurves;  // white-space separated curve names, trimmed
        std::vector<std::string> SignatureAlgorithms;
        std::vector<SignatureIdentifier> SignatureIdentifiers;
        bool AutoDeleteKey = false;
        bool GenericSelfSigned = false;
        bool PKCS10 = false;
        bool GenericPKCS10 = false;
        bool SelfSigned = false;
        bool NoPrivateKeySharing = false;

        friend bool operator==(const KeystoreGroup&, const KeystoreGroup&) = default;
    };
    struct TLSServerGroup {
        std::string Versions;
        std::string SetupDuration;  // an xs:duration, trimmed; empty when not sent
        int MaximumPaths = 0;

        friend bool operator==(const TLSServerGroup&, const TLSServerGroup&) = default;
    };
    struct MediaSigningGroup {
        bool Supported = false;
        bool UserKeySupported = false;

        friend bool operator==(const MediaSigningGroup&, const MediaSigningGroup&) = default;
    };

    KeystoreGroup Keystore;
    TLSServerGroup TLSServer;
    MediaSigningGroup MediaSigning;

    // A word of RSAKeyLengths is the decimal number `bits`.
    [[nodiscard]] bool SupportsRSA(int bits) const;
    // A word of EllipticCurves equals `name` exactly (letter case matters).
    [[nodiscard]] bool SupportsEllipticCurve(std::string_view name) const;
    [[nodiscard]] bool SupportsSignatureAlgorithm(std::string_view oid) const;
    // How long HTTPS may take to present a newly assigned certificate: SetupDuration clamped to
    // 30..600 seconds, 30 seconds when it is absent or not a days/hours/minutes/seconds duration.
    [[nodiscard]] base::Duration ActivationTimeout() const;

    friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// A key held by the camera's keystore.
struct Key {
    std::string ID;  // as sent
    std::string Alias;
    std::string Status;                 // as sent: "ok", "generating", "corrupt", ...
    std::optional<bool> HasPrivateKey;  // always set after GetKeys
    std::optional<bool> External;       // externally generated; always set after GetKeys

    friend bool operator==(const Key&, const Key&) = default;
};

// A certificate object stored in the camera's keystore.
struct Certificate {
    std::string ID;
    std::string KeyID;
    std::string Alias;
    // The DER as decoded from the camera's Base64; after a decoding error only what decoded before
    // it (possibly nothing). Never written to JSON.
    base::Bytes Content;
    std::optional<bool> HasPrivateKey;  // absent when the camera leaves it out

    // A copy of Content; fails with "certificate <ID> has no DER content" when it is empty.
    [[nodiscard]] base::Result<base::Bytes> DER() const;

    friend bool operator==(const Certificate&, const Certificate&) = default;
};

// A certification path: certificate IDs leaf first, as the camera stores them.
struct Path {
    std::string ID;
    std::string Alias;
    std::vector<std::string> CertificateIDs;

    friend bool operator==(const Path&, const Path&) = default;
};

// An X.509 extension to put into a certificate request.
struct Extension {
    std::string OID;  // dotted
    bool Critical = false;
    base::Bytes DER;  // the extension value's DER

    friend bool operator==(const Extension&, const Extension&) = default;
};

[[nodiscard]] base::Json toJson(const SignatureIdentifier& s);
[[nodiscard]] base::Json toJson(const Capabilities& c);
[[nodiscard]] base::Json toJson(const Key& k);
[[nodiscard]] base::Json toJson(const Certificate& c);
[[nodiscard]] base::Json toJson(const Path& p);

// The signature algorithm CreateSelfSigned asks for: sha256WithRSAEncryption.
inline constexpr std::string_view kDefaultSelfSignedSignatureOID = "1.2.840.113549.1.1.11";

// The Advanced Security client of one camera connection: keystore, TLS server and Media Signing
// assignments, each operation one SOAP exchange posted to the accepted Advanced Security address.
//
// Lifetime: it shares the connection's Client (token, clock offset, TLS configuration) through the
// shared_ptr, so a clock synchronised on the Client applies here too and the Client lives as long as
// any SecurityClient using it. Keeps no other state; use it from one task at a time.
// Errors: transport errors and SOAP faults come back unchanged, except where a text is named. On an
// endpoint moved to HTTPS, a failure that is not a SOAP fault is wrapped by NoDowngradeError.
class SecurityClient {
  public:
    // `endpoint` must already be the accepted (same-host) Advanced Security address.
    SecurityClient(std::shared_ptr<const Client> client, std::string endpoint);
    SecurityClient(std::shared_ptr<const Client> client, ServiceEndpoint endpoint);

    [[nodiscard]] const std::string& endpoint() const { return m_endpoint.URL; }
    [[nodiscard]] const Client& client() const { return *m_client; }

    // Keystore.
    [[nodiscard]] base::Result<Capabilities> GetCapabilities(const base::Context& ctx) const;
    [[nodiscard]] base::Result<std::vector<Key>> GetKeys(const base::Context& ctx) const;
    // Returns the new key's ID.
    [[nodiscard]] base::Result<std::string> CreateKey(const base::Context& ctx, int bits, std::string_view alias) const;
    // `curve` is the camera's curve name, for example "secp256r1". Returns the new key's ID.
    [[nodiscard]] base::Result<std::string> CreateECCKey(const base::Context& ctx, std::string_view curve,
                                                         std::string_view alias) const;
    // The status trimmed and in lower case ("ok", "generating", "corrupt").
    [[nodiscard]] base::Result<std::string> KeyStatus(const base::Context& ctx, std::string_view keyID) const;
    [[nodiscard]] base::Result<void> DeleteKey(const base::Context& ctx, std::string_view keyID) const;

    // A PKCS#10 request signed by the camera-held key; returns its DER.
    [[nodiscard]] base::Result<base::Bytes> CreateCSR(const base::Context& ctx, std::string_view keyID,
                                                      std::string_view commonName, std::string_view signatureOID,
                                                      const std::vector<Extension>& extensions) const;
    // CreateSelfSignedWithAlgorithm with sha256WithRSAEncryption. Returns the certificate ID.
    [[nodiscard]] base::Result<std::string> CreateSelfSigned(const base::Context& ctx, std::string_view keyID,
                                                             std::string_view commonName, std::string_view alias,
                                                             base::Time notBefore, base::Time notAfter,
                                                             const std::vector<Extension>& extensions) const;
    [[nodiscard]] base::Result<std::string> CreateSelfSignedWithAlgorithm(
        const base::Context& ctx, std::string_view keyID, std::string_view commonName, std::string_view alias,
        base::Time notBefore, base::Time notAfter, const std::vector<Extension>& extensions,
        std::string_view signatureOID) const;
    // Stores a certificate under `alias` (its key under alias + " key"). The result carries the
    // camera's IDs, the alias and a copy of the DER; HasPrivateKey stays absent.
    [[nodiscard]] base::Result<Certificate> UploadCertificate(const base::Context& ctx, base::ByteView der,
                                                              std::string_view alias, bool privateKeyRequired) const;
    [[nodiscard]] base::Result<std::vector<Certificate>> GetCertificates(const base::Context& ctx) const;
    [[nodiscard]] base::Result<Certificate> GetCertificate(const base::Context& ctx,
                                                           std::string_view certificateID) const;
    [[nodiscard]] base::Result<void> DeleteCertificate(const base::Context& ctx, std::string_view certificateID) const;

    // Every path, read one by one; the first path that cannot be read fails the whole call.
    [[nodiscard]] base::Result<std::vector<Path>> GetPaths(const base::Context& ctx) const;
    [[nodiscard]] base::Result<Path> GetPath(const base::Context& ctx, std::string_view pathID) const;
    // `certificateIDs` leaf first. Returns the new path's ID.
    [[nodiscard]] base::Result<std::string> CreatePath(const base::Context& ctx,
                                                       const std::vector<std::string>& certificateIDs,
                                                       std::string_view alias) const;
    [[nodiscard]] base::Result<void> DeletePath(const base::Context& ctx, std::string_view pathID) const;

    // TLS server.
    [[nodiscard]] base::Result<std::vector<std::string>> AssignedPaths(const base::Context& ctx) const;
    [[nodiscard]] base::Result<void> AddAssignment(const base::Context& ctx, std::string_view pathID) const;
    [[nodiscard]] base::Result<void> ReplaceAssignment(const base::Context& ctx, std::string_view oldPathID,
                                                       std::string_view newPathID) const;
    [[nodiscard]] base::Result<void> RemoveAssignment(const base::Context& ctx, std::string_view pathID) const;

    // Media Signing.
    [[nodiscard]] base::Result<std::vector<std::string>> AssignedMediaSigningPaths(const base::Context& ctx) const;
    [[nodiscard]] base::Result<void> AddMediaSigningAssignment(const base::Context& ctx, std::string_view pathID) const;
    [[nodiscard]] base::Result<void> RemoveMediaSigningAssignment(const base::Context& ctx,
                                                                  std::string_view pathID) const;

  private:
    // One exchange: the action and the response element follow from the request element's name.
    [[nodiscard]] base::Result<void> call(const base::Context& ctx, std::string_view operation,
                                          const xml::Element& request,
                                          const std::function<base::Result<void>(const xml::Node&)>& decode) const;
    [[nodiscard]] base::Result<std::string> callForID(const base::Context& ctx, std::string_view operation,
                                                      const xml::Element& request, std::string_view child) const;
    [[nodiscard]] base::Result<std::vector<std::string>> callForPathIDs(const base::Context& ctx,
                                                                        std::string_view operation) const;

    std::shared_ptr<const Client> m_client;
    ServiceEndpoint m_endpoint;
};

}  // namespace onvif
