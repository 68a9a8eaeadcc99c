// SPDX-License-Identifier: Apache-2.0
// Runs the command-line program as a child process, the way a script would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace clitest {

struct Finished {
    int status = -1;  // exit status; -1 when the child did not exit normally
    std::string out;
    std::string err;
    std::chrono::steady_clock::duration took{};
    bool echoAfter = false;  // runOnTerminal: the terminal echoes input once the program has ended
};

// One step of a terminal session: once the transcript shows `waitFor`, `send` is typed as it is
// ("\x03" is Ctrl-C).
struct TerminalStep {
    std::string waitFor;
    std::string send;
};

// The test's environment without the session bus (so no vault is reachable) and without the
// password variable; `set` adds or replaces variables.
[[nodiscard]] std::map<std::string, std::string> isolatedEnvironment(const std::map<std::string, std::string>& set = {},
                                                                     bool keepSessionBus = false);

// Runs the program with the arguments and environment, standard input from /dev/null.
[[nodiscard]] Finished runProgram(const std::string& program, const std::vector<std::string>& args,
                                  const std::map<std::string, std::string>& environment);

// Runs the program on a new pseudo-terminal (standard input, output and error), types `typed`
// once the transcript shows `waitFor`, and returns everything the terminal displayed.
[[nodiscard]] Finished runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment, const std::string& waitFor,
                                     const std::string& typed);
// The same with steps taken in order.
[[nodiscard]] Finished runOnTerminal(const std::string& program, const std::vector<std::string>& args,
                                     const std::map<std::string, std::string>& environment,
                                     const std::vector<TerminalStep>& steps);

// The whole file, or "" when it cannot be read.
[[nodiscard]] std::string readFile(const std::string& path);

// A private temporary folder removed with the object.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// A child process left running, standard input from /dev/null and its output in files (`err` may
// be `out`); killed and reaped with the object.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& environment, const std::string& out, const std::string& err);
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) const;
    [[nodiscard]] bool running();
    // Exit status, or -1 when the child did not exit normally.
    int wait();
    // Sends `sig` and reaps the child; true when a signal ended it.
    bool kill(int sig);

  private:
    pid_t m_pid = -1;
    int m_status = -1;  // from waitpid once reaped
};

// A file in a private temporary folder that is removed with the object.
class TempFile {
  public:
    explicit TempFile(const std::string& content);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    [[nodiscard]] const std::string& path() const { return m_path; }

  private:
    std::string m_dir;
    std::string m_path;
};

}  // namespace clitest
