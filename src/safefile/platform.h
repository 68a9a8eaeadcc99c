// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace safefile {

// The operating-system operations the crash-safe writers are built on. One realisation per
// platform sits beside the portable logic; tests wrap one to inject failures. Errors name the
// operation and path and carry base::ErrorKind::NotFound or AlreadyExists where that is the cause.
// A path containing a NUL byte cannot reach the system and fails with ErrorKind::InvalidArgument.

// An open temporary file that is being filled.
class OutputFile {
  public:
    virtual ~OutputFile() = default;  // closes the file if still open, ignoring errors

    [[nodiscard]] virtual const std::string& path() const = 0;
    // Sets the permission bits exactly (no umask).
    [[nodiscard]] virtual base::Result<void> setMode(std::uint32_t mode) = 0;
    // Writes all of `data`, however many system calls that takes.
    [[nodiscard]] virtual base::Result<void> write(base::ByteView data) = 0;
    // Flushes content and metadata to the device.
    [[nodiscard]] virtual base::Result<void> sync() = 0;
    // A second close does nothing.
    [[nodiscard]] virtual base::Result<void> close() = 0;
};

enum class FileType { Regular, Symlink, Other };

class Platform {
  public:
    virtual ~Platform() = default;

    // Creates a new file named `prefix` plus a random suffix in `dir`, exclusively (never opening an
    // existing file) and readable and writable by the owner only.
    [[nodiscard]] virtual base::Result<std::unique_ptr<OutputFile>> createTemporary(const std::string& dir,
                                                                                    std::string_view prefix) = 0;
    // What `path` itself is, links not followed; NotFound when nothing has that name.
    [[nodiscard]] virtual base::Result<FileType> inspect(const std::string& path) = 0;
    // The whole content of a regular file. Anything else (link, FIFO, device, directory) is refused
    // without blocking.
    [[nodiscard]] virtual base::Result<base::Bytes> readFile(const std::string& path) = 0;
    [[nodiscard]] virtual base::Result<void> removeFile(const std::string& path) = 0;
    [[nodiscard]] virtual base::Result<std::string> currentDirectory() = 0;
    // `dir` with every symbolic link resolved; the directory must exist.
    [[nodiscard]] virtual base::Result<std::string> resolveDirectory(const std::string& dir) = 0;

    // The three renames stay on one volume (no copying) and are on disk before they return. A rename
    // that took effect but could not be flushed fails with ErrorKind::NotDurable: the destination
    // then holds the new file, which a crash may still undo.
    // Renames over an existing destination atomically.
    [[nodiscard]] virtual base::Result<void> replaceFile(const std::string& from, const std::string& to) = 0;
    // Never replaces an existing destination, even one created concurrently; that failure has
    // ErrorKind::AlreadyExists.
    [[nodiscard]] virtual base::Result<void> publishNewFile(const std::string& from, const std::string& to) = 0;
    // Never replaces an existing destination; the system's error is returned as it is.
    [[nodiscard]] virtual base::Result<void> archiveFile(const std::string& from, const std::string& to) = 0;
};

// The realisation for the platform the program runs on. Stateless, usable from any thread.
[[nodiscard]] Platform& systemPlatform();

}  // namespace safefile
