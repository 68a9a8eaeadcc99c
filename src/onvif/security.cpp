// SPDX-License-Identifier: Apache-2.0
#include "onvif/security.h"

#include "onvif/client.h"

namespace onvif {

namespace {
base::Error notYet() { return base::Error("not implemented"); }
}  // namespace

bool Capabilities::SupportsRSA(int) const { return false; }
bool Capabilities::SupportsEllipticCurve(std::string_view) const { return false; }
bool Capabilities::SupportsSignatureAlgorithm(std::string_view) const { return false; }
base::Duration Capabilities::ActivationTimeout() const { return std::chrono::seconds(30); }

base::Result<base::Bytes> Certificate::DER() const { return Content; }

base::Json toJson(const SignatureIdentifier&) { return base::Json::object(); }
base::Json toJson(const Capabilities&) { return base::Json::object(); }
base::Json toJson(const Key&) { return base::Json::object(); }
base::Json toJson(const Certificate&) { return base::Json::object(); }
base::Json toJson(const Path&) { return base::Json::object(); }

SecurityClient::SecurityClient(std::shared_ptr<const Client> client, std::string endpoint)
    : m_client(std::move(client)), m_endpoint(std::move(endpoint)) {}

base::Result<Capabilities> SecurityClient::GetCapabilities(const base::Context&) const { return base::fail(notYet()); }
base::Result<std::vector<Key>> SecurityClient::GetKeys(const base::Context&) const { return base::fail(notYet()); }
base::Result<std::string> SecurityClient::CreateKey(const base::Context&, int, std::string_view) const {
    return base::fail(notYet());
}
base::Result<std::string> SecurityClient::CreateECCKey(const base::Context&, std::string_view, std::string_view) const {
    return base::fail(notYet());
}
base::Result<std::string> SecurityClient::KeyStatus(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::DeleteKey(const base::Context&, std::string_view) const { return base::fail(notYet()); }
base::Result<base::Bytes> SecurityClient::CreateCSR(const base::Context&, std::string_view, std::string_view,
                                                    std::string_view, const std::vector<Extension>&) const {
    return base::fail(notYet());
}
base::Result<std::string> SecurityClient::CreateSelfSigned(const base::Context& ctx, std::string_view keyID,
                                                           std::string_view commonName, std::string_view alias,
                                                           base::Time notBefore, base::Time notAfter,
                                                           const std::vector<Extension>& extensions) const {
    return CreateSelfSignedWithAlgorithm(ctx, keyID, commonName, alias, notBefore, notAfter, extensions,
                                         kDefaultSelfSignedSignatureOID);
}
base::Result<std::string> SecurityClient::CreateSelfSignedWithAlgorithm(const base::Context&, std::string_view,
                                                                        std::string_view, std::string_view, base::Time,
                                                                        base::Time, const std::vector<Extension>&,
                                                                        std::string_view) const {
    return base::fail(notYet());
}
base::Result<Certificate> SecurityClient::UploadCertificate(const base::Context&, base::ByteView, std::string_view,
                                                            bool) const {
    return base::fail(notYet());
}
base::Result<std::vector<Certificate>> SecurityClient::GetCertificates(const base::Context&) const {
    return base::fail(notYet());
}
base::Result<Certificate> SecurityClient::GetCertificate(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::DeleteCertificate(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<std::vector<Path>> SecurityClient::GetPaths(const base::Context&) const { return base::fail(notYet()); }
base::Result<Path> SecurityClient::GetPath(const base::Context&, std::string_view) const { return base::fail(notYet()); }
base::Result<std::string> SecurityClient::CreatePath(const base::Context&, const std::vector<std::string>&,
                                                     std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::DeletePath(const base::Context&, std::string_view) const { return base::fail(notYet()); }
base::Result<std::vector<std::string>> SecurityClient::AssignedPaths(const base::Context&) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::AddAssignment(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::ReplaceAssignment(const base::Context&, std::string_view, std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::RemoveAssignment(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<std::vector<std::string>> SecurityClient::AssignedMediaSigningPaths(const base::Context&) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::AddMediaSigningAssignment(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}
base::Result<void> SecurityClient::RemoveMediaSigningAssignment(const base::Context&, std::string_view) const {
    return base::fail(notYet());
}

}  // namespace onvif
