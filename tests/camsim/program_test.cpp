// SPDX-License-Identifier: Apache-2.0
// The standalone camsim program: start-up lines, state dump on request, clean stop on Ctrl-C.
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "camsim/fixture.h"

namespace camsimtest {
namespace {

using namespace std::chrono_literals;

// A child process with its standard output on a pipe.
class Program {
  public:
    // Forks a child that takes the pipe's write end as its standard output and execs args[0] with
    // all of args as its argv; execv only returns on failure, and the child then exits with 127.
    // The vector is taken by value, so the char pointers from data() stay valid until execv.
    explicit Program(std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        m_pid = ::fork();
        if (m_pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            // execv needs a null-terminated array of mutable char pointers, which is why the
            // strings' data() is used and a nullptr is appended.
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // The parent keeps only the read end. Closing the write end first lets read() see
        // end-of-file once the child exits.
        m_out = fds[0];
    }
    // Kills and reaps the child so no zombie is left. This is skipped after wait() has already
    // reaped it, because wait() sets m_pid to -1.
    ~Program() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    // One line of output, or empty after 20 s.
    std::string line() {
        // The 20 s deadline covers the whole call, not each read.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < until) {
            // Complete lines already buffered are served first, so several lines that arrive in
            // one read come back one per call. The newline is dropped.
            if (auto nl = m_buffer.find('\n'); nl != std::string::npos) {
                std::string out = m_buffer.substr(0, nl);
                m_buffer.erase(0, nl + 1);
                return out;
            }
            // The 100 ms poll timeout lets the loop recheck the deadline. Timeouts and poll errors
            // both just loop again.
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[4096];
            const auto n = ::read(m_out, buf, sizeof buf);
            // A read of 0 means the child closed its output. Text after the last newline is then
            // never returned.
            if (n <= 0) break;
            m_buffer.append(buf, static_cast<std::size_t>(n));
        }
        // An empty string stands for both a timeout and end of output. Callers stop reading on it.
        return {};
    }

    void signal(int sig) { ::kill(m_pid, sig); }

    // Exit status, or -1 when it does not end within 10 s.
    int wait() {
        // 1000 checks 10 ms apart give the roughly 10 s limit.
        for (int i = 0; i < 1000; ++i) {
            int status = 0;
            // With WNOHANG, waitpid returns 0 while the child still runs, so the loop sleeps and
            // tries again.
            if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
                // Marks the child as reaped so the destructor neither kills nor waits on it again.
                m_pid = -1;
                // A child ended by a signal maps to 128 plus the signal number, e.g. SIGKILL (9)
                // gives 137.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(10ms);
        }
        return -1;
    }

  private:
    // The child's pid, or -1 once wait() has reaped it.
    pid_t m_pid = -1;
    int m_out = -1;
    // Bytes read from the pipe but not yet returned by line().
    std::string m_buffer;
};

std::uint16_t portOf(const std::string& url) {
    const auto colon = url.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

TEST(CamsimProgram, RunsTheDemoScenarioAndStopsOnInterrupt) {
    const std::string scenario = std::string(CAMSIM_SCENARIOS_DIR) + "/demo.json";
    Program camsim({CAMSIM_EXE, "--scenario", scenario, "--json"});
    // With --json, the first line is the start-up record. Empty means the program printed nothing
    // within 20 s or exited.
    const std::string first = camsim.line();
    ASSERT_FALSE(first.empty());
    const auto info = nlohmann::json::parse(first);
    EXPECT_EQ(info["username"], "admin");
    EXPECT_FALSE(info.contains("password"));
    const std::string url = info["device_url"];
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_TRUE(info["https_device_url"].get<std::string>().starts_with("https://127.0.0.1:"));

    // It answers like a camera, with the password of the scenario file.
    auto s = camsim::loadScenario(scenario);
    ASSERT_TRUE(s);
    // Signs in with the password from the scenario file, which the start-up record must not
    // contain.
    Token t{"admin", s->credentials.password, base::systemClock().now(), {}, false};
    auto r = send({portOf(url)}, envelope(fmt::format("<GetAllKeys {}/>", kSecurity), t));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, 200);
    // Each key in the scenario inventory must come back as one KeyID.
    EXPECT_EQ(texts(r->body, "KeyID").size(), s->inventory.keys.size());

    // SIGUSR1 makes the program print its state as one JSON line. The only operation recorded so
    // far is the GetAllKeys sent above.
    camsim.signal(SIGUSR1);
    const auto dump = nlohmann::json::parse(camsim.line());
    EXPECT_EQ(dump["operations"].size(), 1u);
    EXPECT_EQ(dump["operations"][0]["operation"], "GetAllKeys");
    EXPECT_TRUE(dump["operations"][0]["authenticated"].get<bool>());
    EXPECT_EQ(dump["state"]["tls_server_assignments"], nlohmann::json::array({"tls_path"}));

    // Interrupting must end with exit status 0 and close the listening port.
    camsim.signal(SIGINT);
    EXPECT_EQ(camsim.wait(), 0);
    EXPECT_TRUE(connectRefused(portOf(url)));
}

TEST(CamsimProgram, PlainOutputKeepsThePasswordOffTheTerminal) {
    const std::string scenario = std::string(CAMSIM_SCENARIOS_DIR) + "/demo.json";
    auto s = camsim::loadScenario(scenario);
    ASSERT_TRUE(s);
    for (const bool show : {false, true}) {
        SCOPED_TRACE(show);
        std::vector<std::string> args = {CAMSIM_EXE, "--scenario", scenario};
        if (show) args.push_back("--show-password");
        Program camsim(args);
        std::string text;
        // Reads start-up text until the line that begins "Press Ctrl-C". Without the break, the
        // loop would wait out the 20 s timeout.
        for (std::string l = camsim.line(); !l.empty(); l = camsim.line()) {
            text += l + "\n";
            if (l.starts_with("Press Ctrl-C")) break;
        }
        EXPECT_NE(text.find("Device URL: http://127.0.0.1:"), std::string::npos) << text;
        EXPECT_NE(text.find("Username: admin"), std::string::npos) << text;
        // The password appears in the output exactly when --show-password was given.
        EXPECT_EQ(text.find(s->credentials.password) != std::string::npos, show) << text;
        camsim.signal(SIGTERM);
        EXPECT_EQ(camsim.wait(), 0);
    }
    // --scenario with no value must end with status 2 without printing anything the test waits
    // for.
    Program bad({CAMSIM_EXE, "--scenario"});
    EXPECT_EQ(bad.wait(), 2);
}

nlohmann::json readJson(const std::filesystem::path& file) {
    std::ifstream in(file);
    return nlohmann::json::parse(in);
}

TEST(CamsimProgram, ResumesFromItsStateFileAndRebootsOnHangup) {
    const std::string scenario = std::string(CAMSIM_SCENARIOS_DIR) + "/demo.json";
    auto s = camsim::loadScenario(scenario);
    ASSERT_TRUE(s);
    // The process id and a random number keep parallel runs from sharing a directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("camsim-resume-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir);
    const auto first = dir / "first.json", second = dir / "second.json";

    std::uint16_t port = 0;
    {
        Program camsim({CAMSIM_EXE, "--scenario", scenario, "--json", "--state-file", first.string()});
        const auto info = nlohmann::json::parse(camsim.line());
        port = portOf(info["device_url"]);
        // A change of its own, which the resumed camera must know.
        Token t{"admin", s->credentials.password, base::systemClock().now(), {}, false};
        // A path built from the factory certificate under the alias "again" is a change that
        // exists only in this run's state.
        auto r = send({port}, envelope(fmt::format("<CreateCertificationPath {}><CertificateIDs><CertificateID>"
                                                   "factory_cert</CertificateID></CertificateIDs><Alias>again</Alias>"
                                                   "</CreateCertificationPath>",
                                                   kSecurity),
                                       t));
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        // A reboot on SIGHUP drops connections but keeps the change.
        camsim.signal(SIGHUP);
        // After SIGHUP the port must start accepting connections again.
        EXPECT_TRUE(eventually([&] { return !connectRefused(port); }));
        camsim.signal(SIGTERM);
        ASSERT_EQ(camsim.wait(), 0);
    }
    // The state file holds secrets, so others must not be able to read it.
    EXPECT_EQ(std::filesystem::status(first).permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::none);
    const auto before = readJson(first);
    {
        // Resumes from the first run's state but writes to a second file, so both can be compared
        // afterwards.
        Program camsim({CAMSIM_EXE, "--scenario", scenario, "--json", "--resume-state", first.string(), "--state-file",
                        second.string()});
        const auto info = nlohmann::json::parse(camsim.line());
        // The resumed camera listens on the same port as before.
        EXPECT_EQ(portOf(info["device_url"]), port);
        camsim.signal(SIGTERM);
        ASSERT_EQ(camsim.wait(), 0);
    }
    const auto after = readJson(second);
    // The count of 4 includes the path created in the first run.
    EXPECT_EQ(after["state"]["certification_paths"].size(), 4u);
    // The same certificates, byte for byte, under the same IDs; the same keys and paths.
    EXPECT_EQ(after["state"]["certificates"], before["state"]["certificates"]);
    EXPECT_EQ(after["state"]["keys"], before["state"]["keys"]);
    EXPECT_EQ(after["state"]["certification_paths"], before["state"]["certification_paths"]);
    EXPECT_EQ(after["state"]["tls_server_assignments"], before["state"]["tls_server_assignments"]);
    EXPECT_EQ(after["presented_path"], before["presented_path"]);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace camsimtest
