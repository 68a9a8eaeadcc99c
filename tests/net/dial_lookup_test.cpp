// SPDX-License-Identifier: Apache-2.0
// Host-name lookups that never get an answer. The real resolver runs in a private mount and network
// namespace whose only name server is a loopback socket that reads queries and never replies; a dial
// must still return at its own limit and leave the late answer behind safely.
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "net/conn.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fully qualified, so no search domain adds a second round of queries.
constexpr const char* kSilentName = "camera.test.";
// What the resolver waits for one unanswered query; the dials below give up long before.
constexpr auto kResolverTimeout = 2s;
// Slack for a loaded machine running sanitizers.
constexpr auto kMargin = 400ms;

std::string errnoText(const char* what) {
    return fmt::format("{}: {}", what, std::error_code(errno, std::system_category()).message());
}

// Whether this process may make namespaces, asked in a child so that the test process stays as it is.
std::string namespacesUnavailable() {
    const pid_t pid = ::fork();
    if (pid < 0) return errnoText("fork");
    if (pid == 0) ::_exit(::unshare(CLONE_NEWNS | CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return errnoText("waitpid");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "cannot unshare mount and network namespaces";
    return {};
}

// Replaces /etc/<name> for this mount namespace only.
std::string overlayEtcFile(const std::filesystem::path& dir, const char* name, const std::string& content) {
    const auto target = std::filesystem::path("/etc") / name;
    if (!std::filesystem::exists(target)) return {};  // the resolver's default then asks DNS first
    const auto source = dir / name;
    std::ofstream(source) << content;
    if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return errnoText(("bind " + target.string()).c_str());
    return {};
}

// Runs in the child made by EXPECT_EXIT: builds the namespace, returns the silent name server's socket.
int isolateWithSilentNameServer(std::string& failure) {
    const auto fail = [&failure](const char* what) {
        failure = errnoText(what);
        return -1;
    };
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return fail("unshare");
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("make mounts private");

    char pattern[] = "/tmp/ov-silent-dns-XXXXXX";
    if (!::mkdtemp(pattern)) return fail("mkdtemp");
    const std::filesystem::path dir(pattern);
    failure = overlayEtcFile(dir, "resolv.conf",
                             fmt::format("nameserver 127.0.0.1\noptions timeout:{} attempts:1\n",
                                         std::chrono::seconds(kResolverTimeout).count()));
    if (failure.empty()) failure = overlayEtcFile(dir, "nsswitch.conf", "hosts: dns\n");
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);  // the bind mounts keep the files alive
    if (!failure.empty()) return -1;

    // A new network namespace starts with its loopback interface down.
    const int ctl = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    if (ctl < 0 || ::ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0) return fail("read lo flags");
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0) return fail("bring lo up");
    ::close(ctl);

    const int dns = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (dns < 0 || ::bind(dns, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail("bind 127.0.0.1:53");
    return dns;
}

// Queries that reached the silent server since the last call.
int drainQueries(int dns) {
    int n = 0;
    char buf[512];
    while (::recv(dns, buf, sizeof buf, 0) >= 0) ++n;
    return n;
}

std::string ms(Clock::duration d) {
    return fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// The whole scenario, in the child; every unmet expectation becomes a line on standard error.
[[noreturn]] void dialThroughSilentResolver() {
    std::string failures;
    const auto expect = [&failures](bool ok, const std::string& what) {
        if (!ok) failures += what + "\n";
    };
    std::string setup;
    const int dns = isolateWithSilentNameServer(setup);
    if (dns < 0) {
        std::fprintf(stderr, "setup: %s\n", setup.c_str());
        std::_Exit(2);
    }

    // An address is dialled as it is: nothing to look up, so the refusal comes at once.
    {
        net::DialOptions opts;
        const auto r = net::Conn::Dial(base::Context::background(), "127.0.0.1", 9, opts);
        expect(!r && r.error().is(base::ErrorKind::ConnectionRefused),
               "IP literal: " + (r ? std::string("connected") : r.error().text()));
        expect(drainQueries(dns) == 0, "IP literal was looked up");
    }

    const auto firstLookup = Clock::now();
    // The connect timeout bounds the lookup.
    {
        net::DialOptions opts;
        opts.connectTimeout = 400ms;
        const auto start = Clock::now();
        const auto r = net::Conn::Dial(base::Context::background(), kSilentName, 80, opts);
        const auto took = Clock::now() - start;
        expect(!r && r.error().is(base::ErrorKind::Timeout) &&
                   r.error().text().starts_with("dial tcp camera.test.:80: lookup timeout"),
               "connect timeout: " + (r ? std::string("connected") : r.error().text()));
        expect(took < opts.connectTimeout + kMargin, "connect timeout took " + ms(took));
        expect(drainQueries(dns) > 0, "the lookup never asked the silent name server");
    }
    // So does the operation's deadline.
    {
        net::DialOptions opts;
        const auto start = Clock::now();
        const auto r = net::Conn::Dial(base::Context::background().withTimeout(300ms), kSilentName, 80, opts);
        const auto took = Clock::now() - start;
        expect(!r && r.error().is(base::errDeadlineExceeded()),
               "deadline: " + (r ? std::string("connected") : r.error().text()));
        expect(took < 300ms + kMargin, "deadline took " + ms(took));
    }
    // Cancelling ends the wait at once.
    {
        net::DialOptions opts;
        auto [ctx, cancel] = base::Context::background().withCancel();
        std::atomic<Clock::time_point> canceledAt{};
        std::thread canceler([&, cancel = cancel] {
            std::this_thread::sleep_for(150ms);
            canceledAt = Clock::now();
            cancel();
        });
        const auto r = net::Conn::Dial(ctx, kSilentName, 80, opts);
        const auto returnedAt = Clock::now();
        canceler.join();
        expect(!r && r.error().is(base::errCanceled()), "cancel: " + (r ? std::string("connected") : r.error().text()));
        expect(returnedAt - canceledAt.load() < 100ms, "cancel returned after " + ms(returnedAt - canceledAt.load()));
    }

    // The abandoned lookups answer late while this process still runs, so the sanitizers watch them land.
    std::this_thread::sleep_until(firstLookup + kResolverTimeout + 1s);
    std::fputs(failures.c_str(), stderr);
    std::exit(failures.empty() ? 0 : 1);
}

TEST(DialLookupDeathTest, UnansweredLookupEndsAtTheDialsLimit) {
    if (const auto why = namespacesUnavailable(); !why.empty())
        GTEST_SKIP() << "needs private mount and network namespaces: " << why;
    // A fresh process: a fork of this one could inherit resolver locks held by another thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(dialThroughSilentResolver(), ::testing::ExitedWithCode(0), "^$");
}

}  // namespace
