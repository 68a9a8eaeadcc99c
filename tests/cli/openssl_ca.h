// SPDX-License-Identifier: Apache-2.0
// The operator's CA as the openssl program runs it in a private folder: a self-signed root that
// signs a camera's request with `openssl ca -preserveDN`, so the leaf keeps the request's subject.
#pragma once

#include <string>

namespace clitest {

class OpenSSLCA {
  public:
    // Makes the folder and the root; throws std::runtime_error with openssl's output on failure.
    OpenSSLCA();
    ~OpenSSLCA();
    OpenSSLCA(const OpenSSLCA&) = delete;
    OpenSSLCA& operator=(const OpenSSLCA&) = delete;

    // A digitalSignature leaf for the request (PEM file) followed by the root, as PEM.
    [[nodiscard]] std::string issueSigningChain(const std::string& csrPath) const;
    // The leaf of the last chain issued, PEM.
    [[nodiscard]] std::string lastLeafPEM() const;

  private:
    std::string m_dir;
};

}  // namespace clitest
