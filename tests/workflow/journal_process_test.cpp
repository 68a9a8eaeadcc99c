// SPDX-License-Identifier: Apache-2.0
// Real processes against the real file system: writers killed mid-write, and two enrollments racing
// for one journal name.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"
#include "safefile/file_fixture.h"
#include "workflow/journal.h"

namespace workflow {
namespace {

namespace fs = std::filesystem;
using testfs::TempDir;

// Generation n of a journal. The size changes with n, so a torn write of a shorter version over a
// longer one could not pass for either.
Journal generation(int n) {
    Journal j;
    j.Version = 3;
    j.Purpose = "tls";
    j.DeviceURL = "https://192.0.2.10/onvif/device_service";
    j.Username = "admin";
    j.KeyAlgorithm = "rsa-2048";
    j.KeyID = "KEY-1";
    j.CommonName = "camera.example";
    j.CSRDER = base::Bytes(16000 + (n % 11) * 1024, static_cast<std::uint8_t>(n));
    j.CreatedAt = base::Time::fromCivil(2026, 3, 1, 9, 30, 15);
    j.Stage = "certificates-uploaded";
    j.CertificateIDs = {fmt::format("cert-{}", n)};
    return j;
}

int generationOf(const Journal& j) {
    if (j.CertificateIDs.size() != 1 || !j.CertificateIDs[0].starts_with("cert-")) return -1;
    return std::stoi(j.CertificateIDs[0].substr(5));
}

using Clock = std::chrono::steady_clock;

// The child reports that it runs and then every finished save, writing generation after generation
// until it is killed; it never returns to the test.
[[noreturn]] void saveForever(const std::string& path, int from, int report) {
    (void)!::write(report, "r", 1);
    for (int n = from;; ++n) {
        if (!SaveJournal(path, generation(n))) ::_exit(2);
        (void)!::write(report, "s", 1);
    }
}

TEST(JournalProcesses, AKilledWriterLeavesTheOldOrTheNewJournalWhole) {
    const TempDir dir;
    const auto path = dir / "enrollment.json";
    ASSERT_TRUE(SaveJournal(path, generation(0)));
    std::mt19937 random(std::random_device{}());
    // How long one save takes in a child, measured as the rounds go, so kills spread over a whole save
    // (encoding, writing, syncing, renaming) however fast or loaded the machine is.
    auto save = std::chrono::microseconds(20000);

    int last = 0;
    int inFlight = 0;  // kills that interrupted a write, to show the test reached the window it is about
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) saveForever(path, last + 1, report[1]);
        ::close(report[1]);
        char c;
        ASSERT_EQ(::read(report[0], &c, 1), 1);
        // Every other round lets one save finish first, so the journal moves on between kills.
        if (round % 2 == 1) {
            const auto started = Clock::now();
            ASSERT_EQ(::read(report[0], &c, 1), 1);
            save = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started);
        }
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<long>(0, save.count())(random)));
        ASSERT_EQ(::kill(child, SIGKILL), 0);
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself with status " << status;

        auto loaded = LoadJournal(path);
        ASSERT_TRUE(loaded) << loaded.error().text();
        const int n = generationOf(*loaded);
        ASSERT_GE(n, last) << "the journal went back to an older generation";
        if (round % 2 == 1) {
            ASSERT_GT(n, last) << "a finished save was lost";
        }
        ASSERT_EQ(*loaded, generation(n));
        ASSERT_EQ(testfs::readText(path), base::toString(*encodeJournal(generation(n))));
        last = n;

        // Only the one write that was interrupted can have left its temporary file.
        const auto debris = testfs::leftovers(dir.path());
        ASSERT_LE(debris.size(), 1u);
        for (const auto& name : debris) fs::remove(dir / name);
        inFlight += static_cast<int>(debris.size());
    }
    EXPECT_GT(inFlight, 0) << "no kill ever landed inside a write";
}

struct Contender {
    pid_t pid;
    int report;  // read end of the pipe the child writes its outcome to
};

// Forks a process that waits for the gate to open, then tries to reserve the journal and reports
// "ok" or the error text.
Contender reserveWhenOpened(const int (&gate)[2], const std::string& path, const Journal& journal) {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    const pid_t pid = ::fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(gate[1]);
        char c;
        while (::read(gate[0], &c, 1) > 0) {
        }
        auto r = saveNewJournal(path, journal);
        const std::string outcome = r ? "ok" : r.error().text();
        (void)!::write(fds[1], outcome.data(), outcome.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

std::string outcomeOf(const Contender& c) {
    std::string out;
    char buf[512];
    for (ssize_t n; (n = ::read(c.report, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(c.report);
    int status = 0;
    ::waitpid(c.pid, &status, 0);
    return out;
}

TEST(JournalProcesses, TwoEnrollmentsReservingOneNameHaveExactlyOneWinner) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        const TempDir dir;
        const auto path = dir / "enrollment.json";
        Journal first = generation(1), second = generation(2);
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        const Contender a = reserveWhenOpened(gate, path, first);
        const Contender b = reserveWhenOpened(gate, path, second);
        ::close(gate[0]);
        ::close(gate[1]);  // both children see end-of-file at once
        const std::string outA = outcomeOf(a), outB = outcomeOf(b);

        const std::string refused =
            "reserve enrollment journal: refusing to replace existing file " + base::quote(path);
        ASSERT_TRUE((outA == "ok" && outB == refused) || (outA == refused && outB == "ok")) << outA << " / " << outB;
        const Journal& winner = outA == "ok" ? first : second;
        EXPECT_EQ(testfs::readText(path), base::toString(*encodeJournal(winner)));
        EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
    }
}

}  // namespace
}  // namespace workflow
