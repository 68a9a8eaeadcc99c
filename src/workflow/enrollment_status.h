// SPDX-License-Identifier: Apache-2.0
// What an enrollment journal says, read offline: how far the enrollment got, what it recorded on the
// camera, and what completion would do next or why it cannot run. Shared by the desktop and the CLI.
#pragma once

#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "workflow/journal.h"

namespace workflow {

struct EnrollmentJournalStatus {
    std::string Stage;
    std::string Purpose;  // as the journal states it
    std::string DeviceURL;
    std::string Username;
    std::string KeyAlgorithm;
    std::string KeyID;
    std::string CommonName;
    std::vector<std::string> SANs;
    int HTTPSPort = 0;  // 0: the camera's current or default port
    std::vector<std::string> CertificateIDs;
    std::string OldPathID;  // empty: completion adds an assignment instead of replacing one
    std::string NewPathID;
    bool HasCSR = false;
    // True when a TLS completion can take this journal; Next then lists what it still does,
    // otherwise it is the reason it refuses the journal.
    bool Resumable = false;
    std::string Next;
};

// Reads nothing but the journal. Journal text (names, IDs) is copied as it is: a front end makes
// it safe for its own display.
[[nodiscard]] EnrollmentJournalStatus describeEnrollmentJournal(const Journal& journal);

// One "Label: value" line per field, then "Next: ..." or "Cannot complete: ...".
[[nodiscard]] std::string enrollmentStatusText(const EnrollmentJournalStatus& status);

[[nodiscard]] base::Json toJson(const EnrollmentJournalStatus& status);

// One "CERTIFICATE REQUEST" PEM block for the DER: Base64 lines of 64 characters, final line feed.
[[nodiscard]] std::string encodeCSRPEM(base::ByteView der);

}  // namespace workflow
