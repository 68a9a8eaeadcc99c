// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment_fixture.h"

#include <arpa/inet.h>

#include <array>
#include <chrono>

#include "workflow/manager.h"

namespace workflowtest {

namespace {

bool isIPAddress(const std::string& name) {
    std::array<unsigned char, 16> buf{};
    return inet_pton(AF_INET, name.c_str(), buf.data()) == 1 || inet_pton(AF_INET6, name.c_str(), buf.data()) == 1;
}

}  // namespace

camsim::Scenario enrollmentScenario() {
    camsim::Scenario s = httpsScenario();
    s.name = "enrollment";
    return s;
}

IssuedChain issueChain(base::ByteView csrDER, const std::vector<std::string>& names, bool withIntermediate) {
    const support::Cert root = support::selfSigned(
        {.subject = "CN=Test Root CA", .notAfter = support::fromNow(std::chrono::days(3650)), .ca = true});
    support::Cert issuer = root;
    std::vector<support::Cert> cas{root};
    if (withIntermediate) {
        issuer = support::issue(
            root, {.subject = "CN=Test Issuing CA", .notAfter = support::fromNow(std::chrono::days(1825)), .ca = true});
        cas.insert(cas.begin(), issuer);
    }
    support::CertSpec spec{.subject = "CN=" + (names.empty() ? std::string("camera") : names.front()),
                           .extKeyUsage = "serverAuth"};
    for (const auto& name : names) (isIPAddress(name) ? spec.ipAddresses : spec.dnsNames).push_back(name);
    IssuedChain out;
    out.certs.push_back(support::issueForRequest(issuer, spec, csrDER));
    out.certs.insert(out.certs.end(), cas.begin(), cas.end());
    out.pem = support::pemBundle(out.certs);
    return out;
}

base::Result<workflow::EnrollmentPreparation> EnrollmentTest::prepare(const workflow::EnrollmentRequest& request,
                                                                      safefile::Platform* platform,
                                                                      const base::Context& ctx) {
    // Each poll of the key status advances the manual clock by a second at once, while the camera
    // makes a real RSA key: give the wait enough polls to outlast that under sanitizers.
    workflow::Options options = m_options;
    if (options.KeyTimeout <= base::Duration::zero()) options.KeyTimeout = std::chrono::hours(1);
    const auto m = workflow::New(options);
    if (platform == nullptr) return m.BeginEnrollment(ctx, journalPath(), request);
    return workflow::beginCertificateEnrollment(ctx, m, platform, journalPath(), request.CommonName, {},
                                                workflow::kTLSEnrollment, request);
}

}  // namespace workflowtest
