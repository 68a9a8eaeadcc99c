// SPDX-License-Identifier: Apache-2.0
// The JSON forms of the Advanced Security records, as inspections and reports write them.
#include "base/json.h"
#include "onvif/security.h"

namespace onvif {

// The "parameters" key is omitted when the string is empty, so an identifier without parameters
// becomes just {"algorithm": ...}.
base::Json toJson(const SignatureIdentifier& s) {
    return base::JsonObject().set("algorithm", s.Algorithm).setOmitEmpty("parameters", s.Parameters).build();
}

// The two keystore lists use EmptyList::Omit and are dropped when empty. Every scalar field is
// written even at zero or false, so a camera that omitted an attribute shows the default that
// decodeCapabilities stored.
base::Json toJson(const Capabilities& c) {
    const auto& k = c.Keystore;
    auto keystore = base::JsonObject()
                        .set("maximum_keys", k.MaximumKeys)
                        .set("maximum_certificates", k.MaximumCertificates)
                        .set("maximum_paths", k.MaximumPaths)
                        .set("rsa_key_generation", k.RSAKeyGeneration)
                        .set("rsa_key_lengths", k.RSAKeyLengths)
                        .set("ecc_key_generation", k.ECCKeyGeneration)
                        .set("elliptic_curves", k.EllipticCurves)
                        .setList("signature_algorithms", k.SignatureAlgorithms, base::EmptyList::Omit)
                        .setList("signature_identifiers", k.SignatureIdentifiers, base::EmptyList::Omit)
                        .set("auto_delete_key", k.AutoDeleteKey)
                        .set("generic_self_signed", k.GenericSelfSigned)
                        .set("pkcs10", k.PKCS10)
                        .set("generic_pkcs10", k.GenericPKCS10)
                        .set("self_signed", k.SelfSigned)
                        .set("no_private_key_sharing", k.NoPrivateKeySharing)
                        .build();
    // setup_duration is omitted when empty. decodeCapabilities stores the trimmed attribute, which
    // is empty when the camera sends none or only blanks.
    auto tls = base::JsonObject()
                   .set("versions", c.TLSServer.Versions)
                   .setOmitEmpty("setup_duration", c.TLSServer.SetupDuration)
                   .set("maximum_paths", c.TLSServer.MaximumPaths)
                   .build();
    auto mediaSigning = base::JsonObject()
                            .set("supported", c.MediaSigning.Supported)
                            .set("user_key_supported", c.MediaSigning.UserKeySupported)
                            .build();
    return base::JsonObject()
        .set("keystore", std::move(keystore))
        .set("tls_server", std::move(tls))
        .set("media_signing", std::move(mediaSigning))
        .build();
}

base::Json toJson(const Key& k) {
    auto o = base::JsonObject().set("id", k.ID).setOmitEmpty("alias", k.Alias).set("status", k.Status);
    // These keys appear only when the optional holds a value. A held false is still written, as
    // false.
    if (k.HasPrivateKey) o.set("has_private_key", *k.HasPrivateKey);
    if (k.External) o.set("externally_generated", *k.External);
    return o.build();
}

base::Json toJson(const Certificate& c) {
    auto o = base::JsonObject().set("id", c.ID).set("key_id", c.KeyID).setOmitEmpty("alias", c.Alias);
    if (c.HasPrivateKey) o.set("has_private_key", *c.HasPrivateKey);
    return o.build();
}

// EmptyList::Array keeps "certificate_ids" as [] for a path with no certificates, unlike the
// keystore lists, which vanish when empty.
base::Json toJson(const Path& p) {
    return base::JsonObject()
        .set("id", p.ID)
        .setOmitEmpty("alias", p.Alias)
        .setList("certificate_ids", p.CertificateIDs, base::EmptyList::Array)
        .build();
}
}  // namespace onvif
