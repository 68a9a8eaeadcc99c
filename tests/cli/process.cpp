// SPDX-License-Identifier: Apache-2.0
#include "cli/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

// The POSIX process environment, which isolatedEnvironment copies as its starting point.
extern char** environ;

namespace clitest {

namespace {

// Each call makes a new private folder under the system temp path and throws if mkdtemp fails.
std::string makeTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ov-cli-test.XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// argv and envp arrays for exec, owning their strings.
class CommandLine {
  public:
    // argv[0] is the program path itself, followed by args; each environment pair becomes one
    // KEY=VALUE string.
    CommandLine(const std::string& program, const std::vector<std::string>& args,
                const std::map<std::string, std::string>& environment)
        : m_args{program} {
        m_args.insert(m_args.end(), args.begin(), args.end());
        for (const auto& [k, v] : environment) m_env.push_back(k + "=" + v);
        // Pointers are taken only after both string vectors are complete, because growing them
        // later could move the strings and leave argv or envp dangling; both arrays end with the
        // nullptr that exec requires.
        for (auto& a : m_args) m_argv.push_back(a.data());
        m_argv.push_back(nullptr);
        for (auto& e : m_env) m_envp.push_back(e.data());
        m_envp.push_back(nullptr);
    }
    char** argv() { return m_argv.data(); }
    char** envp() { return m_envp.data(); }

  private:
    std::vector<std::string> m_args;
    std::vector<std::string> m_env;
    std::vector<char*> m_argv;
    std::vector<char*> m_envp;
};

}  // namespace

// Starts from the current environment, always drops ORBELIN_VESTREL_PASSWORD, optionally hides
// every way to reach a session bus, and then applies set last, so a caller can put back even a
// removed variable.
std::map<std::string, std::string> isolatedEnvironment(const std::map<std::string, std::string>& set,
                                                       bool keepSessionBus) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry(*e);
        const auto eq = entry.find('=');
        // Entries without '=' are skipped.
        if (eq == std::string::npos) continue;
        env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    env.erase("ORBELIN_VESTREL_PASSWORD");
    if (!keepSessionBus) {
        env.erase("DBUS_SESSION_BUS_ADDRESS");
        env.erase("DISPLAY");
        env.erase("WAYLAND_DISPLAY");
        // Nowhere to find a bus by convention either.
        env["XDG_RUNTIME_DIR"] = "/nonexistent-ov-cli-test";
    }
    for (const auto& [k, v] : set) env[k] = v;
    return env;
}

Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& environment) {
    const std::string dir = makeTempDir();
    const std::string outPath = dir + "/out", errPath = dir + "/err";

    CommandLine cmd(program, args, environment);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // stdin is /dev/null, so a program that prompts reads end of file instead of waiting forever.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The simulated camera's sockets are not the child's: an inherited listener keeps its port busy.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    Finished f;
    // took covers everything from spawn through reaping.
    const auto began = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, cmd.argv(), cmd.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::filesystem::remove_all(dir);
        throw std::runtime_error("spawn " + program + " failed");
    }
    int wstatus = 0;
    // Retries waitpid whenever a signal interrupts it, so the child is reaped before its output is
    // read.
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    f.took = std::chrono::steady_clock::now() - began;
    // f.status is set only for a normal exit; a child killed by a signal leaves it at its initial
    // value.
    if (WIFEXITED(wstatus)) f.status = WEXITSTATUS(wstatus);
    f.out = readFile(outPath);
    f.err = readFile(errPath);
    // Both output files are read before the folder is removed.
    std::filesystem::remove_all(dir);
    return f;
}

Finished runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment, const std::string& waitFor,
                       const std::string& typed) {
    // Single-prompt form: waits for waitFor, then types typed followed by a newline.
    return runOnTerminal(program, args, environment, {{waitFor, typed + "\n"}});
}

Finished runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& environment, const std::vector<TerminalStep>& steps) {
    CommandLine cmd(program, args, environment);

    Finished f;
    const auto began = std::chrono::steady_clock::now();
    int master = -1;
    // forkpty makes the pseudo-terminal the child's stdin, stdout and stderr, so the program sees
    // a real terminal for its prompts.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) throw std::runtime_error("forkpty failed");
    // In the child: close every descriptor above stderr, exec, and exit with 127 if exec returns.
    if (pid == 0) {
        ::close_range(STDERR_FILENO + 1, ~0U, 0);
        ::execve(program.c_str(), cmd.argv(), cmd.envp());
        ::_exit(127);
    }
    std::size_t next = 0;
    std::size_t seen = 0;  // each step waits for text after the previous step's
    // A hard limit of 60 s from the start; after it the child is killed with SIGKILL.
    const auto giveUp = began + std::chrono::seconds(60);
    for (;;) {
        pollfd p{master, POLLIN, 0};
        // Waits at most 100 ms, so steps and the deadline are still checked while the child prints
        // nothing.
        if (::poll(&p, 1, 100) > 0) {
            char buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;  // EIO once the child has closed the terminal
            f.out.append(buf, static_cast<std::size_t>(n));
        }
        if (next < steps.size()) {
            // Steps fire strictly in order, and each search starts at seen: with two steps both
            // waiting for "Password:", the second needs a later occurrence than the one the first
            // answered.
            if (const auto at = f.out.find(steps[next].waitFor, seen); at != std::string::npos) {
                const std::string& send = steps[next].send;
                if (::write(master, send.data(), send.size()) != static_cast<ssize_t>(send.size()))
                    throw std::runtime_error("write to terminal failed");
                // seen moves just past the matched text, so one prompt cannot trigger two steps.
                seen = at + steps[next].waitFor.size();
                ++next;
            }
        }
        if (std::chrono::steady_clock::now() > giveUp) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    termios after{};
    // Read after the child has exited: true when the terminal still has ECHO on, so tests can
    // check that the program left echo enabled.
    f.echoAfter = ::tcgetattr(master, &after) == 0 && (after.c_lflag & ECHO) != 0;
    ::close(master);
    f.took = std::chrono::steady_clock::now() - began;
    if (WIFEXITED(wstatus)) f.status = WEXITSTATUS(wstatus);
    return f;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A missing or unreadable file yields an empty string rather than an error.
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TempDir::TempDir() : m_path(makeTempDir()) {}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& environment, const std::string& out, const std::string& err) {
    CommandLine cmd(program, args, environment);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // When the paths are equal, stderr is a duplicate of stdout, so both streams share one file
    // offset instead of overwriting each other.
    if (err == out) {
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, cmd.argv(), cmd.envp());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        // An m_pid of -1 makes signal, running, wait and kill treat the child as gone.
        m_pid = -1;
        throw std::runtime_error("spawn " + program + " failed");
    }
}

void Child::signal(int sig) const {
    if (m_pid > 0) ::kill(m_pid, sig);
}

bool Child::running() {
    // Non-blocking reap: once the child has exited, its status is kept in m_status and m_pid
    // becomes -1.
    if (m_pid > 0 && ::waitpid(m_pid, &m_status, WNOHANG) == m_pid) m_pid = -1;
    return m_pid > 0;
}

int Child::wait() {
    if (m_pid > 0) {
        while (::waitpid(m_pid, &m_status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
    // Returns the exit code for a normal exit and -1 when the child died from a signal.
    return WIFEXITED(m_status) ? WEXITSTATUS(m_status) : -1;
}

bool Child::kill(int sig) {
    // Returns false when the child was already reaped.
    if (m_pid <= 0) return false;
    ::kill(m_pid, sig);
    int status = 0;
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
    // True when the child died from a signal.
    return WIFSIGNALED(status);
}

// Each file gets its own temp folder, so its name is always "file", and removing the folder cleans
// up everything.
TempFile::TempFile(const std::string& content) : m_dir(makeTempDir()), m_path(m_dir + "/file") {
    std::ofstream out(m_path, std::ios::binary);
    out << content;
    // Throws when the content could not be written.
    if (!out) throw std::runtime_error("write " + m_path);
}

TempFile::~TempFile() {
    std::error_code ignored;
    std::filesystem::remove_all(m_dir, ignored);
}

}  // namespace clitest
