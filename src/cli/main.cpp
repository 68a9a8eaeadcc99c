// SPDX-License-Identifier: Apache-2.0
#include "cli/cli.h"
#include "cli/interrupts.h"

int main(int argc, char** argv) {
    // First, before any thread exists, so that every thread leaves the signals to it.
    auto& interrupts = cli::Interrupts::install();
    const int status = cli::run(argc, argv, cli::processIo());
    interrupts.restoreTerminal();
    return status;
}
