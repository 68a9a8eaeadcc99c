// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"

namespace nettest {

struct TestCert {
    std::string certPem;
    std::string keyPem;
    base::Bytes der;
};

// A self-signed P-256 certificate valid from an hour ago for a day, with the given subject CN and
// subject alternative names ("DNS:camera.test", "IP:127.0.0.1"). Throws on failure (tests only).
[[nodiscard]] TestCert makeSelfSigned(const std::string& commonName, const std::vector<std::string>& altNames);

}  // namespace nettest
