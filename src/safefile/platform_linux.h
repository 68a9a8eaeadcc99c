// SPDX-License-Identifier: Apache-2.0
#pragma once

#include "safefile/platform.h"

namespace safefile {

// Linux: exclusive open with O_EXCL, fsync of the file and, after every rename, of the directories
// it touched. The no-replace renames use renameat2(RENAME_NOREPLACE); where the file system lacks
// it they fall back to link() then unlink(), since link() too fails on an existing destination.
class LinuxPlatform : public Platform {
  public:
    // `useRenameNoReplace` false forces the link fallback, so it can be exercised anywhere.
    explicit LinuxPlatform(bool useRenameNoReplace = true) : m_useRenameNoReplace(useRenameNoReplace) {}

    base::Result<std::unique_ptr<OutputFile>> createTemporary(const std::string& dir, std::string_view prefix) override;
    base::Result<FileType> inspect(const std::string& path) override;
    base::Result<base::Bytes> readFile(const std::string& path) override;
    base::Result<void> removeFile(const std::string& path) override;
    base::Result<std::string> currentDirectory() override;
    base::Result<std::string> resolveDirectory(const std::string& dir) override;
    base::Result<void> replaceFile(const std::string& from, const std::string& to) override;
    base::Result<void> publishNewFile(const std::string& from, const std::string& to) override;
    base::Result<void> archiveFile(const std::string& from, const std::string& to) override;

  protected:
    // Flushes a directory's entries; tests override it to fail after a rename.
    [[nodiscard]] virtual base::Result<void> syncDirectory(const std::string& dir);

  private:
    base::Result<void> syncRename(const std::string& from, const std::string& to);
    base::Result<void> renameNoReplace(const std::string& from, const std::string& to);
    bool m_useRenameNoReplace;
};

}  // namespace safefile
