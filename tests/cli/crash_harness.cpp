// SPDX-License-Identifier: Apache-2.0
#include "cli/crash_harness.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

namespace clitest {

using namespace std::chrono_literals;

// Writes the scenario, and the resume state if given, into its own temp folder, starts the
// simulator with its state file there, then treats the first stdout line as the ready signal
// before reading the URLs from a fresh state dump.
Camsim::Camsim(const std::string& scenarioJSON, const std::optional<std::string>& resumeState) {
    std::ofstream(m_dir.file("scenario.json")) << scenarioJSON;
    std::vector<std::string> args{"--scenario", m_dir.file("scenario.json"), "--json", "--state-file",
                                  m_dir.file("state.json")};
    if (resumeState) {
        std::ofstream(m_dir.file("resume.json")) << *resumeState;
        args.insert(args.end(), {"--resume-state", m_dir.file("resume.json")});
    }
    m_child.emplace(CAMSIM_PROGRAM, args, isolatedEnvironment(), m_dir.file("out"), m_dir.file("err"));
    // Polls up to 600 times at 50 ms, about 30 s; readFile of an out file that does not exist yet
    // yields an empty string, so the loop just keeps waiting.
    for (int i = 0; i < 600 && readFile(m_dir.file("out")).find('\n') == std::string::npos; ++i)
        std::this_thread::sleep_for(50ms);
    if (readFile(m_dir.file("out")).find('\n') == std::string::npos)
        throw std::runtime_error("camsim did not start: " + readFile(m_dir.file("err")));
    // state() sends SIGUSR1 and waits for the dump; the HTTPS URL is optional and m_https stays
    // empty when the dump has no string for it.
    const auto s = state();
    m_http = s["device_url"].get<std::string>();
    if (s["https_device_url"].is_string()) m_https = s["https_device_url"].get<std::string>();
}

Camsim::~Camsim() {
    // Child::kill waits for the simulator to exit, so the process is reaped before this object is
    // gone.
    m_child->kill(SIGTERM);
}

std::string Camsim::stateText() {
    const std::string path = m_dir.file("state.json");
    // Deleting the old dump first means the file exists again only once the simulator has written
    // a new one after this signal.
    std::filesystem::remove(path);
    m_child->signal(SIGUSR1);
    // Up to 400 checks at 25 ms, about 10 s, before giving up.
    for (int i = 0; i < 400; ++i) {
        // The file is replaced in one step, so once it is there it is whole.
        if (std::filesystem::exists(path)) return readFile(path);
        std::this_thread::sleep_for(25ms);
    }
    throw std::runtime_error("camsim wrote no state file");
}

std::uint16_t Camsim::httpsPort() const {
    const auto colon = m_https.rfind(':');
    return static_cast<std::uint16_t>(std::stoi(m_https.substr(colon + 1)));
}

std::vector<std::string> withConnection(std::vector<std::string> words, const Camsim& cam) {
    words.insert(words.end(), {"--device-url", cam.http(), "--username", "admin"});
    return words;
}

std::set<std::string> idsOf(const base::Json& list) {
    std::set<std::string> ids;
    for (const auto& o : list) ids.insert(o["id"].get<std::string>());
    return ids;
}

void expectNewObjectsNamedByJournal(const base::Json& initial, const base::Json& after,
                                    const workflow::Journal& journal) {
    // Allowed new keys are the journal's own key plus the key_id of every recorded certificate
    // found in the after dump.
    const std::set<std::string> recordedCertificates(journal.CertificateIDs.begin(), journal.CertificateIDs.end());
    std::set<std::string> namedKeys{journal.KeyID};
    for (const auto& c : after["state"]["certificates"])
        if (recordedCertificates.contains(c["id"].get<std::string>()) && c["key_id"].is_string())
            namedKeys.insert(c["key_id"].get<std::string>());
    const struct {
        const char* kind;
        std::set<std::string> named;
    } kinds[] = {
        {"keys", namedKeys}, {"certificates", recordedCertificates}, {"certification_paths", {journal.NewPathID}}};
    // For each kind, any id present after but absent initially must be in that kind's named set;
    // objects that already existed are not checked.
    for (const auto& k : kinds) {
        const auto old = idsOf(initial["state"][k.kind]);
        for (const auto& o : after["state"][k.kind]) {
            const auto id = o["id"].get<std::string>();
            if (!old.contains(id)) {
                EXPECT_TRUE(k.named.contains(id)) << k.kind << " " << id << " is named by nothing";
            }
        }
    }
}

std::vector<std::string> operationLog(const base::Json& state) {
    std::vector<std::string> ops;
    for (const auto& op : state["operations"])
        if (op["authenticated"].get<bool>()) ops.push_back(op["operation"].get<std::string>());
    return ops;
}

// Example: with log [A, B, A, C], changing A and occurrence 1, the first A is passed over and the
// match is at index 2, giving {A, 1, true} and {C, 0, false}, since no C appears at or before
// index 2.
std::vector<Hold> holdsAround(const std::vector<std::string>& log, const std::string& changing, int occurrence) {
    int seen = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        // seen advances only on requests named changing, because the || short-circuits for every
        // other name.
        if (log[i] != changing || seen++ != occurrence) continue;
        std::vector<Hold> holds{{changing, occurrence, true}};
        if (i + 1 < log.size()) {
            const auto& next = log[i + 1];
            // The count includes index i, so when the next request has the same name the current
            // one is skipped too: log [A, A] with occurrence 0 gives a second hold of {A, 1,
            // false}.
            const int before = static_cast<int>(std::count(log.begin(), log.begin() + static_cast<long>(i) + 1, next));
            holds.push_back({next, before, false});
        }
        return holds;
    }
    // Reached when changing occurs no more than occurrence times; the message counts from 1.
    throw std::runtime_error(fmt::format("the reference run made no request {} #{}", changing, occurrence + 1));
}

std::string withFault(std::string_view scenario, const Hold& h) {
    std::string s(scenario);
    // Drops the scenario's last character, which must be its closing brace, then appends a faults
    // member and the brace again: {"a":1} with Hold{op, 2, false} becomes {"a":1, "faults": {"op":
    // {"action": "hold", "count": 1, "skip": 2, "commit": false}}}.
    s.pop_back();
    return s + fmt::format(R"(, "faults": {{"{}": {{"action": "hold", "count": 1, "skip": {}, "commit": {}}}}}}})",
                           h.operation, h.skip, h.commit);
}

bool heldIn(const base::Json& state, const std::string& operation) {
    // Only requests the simulator logged with fault hold match, so an ordinary request for the
    // same operation does not count.
    for (const auto& op : state["operations"])
        if (op["operation"] == operation && op["fault"] == "hold") return true;
    return false;
}

bool waitUntilHeld(Camsim& cam, Child& run, const std::string& operation, int tries) {
    bool held = false;
    // Each try asks the simulator for a fresh dump; the loop also stops once the program has
    // exited, and then returns false.
    for (int i = 0; i < tries && !held && run.running(); ++i) {
        held = heldIn(cam.state(), operation);
        if (!held) std::this_thread::sleep_for(100ms);
    }
    return held;
}

::testing::AssertionResult killWhenHeld(Camsim& cam, const TempDir& dir, const std::vector<std::string>& words,
                                        const std::map<std::string, std::string>& environment,
                                        const std::string& operation, int tries) {
    Child run(OV_CLI_PROGRAM, words, environment, dir.file("killed-out"), dir.file("killed-err"));
    if (!waitUntilHeld(cam, run, operation, tries))
        return ::testing::AssertionFailure()
               << "the run never reached " << operation << ": " << readFile(dir.file("killed-err"));
    // SIGKILL stops the program at once, while the camera is still holding the request.
    run.kill(SIGKILL);
    return ::testing::AssertionSuccess();
}

}  // namespace clitest
