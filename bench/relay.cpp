// SPDX-License-Identifier: Apache-2.0
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

base::Result<sockaddr_in> address(const std::string& host, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1) return base::fail("not an IPv4 address: " + host);
    // Only loopback: the relay exists to time programs on this machine.
    if ((ntohl(a.sin_addr.s_addr) >> 24) != 127) return base::fail("not a loopback address: " + host);
    return a;
}

// TCP_NODELAY makes small writes go out at once, so the kernel adds no wait of its own to the
// relay's timed delay.
void noDelay(int fd) {
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

// One direction of a connection: a reader stamps each chunk, a writer sends it when it is due.
struct Pump {
    // due is the earliest time the writer may send the chunk.
    struct Chunk {
        Clock::time_point due;
        std::vector<char> data;  // empty: the sender closed its side
    };
    // from is read by the reader thread and to is written by the writer; the Connection owns and
    // closes both.
    int from = -1;
    int to = -1;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Chunk> queue;
    // Set by stop under mu; it makes the writer return even while chunks are still queued.
    bool stopping = false;
    std::thread reader, writer;
    // Shared with the other direction's pump, so the Connection's counter reaches 4 once both
    // threads of both pumps have ended.
    std::atomic<int>* finished = nullptr;  // counts this pump's threads as they end

    // Due times in the queue never decrease, since each is now plus a fixed delay, raised to
    // notBefore, and the writer sends in queue order, so bytes keep their order. With a 10 ms
    // delay and notBefore 30 ms after accept, bytes read 5 ms after accept are due at 30 ms, and
    // bytes read at 25 ms are due at 35 ms.
    void start(Clock::duration delay, Clock::time_point notBefore) {
        reader = std::thread([this, delay, notBefore] {
            struct Done {
                std::atomic<int>* n;
                ~Done() { ++*n; }
            } done{finished};
            std::vector<char> buf(64 * 1024);
            for (;;) {
                const ssize_t n = ::read(from, buf.data(), buf.size());
                // An interrupted read is retried without queuing anything.
                if (n < 0 && errno == EINTR) continue;
                // End of file and read errors both queue an empty chunk, which the writer passes
                // on as a close after the same delay.
                Chunk c{std::max(Clock::now() + delay, notBefore), {}};
                if (n > 0) c.data.assign(buf.begin(), buf.begin() + n);
                {
                    std::lock_guard lock(mu);
                    queue.push_back(std::move(c));
                }
                cv.notify_one();
                if (n <= 0) return;
            }
        });
        writer = std::thread([this] {
            struct Done {
                std::atomic<int>* n;
                ~Done() { ++*n; }
            } done{finished};
            for (;;) {
                std::unique_lock lock(mu);
                cv.wait(lock, [&] { return stopping || !queue.empty(); });
                if (stopping) return;
                const auto due = queue.front().due;
                // wait_until returns the predicate's value, so true means stop was called while
                // waiting for the due time.
                if (cv.wait_until(lock, due, [&] { return stopping; })) return;
                Chunk c = std::move(queue.front());
                queue.pop_front();
                lock.unlock();
                // An empty chunk half-closes the receiving side, passing on the sender's close
                // while the other direction keeps running.
                if (c.data.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                for (std::size_t off = 0; off < c.data.size();) {
                    const ssize_t w = ::send(to, c.data.data() + off, c.data.size() - off, MSG_NOSIGNAL);
                    if (w < 0 && errno == EINTR) continue;
                    if (w <= 0) {
                        // The receiver is gone: stop reading from the sender too.
                        ::shutdown(from, SHUT_RD);
                        return;
                    }
                    off += static_cast<std::size_t>(w);
                }
            }
        });
    }
    // Only the writer waits on cv; a reader blocked in read must be woken by shutting down its
    // socket, as the Connection destructor does.
    void stop() {
        {
            std::lock_guard lock(mu);
            stopping = true;
        }
        cv.notify_all();
    }
    void join() {
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
    }
};

// One relayed connection: up carries bytes from client to target, and down carries them from
// target to client.
struct DelayRelay::Connection {
    int client = -1;
    int target = -1;
    std::atomic<int> finished{0};
    Pump up, down;

    // Both directions are over: the client and the target have each closed their side.
    bool done() const { return finished.load() == 4; }
    // The sockets are shut down before joining so that blocked reads and sends return. They are
    // closed only after joining, so no thread uses a descriptor after it is freed.
    ~Connection() {
        up.stop();
        down.stop();
        if (client >= 0) ::shutdown(client, SHUT_RDWR);
        if (target >= 0) ::shutdown(target, SHUT_RDWR);
        up.join();
        down.join();
        if (client >= 0) ::close(client);
        if (target >= 0) ::close(target);
    }
};

// Both addresses are checked before anything is created. The acceptor thread gets a raw pointer,
// which stays valid because the destructor joins that thread before the object goes away.
base::Result<std::unique_ptr<DelayRelay>> DelayRelay::start(const std::string& listenHost, std::uint16_t listenPort,
                                                            const std::string& targetHost, std::uint16_t targetPort,
                                                            std::chrono::microseconds oneWay) {
    auto listenAt = address(listenHost, listenPort);
    if (!listenAt) return base::fail(listenAt.error());
    if (auto target = address(targetHost, targetPort); !target) return base::fail(target.error());
    std::unique_ptr<DelayRelay> r(new DelayRelay());
    r->m_targetHost = targetHost;
    r->m_targetPort = targetPort;
    r->m_delay = oneWay;
    r->m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (r->m_listen < 0 || ::pipe2(r->m_wake, O_CLOEXEC) != 0)
        return base::fail("relay socket: " + std::string(std::strerror(errno)));
    const int one = 1;
    // SO_REUSEADDR lets a new relay bind a port that an earlier relay has just closed.
    setsockopt(r->m_listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(r->m_listen, reinterpret_cast<const sockaddr*>(&*listenAt), sizeof *listenAt) != 0 ||
        ::listen(r->m_listen, 64) != 0)
        return base::fail(fmt::format("relay listen on {}:{}: {}", listenHost, listenPort, std::strerror(errno)));
    r->m_acceptor = std::thread([p = r.get()] { p->acceptLoop(); });
    return r;
}

// One byte on the wake pipe ends the accept loop's poll. The connections are destroyed only after
// that thread is joined, so it cannot add one meanwhile, and each destruction joins that
// connection's threads.
DelayRelay::~DelayRelay() {
    if (m_acceptor.joinable()) {
        const char c = 0;
        [[maybe_unused]] auto n = ::write(m_wake[1], &c, 1);
        m_acceptor.join();
    }
    {
        std::lock_guard lock(m_mu);
        m_open.clear();
    }
    for (int fd : {m_listen, m_wake[0], m_wake[1]})
        if (fd >= 0) ::close(fd);
}

void DelayRelay::acceptLoop() {
    // The target address is resolved once; start has already checked that it parses.
    const auto target = address(m_targetHost, m_targetPort);
    for (;;) {
        pollfd fds[2] = {{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A wake byte ends the loop even when connections are waiting to be accepted.
        if (fds[1].revents) return;
        const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const auto accepted = Clock::now();
        // A connection is counted on accept, before the target is reached, so one whose target
        // connect fails is counted too.
        ++m_connections;
        auto c = std::make_shared<Connection>();
        c->client = client;
        c->target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // On failure, continue drops c; its destructor shuts down and closes the client socket,
        // and since no pump was started there is nothing to join.
        if (c->target < 0 || ::connect(c->target, reinterpret_cast<const sockaddr*>(&*target), sizeof *target) != 0)
            continue;  // the client sees its connection closed, as after a refused connect
        noDelay(c->client);
        noDelay(c->target);
        c->up.from = c->client;
        c->up.to = c->target;
        c->down.from = c->target;
        c->down.to = c->client;
        c->up.finished = &c->finished;
        c->down.finished = &c->finished;
        // The client's first bytes would have left one round trip after its connect began.
        c->up.start(m_delay, accepted + 3 * m_delay);
        // Replies get no floor beyond their own delay.
        c->down.start(m_delay, accepted);
        std::lock_guard lock(m_mu);
        // Finished connections are removed only here, on each later accept, or in the destructor.
        m_open.remove_if([](const auto& open) { return open->done(); });
        m_open.push_back(std::move(c));
    }
}

}  // namespace bench
