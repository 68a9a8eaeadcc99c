// SPDX-License-Identifier: Apache-2.0
#pragma once

// The Advanced Security request builders and response decoders behind SecurityClient, kept apart
// so the fuzz targets and the wire tests can reach them without a camera. Responses are read
// tolerantly (children by local name in any namespace, white space inside Base64, booleans in any
// letter case); requests are written strictly.

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/time.h"
#include "onvif/security.h"
#include "onvif/xml.h"

namespace onvif::wire {

// Requests. Leaves holding an empty string are left out (KeyLength and EllipticCurve excepted).
[[nodiscard]] xml::Element empty(std::string_view operation);
[[nodiscard]] xml::Element createRSAKeyPair(int bits, std::string_view alias);
[[nodiscard]] xml::Element createECCKeyPair(std::string_view curve, std::string_view alias);
// `operation` holding one KeyID, CertificateID or CertificationPathID.
[[nodiscard]] xml::Element keyID(std::string_view operation, std::string_view id);
[[nodiscard]] xml::Element certificateID(std::string_view operation, std::string_view id);
[[nodiscard]] xml::Element pathID(std::string_view operation, std::string_view id);
[[nodiscard]] xml::Element createPKCS10CSR(std::string_view keyID, std::string_view commonName,
                                           std::string_view signatureOID, const std::vector<Extension>& extensions);
[[nodiscard]] xml::Element createSelfSignedCertificate(std::string_view keyID, std::string_view commonName,
                                                       std::string_view alias, base::Time notBefore,
                                                       base::Time notAfter, const std::vector<Extension>& extensions,
                                                       std::string_view signatureOID);
[[nodiscard]] xml::Element uploadCertificate(base::ByteView der, std::string_view alias, bool privateKeyRequired);
[[nodiscard]] xml::Element createCertificationPath(const std::vector<std::string>& certificateIDs,
                                                   std::string_view alias);
[[nodiscard]] xml::Element replaceServerCertificateAssignment(std::string_view oldPathID, std::string_view newPathID);

// Responses: each takes the Body's response element.
// The text of the first child with that local name; empty when there is none.
[[nodiscard]] std::string childText(const xml::Node& node, std::string_view name);
// The texts of every child with that local name, in order.
[[nodiscard]] std::vector<std::string> childTexts(const xml::Node& node, std::string_view name);
// An empty or blank numeric or boolean attribute counts as absent.
[[nodiscard]] base::Result<Capabilities> decodeCapabilities(const xml::Node& response);
[[nodiscard]] base::Result<std::vector<Key>> decodeKeys(const xml::Node& response);
[[nodiscard]] base::Result<std::vector<Certificate>> decodeCertificates(const xml::Node& response);
// GetCertificate: its one certificate; an empty record when the camera sends none.
[[nodiscard]] base::Result<Certificate> decodeCertificateResponse(const xml::Node& response);
// One X509Certificate element. CertificateContent may hold XML white space anywhere; a Base64 error
// keeps what decoded before it.
[[nodiscard]] base::Result<Certificate> decodeCertificate(const xml::Node& node);
// GetCertificationPath, under the requested ID.
[[nodiscard]] Path decodePath(const xml::Node& response, std::string_view pathID);
// CreatePKCS10CSR: the request's DER. Fails with "decode CreatePKCS10CSR response: <cause>" or
// "CreatePKCS10CSR returned no DER".
[[nodiscard]] base::Result<base::Bytes> decodePKCS10CSR(const xml::Node& response);
[[nodiscard]] base::Result<Key> decodeKey(const xml::Node& node);

}  // namespace onvif::wire
