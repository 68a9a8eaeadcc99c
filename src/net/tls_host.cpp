// SPDX-License-Identifier: Apache-2.0
#include "net/tls_host.h"

#include <string>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "net/conn.h"
#include "net/openssl_error.h"

namespace net::detail {
namespace {

// Never fall back to the subject common name, and allow a wildcard only as a whole left-most
// label: "*.example.com" matches, but "w*.example.com" does not.
constexpr unsigned kHostFlags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;

}  // namespace

base::Result<void> requireHost(X509_VERIFY_PARAM& param, std::string_view host) {
    // An empty name would clear the check instead of failing it.
    if (host.empty()) return base::fail("no host name to verify");
    const std::string name(host);
    // Clears the queue first, so that a failure text built by drainOpenSslErrors holds only errors
    // from the calls below.
    ERR_clear_error();
    X509_VERIFY_PARAM_set_hostflags(&param, kHostFlags);
    // An IP address is matched against IP address names. Anything else is set as a DNS name with
    // an explicit length.
    const int ok = isIpAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(&param, name.c_str())
                                     : X509_VERIFY_PARAM_set1_host(&param, name.data(), name.size());
    if (ok != 1) return base::fail("invalid host name: " + drainOpenSslErrors("not a DNS name or IP address"));
    return {};
}

bool certificateNamesHost(X509& cert, std::string_view host) {
    if (host.empty()) return false;
    const std::string name(host);
    const int rc = isIpAddress(name) ? X509_check_ip_asc(&cert, name.c_str(), 0)
                                     : X509_check_host(&cert, name.data(), name.size(), kHostFlags, nullptr);
    // The check calls may queue errors; clearing them keeps them out of a later drain. Both a
    // mismatch (0) and a failure (negative) yield false.
    ERR_clear_error();
    return rc == 1;
}

}  // namespace net::detail
