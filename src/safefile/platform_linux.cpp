// SPDX-License-Identifier: Apache-2.0
#include "safefile/platform_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/text.h"
#include "safefile/paths.h"

namespace safefile {
namespace {

// Random names make a collision with an existing file practically impossible; the bound only stops a
// broken random source from looping forever.
constexpr int kCreateAttempts = 64;
constexpr std::size_t kSuffixBytes = 8;

// The system's description gets a lowercase first letter so it reads naturally after a colon, as
// in "remove \"x\": no such file or directory". An unknown code falls back to "error N".
std::string describe(int err) {
    const char* d = strerrordesc_np(err);
    std::string s = d != nullptr ? d : fmt::format("error {}", err);
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
    return s;
}

// Only these two codes get a kind. Callers test the kind, not the text, to tell a missing file or
// a taken name from other failures.
base::ErrorKind kindOf(int err) {
    switch (err) {
        case ENOENT:
            return base::ErrorKind::NotFound;
        case EEXIST:
            return base::ErrorKind::AlreadyExists;
        default:
            return base::ErrorKind::None;
    }
}

// Messages have the form "op \"path\": description", and the second overload adds "to \"path\""
// for two-path operations.
base::Error osError(std::string_view op, const std::string& path, int err) {
    return base::Error(fmt::format("{} {}: {}", op, base::quote(path), describe(err)), kindOf(err));
}

base::Error osError(std::string_view op, const std::string& from, const std::string& to, int err) {
    return base::Error(fmt::format("{} {} to {}: {}", op, base::quote(from), base::quote(to), describe(err)),
                       kindOf(err));
}

// A std::string may hold a NUL that c_str() would silently cut the path at.
bool hasNul(const std::string& path) {
    return path.find('\0') != std::string::npos;
}

// The path is quoted in the message, so the NUL still appears in it.
base::Error nulError(std::string_view op, const std::string& path) {
    return base::Error(fmt::format("{} {}: path contains a NUL byte", op, base::quote(path)),
                       base::ErrorKind::InvalidArgument);
}

// Owns the descriptor until `close`. From then on `m_fd` is -1, so a second close and the
// destructor both skip the system call.
class LinuxOutputFile final : public OutputFile {
  public:
    LinuxOutputFile(int fd, std::string path) : m_fd(fd), m_path(std::move(path)) {}
    ~LinuxOutputFile() override {
        if (m_fd >= 0) ::close(m_fd);
    }
    LinuxOutputFile(const LinuxOutputFile&) = delete;
    LinuxOutputFile& operator=(const LinuxOutputFile&) = delete;

    const std::string& path() const override { return m_path; }

    base::Result<void> setMode(std::uint32_t mode) override {
        if (::fchmod(m_fd, static_cast<mode_t>(mode)) != 0) return base::fail(osError("chmod", m_path, errno));
        return {};
    }

    // A short write advances the view and loops. A zero return is reported as EIO, because
    // retrying it would loop forever. EINTR retries with the same view.
    base::Result<void> write(base::ByteView data) override {
        while (!data.empty()) {
            const auto n = ::write(m_fd, data.data(), data.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                return base::fail(osError("write", m_path, errno));
            }
            if (n == 0) return base::fail(osError("write", m_path, EIO));
            data = data.subspan(static_cast<std::size_t>(n));
        }
        return {};
    }

    base::Result<void> sync() override {
        int rc;
        // EINTR is retried. Any other failure means the content may not be on the device.
        do rc = ::fsync(m_fd);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) return base::fail(osError("sync", m_path, errno));
        return {};
    }

    base::Result<void> close() override {
        if (m_fd < 0) return {};
        const int fd = m_fd;
        // The descriptor is cleared before the call, so a failed close is never followed by
        // another close of a number that may already be reused.
        m_fd = -1;
        // Note: Linux releases the descriptor even when close reports EINTR, so it is never retried.
        if (::close(fd) != 0 && errno != EINTR) return base::fail(osError("close", m_path, errno));
        return {};
    }

  private:
    int m_fd;
    std::string m_path;
};

}  // namespace

// Opens the directory itself, with O_DIRECTORY so that a non-directory fails, and fsyncs it so
// that entries created or removed by a rename reach the device.
base::Result<void> LinuxPlatform::syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return base::fail(osError("open directory", dir, errno));
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    // Saved before `close`, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    // Some file systems cannot sync a directory at all; their renames are as durable as they get.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return base::fail(osError("sync directory", dir, err));
    return {};
}

// Syncs the destination directory first. The source directory is synced only when it differs, so
// "d/tmp1" to "d/out" costs one fsync and "t/tmp1" to "d/out" costs two. Any failure keeps its
// message but becomes NotDurable.
base::Result<void> LinuxPlatform::syncRename(const std::string& from, const std::string& to) {
    const auto toDir = dirName(to);
    auto r = syncDirectory(toDir);
    if (const auto fromDir = dirName(from); r && fromDir != toDir) r = syncDirectory(fromDir);
    // The rename itself has happened: callers must not treat the destination as untouched.
    if (!r) return base::fail(base::Error::withCause(r.error().text(), r.error(), base::ErrorKind::NotDurable));
    return {};
}

base::Result<std::unique_ptr<OutputFile>> LinuxPlatform::createTemporary(const std::string& dir,
                                                                         std::string_view prefix) {
    // An empty `dir` leaves the bare prefix, which resolves against the current directory. A
    // trailing slash is not doubled.
    const std::string stem =
        dir.empty() || dir.back() == '/' ? dir + std::string(prefix) : dir + '/' + std::string(prefix);
    if (hasNul(stem)) return base::fail(nulError("open", stem));
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // 8 random bytes become 16 hex characters appended to the stem.
        auto suffix = base::randomBytes(kSuffixBytes);
        if (!suffix) return base::fail(suffix.error());
        std::string name = stem + base::hexLower(*suffix);
        // O_EXCL fails with EEXIST on any existing name, a symbolic link included. Only that error
        // moves on to a fresh name; any other error stops at once.
        const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) return std::make_unique<LinuxOutputFile>(fd, std::move(name));
        if (errno != EEXIST) return base::fail(osError("open", name, errno));
    }
    return base::fail(fmt::format("create temporary file in {}: every random name was taken", base::quote(dir)),
                      base::ErrorKind::AlreadyExists);
}

// lstat examines the name itself, so a link reports Symlink whatever it points to, and even when
// it dangles.
base::Result<FileType> LinuxPlatform::inspect(const std::string& path) {
    if (hasNul(path)) return base::fail(nulError("lstat", path));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return base::fail(osError("lstat", path, errno));
    if (S_ISLNK(st.st_mode)) return FileType::Symlink;
    if (S_ISREG(st.st_mode)) return FileType::Regular;
    return FileType::Other;
}

base::Result<base::Bytes> LinuxPlatform::readFile(const std::string& path) {
    if (hasNul(path)) return base::fail(nulError("open", path));
    // Non-blocking so that a FIFO opens at once instead of waiting for a writer; the type check
    // below then refuses it, like a link (O_NOFOLLOW), a device or a directory.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        // O_NOFOLLOW turns a final symbolic link into ELOOP, reported here in words. This failure
        // carries no error kind.
        if (errno == ELOOP)
            return base::fail(fmt::format("read {}: not a regular file (a symbolic link)", base::quote(path)));
        return base::fail(osError("open", path, errno));
    }
    struct stat st {};
    // fstat on the open descriptor checks the file that was actually opened, not whatever the name
    // points to later.
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return base::fail(osError("stat", path, err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return base::fail(fmt::format("read {}: not a regular file", base::quote(path)));
    }
    base::Bytes out;
    // Reads in 64 KiB chunks until a zero-length read marks the end. EINTR retries without losing
    // bytes already appended.
    std::uint8_t buf[65536];
    for (;;) {
        const auto n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return base::fail(osError("read", path, err));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

base::Result<void> LinuxPlatform::removeFile(const std::string& path) {
    if (hasNul(path)) return base::fail(nulError("remove", path));
    if (::unlink(path.c_str()) != 0) return base::fail(osError("remove", path, errno));
    return {};
}

base::Result<std::string> LinuxPlatform::currentDirectory() {
    // A null buffer with size 0 makes getcwd allocate a string of the needed length, which must be
    // released with free.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return base::fail(osError("getcwd", ".", errno));
    std::string out(cwd);
    std::free(cwd);
    return out;
}

base::Result<std::string> LinuxPlatform::resolveDirectory(const std::string& dir) {
    if (hasNul(dir)) return base::fail(nulError("realpath", dir));
    // With a null buffer, realpath allocates the result. A missing directory yields ENOENT and so
    // NotFound.
    char* resolved = ::realpath(dir.c_str(), nullptr);
    if (resolved == nullptr) return base::fail(osError("realpath", dir, errno));
    std::string out(resolved);
    std::free(resolved);
    return out;
}

base::Result<void> LinuxPlatform::replaceFile(const std::string& from, const std::string& to) {
    if (hasNul(from)) return base::fail(nulError("rename", from));
    if (hasNul(to)) return base::fail(nulError("rename", to));
    // rename replaces an existing `to` atomically. Durability then depends on `syncRename`.
    if (::rename(from.c_str(), to.c_str()) != 0) return base::fail(osError("rename", from, to, errno));
    return syncRename(from, to);
}

// Both public no-replace renames share this path. A destination that exists fails with EEXIST from
// renameat2 or from link, which becomes AlreadyExists.
base::Result<void> LinuxPlatform::renameNoReplace(const std::string& from, const std::string& to) {
    if (hasNul(from)) return base::fail(nulError("rename", from));
    if (hasNul(to)) return base::fail(nulError("rename", to));
    if (m_useRenameNoReplace) {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return syncRename(from, to);
        // EINVAL and ENOSYS mean the file system or kernel cannot do it; anything else is a real failure.
        if (errno != EINVAL && errno != ENOSYS) return base::fail(osError("rename", from, to, errno));
    }
    // link also refuses an existing destination, so the no-replace rule holds on the fallback as
    // well.
    if (::link(from.c_str(), to.c_str()) != 0) return base::fail(osError("link", from, to, errno));
    // Note: from here the destination holds the file; a failing unlink only leaves the source name too.
    if (::unlink(from.c_str()) != 0) {
        // Reported as NotDurable because callers must not assume the destination is still free.
        const auto err = osError("remove", from, errno);
        return base::fail(base::Error::withCause(err.text(), err, base::ErrorKind::NotDurable));
    }
    return syncRename(from, to);
}

base::Result<void> LinuxPlatform::publishNewFile(const std::string& from, const std::string& to) {
    return renameNoReplace(from, to);
}

base::Result<void> LinuxPlatform::archiveFile(const std::string& from, const std::string& to) {
    return renameNoReplace(from, to);
}

// A function-local static is initialised once, even with concurrent first calls. It always uses
// renameat2 when the kernel has it.
Platform& systemPlatform() {
    static LinuxPlatform platform;
    return platform;
}

}  // namespace safefile
