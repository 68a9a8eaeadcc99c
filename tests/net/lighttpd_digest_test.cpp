// SPDX-License-Identifier: Apache-2.0
// HTTP Digest against a server written elsewhere (lighttpd's mod_auth), so a misreading of RFC 7616
// shared by our client and our own test servers cannot pass unnoticed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "net/http_client.h"
#include "net/loopback_server.h"

// The process environment, handed to posix_spawn so lighttpd inherits this test's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLighttpd = "/usr/sbin/lighttpd";

class Lighttpd {
  public:
    Lighttpd() {
        // The directory name carries this process id, so concurrent test processes get separate
        // trees; the destructor removes it.
        m_dir = fs::temp_directory_path() / fmt::format("ov-lighttpd-{}", ::getpid());
        fs::create_directories(m_dir / "www" / "md5");
        fs::create_directories(m_dir / "www" / "sha256");
        // Echoes the request body, proving the body was re-sent with the authorization.
        for (const char* sub : {"md5", "sha256"})
            std::ofstream(m_dir / "www" / sub / "echo.sh") << "printf 'Content-Type: text/plain\\r\\n\\r\\n'\ncat\n";
        std::ofstream(m_dir / "users") << "admin:s3cret\n";
        // A loopback port bound and released just to learn a free number; lighttpd binds it itself
        // through server.port.
        port = nettest::closedPort();
        // In the template {0} is the temp directory and {1} the port; /md5/ and /sha256/ each
        // require digest auth with their own algorithm, and .sh files run as CGI under /bin/sh so
        // echo.sh returns the posted body.
        std::ofstream(m_dir / "lighttpd.conf") << fmt::format(
            R"(server.document-root = "{0}/www"
server.port = {1}
server.bind = "127.0.0.1"
server.modules = ("mod_auth", "mod_authn_file", "mod_cgi")
server.errorlog = "{0}/error.log"
auth.backend = "plain"
auth.backend.plain.userfile = "{0}/users"
auth.require = ( "/md5/" => ("method" => "digest", "realm" => "camera", "require" => "valid-user", "algorithm" => "MD5"),
                 "/sha256/" => ("method" => "digest", "realm" => "camera", "require" => "valid-user", "algorithm" => "SHA-256") )
cgi.assign = (".sh" => "/bin/sh")
)",
            m_dir.string(), port);
        const std::string conf = (m_dir / "lighttpd.conf").string();
        char* argv[] = {const_cast<char*>(kLighttpd), const_cast<char*>("-D"), const_cast<char*>("-f"),
                        const_cast<char*>(conf.c_str()), nullptr};
        // -D keeps lighttpd in the foreground, so the spawned pid is the server itself and the
        // destructor can signal and reap it; a failed spawn leaves m_pid at 0, which ready()
        // reports as false.
        if (posix_spawn(&m_pid, kLighttpd, nullptr, nullptr, argv, environ) != 0) m_pid = 0;
    }
    ~Lighttpd() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            ::waitpid(m_pid, nullptr, 0);
        }
        std::error_code ignored;
        fs::remove_all(m_dir, ignored);
    }
    // Waits until the server accepts requests.
    bool ready() const {
        if (m_pid <= 0) return false;
        net::Request probe;
        probe.url = fmt::format("http://127.0.0.1:{}/", port);
        // Up to 100 tries 50 ms apart, about five seconds; a successful Do on the root, which lies
        // outside the protected paths, means lighttpd is listening.
        for (int i = 0; i < 100; ++i) {
            if (net::HttpClient({}).Do(base::Context::background(), probe)) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::uint16_t port = 0;

  private:
    fs::path m_dir;
    pid_t m_pid = 0;
};

TEST(LighttpdDigest, AcceptsOurAuthorizationForMd5AndSha256) {
    // A missing lighttpd skips the test locally but fails it when CI is set, so CI cannot skip it
    // silently.
    if (!fs::exists(kLighttpd)) {
        if (std::getenv("CI")) FAIL() << "lighttpd is not installed (scripts/packages.txt lists it)";
        GTEST_SKIP() << "lighttpd is not installed";
    }
    Lighttpd server;
    ASSERT_TRUE(server.ready()) << "lighttpd did not start";

    struct Case {
        const char* path;
        const char* password;
        int status;
    };
    // The wrong password must come back as a 401 response, which resp still holds, rather than as
    // a client error.
    const Case cases[] = {
        {"/md5/echo.sh", "s3cret", 200},
        {"/sha256/echo.sh", "s3cret", 200},
        {"/sha256/echo.sh", "wrong", 401},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} with {}", c.path, c.password));
        net::ClientOptions opts;
        opts.digest = net::DigestCredentials{"admin", c.password};
        net::Request req;
        req.method = "POST";
        req.url = fmt::format("http://127.0.0.1:{}{}?q=1", server.port, c.path);
        req.body = "<Envelope>payload</Envelope>";
        auto resp = net::HttpClient(opts).Do(base::Context::background(), req);
        ASSERT_TRUE(resp) << resp.error().text();
        EXPECT_EQ(resp->status, c.status);
        // The echo matches only if the client resent the body with the authorized retry.
        if (c.status == 200) {
            EXPECT_EQ(resp->body, req.body);
        }
    }
}

}  // namespace
