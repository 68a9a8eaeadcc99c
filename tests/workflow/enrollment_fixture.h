// SPDX-License-Identifier: Apache-2.0
// A simulated camera with room for a CA enrollment, a folder for its journals, and a CA that issues
// chains for the camera's requests, for the enrollment preparation and completion tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "camsim/scenario.h"
#include "safefile/file_fixture.h"
#include "support/test_ca.h"
#include "workflow/enrollment.h"
#include "workflow/self_signed_fixture.h"

namespace workflowtest {

// HTTPS on and presenting "c1" through the assigned path "p1" (httpsScenario), with room in the
// keystore for the new key, a three-item chain and a path.
[[nodiscard]] camsim::Scenario enrollmentScenario();

// What the test CA issued for a request.
struct IssuedChain {
    std::string pem;                   // leaf first, then the intermediate (when asked for), then the root
    std::vector<support::Cert> certs;  // the same order; only the CAs carry their keys
};

// Issues a server leaf for the request's key with `names` as subject alternative names (IP
// addresses as such, everything else as DNS names; the first name is also the common name), signed
// by a fresh root or by an intermediate under it.
[[nodiscard]] IssuedChain issueChain(base::ByteView csrDER, const std::vector<std::string>& names,
                                     bool withIntermediate);

// A CA kept by the `openssl` program in a folder of its own, as an operator would run it: a P-256
// root made with `openssl req -x509`, signing leaves with `openssl ca -preserveDN`, so a leaf's
// subject bytes are the request's. Fails the test (throws) when the program fails.
class OpensslCA {
  public:
    explicit OpensslCA(std::string dir);
    // Leaf (critical digitalSignature, not a CA) for the PEM request, then the root, as PEM.
    // The leaf starts an hour ago and lasts `days`.
    [[nodiscard]] std::string sign(std::string_view csrPEM, int days = 365) const;
    [[nodiscard]] base::Bytes rootDER() const;
    [[nodiscard]] std::string keyPEM() const;  // PKCS#8

  private:
    void run(const std::string& command) const;
    std::string m_dir;
};

// A file's bytes as text; empty when it cannot be read.
[[nodiscard]] std::string fileText(const std::string& path);

// Every request the camera received follows the ONVIF schemas, apart from the two known deviations
// of the CSR request extensions.
void expectSchemaValidApartFromCSRExtensions(const camsim::Camera& camera);

class EnrollmentTest : public CameraTest {
  protected:
    // A file name in the test's own folder.
    [[nodiscard]] std::string journalPath(std::string_view name = "journal.json") const { return m_dir / name; }

    // Runs the TLS preparation against the started camera into `journalPath()`. `platform` is
    // where the journal is written (nullptr: the real file system).
    [[nodiscard]] base::Result<workflow::EnrollmentPreparation> prepare(
        const workflow::EnrollmentRequest& request = {}, safefile::Platform* platform = nullptr,
        const base::Context& ctx = base::Context::background());

    testfs::TempDir m_dir;
};

}  // namespace workflowtest
