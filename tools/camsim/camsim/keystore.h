// SPDX-License-Identifier: Apache-2.0
#pragma once

// The camera's keystore: keys, certificates, certification paths and what uses them, with the
// integrity rules a camera enforces on deletion. Plain data and checks, no sockets or threads; the
// caller holds the camera's lock.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "camsim/crypto.h"
#include "camsim/scenario.h"
#include "camsim/soap.h"

namespace camsim {

struct KeyEntry {
    std::string id;
    std::string alias;
    std::string algorithm;
    std::string status;  // "generating", "ok", "corrupt"
    bool hasPrivateKey = false;
    bool externallyGenerated = false;
    bool deletable = true;
    crypto::SharedPkey key;  // the private key (or only the public key when hasPrivateKey is false)
    base::Bytes publicKeyDer;
    // While generating: the key appears "ok" (or "corrupt") once generation finished and this passed.
    base::Time readyAt;
    bool generated = false;
    bool endsCorrupt = false;
    bool unusableOnce = false;     // reports "ok" but refuses its first use
    std::uint64_t generation = 0;  // identifies the background job
};

struct CertEntry {
    std::string id;
    std::string alias;
    std::string keyId;
    base::Bytes der;
    bool deletable = true;
};

struct PathEntry {
    std::string id;
    std::string alias;
    std::vector<std::string> certificateIds;
    bool deletable = true;
};

// What HTTPS presents: the leaf-first chain and the leaf's private key.
struct TlsIdentity {
    std::string pathId;  // empty for a chain from outside the keystore
    std::vector<std::shared_ptr<X509>> chain;
    crypto::SharedPkey key;
};

using Outcome = std::expected<void, SoapFault>;

class Keystore {
  public:
    std::vector<KeyEntry> keys;
    std::vector<CertEntry> certs;
    std::vector<PathEntry> paths;
    std::vector<std::string> tlsAssignments;
    std::vector<std::string> mediaAssignments;
    std::vector<std::string> otherUses;  // IDs referenced by 802.1X and the like
    bool reuseIds = false;               // new IDs take the lowest free number

    [[nodiscard]] KeyEntry* findKey(std::string_view id);
    [[nodiscard]] CertEntry* findCert(std::string_view id);
    [[nodiscard]] PathEntry* findPath(std::string_view id);
    [[nodiscard]] const KeyEntry* findKey(std::string_view id) const;
    [[nodiscard]] const CertEntry* findCert(std::string_view id) const;
    [[nodiscard]] const PathEntry* findPath(std::string_view id) const;
    [[nodiscard]] bool idTaken(std::string_view id) const;
    // "key3", "cert7", "path2": the next unused number, or the lowest free one when reusing.
    [[nodiscard]] std::string newId(std::string_view prefix);

    // Deletion with the camera's rules: unknown IDs, factory objects, references from the keystore,
    // the assignments and other uses.
    [[nodiscard]] Outcome removeKey(std::string_view id);
    [[nodiscard]] Outcome removeCertificate(std::string_view id);
    [[nodiscard]] Outcome removePath(std::string_view id);
    // True when a certificate already binds this key's private key (NoPrivateKeySharing).
    [[nodiscard]] bool keyBoundToCertificate(std::string_view keyId) const;

    // Inventory, checked: IDs are NCNames and unique, references exist. Certificates are made
    // relative to `now` (the camera's clock).
    [[nodiscard]] base::Result<void> addKey(const InventoryKey& k);
    [[nodiscard]] base::Result<void> addCertificate(const InventoryCertificate& c, base::Time now);
    [[nodiscard]] base::Result<void> addPath(const InventoryPath& p);
    [[nodiscard]] base::Result<void> load(const Inventory& inventory, base::Time now);

    // The inventory in the scenario format with private keys, so a resumed camera has the same
    // keys, certificate bytes and IDs. Keys still generating are left out.
    [[nodiscard]] base::Json resumeInventory() const;

    // The identity a path presents, or nullptr when it cannot be presented.
    [[nodiscard]] std::shared_ptr<const TlsIdentity> identityFor(std::string_view pathId) const;

  private:
    int m_nextKey = 1;
    int m_nextCert = 1;
    int m_nextPath = 1;
};

// A self-signed P-256 chain of one certificate, for a factory HTTPS identity kept outside the keystore.
[[nodiscard]] base::Result<std::shared_ptr<const TlsIdentity>> factoryIdentity(const std::string& commonName,
                                                                               base::Time now);

}  // namespace camsim
