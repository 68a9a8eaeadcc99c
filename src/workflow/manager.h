// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "trust/certificate.h"
#include "workflow/adopt.h"
#include "workflow/connection.h"
#include "workflow/inspection.h"
#include "workflow/options.h"
#include "workflow/self_signed.h"

namespace workflow {

class Manager;
struct EnrollmentRequest;
struct EnrollmentPreparation;
struct MediaSigningInspection;
struct CleanupPlan;

// Whether the certificate in a fingerprint question is one the camera already had, or one this very
// run made it create (an unattended front end may accept only the latter).
enum class CertificateOrigin { Existing, CreatedByThisRun, IssuedByCA };

// Asked with the description of the certificate about to be trusted; false stops the operation.
// Runs on the operation's task and may block it until the operator answers. Absent means accept.
using ConfirmFingerprint = std::function<bool(const trust::Certificate&, CertificateOrigin)>;

// The options with their defaults applied (timeouts, a no-op progress callback).
[[nodiscard]] Manager New(Options options);

// Every camera operation, each opening its own connection. Holds nothing but its options, so it is
// cheap to build per operation; used by one task at a time.
class Manager {
  public:
    [[nodiscard]] const Options& options() const { return m_options; }
    [[nodiscard]] const base::Clock& clock() const;
    void progress(const std::string& line) const;

    // Opens the operation's connection: parses the device URL, builds the ONVIF client (pinned when
    // a pin is known), aligns the token clock over plain HTTP, reads the services and binds the
    // Advanced Security client to its address after checking that it stays on the camera's host.
    [[nodiscard]] base::Result<connection> connect(const base::Context& ctx) const;

    // Reads the camera's whole TLS state without changing it. Only failed ONVIF reads fail it;
    // everything else becomes a warning inside the result.
    [[nodiscard]] base::Result<Inspection> Inspect(const base::Context& ctx) const;

    // Inspect over `httpsURL`, trusting only `pinDER` there.
    [[nodiscard]] base::Result<Inspection> inspectHTTPSWithPin(const base::Context& ctx, base::ByteView pinDER,
                                                               std::string_view httpsURL) const;

    // Creates, verifies or rotates the camera's self-signed HTTPS identity. `confirm` sees the
    // certificate before anything is assigned. What the run made is deleted again when it fails
    // before the assignment; after it, the assignment is kept and the error says so.
    [[nodiscard]] base::Result<SetupResult> SelfSigned(const base::Context& ctx, const SelfSignedRequest& request,
                                                       const ConfirmFingerprint& confirm) const;

    // Accepts the identity the camera presents now, whoever made it, without writing to the camera.
    [[nodiscard]] base::Result<AdoptResult> AdoptCurrent(const base::Context& ctx,
                                                         const ConfirmFingerprint& confirm) const;

    // The TLS server assignments a removal would take off. Only over the camera's HTTP recovery
    // route, as removing them leaves HTTPS without a certificate.
    [[nodiscard]] base::Result<AssignmentRemovalPlan> PlanAssignmentRemoval(const base::Context& ctx) const;
    // Disables HTTPS and removes the planned assignments once the camera still has exactly those.
    // Stops at the first failure; nothing is put back.
    [[nodiscard]] base::Result<void> ApplyAssignmentRemoval(const base::Context& ctx,
                                                            const AssignmentRemovalPlan& plan) const;

    // TLS enrollment, first half: reserves `journalPath`, has the camera create a key and sign a
    // request for it. Once the camera may have changed, the journal stays and errors name it.
    [[nodiscard]] base::Result<EnrollmentPreparation> BeginEnrollment(const base::Context& ctx,
                                                                      std::string_view journalPath,
                                                                      const EnrollmentRequest& request) const;
    // TLS enrollment, second half (also resumes any interrupted run): validates `bundle` offline
    // against the journal, asks request.ConfirmFingerprint, then stores, assigns and verifies the
    // chain. The previous identity stays on the camera.
    [[nodiscard]] base::Result<SetupResult> CompleteEnrollment(const base::Context& ctx, std::string_view journalPath,
                                                               base::ByteView bundle,
                                                               const EnrollmentRequest& request) const;

    // The camera's media-signing identities, encoders and warnings, read without changing anything.
    [[nodiscard]] base::Result<MediaSigningInspection> InspectMediaSigning(const base::Context& ctx) const;
    // Makes `pathID` the user signing identity. An earlier user path is not removed first; the camera
    // decides whether it replaces it. The read-back decides success.
    [[nodiscard]] base::Result<void> AssignMediaSigning(const base::Context& ctx, std::string_view pathID) const;
    // Takes the user signing identity `pathID` off; the factory one is never touched.
    [[nodiscard]] base::Result<void> RemoveMediaSigning(const base::Context& ctx, std::string_view pathID) const;
    // Switches signing of one Media2 video encoder configuration, confirmed by reading it back.
    [[nodiscard]] base::Result<void> SetMediaSigning(const base::Context& ctx, std::string_view token,
                                                     bool enabled) const;

    // Unused managed keystore objects, read without changing anything. The objects of the unfinished
    // TLS enrollments among `keepJournals` are retained; journals that cannot be read are skipped.
    [[nodiscard]] base::Result<CleanupPlan> PlanCleanup(const base::Context& ctx,
                                                        const std::vector<std::string>& keepJournals = {}) const;
    // The retirement a finished Media Signing enrollment journal allows, or an archive-only plan that
    // retains the journal's objects with the reason.
    [[nodiscard]] base::Result<CleanupPlan> PlanCleanupForJournal(const base::Context& ctx,
                                                                  std::string_view journalPath) const;
    // Deletes what the reviewed plan lists once a fresh reading still allows all of it, then archives
    // a journal plan's journal. Stops at the first failure; deletions before it stay done.
    [[nodiscard]] base::Result<void> ApplyCleanup(const base::Context& ctx, const CleanupPlan& plan) const;

    // Media Signing enrollment: a new user signing identity from the operator's CA. `keyMode` is
    // "new" (or empty) or "same" (renew with the assigned user key; `algorithm` is then ignored).
    [[nodiscard]] base::Result<EnrollmentPreparation> BeginMediaSigningEnrollment(const base::Context& ctx,
                                                                                  std::string_view journalPath,
                                                                                  std::string_view commonName,
                                                                                  std::string_view algorithm,
                                                                                  std::string_view keyMode) const;
    // Finishes an interrupted preparation without ever creating a key, or returns the stored request.
    [[nodiscard]] base::Result<EnrollmentPreparation> ResumeMediaSigningEnrollment(
        const base::Context& ctx, std::string_view journalPath) const;
    // Stores, assigns and reads back the issued chain; resumes any interrupted run. The previous user
    // identity stays until cleanup retires it.
    [[nodiscard]] base::Result<MediaSigningInspection> CompleteMediaSigningEnrollment(const base::Context& ctx,
                                                                                      std::string_view journalPath,
                                                                                      base::ByteView bundle) const;

    // Plain HTTP to the device and to Advanced Security, and the camera reports HTTP enabled.
    [[nodiscard]] base::Result<void> requireHTTPRecovery(const base::Context& ctx) const;

  private:
    friend Manager New(Options options);
    explicit Manager(Options options) : m_options(std::move(options)) {}
    Options m_options;
};

}  // namespace workflow
