// SPDX-License-Identifier: Apache-2.0
#pragma once

// SOAP 1.2 answers as the camera sends them: response envelopes and faults.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace camsim {

// A SOAP 1.2 fault: Code value, nested Subcode values (ter: QNames), Reason.
struct SoapFault {
    std::string code;                   // "Sender", "Receiver", "VersionMismatch"
    std::vector<std::string> subcodes;  // outermost first
    std::string reason;
    int httpStatus = 0;  // 0: 400 for Sender, 500 otherwise
};

// Ready to return from a handler as a failed Answer.
[[nodiscard]] std::unexpected<SoapFault> invalidArg(std::string detail, std::string reason);
[[nodiscard]] std::unexpected<SoapFault> actionFault(std::string detail, std::string reason);
[[nodiscard]] std::unexpected<SoapFault> notAuthorized(std::string reason);
[[nodiscard]] std::unexpected<SoapFault> notSupported(std::string reason);
// The innermost subcode, as the operation log records it.
[[nodiscard]] std::string faultName(const SoapFault& fault);
[[nodiscard]] std::string faultEnvelope(const SoapFault& fault);
[[nodiscard]] std::string responseEnvelope(std::string_view bodyXml);

// A response body element (XML text) or a fault.
using Answer = std::expected<std::string, SoapFault>;

}  // namespace camsim
