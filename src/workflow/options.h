// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/time.h"

namespace workflow {

// Receives one status line, a full sentence (usually ending in "..."). Called on the operation's
// own task; a front end hands the line to its UI thread itself.
using Progress = std::function<void(const std::string& line)>;

inline constexpr base::Duration kDefaultTimeout = std::chrono::seconds(12);
inline constexpr base::Duration kDefaultKeyTimeout = std::chrono::seconds(180);
// How long one camera operation may take, from the desktop's runner or the command line.
inline constexpr base::Duration kOperationDeadline = std::chrono::seconds(300);

// What a front end knows about the camera for one operation.
struct Options {
    std::string DeviceURL;  // as typed; every connection parses it
    std::string Username;
    std::string Password;
    base::Duration Timeout{};     // every ONVIF client and the pinned HTTPS check; New: 12 s when <= 0
    base::Duration KeyTimeout{};  // camera key generation; New: 180 s when <= 0
    base::Bytes PinDER;           // the accepted camera certificate; empty when none
    workflow::Progress Progress;  // New: a callback that ignores its line when absent
    // Wall clock for tokens, expiry warnings and wait loops; nullptr means the system clock. Must
    // outlive every Manager built from these options.
    const base::Clock* Clock = nullptr;
};

}  // namespace workflow
