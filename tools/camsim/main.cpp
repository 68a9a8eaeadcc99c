// SPDX-License-Identifier: Apache-2.0
// camsim: runs a simulated camera from a scenario file until Ctrl-C.

#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "base/json.h"
#include "camsim/camera.h"
#include "camsim/scenario.h"

namespace {

constexpr std::string_view kUsage =
    "usage: camsim --scenario FILE [--listen ADDRESS] [--show-password] [--json] [--state-file FILE]\n"
    "              [--resume-state FILE]\n"
    "\n"
    "Runs a simulated ONVIF camera with the Advanced Security service until interrupted.\n"
    "  --scenario FILE     the JSON scenario (see tools/camsim/README.md)\n"
    "  --listen ADDRESS    listen on this address instead of the scenario's (loopback by default)\n"
    "  --show-password     also print the password the camera accepts\n"
    "  --json              print the connection details as one JSON line\n"
    "  --state-file FILE   where SIGUSR1 and the exit write the state dump (default: standard output)\n"
    "  --resume-state FILE continue from a state file written by --state-file\n"
    "SIGHUP reboots the camera.\n";

// An empty stateFile means dumps go to standard output, and an empty resumeState means the camera
// starts fresh.
struct Args {
    std::string scenario;
    std::optional<std::string> listen;
    bool showPassword = false;
    bool json = false;
    std::string stateFile;
    std::string resumeState;
};

// Each option that takes a value consumes the next argument, and a repeated option keeps its last
// value. A value-taking option given last, an unknown option, or a missing --scenario all yield
// nullopt and the usage text.
std::optional<Args> parseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Advances i past the value so that the loop does not read the value as an option.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (arg == "--scenario") {
            auto v = value();
            if (!v) return std::nullopt;
            a.scenario = *v;
        } else if (arg == "--listen") {
            a.listen = value();
            if (!a.listen) return std::nullopt;
        } else if (arg == "--state-file") {
            auto v = value();
            if (!v) return std::nullopt;
            a.stateFile = *v;
        } else if (arg == "--resume-state") {
            auto v = value();
            if (!v) return std::nullopt;
            a.resumeState = *v;
        } else if (arg == "--show-password") {
            a.showPassword = true;
        } else if (arg == "--json") {
            a.json = true;
        } else {
            return std::nullopt;
        }
    }
    if (a.scenario.empty()) return std::nullopt;
    return a;
}

// One line on standard output (easy to pick up from a pipe), indented in a file.
void writeState(const camsim::Camera& camera, const std::string& file) {
    // Standard output gets only dump(), as one compact line without the resume section. A file
    // gets indented JSON with "resume" added.
    if (file.empty()) {
        std::cout << base::encodeJson(camera.dump(), false) << std::endl;
        return;
    }
    // The file also carries what --resume-state needs, the simulated keys included, so only its
    // owner may read it.
    base::Json state = camera.dump();
    state["resume"] = camera.resumeState();
    const std::string tmp = file + ".tmp";
    {
        // The mode applies when this call creates the file. The ofstream below then reopens the
        // same path and truncates it.
        const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::cerr << "camsim: cannot write " << tmp << "\n";
            return;
        }
        ::close(fd);
    }
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << base::encodeJson(state) << "\n";
    // Closing flushes the stream, so a failed write shows up in !out before the rename.
    out.close();
    // Replaced in one step, so a reader never sees half a file.
    if (!out || std::rename(tmp.c_str(), file.c_str()) != 0) std::cerr << "camsim: cannot write " << file << "\n";
}

}  // namespace

// Exit code 2 means bad arguments and 1 means any other failure. The signal mask must be set
// before Camera::start and after every step that can fail early.
int main(int argc, char** argv) {
    auto args = parseArgs(argc, argv);
    if (!args) {
        std::cerr << kUsage;
        return 2;
    }
    auto scenario = camsim::loadScenario(args->scenario);
    if (!scenario) {
        std::cerr << "camsim: " << scenario.error().text() << "\n";
        return 1;
    }
    if (args->listen) scenario->listenAddress = *args->listen;
    if (!args->resumeState.empty()) {
        std::ifstream in(args->resumeState, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // A failed open sets the failbit on in, which is caught here. Problems with the content
        // are left to applyResumeState.
        if (!in) {
            std::cerr << "camsim: cannot read " << args->resumeState << "\n";
            return 1;
        }
        if (auto r = camsim::applyResumeState(*scenario, text.str()); !r) {
            std::cerr << "camsim: " << args->resumeState << ": " << r.error().text() << "\n";
            return 1;
        }
    }
    // Read now because the scenario is moved into the camera below. It only picks which password
    // message to print.
    const bool passwordGiven = !scenario->credentials.password.empty();

    // Signals are taken by sigwait below; every thread the camera starts inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    sigaddset(&signals, SIGHUP);
    // Blocking before start means no camera thread can take one of these signals with its default
    // action, which would end the process without stop() or the final dump.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto camera = camsim::Camera::start(std::move(*scenario));
    if (!camera) {
        std::cerr << "camsim: " << camera.error().text() << "\n";
        return 1;
    }
    const auto& cam = **camera;
    const auto state = cam.state();
    const auto* https = state.protocol("HTTPS");
    // The HTTPS URL is shown only when the camera's state has an enabled HTTPS entry. In JSON the
    // key is still present, set to null.
    const bool httpsOn = https && https->enabled;
    if (args->json) {
        base::Json j = base::Json::object();
        j["device_url"] = cam.deviceUrl();
        j["https_device_url"] = httpsOn ? base::Json(cam.httpsDeviceUrl()) : base::Json(nullptr);
        j["username"] = cam.username();
        if (args->showPassword) j["password"] = cam.password();
        std::cout << base::encodeJson(j, false) << std::endl;
    } else {
        std::cout << "Device URL: " << cam.deviceUrl() << "\n";
        if (httpsOn) std::cout << "HTTPS device URL: " << cam.httpsDeviceUrl() << "\n";
        std::cout << "Username: " << cam.username() << "\n";
        if (args->showPassword)
            std::cout << "Password: " << cam.password() << "\n";
        else if (passwordGiven)
            std::cout << "Password: as in the scenario file (--show-password prints it)\n";
        else
            std::cout << "Password: made up at start (--show-password prints it)\n";
        std::cout << "Press Ctrl-C to stop." << std::endl;
    }

    // SIGHUP reboots the camera and SIGUSR1 dumps its state, and both keep waiting. SIGINT,
    // SIGTERM or a failed sigwait ends the loop.
    for (;;) {
        int sig = 0;
        if (sigwait(&signals, &sig) != 0) break;
        if (sig == SIGHUP) {
            (*camera)->reboot();
            continue;
        }
        if (sig == SIGUSR1) {
            writeState(cam, args->stateFile);
            continue;
        }
        break;
    }
    (*camera)->stop();
    // At exit the final state goes only to a file. Without --state-file, standard output gets
    // state only from SIGUSR1.
    if (!args->stateFile.empty()) writeState(cam, args->stateFile);
    if (!args->json) std::cout << "Stopped." << std::endl;
    return 0;
}
