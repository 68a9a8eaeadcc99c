// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace safefile {

class Platform;

// Crash-safe output for the files the operator and recovery rely on. A destination keeps its old
// content or receives the complete new content, flushed to disk; symbolic links and non-regular
// files are never written through or replaced. Synchronous and lock-free; safe from any thread.
// A write or move whose rename took effect but could not be flushed fails with
// base::ErrorKind::NotDurable ("... written but not yet durable: ..."): the destination then already
// holds the new content, unlike after any other failure.

// Refuses a CSR path and a journal path that name the same file: the final names are compared in
// their canonical directories, exactly and without regard to case.
[[nodiscard]] base::Result<void> CheckSeparateOutputs(std::string_view csrPath, std::string_view journalPath);
// Creates a new owner-only file; never replaces anything, not even a file created concurrently
// (then the error has base::ErrorKind::AlreadyExists).
[[nodiscard]] base::Result<void> WritePrivateNew(std::string_view path, base::ByteView data);
// Creates or atomically replaces an owner-only file (mode 0600).
[[nodiscard]] base::Result<void> WritePrivate(std::string_view path, base::ByteView data);
// Creates or atomically replaces a world-readable file (mode 0644).
[[nodiscard]] base::Result<void> WritePublic(std::string_view path, base::ByteView data);
// Moves a private file to a new name, only while it still holds exactly `expected` and the
// destination does not exist.
[[nodiscard]] base::Result<void> ArchivePrivate(std::string_view source, std::string_view destination,
                                                base::ByteView expected);

// The whole file; base::ErrorKind::NotFound when it does not exist. Anything but a regular file
// (a link, FIFO, device or directory) is refused without blocking.
[[nodiscard]] base::Result<base::Bytes> ReadFile(std::string_view path);
// Deletes one file name; base::ErrorKind::NotFound when it does not exist.
[[nodiscard]] base::Result<void> RemoveFile(std::string_view path);

// The same operations on a given platform realisation (tests use this to inject failures).
[[nodiscard]] base::Result<void> CheckSeparateOutputs(Platform& platform, std::string_view csrPath,
                                                      std::string_view journalPath);
[[nodiscard]] base::Result<void> WritePrivateNew(Platform& platform, std::string_view path, base::ByteView data);
[[nodiscard]] base::Result<void> WritePrivate(Platform& platform, std::string_view path, base::ByteView data);
[[nodiscard]] base::Result<void> WritePublic(Platform& platform, std::string_view path, base::ByteView data);
[[nodiscard]] base::Result<void> ArchivePrivate(Platform& platform, std::string_view source,
                                                std::string_view destination, base::ByteView expected);

// Temporary-name prefixes: a leftover hidden file with one of them is debris of an interrupted write.
inline constexpr std::string_view kPrivateTemporaryPrefix = ".orbelin-private-";
inline constexpr std::string_view kPublicTemporaryPrefix = ".orbelin-public-";

}  // namespace safefile
