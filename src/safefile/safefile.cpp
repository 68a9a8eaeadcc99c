// SPDX-License-Identifier: Apache-2.0
#include "safefile/safefile.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "safefile/paths.h"
#include "safefile/platform.h"

namespace safefile {
namespace {

// Owner read and write only, for private outputs.
constexpr std::uint32_t kPrivateMode = 0600;
// Owner read and write, readable by everyone else.
constexpr std::uint32_t kPublicMode = 0644;

// The phrases each writer puts in front of a failing step.
struct StepTexts {
    // The `fill` step that fails picks its prefix from here, so error messages say whether a
    // private or an ordinary output was being written.
    std::string_view mode, write, sync, close;
};
constexpr StepTexts kPrivateNewSteps{"set private output permissions", "write private output", "sync private output",
                                     "close private output"};
constexpr StepTexts kAtomicSteps{"set output permissions", "write output", "sync output", "close output"};

// Owns a temporary output until the commit rename takes it over: on any earlier exit the file is
// closed and deleted, and failures of that clean-up are ignored (the result is already an error).
class TemporaryOutput {
  public:
    // Takes ownership of a file fresh from `createTemporary`.
    TemporaryOutput(Platform& platform, std::unique_ptr<OutputFile> file)
        : m_platform(platform), m_file(std::move(file)) {}
    // Closes before removing. `close` on a file that `fill` already closed does nothing.
    ~TemporaryOutput() {
        if (m_committed) return;
        (void)m_file->close();
        (void)m_platform.removeFile(m_file->path());
    }
    TemporaryOutput(const TemporaryOutput&) = delete;
    TemporaryOutput& operator=(const TemporaryOutput&) = delete;

    [[nodiscard]] const std::string& path() const { return m_file->path(); }

    // Mode before content, so the data is never readable under looser permissions.
    [[nodiscard]] base::Result<void> fill(base::ByteView data, std::uint32_t mode, const StepTexts& texts) {
        if (auto r = m_file->setMode(mode); !r) return base::wrapFail(texts.mode, r.error());
        if (auto r = m_file->write(data); !r) return base::wrapFail(texts.write, r.error());
        // The content is synced before the rename, so the renamed name never points at data still
        // only in memory.
        if (auto r = m_file->sync(); !r) return base::wrapFail(texts.sync, r.error());
        if (auto r = m_file->close(); !r) return base::wrapFail(texts.close, r.error());
        return {};
    }

    // Call only after the rename succeeded. Until then the destructor deletes the temporary file.
    void committed() { m_committed = true; }

  private:
    Platform& m_platform;
    std::unique_ptr<OutputFile> m_file;
    bool m_committed = false;
};

// Keeps the platform's error as the cause and adds the AlreadyExists kind so callers can test for
// it.
base::Error refuseExisting(const std::string& path, base::Error cause) {
    return base::Error::withCause(fmt::format("refusing to replace existing file {}", base::quote(path)),
                                  std::move(cause), base::ErrorKind::AlreadyExists);
}

// The rename took effect, so the destination is no longer what it was; only its flush failed.
base::Error notDurable(std::string what, const base::Error& cause) {
    // For example: "\"out.key\" written but not yet durable: sync directory \"/d\": ...".
    return base::Error::withCause(fmt::format("{} but not yet durable: {}", what, cause.text()), cause,
                                  base::ErrorKind::NotDurable);
}

base::Result<std::unique_ptr<OutputFile>> createPrivateOutput(Platform& platform, const std::string& path) {
    // Same directory as the target, so the later rename stays on one volume.
    return platform.createTemporary(dirName(path), kPrivateTemporaryPrefix);
}

// Refuses a destination that is a link or any non-regular file. A missing destination is fine,
// while other inspect errors abort. The data then goes to a temporary file in the same directory,
// is filled with `mode`, and replaces the destination with one rename.
base::Result<void> writeAtomic(Platform& platform, std::string_view pathView, base::ByteView data, std::uint32_t mode) {
    if (pathView.empty()) return base::fail("output path is empty");
    const std::string path(pathView);
    if (auto type = platform.inspect(path); type) {
        if (*type == FileType::Symlink)
            return base::fail(fmt::format("refusing to replace symlink {}", base::quote(path)));
        if (*type != FileType::Regular)
            return base::fail(fmt::format("refusing to replace non-regular file {}", base::quote(path)));
    } else if (!type.error().is(base::ErrorKind::NotFound)) {
        return base::wrapFail("inspect output path", type.error());
    }
    auto file = platform.createTemporary(dirName(path), kPublicTemporaryPrefix);
    if (!file) return base::wrapFail("create temporary output", file.error());
    TemporaryOutput tmp(platform, std::move(*file));
    if (auto r = tmp.fill(data, mode, kAtomicSteps); !r) return r;
    if (auto r = platform.replaceFile(tmp.path(), path); !r) {
        // A NotDurable failure means the destination already holds the new data, so it gets its
        // own message instead of a plain wrap.
        if (r.error().is(base::ErrorKind::NotDurable))
            return base::fail(notDurable(base::quote(path) + " written", r.error()));
        return base::wrapFail("replace output", r.error());
    }
    tmp.committed();
    return {};
}

// The absolute path with its directory's links resolved; the final element stays as written.
base::Result<std::string> canonicalOutputPath(Platform& platform, std::string_view path) {
    // A blank path is rejected here. That also makes `path.front()` valid below.
    if (base::trimSpace(path).empty()) return base::fail("output path is empty");
    std::string absolute;
    if (path.front() == '/') {
        // Paths are cleaned lexically before links are resolved. With a current directory of
        // "/home/u", "out/../x.csr" becomes "/home/u/x.csr"; then "/home/u" is resolved and
        // "x.csr" is appended as written.
        absolute = cleanPath(path);
    } else {
        auto cwd = platform.currentDirectory();
        if (!cwd) return base::fail(cwd.error());
        absolute = joinPath(*cwd, path);
    }
    auto dir = platform.resolveDirectory(dirName(absolute));
    if (!dir) return base::wrapFail("resolve output directory", dir.error());
    return joinPath(*dir, baseName(absolute));
}

}  // namespace

// Both directories must exist, since resolution requires it. Names that differ only in case, like
// "/d/A.csr" and "/d/a.csr", are refused too.
base::Result<void> CheckSeparateOutputs(Platform& platform, std::string_view csrPath, std::string_view journalPath) {
    auto csr = canonicalOutputPath(platform, csrPath);
    if (!csr) return base::fail(csr.error());
    auto journal = canonicalOutputPath(platform, journalPath);
    if (!journal) return base::fail(journal.error());
    // Case-insensitive file systems would make differently cased names one file.
    if (*csr == *journal || base::equalFold(*csr, *journal))
        return base::fail("choose separate output files for the CSR and enrollment journal");
    return {};
}

// Writes mode 0600 data to a new file, failing with AlreadyExists when `path` is taken. There is
// no existence check beforehand.
base::Result<void> WritePrivateNew(Platform& platform, std::string_view pathView, base::ByteView data) {
    if (pathView.empty()) return base::fail("output path is empty");
    const std::string path(pathView);
    auto file = createPrivateOutput(platform, path);
    if (!file) return base::wrapFail("create private output", file.error());
    TemporaryOutput tmp(platform, std::move(*file));
    if (auto r = tmp.fill(data, kPrivateMode, kPrivateNewSteps); !r) return r;
    // The no-replace rename is the only existence test, so concurrent writers cannot both win.
    if (auto r = platform.publishNewFile(tmp.path(), path); !r) {
        if (r.error().is(base::ErrorKind::NotDurable))
            return base::fail(notDurable(base::quote(path) + " written", r.error()));
        // A name taken before or during the write ends up here, with the kind preserved.
        if (r.error().is(base::ErrorKind::AlreadyExists)) return base::fail(refuseExisting(path, r.error()));
        return base::wrapFail("publish private output", r.error());
    }
    tmp.committed();
    return {};
}

base::Result<void> WritePrivate(Platform& platform, std::string_view path, base::ByteView data) {
    return writeAtomic(platform, path, data, kPrivateMode);
}

base::Result<void> WritePublic(Platform& platform, std::string_view path, base::ByteView data) {
    return writeAtomic(platform, path, data, kPublicMode);
}

// Moves `source` to `destination` only when the source is still a regular file whose bytes equal
// `expected` exactly. The destination must not exist.
base::Result<void> ArchivePrivate(Platform& platform, std::string_view sourceView, std::string_view destinationView,
                                  base::ByteView expected) {
    const std::string source(sourceView), destination(destinationView);
    auto type = platform.inspect(source);
    if (!type) return base::wrapFail("inspect private source", type.error());
    if (*type != FileType::Regular)
        return base::fail(fmt::format("private source {} is not a regular file", base::quote(source)));
    auto content = platform.readFile(source);
    if (!content) return base::wrapFail("read private source", content.error());
    // A byte-for-byte comparison. Any difference in length or content refuses the archive.
    if (!std::ranges::equal(*content, expected)) return base::fail("private source changed before archive");
    // This pre-check gives a clear error early. The rename below still enforces the rule on its
    // own.
    if (auto existing = platform.inspect(destination); existing) {
        return base::fail(fmt::format("refusing to replace existing file {}", base::quote(destination)),
                          base::ErrorKind::AlreadyExists);
    } else if (!existing.error().is(base::ErrorKind::NotFound)) {
        return base::wrapFail("inspect private archive", existing.error());
    }
    // A destination created since the check above makes this fail; it is never replaced.
    if (auto r = platform.archiveFile(source, destination); !r) {
        if (r.error().is(base::ErrorKind::NotDurable))
            return base::fail(notDurable("private file archived as " + base::quote(destination), r.error()));
        return base::wrapFail("archive private file", r.error());
    }
    return {};
}

// These overloads run the same operations on `systemPlatform()`.
base::Result<void> CheckSeparateOutputs(std::string_view csrPath, std::string_view journalPath) {
    return CheckSeparateOutputs(systemPlatform(), csrPath, journalPath);
}

base::Result<void> WritePrivateNew(std::string_view path, base::ByteView data) {
    return WritePrivateNew(systemPlatform(), path, data);
}

base::Result<void> WritePrivate(std::string_view path, base::ByteView data) {
    return WritePrivate(systemPlatform(), path, data);
}

base::Result<void> WritePublic(std::string_view path, base::ByteView data) {
    return WritePublic(systemPlatform(), path, data);
}

base::Result<void> ArchivePrivate(std::string_view source, std::string_view destination, base::ByteView expected) {
    return ArchivePrivate(systemPlatform(), source, destination, expected);
}

// Goes straight to the platform, with its regular-file check and no other rules.
base::Result<base::Bytes> ReadFile(std::string_view path) {
    return systemPlatform().readFile(std::string(path));
}

base::Result<void> RemoveFile(std::string_view path) {
    return systemPlatform().removeFile(std::string(path));
}

}  // namespace safefile
