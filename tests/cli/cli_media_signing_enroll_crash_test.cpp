// SPDX-License-Identifier: Apache-2.0
// media-signing enroll prepare and complete killed with SIGKILL at each exchange that changes the
// camera, once while the camera holds back the answer to the change it made and once when the next
// request arrives (after the checkpoint that follows it); then resume or complete on the same journal
// finish the job with nothing stored twice and the factory and old user identities untouched.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "base/json.h"
#include "base/text.h"
#include "cli/openssl_ca.h"
#include "cli/process.h"
#include "workflow/journal.h"

namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

const std::string kProgram = OV_CLI_PROGRAM;
const std::string kCamsim = CAMSIM_PROGRAM;
constexpr const char* kPassword = "camera-secret";

// A factory identity "fp" and the user identity "up" the enrollment replaces; room for everything.
constexpr std::string_view kScenario = R"({"credentials": {"password": "camera-secret"},
  "capabilities": {"media_signing": true, "media_signing_supported": true, "user_media_signing_key_supported": true},
  "inventory": {
    "keys": [{"id": "fk"}, {"id": "uk"}],
    "certificates": [{"id": "fc", "key_id": "fk", "common_name": "factory signer"},
                     {"id": "uc", "key_id": "uk", "common_name": "user signer"}],
    "paths": [{"id": "fp", "certificate_ids": ["fc"]}, {"id": "up", "certificate_ids": ["uc"]}],
    "tls_server_assignments": [], "media_signing_assignments": ["fp", "up"]}})";

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ov-signing-crash.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        m_path = pattern;
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    [[nodiscard]] std::string file(const std::string& name) const { return m_path + "/" + name; }

  private:
    std::string m_path;
};

// A child process left running; killed and reaped with the object.
class Child {
  public:
    Child(const std::string& program, std::vector<std::string> args, const std::map<std::string, std::string>& env,
          const std::string& out, const std::string& err) {
        args.insert(args.begin(), program);
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStrings) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
        const int spawned = posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("spawn " + program + " failed");
    }
    ~Child() { kill(SIGKILL); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    void signal(int sig) const { ::kill(m_pid, sig); }
    [[nodiscard]] bool running() {
        int status = 0;
        if (m_pid > 0 && ::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
        return m_pid > 0;
    }
    // Exit status, or -1 when the child did not exit normally.
    int wait() {
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void kill(int sig) {
        if (m_pid <= 0) return;
        ::kill(m_pid, sig);
        int status = 0;
        while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }

  private:
    pid_t m_pid = -1;
};

// The simulator program; SIGUSR1 refreshes its state file, which can start the next one where it was.
class Camsim {
  public:
    Camsim(const std::string& scenarioJSON, const std::optional<std::string>& resumeState) {
        std::ofstream(m_dir.file("scenario.json")) << scenarioJSON;
        std::vector<std::string> args{"--scenario", m_dir.file("scenario.json"), "--json", "--state-file",
                                      m_dir.file("state.json")};
        if (resumeState) {
            std::ofstream(m_dir.file("resume.json")) << *resumeState;
            args.insert(args.end(), {"--resume-state", m_dir.file("resume.json")});
        }
        m_child.emplace(kCamsim, args, clitest::isolatedEnvironment(), m_dir.file("out"), m_dir.file("err"));
        for (int i = 0; i < 600 && readFile(m_dir.file("out")).find('\n') == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        if (readFile(m_dir.file("out")).find('\n') == std::string::npos)
            throw std::runtime_error("camsim did not start: " + readFile(m_dir.file("err")));
        const auto s = state();
        m_http = s["device_url"].get<std::string>();
    }
    ~Camsim() { m_child->kill(SIGTERM); }
    Camsim(const Camsim&) = delete;
    Camsim& operator=(const Camsim&) = delete;

    // The state file as it is now (with what --resume-state reads).
    [[nodiscard]] std::string stateText() {
        const std::string path = m_dir.file("state.json");
        std::filesystem::remove(path);
        m_child->signal(SIGUSR1);
        for (int i = 0; i < 400; ++i) {
            if (std::filesystem::exists(path)) {
                // The file is replaced in one step, so once it is there it is whole.
                return readFile(path);
            }
            std::this_thread::sleep_for(25ms);
        }
        throw std::runtime_error("camsim wrote no state file");
    }
    [[nodiscard]] base::Json state() { return base::Json::parse(stateText()); }
    [[nodiscard]] const std::string& http() const { return m_http; }

  private:
    TempDir m_dir;
    std::optional<Child> m_child;
    std::string m_http;
};

std::map<std::string, std::string> env() {
    return clitest::isolatedEnvironment({{"ORBELIN_VESTREL_PASSWORD", kPassword}});
}

std::vector<std::string> withConnection(std::vector<std::string> words, const Camsim& cam) {
    words.insert(words.end(), {"--device-url", cam.http(), "--username", "admin"});
    return words;
}

std::vector<std::string> prepareWords(const TempDir& dir) {
    return {"media-signing",     "enroll",          "prepare", "--journal", dir.file("journal.json"), "--csr",
            dir.file("csr.pem"), "--key-algorithm", "ecc-p256"};
}

std::vector<std::string> resumeWords(const TempDir& dir) {
    return {"media-signing", "enroll", "resume", "--journal", dir.file("journal.json"), "--csr", dir.file("csr.pem")};
}

std::vector<std::string> completeWords(const TempDir& dir) {
    return {"media-signing",          "enroll",  "complete",           "--journal",
            dir.file("journal.json"), "--chain", dir.file("chain.pem")};
}

// The Base64 bodies of the PEM blocks, as the state dump writes DER.
std::vector<std::string> pemBodies(const std::string& pem) {
    std::vector<std::string> bodies;
    std::istringstream in(pem);
    std::string line;
    std::string body;
    while (std::getline(in, line)) {
        if (line.starts_with("-----BEGIN")) {
            body.clear();
        } else if (line.starts_with("-----END")) {
            bodies.push_back(body);
        } else {
            body += line;
        }
    }
    return bodies;
}

std::set<std::string> idsOf(const base::Json& list) {
    std::set<std::string> ids;
    for (const auto& o : list) ids.insert(o["id"].get<std::string>());
    return ids;
}

// Operation names of authenticated requests in log order: what a fault's skip counts.
std::vector<std::string> operationLog(const base::Json& state) {
    std::vector<std::string> ops;
    for (const auto& op : state["operations"])
        if (op["authenticated"].get<bool>()) ops.push_back(op["operation"].get<std::string>());
    return ops;
}

// One place to stop a run: the request held, and how many like it go through first.
struct Hold {
    std::string operation;
    int skip = 0;
    bool commit = true;
};

// Holds on the `occurrence`-th (0-based) request named `changing` after the change, and on the
// request that follows it in `log` before it is acted on.
std::vector<Hold> holdsAround(const std::vector<std::string>& log, const std::string& changing, int occurrence) {
    int seen = 0;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i] != changing || seen++ != occurrence) continue;
        std::vector<Hold> holds{{changing, occurrence, true}};
        if (i + 1 < log.size()) {
            const auto& next = log[i + 1];
            const int before = static_cast<int>(std::count(log.begin(), log.begin() + static_cast<long>(i) + 1, next));
            holds.push_back({next, before, false});
        }
        return holds;
    }
    throw std::runtime_error(fmt::format("the reference run made no request {} #{}", changing, occurrence + 1));
}

std::string withFault(const Hold& h) {
    std::string scenario(kScenario);
    scenario.pop_back();
    return scenario +
           fmt::format(R"(, "faults": {{"{}": {{"action": "hold", "count": 1, "skip": {}, "commit": {}}}}}}})",
                       h.operation, h.skip, h.commit);
}

bool heldIn(const base::Json& state, const std::string& operation) {
    for (const auto& op : state["operations"])
        if (op["operation"] == operation && op["fault"] == "hold") return true;
    return false;
}

// Starts `words`, waits until the camera holds `hold`, and kills the program.
void killWhenHeld(Camsim& cam, const TempDir& dir, const std::vector<std::string>& words, const Hold& hold) {
    Child run(kProgram, words, env(), dir.file("killed-out"), dir.file("killed-err"));
    bool held = false;
    for (int i = 0; i < 600 && !held && run.running(); ++i) {
        held = heldIn(cam.state(), hold.operation);
        if (!held) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(held) << "the run never reached " << hold.operation << ": " << readFile(dir.file("killed-err"));
    run.kill(SIGKILL);
}

clitest::Finished cli(const std::vector<std::string>& words) {
    return clitest::runProgram(kProgram, words, env());
}

// After a finished completion: the new path is the user path beside the untouched factory path, the
// old user identity is still there, each chain item is stored once, there is one key and one path
// with the enrollment's aliases, and every object the camera gained is one the journal names (or the
// public-key entry of a recorded issuer).
void expectOneVerifiedEnrollment(Camsim& cam, const base::Json& initial, const workflow::Journal& journal,
                                 const std::string& chainPEM) {
    EXPECT_EQ(journal.Stage, "verified");
    const auto after = cam.state();
    EXPECT_THAT(after["state"]["media_signing_assignments"], ElementsAre("fp", journal.NewPathID));
    for (const char* kind : {"keys", "certificates", "certification_paths"}) {
        const auto now = idsOf(after["state"][kind]);
        for (const auto& id : idsOf(initial["state"][kind])) EXPECT_TRUE(now.contains(id)) << kind << " " << id;
    }

    const auto items = pemBodies(chainPEM);
    for (std::size_t i = 0; i < items.size(); ++i) {
        int copies = 0;
        for (const auto& c : after["state"]["certificates"])
            if (c["der_base64"] == items[i]) ++copies;
        EXPECT_EQ(copies, 1) << "chain item " << i + 1;
    }
    const std::string prefix = "Orbelin Vestrel Media Signing enrollment " + journal.EnrollmentID;
    for (const auto& [kind, alias] : {std::pair{"keys", prefix + " key"}, {"certification_paths", prefix + " path"}}) {
        int named = 0;
        for (const auto& o : after["state"][kind])
            if (o["alias"] == alias) ++named;
        EXPECT_EQ(named, 1) << kind;
    }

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

class SigningEnrollCrashTest : public ::testing::Test {
  protected:
    // A finished preparation shared by every completion row: the camera's state file, the journal, the
    // issued chain and the request log of the preparation.
    static void SetUpTestSuite() {
        s_shared = new Shared;
        TempDir dir;
        Camsim cam(std::string(kScenario), std::nullopt);
        const auto prepared = cli(withConnection(prepareWords(dir), cam));
        if (prepared.status != 0) throw std::runtime_error("reference prepare: " + prepared.err);
        s_shared->prepareLog = operationLog(cam.state());
        s_shared->state = cam.stateText();
        s_shared->journal = readFile(dir.file("journal.json"));
        s_shared->chain = s_shared->ca.issueSigningChain(dir.file("csr.pem"));
    }
    static void TearDownTestSuite() {
        delete s_shared;
        s_shared = nullptr;
    }

    struct Shared {
        clitest::OpenSSLCA ca;
        std::vector<std::string> prepareLog;
        std::string state;
        std::string journal;
        std::string chain;
    };
    static Shared* s_shared;

    static void placeInputs(const TempDir& dir) {
        std::ofstream(dir.file("journal.json"), std::ios::binary) << s_shared->journal;
        std::ofstream(dir.file("chain.pem")) << s_shared->chain;
    }
    static workflow::Journal journalIn(const TempDir& dir) {
        auto journal = workflow::LoadJournal(dir.file("journal.json"));
        if (!journal) throw std::runtime_error(journal.error().text());
        return *journal;
    }

    void checkCompletion(const Hold& hold) const;
    void checkPreparation(const Hold& hold) const;
};

SigningEnrollCrashTest::Shared* SigningEnrollCrashTest::s_shared = nullptr;

void SigningEnrollCrashTest::checkCompletion(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("complete killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    placeInputs(dir);
    Camsim cam(withFault(hold), s_shared->state);
    const auto initial = cam.state();
    const auto complete = withConnection(completeWords(dir), cam);
    killWhenHeld(cam, dir, complete, hold);
    if (HasFailure()) return;

    const auto finished = cli(complete);
    ASSERT_EQ(finished.status, 0) << finished.err;
    expectOneVerifiedEnrollment(cam, initial, journalIn(dir), s_shared->chain);
}

void SigningEnrollCrashTest::checkPreparation(const Hold& hold) const {
    SCOPED_TRACE(fmt::format("prepare killed at {} #{} {}", hold.operation, hold.skip + 1,
                             hold.commit ? "after the change" : "before it is acted on"));
    TempDir dir;
    Camsim cam(withFault(hold), std::nullopt);
    const auto initial = cam.state();
    killWhenHeld(cam, dir, withConnection(prepareWords(dir), cam), hold);
    if (HasFailure()) return;
    EXPECT_EQ(journalIn(dir).Stage, "media-signing-preparing-key");

    // Resume finds the key the camera made by its alias or recorded ID and never makes another.
    const auto resumed = cli(withConnection(resumeWords(dir), cam));
    ASSERT_EQ(resumed.status, 0) << resumed.err;
    const std::string chain = s_shared->ca.issueSigningChain(dir.file("csr.pem"));
    std::ofstream(dir.file("chain.pem")) << chain;
    const auto finished = cli(withConnection(completeWords(dir), cam));
    ASSERT_EQ(finished.status, 0) << finished.err;
    expectOneVerifiedEnrollment(cam, initial, journalIn(dir), chain);
}

TEST_F(SigningEnrollCrashTest, KilledDuringPreparation) {
    for (const auto& hold : holdsAround(s_shared->prepareLog, "CreateECCKeyPair", 0)) checkPreparation(hold);
}

TEST_F(SigningEnrollCrashTest, KilledDuringCompletion) {
    // The requests of a completion nobody interrupted, from the prepared state.
    std::vector<std::string> log;
    {
        TempDir dir;
        placeInputs(dir);
        Camsim cam(std::string(kScenario), s_shared->state);
        const auto finished = cli(withConnection(completeWords(dir), cam));
        ASSERT_EQ(finished.status, 0) << finished.err;
        log = operationLog(cam.state());
    }
    std::vector<Hold> holds;
    for (int item = 0; item < 2; ++item)
        for (auto& h : holdsAround(log, "UploadCertificate", item)) holds.push_back(h);
    for (const char* op : {"CreateCertificationPath", "AddMediaSigningCertificateAssignment"})
        for (auto& h : holdsAround(log, op, 0)) holds.push_back(h);
    for (const auto& hold : holds) checkCompletion(hold);
}

}  // namespace
