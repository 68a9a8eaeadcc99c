// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

#include "base/error.h"
#include "safefile/platform_linux.h"

namespace testfs {

// Renames for real, then cannot flush the directory: a disk error after the rename took effect.
class UnflushablePlatform final : public safefile::LinuxPlatform {
  public:
    using LinuxPlatform::LinuxPlatform;

  protected:
    base::Result<void> syncDirectory(const std::string&) override { return base::fail("injected"); }
};

}  // namespace testfs
