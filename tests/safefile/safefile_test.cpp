// SPDX-License-Identifier: Apache-2.0
#include "safefile/safefile.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/bytes.h"
#include "base/text.h"
#include "safefile/file_fixture.h"
#include "safefile/platform_linux.h"
#include "safefile/unflushable_platform.h"

namespace safefile {
namespace {

namespace fs = std::filesystem;
using testfs::TempDir;

using Writer = base::Result<void> (*)(Platform&, std::string_view, base::ByteView);

// Pairs a writer with its name for failure traces, the permission bits the written file must end
// up with, and whether it is create-only, that is, refuses any existing name instead of replacing
// it.
struct NamedWriter {
    const char* name;
    Writer write;
    unsigned mode;
    bool createOnly;
};
// The cast picks the overload that takes a Platform, so the same pointer works with the system
// platform and with the fault-injecting platforms below.
const NamedWriter kPrivateNew{"WritePrivateNew", static_cast<Writer>(&WritePrivateNew), 0600, true};
const NamedWriter kPrivate{"WritePrivate", static_cast<Writer>(&WritePrivate), 0600, false};
const NamedWriter kPublic{"WritePublic", static_cast<Writer>(&WritePublic), 0644, false};

base::Result<void> write(const NamedWriter& w, std::string_view path, std::string_view data) {
    return w.write(systemPlatform(), path, base::asBytes(data));
}

// Sets a strict umask for the test, so modes prove they are set on the file rather than inherited.
class Umask {
  public:
    // umask returns the previous mask, which the destructor puts back, so the process mask is
    // restored even when an assertion ends the test early.
    explicit Umask(mode_t mask) : m_old(::umask(mask)) {}
    ~Umask() { ::umask(m_old); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

  private:
    mode_t m_old;
};

// Under umask 077 a newly created file gets at most 0600, so a 0644 result for WritePublic shows
// the mode is set explicitly. Empty data must still create the file.
TEST(SafeFile, WritersCreateCompleteFilesWithTheirMode) {
    const Umask strict(077);
    struct Case {
        NamedWriter writer;
        std::string data;
    };
    const Case cases[] = {
        {kPrivateNew, "{\n  \"version\": 3\n}\n"},
        {kPrivate, "journal"},
        {kPublic, "-----BEGIN CERTIFICATE REQUEST-----\n"},
        {kPublic, ""},
        {kPrivateNew, std::string(300000, 'x')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.writer.name);
        // A fresh folder per case keeps the create-only writer from meeting a file written by an
        // earlier case.
        const TempDir dir;
        const auto path = dir / "out";
        auto r = write(c.writer, path, c.data);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(testfs::readText(path), c.data);
        EXPECT_EQ(testfs::modeOf(path), c.writer.mode);
        // An empty leftovers list means the temporary file was renamed into place or removed, not
        // abandoned.
        EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
    }
}

// The old content is longer than the new, so a write in place that kept the tail would fail the
// comparison.
TEST(SafeFile, AtomicWritersReplaceARegularFileCompletely) {
    for (const auto& w : {kPrivate, kPublic}) {
        SCOPED_TRACE(w.name);
        const TempDir dir;
        const auto path = dir / "camera.csr.pem";
        testfs::writeText(path, "old content that is longer than the new one");
        ::chmod(path.c_str(), w.mode == 0600 ? 0644 : 0600);
        // The old file was given the opposite mode, 0644 for the private writer and 0600 for the
        // public one. The final mode therefore shows the writer sets its own mode rather than
        // keeping the old file's.
        auto r = write(w, path, "new");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(testfs::readText(path), "new");
        EXPECT_EQ(testfs::modeOf(path), w.mode);
        EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
    }
}

// With the working directory moved into the test folder, a bare name has "." as its directory, so
// both the temporary and the final file must land there.
TEST(SafeFile, BareNamesAreWrittenInTheCurrentDirectory) {
    const TempDir dir;
    const testfs::CurrentDirectory cwd(dir.path());
    for (const auto& w : {kPrivateNew, kPublic}) {
        SCOPED_TRACE(w.name);
        const std::string name = std::string(w.name) + ".out";
        auto r = write(w, name, "data");
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(testfs::readText(dir / name), "data");
    }
    EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
}

// Every refusal and early failure must leave the folder exactly as it was: no written-through link,
// no replaced file, no temporary debris.
TEST(SafeFile, RefusalsChangeNothing) {
    struct Case {
        const char* name;
        NamedWriter writer;
        std::string target;  // relative to the test folder
        std::string want;    // exact error text; "{}" stands for the quoted full path
        bool prefixOnly = false;
    };
    // A create-only writer reports every existing name, links and dangling links included, as an
    // existing file. Replacing writers tell symlinks apart from directories and FIFOs. The
    // explicit length 8 keeps the NUL inside the name. The create-only writer fails only at its
    // publishing rename, and WritePublic at its first lstat, yet both must leave the folder
    // unchanged.
    const Case cases[] = {
        {"existing file", kPrivateNew, "existing", "refusing to replace existing file {}"},
        {"link to a file", kPrivateNew, "link", "refusing to replace existing file {}"},
        {"dangling link", kPrivateNew, "dangling", "refusing to replace existing file {}"},
        {"link to a file", kPrivate, "link", "refusing to replace symlink {}"},
        {"dangling link", kPublic, "dangling", "refusing to replace symlink {}"},
        {"directory", kPublic, "folder", "refusing to replace non-regular file {}"},
        {"fifo", kPrivate, "fifo", "refusing to replace non-regular file {}"},
        {"missing folder", kPrivateNew, "missing/j.json", "create private output: open ", true},
        {"missing folder", kPublic, "missing/c.pem", "create temporary output: open ", true},
        {"under a file", kPublic, "existing/c.pem", "inspect output path: lstat ", true},
        {"NUL in name", kPrivateNew, std::string("nul\0tail", 8), "publish private output: rename ", true},
        {"NUL in name", kPublic, std::string("nul\0tail", 8), "inspect output path: lstat ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer.name) + ": " + c.name);
        const TempDir dir;
        // Each case rebuilds the same five entries: a regular file, a link to it, a dangling link,
        // a directory and a FIFO.
        testfs::writeText(dir / "existing", "precious");
        fs::create_symlink("existing", dir / "link");
        fs::create_symlink("nowhere", dir / "dangling");
        fs::create_directory(dir / "folder");
        ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
        const auto before = testfs::snapshot(dir.path());

        const auto path = dir / c.target;
        auto r = write(c.writer, path, "new content");
        ASSERT_FALSE(r);
        std::string want = c.want;
        // "{}" becomes the full path as base::quote renders it, so expectations do not depend on
        // the temporary folder's name.
        if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, base::quote(path));
        if (c.prefixOnly)
            EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
        else
            EXPECT_EQ(r.error().text(), want);
        // The snapshot lists every entry with its mode, content or link target, so it also catches
        // a leftover temporary or a link written through.
        EXPECT_EQ(testfs::snapshot(dir.path()), before);
    }
}

// Every writer rejects an empty path with the same text, but ArchivePrivate, here the overload
// without a platform, reports an empty source as NotFound.
TEST(SafeFile, EmptyPathsAreRefused) {
    for (const auto& w : {kPrivateNew, kPrivate, kPublic}) {
        SCOPED_TRACE(w.name);
        auto r = write(w, "", "x");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "output path is empty");
    }
    auto r = ArchivePrivate("", "", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(base::ErrorKind::NotFound)) << r.error().text();
}

// Wraps the real platform and fails one chosen step, or lets a rival create the destination right
// before a no-replace rename.
enum class Fault { None, Mode, Write, Sync, Close, Rename, Rival };

// Each method forwards to the real output file unless its step is the chosen fault.
class FaultyFile final : public OutputFile {
  public:
    FaultyFile(std::unique_ptr<OutputFile> real, Fault fault) : m_real(std::move(real)), m_fault(fault) {}
    const std::string& path() const override { return m_real->path(); }
    base::Result<void> setMode(std::uint32_t mode) override {
        if (m_fault == Fault::Mode) return base::fail("injected");
        return m_real->setMode(mode);
    }
    base::Result<void> write(base::ByteView data) override {
        if (m_fault != Fault::Write) return m_real->write(data);
        // A disk that fills up half-way: some bytes do reach the temporary file.
        (void)m_real->write(data.first(data.size() / 2));
        return base::fail("injected");
    }
    base::Result<void> sync() override {
        if (m_fault == Fault::Sync) return base::fail("injected");
        return m_real->sync();
    }
    base::Result<void> close() override {
        // The real close runs first, so the file is closed even when close is the injected fault;
        // the injected failure then replaces the real result.
        auto r = m_real->close();
        if (m_fault == Fault::Close) return base::fail("injected");
        return r;
    }

  private:
    std::unique_ptr<OutputFile> m_real;
    Fault m_fault;
};

class FaultyPlatform final : public Platform {
  public:
    // The flag goes to LinuxPlatform and chooses between renameat2 and the link fallback named in
    // the traces below.
    FaultyPlatform(Fault fault, bool useRenameNoReplace = true) : m_real(useRenameNoReplace), m_fault(fault) {}

    base::Result<std::unique_ptr<OutputFile>> createTemporary(const std::string& dir,
                                                              std::string_view prefix) override {
        // The temporary's path is recorded before wrapping, so a test can check afterwards that a
        // failed write removed it; only the latest one is kept.
        auto f = m_real.createTemporary(dir, prefix);
        if (!f) return f;
        m_temporary = (*f)->path();
        return std::make_unique<FaultyFile>(std::move(*f), m_fault);
    }
    base::Result<FileType> inspect(const std::string& path) override { return m_real.inspect(path); }
    base::Result<base::Bytes> readFile(const std::string& path) override { return m_real.readFile(path); }
    base::Result<void> removeFile(const std::string& path) override { return m_real.removeFile(path); }
    base::Result<std::string> currentDirectory() override { return m_real.currentDirectory(); }
    base::Result<std::string> resolveDirectory(const std::string& dir) override { return m_real.resolveDirectory(dir); }
    // Fault::Rename fails this replacing rename and, through beforeNoReplace, both no-replace
    // renames.
    base::Result<void> replaceFile(const std::string& from, const std::string& to) override {
        if (m_fault == Fault::Rename) return base::fail("injected");
        return m_real.replaceFile(from, to);
    }
    base::Result<void> publishNewFile(const std::string& from, const std::string& to) override {
        if (auto r = beforeNoReplace(to); !r) return r;
        return m_real.publishNewFile(from, to);
    }
    base::Result<void> archiveFile(const std::string& from, const std::string& to) override {
        if (auto r = beforeNoReplace(to); !r) return r;
        return m_real.archiveFile(from, to);
    }

    // The temporary file the last write created, to check that it is gone.
    [[nodiscard]] const std::string& temporary() const { return m_temporary; }

  private:
    // With Fault::Rival the destination is created just before the real no-replace call, so the
    // refusal has to come from the rename itself.
    base::Result<void> beforeNoReplace(const std::string& to) {
        if (m_fault == Fault::Rename) return base::fail("injected");
        if (m_fault == Fault::Rival) testfs::writeText(to, "rival");
        return {};
    }
    LinuxPlatform m_real;
    Fault m_fault;
    std::string m_temporary;
};

// The expected texts show the step names: the create-only writer speaks of "private output" and
// "publish", the replacing writers of "output" and "replace".
TEST(SafeFile, AFailedWriteLeavesTheDestinationAndNoTemporaryFile) {
    struct Case {
        NamedWriter writer;
        Fault fault;
        const char* want;
    };
    const Case cases[] = {
        {kPrivateNew, Fault::Mode, "set private output permissions: injected"},
        {kPrivateNew, Fault::Write, "write private output: injected"},
        {kPrivateNew, Fault::Sync, "sync private output: injected"},
        {kPrivateNew, Fault::Close, "close private output: injected"},
        {kPrivateNew, Fault::Rename, "publish private output: injected"},
        {kPrivate, Fault::Mode, "set output permissions: injected"},
        {kPrivate, Fault::Write, "write output: injected"},
        {kPublic, Fault::Sync, "sync output: injected"},
        {kPublic, Fault::Close, "close output: injected"},
        {kPublic, Fault::Rename, "replace output: injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.writer.name) + ": " + c.want);
        const TempDir dir;
        const auto path = dir / "journal.json";
        // A create-only write has no old content to keep; the others must keep it.
        if (!c.writer.createOnly) testfs::writeText(path, "old journal");
        testfs::writeText(dir / "neighbour", "untouched");
        const auto before = testfs::snapshot(dir.path());

        FaultyPlatform platform(c.fault);
        // 4096 bytes let the Write fault put 2048 of them into the temporary before it fails.
        auto r = c.writer.write(platform, path, base::asBytes(std::string(4096, 'n')));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), c.want);
        // A non-empty path proves the temporary was created before the fault; symlink_status
        // checks the name itself without following a link.
        EXPECT_FALSE(platform.temporary().empty());
        EXPECT_FALSE(fs::exists(fs::symlink_status(platform.temporary())));
        // An unchanged snapshot means the old journal was kept for replacing writers, no file
        // appeared for the create-only one, and the neighbour was untouched.
        EXPECT_EQ(testfs::snapshot(dir.path()), before);
    }
}

// The no-replace guarantee rests on the rename itself, with and without renameat2.
TEST(SafeFile, NoReplaceRenamesLoseToADestinationCreatedAtTheLastMoment) {
    for (const bool renameat2 : {true, false}) {
        SCOPED_TRACE(renameat2 ? "renameat2" : "link fallback");
        {
            const TempDir dir;
            const auto path = dir / "j.json";
            FaultyPlatform platform(Fault::Rival, renameat2);
            // The rival appears after the temporary was written, so the write fails as
            // AlreadyExists, the rival's content survives and the temporary is cleaned up.
            auto r = WritePrivateNew(platform, path, base::asBytes(std::string_view("mine")));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), "refusing to replace existing file " + base::quote(path));
            EXPECT_TRUE(r.error().is(base::ErrorKind::AlreadyExists));
            EXPECT_EQ(testfs::readText(path), "rival");
            EXPECT_TRUE(testfs::leftovers(dir.path()).empty());
        }
        {
            const TempDir dir;
            testfs::writeText(dir / "j.json", "journal");
            FaultyPlatform platform(Fault::Rival, renameat2);
            // Archiving loses the same way: the source keeps its content and the rival destination
            // is not overwritten.
            auto r =
                ArchivePrivate(platform, dir / "j.json", dir / "j.closed", base::asBytes(std::string_view("journal")));
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().text().starts_with("archive private file: ")) << r.error().text();
            EXPECT_TRUE(r.error().is(base::ErrorKind::AlreadyExists));
            EXPECT_EQ(testfs::readText(dir / "j.closed"), "rival");
            EXPECT_EQ(testfs::readText(dir / "j.json"), "journal");
        }
        {
            // Without faults only the archive remains. Its mode 0600 shows as 384 because the
            // snapshot prints the mode in decimal, 6 × 64.
            const TempDir dir;
            LinuxPlatform platform(renameat2);
            auto r = WritePrivateNew(platform, dir / "j.json", base::asBytes(std::string_view("mine")));
            ASSERT_TRUE(r) << r.error().text();
            r = ArchivePrivate(platform, dir / "j.json", dir / "j.closed", base::asBytes(std::string_view("mine")));
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(testfs::snapshot(dir.path()),
                      (std::map<std::string, std::string>{{"j.closed", "file 384: mine"}}));
        }
    }
}

// Callers must be able to tell "replaced but not proven durable" from "not replaced".
TEST(SafeFile, AFailedFlushAfterTheRenameSaysTheFileWasWritten) {
    // UnflushablePlatform fails the flush after the rename. The error must carry NotDurable and
    // the quoted path, while the folder already holds the new content with the writer's mode.
    for (const bool renameat2 : {true, false}) {
        for (const auto& w : {kPrivateNew, kPrivate, kPublic}) {
            SCOPED_TRACE(std::string(w.name) + (renameat2 ? "" : ", link fallback"));
            const TempDir dir;
            const auto path = dir / "j.json";
            if (!w.createOnly) testfs::writeText(path, "old");
            testfs::UnflushablePlatform platform(renameat2);
            auto r = w.write(platform, path, base::asBytes(std::string_view("new")));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().text(), base::quote(path) + " written but not yet durable: injected");
            EXPECT_TRUE(r.error().is(base::ErrorKind::NotDurable));
            EXPECT_EQ(testfs::snapshot(dir.path()),
                      (std::map<std::string, std::string>{{"j.json", "file " + std::to_string(w.mode) + ": new"}}));
        }
        // This trace is set after the writer loop, so it labels only the archive check for the
        // current strategy.
        SCOPED_TRACE(renameat2 ? "ArchivePrivate" : "ArchivePrivate, link fallback");
        const TempDir dir;
        testfs::writeText(dir / "j.json", "mine");
        testfs::UnflushablePlatform platform(renameat2);
        auto r = ArchivePrivate(platform, dir / "j.json", dir / "j.closed", base::asBytes(std::string_view("mine")));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "private file archived as " + base::quote(dir / "j.closed") + " but not yet durable: injected");
        EXPECT_TRUE(r.error().is(base::ErrorKind::NotDurable));
        // No temporary names remain, the archive holds the content and the source name is gone, so
        // the file was moved rather than copied.
        EXPECT_EQ(testfs::leftovers(dir.path()), std::vector<std::string>{});
        EXPECT_EQ(testfs::readText(dir / "j.closed"), "mine");
        EXPECT_FALSE(fs::exists(dir / "j.json"));
    }
}

// A FIFO with no writer would block an ordinary open forever.
TEST(SafeFile, ReadFileRefusesAnythingButARegularFile) {
    // ReadFile accepts only a regular file. A FIFO, a folder and a symbolic link are refused, the
    // link with its own wording, so links are not followed; a missing file gives NotFound.
    const TempDir dir;
    testfs::writeText(dir / "file", "content");
    fs::create_symlink("file", dir / "link");
    fs::create_directory(dir / "folder");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::string want;  // "" for the content
    };
    const Case cases[] = {
        {"file", ""},
        {"fifo", "read {}: not a regular file"},
        {"folder", "read {}: not a regular file"},
        {"link", "read {}: not a regular file (a symbolic link)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / c.name;
        auto r = ReadFile(path);
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            EXPECT_EQ(base::toString(*r), "content");
            continue;
        }
        ASSERT_FALSE(r);
        std::string want = c.want;
        want.replace(want.find("{}"), 2, base::quote(path));
        EXPECT_EQ(r.error().text(), want);
    }
    auto missing = ReadFile(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(base::ErrorKind::NotFound)) << missing.error().text();
}

// ArchivePrivate gets the bytes the caller expects the source to hold. "same length, other bytes"
// shows the content itself is compared, not just its size. A link source is refused even when the
// expected bytes match its target's content. Every failure must leave the snapshot unchanged.
TEST(SafeFile, ArchivePrivateMovesOnlyAnUnchangedRegularFileToAFreeName) {
    struct Case {
        const char* name;
        std::string source;
        std::string destination;
        std::string expected;
        std::string want;  // "" for success; "{src}" and "{dst}" stand for the quoted paths
        bool prefixOnly = false;
    };
    const Case cases[] = {
        {"moves", "j.json", "j.closed-1", "reviewed", ""},
        {"changed since review", "j.json", "j.closed-1", "reviewed but older", "private source changed before archive"},
        {"same length, other bytes", "j.json", "j.closed-1", "REVIEWED", "private source changed before archive"},
        {"destination exists", "j.json", "taken", "reviewed", "refusing to replace existing file {dst}"},
        {"destination is a link", "j.json", "link", "reviewed", "refusing to replace existing file {dst}"},
        {"source is a link", "link", "j.closed-1", "taken", "private source {src} is not a regular file"},
        {"source is a folder", "folder", "j.closed-1", "", "private source {src} is not a regular file"},
        {"source missing", "gone.json", "j.closed-1", "", "inspect private source: lstat ", true},
        {"destination under a file", "j.json", "taken/x", "reviewed", "inspect private archive: lstat ", true},
        {"destination folder missing", "j.json", "missing/x", "reviewed", "archive private file: rename ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir dir;
        // The source gets mode 0600, which a successful move must keep, as the snapshot comparison
        // shows.
        testfs::writeText(dir / "j.json", "reviewed");
        ::chmod((dir / "j.json").c_str(), 0600);
        testfs::writeText(dir / "taken", "taken");
        fs::create_symlink("taken", dir / "link");
        fs::create_directory(dir / "folder");
        auto before = testfs::snapshot(dir.path());

        const auto src = dir / c.source, dst = dir / c.destination;
        auto r = ArchivePrivate(src, dst, base::asBytes(c.expected));
        if (c.want.empty()) {
            ASSERT_TRUE(r) << r.error().text();
            // On success the expected snapshot moves the source's entry, with its mode and
            // content, to the destination name.
            before[c.destination] = before[c.source];
            before.erase(c.source);
        } else {
            ASSERT_FALSE(r);
            std::string want = c.want;
            if (auto at = want.find("{src}"); at != std::string::npos) want.replace(at, 5, base::quote(src));
            if (auto at = want.find("{dst}"); at != std::string::npos) want.replace(at, 5, base::quote(dst));
            if (c.prefixOnly)
                EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
            else
                EXPECT_EQ(r.error().text(), want);
        }
        EXPECT_EQ(testfs::snapshot(dir.path()), before);
    }
}

// Two paths count as the same output when they match after resolving the working directory, dot
// segments and linked folders and after ignoring case, non-ASCII letters included; a leading space
// still keeps names apart. A blank path, tabs included, counts as empty and is reported before the
// journal's missing folder is resolved.
TEST(SafeFile, CheckSeparateOutputsComparesCanonicalPaths) {
    const TempDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    fs::create_directory_symlink("a", dir / "link");
    const testfs::CurrentDirectory cwd(dir.path());
    const std::string kSame = "choose separate output files for the CSR and enrollment journal";
    struct Case {
        const char* name;
        std::string csr, journal;
        std::string want;  // "" for success
        bool prefixOnly = false;
    };
    const Case cases[] = {
        {"distinct names", dir / "a/camera.csr.pem", dir / "a/journal.json", ""},
        {"same name, other folders", dir / "a/camera.csr.pem", dir / "b/camera.csr.pem", ""},
        {"untrimmed names differ", "a/camera.csr.pem", "a/ camera.csr.pem", ""},
        {"identical", dir / "a/camera.csr.pem", dir / "a/camera.csr.pem", kSame},
        {"capitals", dir / "a/camera.csr.pem", dir / "a/CAMERA.CSR.PEM", kSame},
        {"unicode case", "a/\xc3\xa9t\xc3\xa9.pem", "a/\xc3\x89T\xc3\x89.PEM", kSame},
        {"linked folder", dir / "a/out.pem", dir / "link/out.pem", kSame},
        {"relative and absolute", "a/out.pem", dir / "a/out.pem", kSame},
        {"dot segments", "b/../a/./out.pem", "link/out.pem", kSame},
        {"blank csr", " \t", "missing/j.json", "output path is empty"},
        {"blank journal", "a/x", "", "output path is empty"},
        {"missing folder", "a/x", "missing/j.json", "resolve output directory: realpath ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = CheckSeparateOutputs(c.csr, c.journal);
        if (c.want.empty()) {
            EXPECT_TRUE(r) << r.error().text();
            continue;
        }
        ASSERT_FALSE(r);
        if (c.prefixOnly)
            EXPECT_TRUE(r.error().text().starts_with(c.want)) << r.error().text();
        else
            EXPECT_EQ(r.error().text(), c.want);
    }
}

}  // namespace
}  // namespace safefile
