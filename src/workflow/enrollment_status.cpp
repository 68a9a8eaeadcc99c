// SPDX-License-Identifier: Apache-2.0
#include "workflow/enrollment_status.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "workflow/enrollment.h"

namespace workflow {

namespace {

// A port of 0 or less names no port, matching the HTTPSPort rule that 0 means the camera's current
// or default port; 8443 gives "verify HTTPS on port 8443".
std::string httpsStep(int port) {
    return port > 0 ? fmt::format("verify HTTPS on port {}", port) : std::string("verify HTTPS on the camera's port");
}

// With an OldPathID recorded, the step reads as replacing that quoted path; an empty one means
// completion adds an assignment.
std::string assignStep(const Journal& journal) {
    return journal.OldPathID.empty() ? std::string("assign the path")
                                     : "assign the path in place of path " + base::quote(journal.OldPathID);
}

// What completion still does from a stage it accepts.
std::string nextSteps(const Journal& journal) {
    std::vector<std::string> steps;
    // Steps depend on the stage. From kStageCSRCreated, all of upload, path creation, assignment
    // and the HTTPS check remain. From kStageCertificatesUploaded, the upload resumes after the
    // recorded IDs. Any other stage skips upload and path creation, and kStageAssigned skips
    // assignment too.
    if (journal.Stage == kStageCSRCreated) {
        steps.emplace_back("upload the chain");
    } else if (journal.Stage == kStageCertificatesUploaded) {
        // With two certificate IDs recorded, this reads "upload the rest of the chain after the 2
        // recorded certificate(s)".
        steps.push_back(fmt::format("upload the rest of the chain after the {} recorded certificate(s)",
                                    journal.CertificateIDs.size()));
    }
    if (journal.Stage == kStageCSRCreated || journal.Stage == kStageCertificatesUploaded)
        steps.emplace_back("create the certification path");
    if (journal.Stage != kStageAssigned) steps.push_back(assignStep(journal));
    // The HTTPS check closes the list for every stage, so the result is never empty.
    steps.push_back(httpsStep(journal.HTTPSPort));
    // At stage kStageAssigned with port 0, the result is just "verify HTTPS on the camera's port".
    return base::join(steps, ", ");
}

// Empty fields print "(none)" instead of nothing after the label.
std::string orNone(const std::string& value) {
    return value.empty() ? std::string("(none)") : value;
}

// The whole list goes on one line, separated by ", ".
std::string orNone(const std::vector<std::string>& values) {
    return values.empty() ? std::string("(none)") : base::join(values, ", ");
}

}  // namespace

// Journal fields are copied verbatim; only the CSR is reduced to whether one is recorded, so the
// status carries no request bytes.
EnrollmentJournalStatus describeEnrollmentJournal(const Journal& journal) {
    EnrollmentJournalStatus s{
        .Stage = journal.Stage,
        .Purpose = journal.Purpose,
        .DeviceURL = journal.DeviceURL,
        .Username = journal.Username,
        .KeyAlgorithm = journal.KeyAlgorithm,
        .KeyID = journal.KeyID,
        .CommonName = journal.CommonName,
        .SANs = journal.SANs,
        .HTTPSPort = journal.HTTPSPort,
        .CertificateIDs = journal.CertificateIDs,
        .OldPathID = journal.OldPathID,
        .NewPathID = journal.NewPathID,
        .HasCSR = !journal.CSRDER.empty(),
        .Resumable = false,
        .Next = {},
    };
    // The same offline checks completion makes first, so the answer here is the answer there.
    if (auto resumable = checkEnrollmentJournalResumable(journal, kTLSEnrollment); !resumable) {
        // A refusal leaves Resumable false and puts the refusal text in Next, which the text
        // output labels "Cannot complete".
        s.Next = resumable.error().text();
    } else {
        s.Resumable = true;
        // Steps are computed only for a journal that passed the check, so nextSteps never sees a
        // refused one.
        s.Next = nextSteps(journal);
    }
    return s;
}

std::string enrollmentStatusText(const EnrollmentJournalStatus& s) {
    std::string text;
    const auto line = [&](std::string_view label, const std::string& value) {
        text += fmt::format("{}: {}\n", label, value);
    };
    line("Stage", orNone(s.Stage));
    line("Purpose", orNone(s.Purpose));
    line("Device URL", orNone(s.DeviceURL));
    line("Username", orNone(s.Username));
    line("Key algorithm", orNone(s.KeyAlgorithm));
    line("Key ID", orNone(s.KeyID));
    line("Common name", orNone(s.CommonName));
    line("Requested names", orNone(s.SANs));
    // A port of 0 or less prints "the camera's", the same wording httpsStep uses.
    line("HTTPS port", s.HTTPSPort > 0 ? std::to_string(s.HTTPSPort) : std::string("the camera's"));
    line("CSR", s.HasCSR ? std::string("recorded") : std::string("(none)"));
    line("Certificate IDs", orNone(s.CertificateIDs));
    line("Old path ID", orNone(s.OldPathID));
    line("New path ID", orNone(s.NewPathID));
    // The label alone tells whether Next is a plan or a refusal.
    line(s.Resumable ? "Next" : "Cannot complete", s.Next);
    return text;
}

// Unlike the text form, empty strings stay empty and empty lists become [], so every key is
// present; the port stays a number, 0 when unset.
base::Json toJson(const EnrollmentJournalStatus& s) {
    base::JsonObject o;
    o.set("stage", s.Stage)
        .set("purpose", s.Purpose)
        .set("device_url", s.DeviceURL)
        .set("username", s.Username)
        .set("key_algorithm", s.KeyAlgorithm)
        .set("key_id", s.KeyID)
        .set("common_name", s.CommonName)
        .setList("sans", s.SANs, base::EmptyList::Array)
        .set("https_port", s.HTTPSPort)
        .set("has_csr", s.HasCSR)
        .setList("certificate_ids", s.CertificateIDs, base::EmptyList::Array)
        .set("old_path_id", s.OldPathID)
        .set("new_path_id", s.NewPathID)
        .set("resumable", s.Resumable)
        .set("next", s.Next);
    return o.build();
}

std::string encodeCSRPEM(base::ByteView der) {
    const std::string body = base::base64Encode(der);
    std::string pem = "-----BEGIN CERTIFICATE REQUEST-----\n";
    // An 88-character Base64 body gives one line of 64 characters and one of 24, each ending in a
    // line feed; an empty DER gives no lines between the markers.
    for (std::size_t i = 0; i < body.size(); i += 64) pem += body.substr(i, 64) + "\n";
    pem += "-----END CERTIFICATE REQUEST-----\n";
    return pem;
}

}  // namespace workflow
