// SPDX-License-Identifier: Apache-2.0
// End-to-end timings of the built programs:
//   e2e_bench inspect --camsim P --cli P [--delays 0,10,50] [--certificates 2,20,64] [--runs N]
//     `orbelin-vestrel-cli inspect` against the simulator through a relay that adds a one-way delay,
//     beside the floor the exchanges in the simulator's operation log need;
//   e2e_bench desktop --app P [--inspecting-app P --camsim P] [--settle-ms N] [--runs N]
//     time to the desktop's first mapped window and its resident memory, under Xvfb.
// Prints a line per configuration and, with --json-out FILE, the medians as a JSON array.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "relay.h"

#ifdef OV_BENCH_X11
#include <X11/Xlib.h>
#endif

// Read in Child::spawn, which starts each child from a copy of the driver's own environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Elapsed time in milliseconds with the fraction kept, so sub-millisecond differences survive into
// the medians.
double msSince(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Takes the vector by value, so sorting leaves the caller's samples in run order. Empty gives 0,
// and an even count averages the two middle values: {3, 1, 4, 2} sorts to 1, 2, 3, 4 and gives
// 2.5.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Every fatal error in the driver ends here with exit status 1, and no children or temporary
// folders are cleaned up.
[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "e2e_bench: %s\n", what.c_str());
    std::exit(1);
}

// Splits on commas and parses each field as an int, so "0,10,50" gives 0, 10 and 50. The last
// field runs to the end because find returns npos there. An empty field, as after a trailing
// comma, makes std::stoi throw.
std::vector<int> numbers(const std::string& csv) {
    std::vector<int> out;
    std::size_t at = 0;
    while (at <= csv.size()) {
        const auto comma = csv.find(',', at);
        out.push_back(std::stoi(csv.substr(at, comma - at)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return out;
}

// A child process with its standard output and error on pipes.
struct Child {
    // Set to -1 once the child has been waited for, so a later stop or wait does not signal or
    // reap another process.
    pid_t pid = -1;
    // Read ends of the child's standard output and error pipes; each is -1 once closed.
    int out = -1;
    int err = -1;

    // Builds the child's environment from the driver's, leaving out every name in setEnv or
    // unsetEnv and then appending setEnv. A name in both is therefore still set. posix_spawn does
    // not search PATH, so argv[0] must be a path to the program.
    static Child spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& setEnv,
                       const std::vector<std::string>& unsetEnv = {}) {
        int o[2], e[2];
        // O_CLOEXEC keeps these pipe ends out of the child; the dup2 actions onto descriptors 1
        // and 2 give it copies of the write ends without the flag.
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) die("pipe");
        std::vector<std::string> env;
        for (char** p = environ; *p; ++p) {
            const std::string kv(*p);
            const auto name = kv.substr(0, kv.find('='));
            if (setEnv.contains(name) || std::ranges::find(unsetEnv, name) != unsetEnv.end()) continue;
            env.push_back(kv);
        }
        for (const auto& [k, v] : setEnv) env.push_back(k + "=" + v);
        std::vector<char*> args, envp;
        // The pointers point into argv and env, which stay alive until posix_spawn returns.
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& kv : env) envp.push_back(const_cast<char*>(kv.c_str()));
        envp.push_back(nullptr);
        // posix_spawn rather than fork: the driver holds the relay's threads, and copying their
        // mappings for every child would land in the timings.
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, o[1], 1);
        posix_spawn_file_actions_adddup2(&actions, e[1], 2);
        // Standard input comes from /dev/null, so a child that reads it sees end of file at once
        // instead of waiting.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) die("start " + argv[0] + ": " + std::strerror(rc));
        // The parent must drop its write ends, or its reads would never see end of file after the
        // child exits.
        close(o[1]);
        close(e[1]);
        // The trailing {} starts the line buffer empty.
        return Child{pid, o[0], e[0], {}};
    }

    // One line of standard output, or nothing when none came within the timeout.
    std::optional<std::string> readLine(std::chrono::milliseconds timeout) {
        // A line already in the buffer is returned before anything more is read. A poll that times
        // out or is interrupted loops back to recheck the deadline. End of file or a read error
        // returns nothing and leaves any partial line in m_buffer.
        const auto until = Clock::now() + timeout;
        std::string line;
        for (;;) {
            if (const auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                line = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char buf[65536];
            const ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
    }

    // What is left to read on `fd` (for example a failed child's standard error).
    std::string drain(int fd) {
        // Stops after 100 ms with nothing to read or at end of file, so it returns even while the
        // child still holds the pipe open.
        std::string text;
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (fd >= 0 && poll(&p, 1, 100) > 0) {
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        return text;
    }

    int stop() {
        // Sends SIGTERM, then blocks until the child has exited; the result is the raw waitpid
        // status, not an exit code.
        if (pid > 0) kill(pid, SIGTERM);
        return wait();
    }
    int wait() {
        // Reaps the child and closes both pipe ends; a second call returns 0 without waiting.
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        pid = -1;
        for (int* fd : {&out, &err})
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        return status;
    }

    // Holds bytes read past the last line that readLine returned.
    std::string m_buffer;
};

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp replaces the XXXXXX in place, which is why the pattern is kept in a mutable
        // string.
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-bench.XXXXXX").string();
        if (!mkdtemp(pattern.data())) die("mkdtemp");
        path = pattern;
    }
    // Removes the folder and everything in it; any error is ignored, so the destructor never
    // throws.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

std::uint16_t portOf(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// The simulator's scenario: `certificates` certificates, each on its own key and in its own path, the
// first presented by HTTPS. Every address it hands out points at the relay's loopback address.
Json scenario(int certificates, const std::string& relayHost, const std::string& password) {
    // Port 0 is written for both protocols; the ports actually in use are read back from the
    // simulator's first output line in Camera::start.
    Json s;
    s["name"] = "benchmark";
    s["listen_address"] = "127.0.0.1";
    s["credentials"] = {{"username", "admin"}, {"password", password}};
    s["protocols"] = {{"http", {{"enabled", true}, {"port", 0}}}, {"https", {{"enabled", true}, {"port", 0}}}};
    // "{scheme}" and "{port}" go into each service address as literal text; only relayHost is
    // filled in here.
    const std::string base = "{scheme}://" + relayHost + ":{port}/onvif/";
    s["services"] = {{"device", {{"xaddr", base + "device_service"}}},
                     {"advanced_security", {{"xaddr", base + "security"}}},
                     {"media", {{"xaddr", base + "media"}}},
                     {"media2", {{"xaddr", base + "media2"}}}};
    // Each limit is one above the inventory's size, so 2 certificates give limits of 3.
    s["capabilities"] = {{"maximum_number_of_keys", certificates + 1},
                         {"maximum_number_of_certificates", certificates + 1},
                         {"maximum_number_of_certification_paths", certificates + 1}};
    Json keys = Json::array(), certs = Json::array(), paths = Json::array();
    for (int i = 1; i <= certificates; ++i) {
        keys.push_back({{"id", fmt::format("k{}", i)}, {"alias", fmt::format("key {}", i)}, {"algorithm", "ecc-p256"}});
        Json c = {{"id", fmt::format("c{}", i)},
                  {"alias", fmt::format("camera{}.example.test", i)},
                  {"key_id", fmt::format("k{}", i)},
                  {"common_name", fmt::format("camera{}.example.test", i)},
                  {"dns_names", {fmt::format("camera{}.example.test", i)}},
                  {"not_before_days", -1},
                  {"not_after_days", 365}};
        // Only the first certificate, the one behind path p1, also names the relay host as an IP
        // address.
        if (i == 1) c["ip_addresses"] = {relayHost};
        certs.push_back(c);
        paths.push_back({{"id", fmt::format("p{}", i)},
                         {"alias", fmt::format("path {}", i)},
                         {"certificate_ids", {fmt::format("c{}", i)}}});
    }
    // The first path, p1, is the one assigned to the TLS server.
    s["inventory"] = {{"keys", keys}, {"certificates", certs}, {"paths", paths}, {"tls_server_assignments", {"p1"}}};
    return s;
}

// A running simulator and the addresses it reported; httpsPort stays 0 when no HTTPS address was
// reported.
struct Camera {
    Child process;
    std::string deviceURL, httpsURL;
    std::uint16_t httpPort = 0, httpsPort = 0;

    static Camera start(const std::string& camsim, const Json& scenario, const std::filesystem::path& dir) {
        const auto file = dir / "scenario.json";
        // The scenario file goes into dir, so it is removed along with the caller's TempDir.
        std::ofstream(file) << scenario.dump();
        Camera c;
        c.process = Child::spawn({camsim, "--scenario", file.string(), "--json"}, {});
        // The simulator's first standard output line must be its JSON start report. "device_url"
        // is required, and at() throws without it; "https_device_url" is used only when it is a
        // string.
        const auto line = c.process.readLine(std::chrono::seconds(60));
        if (!line) die("the camera simulator did not start");
        const auto j = Json::parse(*line);
        c.deviceURL = j.at("device_url").get<std::string>();
        c.httpsURL = j.value("https_device_url", Json()).is_string() ? j["https_device_url"].get<std::string>() : "";
        c.httpPort = portOf(c.deviceURL);
        if (!c.httpsURL.empty()) c.httpsPort = portOf(c.httpsURL);
        return c;
    }

    // The simulator's operation log so far.
    Json operations() {
        // Asks the running simulator for its state with a signal and takes its next standard
        // output line. Each reply holds the whole log so far, so callers compare sizes to find the
        // new entries.
        kill(process.pid, SIGUSR1);
        const auto line = process.readLine(std::chrono::seconds(30));
        if (!line) die("the camera simulator did not dump its state");
        return Json::parse(*line).at("operations");
    }
};

// One program run: wall time from spawn to reap, time to the first standard error bytes (-1 when
// there were none), raw wait status, and all standard error text for failure messages.
struct Run {
    double wallMs = 0, firstLineMs = -1;
    int status = 0;
    std::string err;
};

// Runs the program to its end, noting when its first line of standard error (the first progress line)
// arrived.
Run timed(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& unsetEnv) {
    // Reads both pipes until both reach end of file, so the child never blocks on a full pipe;
    // standard output is read and thrown away. The first-line time is taken at the first chunk of
    // standard error, not at its first newline. A poll entry with descriptor -1 is ignored, which
    // is how a closed pipe drops out.
    Run r;
    const auto t0 = Clock::now();
    Child c = Child::spawn(argv, env, unsetEnv);
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        pollfd p[2] = {{outOpen ? c.out : -1, POLLIN, 0}, {errOpen ? c.err : -1, POLLIN, 0}};
        // An interrupted poll is simply retried.
        if (poll(p, 2, -1) < 0) continue;
        char buf[65536];
        if (p[0].revents) {
            if (read(c.out, buf, sizeof buf) <= 0) outOpen = false;
        }
        if (p[1].revents) {
            const ssize_t n = read(c.err, buf, sizeof buf);
            if (n <= 0) {
                errOpen = false;
            } else {
                if (r.firstLineMs < 0) r.firstLineMs = msSince(t0, Clock::now());
                r.err.append(buf, static_cast<std::size_t>(n));
            }
        }
    }
    // The child is reaped only after both pipes are closed, and the wall time includes the
    // reaping.
    r.status = c.wait();
    r.wallMs = msSince(t0, Clock::now());
    return r;
}

// Takes options as name and value pairs starting at argv[from]. A lone trailing name is dropped,
// and a repeated name keeps its last value, so "--runs 3 --runs 5" gives 5.
std::map<std::string, std::string> args(int argc, char** argv, int from) {
    std::map<std::string, std::string> out;
    for (int i = from; i + 1 < argc; i += 2) out[argv[i]] = argv[i + 1];
    return out;
}

// need ends the program when the option is missing; get falls back to a default instead.
std::string need(const std::map<std::string, std::string>& a, const std::string& key) {
    const auto it = a.find(key);
    if (it == a.end()) die("missing " + key);
    return it->second;
}

std::string get(const std::map<std::string, std::string>& a, const std::string& key, const std::string& fallback) {
    const auto it = a.find(key);
    return it == a.end() ? fallback : it->second;
}

// Private home, configuration and runtime folders, no session bus: nothing of the user's is read or
// written, and a vault lookup finds no Secret Service.
std::map<std::string, std::string> privateEnv(const std::filesystem::path& dir) {
    // The runtime folder is limited to its owner (mode 0700).
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    return {{"HOME", (dir / "home").string()},
            {"XDG_CONFIG_HOME", (dir / "home" / ".config").string()},
            {"XDG_RUNTIME_DIR", (dir / "runtime").string()}};
}

// Passed as unsetEnv, so these names are removed from the inherited environment. A name that is
// also in the set map, as the password is in inspect, is still set from that map.
const std::vector<std::string> kNoBus = {"DBUS_SESSION_BUS_ADDRESS", "ORBELIN_VESTREL_PASSWORD"};

int inspect(const std::map<std::string, std::string>& a, Json& results) {
    const auto camsim = need(a, "--camsim");
    const auto cli = need(a, "--cli");
    const auto delays = numbers(get(a, "--delays", "0,10,50"));
    const auto sizes = numbers(get(a, "--certificates", "2,20,64"));
    const int runs = std::stoi(get(a, "--runs", "5"));
    // A second loopback address lets each relay listen on the same port number as the simulator,
    // which listens on 127.0.0.1. The scenario points every service address at this host, so later
    // requests also pass through the relays.
    const std::string relayHost = "127.0.0.2";
    // Not a secret: it opens nothing but this throwaway simulated camera.
    const std::string password = "bench-camera-only";

    std::printf("%-28s %9s %9s %7s %9s %11s %9s\n", "inspect", "wall ms", "floor ms", "ratio", "exchanges",
                "handshakes", "start ms");
    // Each size gets its own folder and simulator, and each delay within it gets a fresh pair of
    // relays.
    for (const int size : sizes) {
        TempDir dir;
        Camera cam = Camera::start(camsim, scenario(size, relayHost, password), dir.path);
        auto env = privateEnv(dir.path);
        env["ORBELIN_VESTREL_PASSWORD"] = password;
        const std::string url = fmt::format("http://{}:{}/onvif/device_service", relayHost, cam.httpPort);
        const std::vector<std::string> argv = {cli, "inspect", "--device-url", url, "--username", "admin"};
        for (const int delay : delays) {
            const auto oneWay = std::chrono::milliseconds(delay);
            // Both relays forward to the simulator with the same one-way delay, so replies are
            // delayed as much as requests.
            auto httpRelay = bench::DelayRelay::start(relayHost, cam.httpPort, "127.0.0.1", cam.httpPort, oneWay);
            auto httpsRelay = bench::DelayRelay::start(relayHost, cam.httpsPort, "127.0.0.1", cam.httpsPort, oneWay);
            // When both relays failed, the HTTP relay's error is the one reported.
            if (!httpRelay || !httpsRelay) die((httpRelay ? httpsRelay.error() : httpRelay.error()).text());
            // One untimed run warms the page cache and the simulator.
            if (auto w = timed(argv, env, kNoBus); w.status != 0) die("inspect failed:\n" + w.err);
            std::vector<double> walls, starts, floors;
            int exchanges = 0, https = 0, connections = 0, handshakes = 0;
            // The count is taken after the warm-up run, so the warm-up's exchanges are left out of
            // the first timed run.
            auto before = cam.operations().size();
            for (int r = 0; r < runs; ++r) {
                (*httpRelay)->takeConnections();
                (*httpsRelay)->takeConnections();
                // The simulator has just written its log: let it go idle before the clock starts.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                const Run run = timed(argv, env, kNoBus);
                if (run.status != 0) die("inspect failed:\n" + run.err);
                const Json ops = cam.operations();
                // The log entries added since the previous run are this run's exchanges; those
                // with "https" set to true are counted as HTTPS exchanges.
                exchanges = static_cast<int>(ops.size() - before);
                https = 0;
                for (std::size_t i = before; i < ops.size(); ++i) https += ops[i].value("https", false) ? 1 : 0;
                before = ops.size();
                // Connections through the HTTPS relay are counted as TLS handshakes. The count was
                // cleared just before the run, so it holds only this run's connections.
                handshakes = (*httpsRelay)->takeConnections();
                connections = handshakes + (*httpRelay)->takeConnections();
                // Each exchange needs a connect and its request and response, over TLS one more round
                // trip (TLS 1.3); a handshake that carried no exchange needs a connect and itself.
                const int bare = std::max(0, handshakes - https);
                // With 10 exchanges, 4 of them over HTTPS, and 5 handshakes, bare is 1 and
                // roundTrips is 20 + 4 + 2 = 26. At a 10 ms delay that gives a floor of 26 × 2 ×
                // 10 = 520 ms.
                const int roundTrips = 2 * exchanges + https + 2 * bare;
                walls.push_back(run.wallMs);
                starts.push_back(run.firstLineMs);
                // Each round trip costs two one-way delays.
                floors.push_back(roundTrips * 2.0 * delay);
            }
            // The times are medians over the runs; exchanges, handshakes and connections come from
            // the last run only.
            const double wall = median(walls), floor = median(floors), start = median(starts);
            const std::string name = fmt::format("inspect/{}ms/{}certs", delay, size);
            // The ratio shows "-" when the floor is 0, as it is with no delay.
            std::printf("%-28s %9.1f %9.1f %7s %9d %11d %9.1f\n", name.c_str(), wall, floor,
                        floor > 0 ? fmt::format("{:.2f}x", wall / floor).c_str() : "-", exchanges, handshakes, start);
            std::fflush(stdout);
            results.push_back({{"name", name},
                               {"delay_ms", delay},
                               {"certificates", size},
                               {"wall_ms", wall},
                               {"floor_ms", floor},
                               {"exchanges", exchanges},
                               {"https_exchanges", https},
                               {"connections", connections},
                               {"handshakes", handshakes},
                               {"first_line_ms", start},
                               {"runs", runs}});
        }
        // Reaps the simulator before the next size starts a new one; neither Camera nor Child
        // stops it on destruction.
        cam.process.stop();
    }
    return 0;
}

#ifdef OV_BENCH_X11
// An Xvfb server and a client connection to it, used only to see top-level windows being mapped.
struct VirtualDisplay {
    Child server;
    std::string name;
    Display* x = nullptr;

    static VirtualDisplay start(const std::string& xvfb) {
        int fd[2];
        // A plain pipe, not O_CLOEXEC, so the write end survives into Xvfb, which writes its
        // display number on it.
        if (pipe(fd) != 0) die("pipe");
        VirtualDisplay d;
        // -displayfd picks a free display number and reports it; nothing listens on TCP.
        d.server = Child::spawn(
            {xvfb, "-displayfd", std::to_string(fd[1]), "-nolisten", "tcp", "-screen", "0", "1280x1024x24"}, {});
        // The driver's copy of the write end is closed, so the read below sees end of file if Xvfb
        // exits without writing.
        close(fd[1]);
        std::string number;
        pollfd p{fd[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 20000) > 0 && read(fd[0], &c, 1) == 1 && c != '\n') number += c;
        close(fd[0]);
        // Each byte must arrive within 20 s, and the number ends at a newline.
        if (number.empty()) die("Xvfb did not start");
        d.name = ":" + number;
        d.x = XOpenDisplay(d.name.c_str());
        if (!d.x) die("cannot open " + d.name);
        // Selecting SubstructureNotify on the root window delivers a MapNotify for every top-level
        // window.
        XSelectInput(d.x, DefaultRootWindow(d.x), SubstructureNotifyMask);
        // Passing True discards events already queued, so only windows mapped after this point
        // count.
        XSync(d.x, True);
        return d;
    }

    // Waits for a top-level window to be mapped; returns when it happened.
    std::optional<Clock::time_point> waitForMap(std::chrono::seconds timeout) {
        // Handles queued events before waiting and skips override-redirect windows such as popups.
        // The time returned is when the event was handled here, not when the server mapped the
        // window. Polling the connection's socket wakes the loop when more events arrive.
        const auto until = Clock::now() + timeout;
        for (;;) {
            while (XPending(x)) {
                XEvent e;
                XNextEvent(x, &e);
                if (e.type == MapNotify && !e.xmap.override_redirect) return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(x), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left));
        }
    }

    // Closes the client connection before the server is stopped.
    ~VirtualDisplay() {
        if (x) XCloseDisplay(x);
        server.stop();
    }
};

// VmRSS is given in kB: "VmRSS:   153600 kB" parses as 153600, because std::stod skips the spaces
// and stops at " kB", and that gives 150 MiB. Returns -1 when the line is missing or the process
// is gone.
double residentMiB(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}

// Each variant runs `runs` times on one shared virtual display. Every run gets fresh private
// folders, and the inspecting variant also gets a fresh simulator.
int desktop(const std::map<std::string, std::string>& a, Json& results) {
    const auto app = need(a, "--app");
    const auto inspecting = get(a, "--inspecting-app", "");
    const int runs = std::stoi(get(a, "--runs", "3"));
    const auto settle = std::chrono::milliseconds(std::stoi(get(a, "--settle-ms", "3000")));
    VirtualDisplay display = VirtualDisplay::start(get(a, "--xvfb", "/usr/bin/Xvfb"));

    struct Variant {
        std::string name, program;
        bool inspect;
    };
    std::vector<Variant> variants = {{"desktop/start", app, false}};
    // The inspecting variant is added only with --inspecting-app, and it then requires --camsim.
    if (!inspecting.empty()) variants.push_back({"desktop/after_inspection", inspecting, true});

    std::printf("%-28s %14s %12s\n", "desktop", "first window ms", "resident MiB");
    for (const auto& v : variants) {
        std::vector<double> maps, rss;
        for (int r = 0; r < runs; ++r) {
            TempDir dir;
            auto env = privateEnv(dir.path);
            env["DISPLAY"] = display.name;
            // Forces Qt's X11 platform so the window appears on the virtual display.
            env["QT_QPA_PLATFORM"] = "xcb";
            std::optional<Camera> cam;
            // Not a secret: it opens nothing but this throwaway simulated camera.
            const std::string password = "bench-camera-only";
            if (v.inspect) {
                cam = Camera::start(need(a, "--camsim"), scenario(2, "127.0.0.1", password), dir.path);
                env["OV_BENCH_DEVICE_URL"] = cam->deviceURL;
                env["OV_BENCH_USERNAME"] = "admin";
                env["OV_BENCH_PASSWORD"] = password;
            }
            // The clock starts before the spawn, so the first-window time includes process
            // start-up.
            const auto t0 = Clock::now();
            Child c = Child::spawn({v.program}, env, kNoBus);
            const auto mapped = display.waitForMap(std::chrono::seconds(60));
            if (!mapped) {
                kill(c.pid, SIGTERM);
                // Standard error is read only after SIGTERM, to show what the program said before
                // it failed.
                const std::string said = c.drain(c.err);
                c.wait();
                die(v.name + ": no window was mapped; it said:\n" + said);
            }
            maps.push_back(msSince(t0, *mapped));
            if (v.inspect) {
                // Waiting for the app's "inspected" line means memory is sampled after the
                // inspection has finished, not just after start-up.
                const auto line = c.readLine(std::chrono::seconds(120));
                if (!line || !line->starts_with("inspected")) die(v.name + ": the inspection did not finish");
            }
            // Pauses for --settle-ms (3000 ms by default) before the sample is taken.
            std::this_thread::sleep_for(settle);
            // Memory is read before stop, because the /proc entry goes away once the child is
            // reaped.
            rss.push_back(residentMiB(c.pid));
            c.stop();
            if (cam) cam->process.stop();
        }
        // Medians over this variant's runs.
        const double map = median(maps), mem = median(rss);
        std::printf("%-28s %14.1f %12.1f\n", v.name.c_str(), map, mem);
        std::fflush(stdout);
        results.push_back({{"name", v.name},
                           {"first_window_ms", map},
                           {"resident_mib", mem},
                           {"settle_ms", settle.count()},
                           {"runs", runs}});
    }
    return 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // Ignoring SIGPIPE means a write to a pipe or socket whose reader is gone fails with EPIPE
    // instead of killing the driver.
    signal(SIGPIPE, SIG_IGN);
    if (argc < 2) die("usage: e2e_bench inspect|desktop [options]");
    const std::string mode = argv[1];
    // Options start after the mode word.
    const auto a = args(argc, argv, 2);
    Json results = Json::array();
    int status = 2;
    if (mode == "inspect") {
        status = inspect(a, results);
#ifdef OV_BENCH_X11
    } else if (mode == "desktop") {
        status = desktop(a, results);
#endif
    } else {
        // Without OV_BENCH_X11, "desktop" also ends up here.
        die("unknown mode " + mode);
    }
    // The file is written only when the chosen mode returns; an earlier die() leaves no file.
    if (const auto out = get(a, "--json-out", ""); !out.empty()) std::ofstream(out) << results.dump(2) << "\n";
    return status;
}
