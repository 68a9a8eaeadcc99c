// SPDX-License-Identifier: Apache-2.0
// The simulator as its own program, and runs of the command line killed while it holds a request back.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "cli/process.h"
#include "workflow/journal.h"

namespace clitest {

// The simulator program; SIGUSR1 refreshes its state file, which can start the next one where it was.
class Camsim {
  public:
    explicit Camsim(const std::string& scenarioJSON, const std::optional<std::string>& resumeState = std::nullopt);
    ~Camsim();
    Camsim(const Camsim&) = delete;
    Camsim& operator=(const Camsim&) = delete;

    // The state file as it is now (with what --resume-state reads).
    [[nodiscard]] std::string stateText();
    [[nodiscard]] base::Json state() { return base::Json::parse(stateText()); }
    [[nodiscard]] const std::string& http() const { return m_http; }
    [[nodiscard]] const std::string& https() const { return m_https; }
    [[nodiscard]] std::uint16_t httpsPort() const;

  private:
    TempDir m_dir;
    std::optional<Child> m_child;
    std::string m_http, m_https;
};

// `words` with the connection flags for the camera over HTTP.
[[nodiscard]] std::vector<std::string> withConnection(std::vector<std::string> words, const Camsim& cam);

[[nodiscard]] std::set<std::string> idsOf(const base::Json& list);

// Every key, certificate and path in the state dump `after` but not in `initial` is one the journal
// records (a recorded certificate's key included).
void expectNewObjectsNamedByJournal(const base::Json& initial, const base::Json& after,
                                    const workflow::Journal& journal);

// Operation names of authenticated requests in log order: what a fault's skip counts.
[[nodiscard]] std::vector<std::string> operationLog(const base::Json& state);

// One place to stop a run: the request held, and how many like it go through first.
struct Hold {
    std::string operation;
    int skip = 0;
    bool commit = true;
};

// Holds on the `occurrence`-th (0-based) request named `changing` after the change, and on the
// request that follows it in `log` before it is acted on.
[[nodiscard]] std::vector<Hold> holdsAround(const std::vector<std::string>& log, const std::string& changing,
                                            int occurrence);

// The scenario with the camera holding back `h`.
[[nodiscard]] std::string withFault(std::string_view scenario, const Hold& h);

[[nodiscard]] bool heldIn(const base::Json& state, const std::string& operation);

// Polls the camera every 100 ms, at most `tries` times, until it holds `operation` or `run` ends.
[[nodiscard]] bool waitUntilHeld(Camsim& cam, Child& run, const std::string& operation, int tries = 600);

// Starts the program with `words`, waits until the camera holds `operation`, and kills the program
// with SIGKILL; its output goes to "killed-out" and "killed-err" in `dir`.
[[nodiscard]] ::testing::AssertionResult killWhenHeld(Camsim& cam, const TempDir& dir,
                                                      const std::vector<std::string>& words,
                                                      const std::map<std::string, std::string>& environment,
                                                      const std::string& operation, int tries = 600);

}  // namespace clitest
