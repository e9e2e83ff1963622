// talvenor-link-proxy: a TCP relay on 127.0.0.1 that makes a local server
// look far away, for the long-link benchmark. This kernel has no netem, so
// the link is modelled here, per connection and per direction:
//
//   - a delay line: every byte leaves the proxy DELAY after it arrived, in
//     order, so a burst comes out as it went in, DELAY later (a pipe, not a
//     pause at connect);
//   - a rate cap (a token bucket of RATE bytes a second holding BURST bytes)
//     in front of the delay line, as a shaper of one connection would do;
//   - a window: at most WINDOW bytes of a direction are unacknowledged, a
//     byte counting from when the proxy read it until DELAY after it was
//     delivered (its acknowledgement's way back). Without it the proxy
//     would take an upstream's bytes as fast as loopback gives them and a
//     single connection would fill any long line, which real TCP does not:
//     its throughput is at most its window over the round trip;
//   - the handshake: the first request of a connection reaches the upstream
//     three one-way delays after connect, as it does after SYN and SYN-ACK.
//
// Slow start and loss are not modelled: a connection runs at its window
// from its first round trip on.
//
// The main thread accepts and hands each connection to one of a few worker
// threads in turn; a worker owns its connections and their sockets in its
// own epoll set, so no lock is taken on the data path.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Nanos = std::int64_t;
constexpr Nanos SECOND = 1'000'000'000;
constexpr Nanos NEVER = INT64_MAX;

const char* USAGE =
    "usage: talvenor-link-proxy --listen PORT --to PORT [--delay-ms MS] [--rate BYTES_PER_SECOND]\n"
    "                           [--burst BYTES] [--window BYTES] [--threads N] [--stats FILE]\n"
    "Relays TCP from 127.0.0.1:LISTEN to 127.0.0.1:TO, delaying each direction by MS (one way;\n"
    "the round trip is twice that), capping each connection's rate in each direction (0: none)\n"
    "and holding at most WINDOW unacknowledged bytes per direction (default 4194304). Prints\n"
    "\"ready\" once it listens; on SIGTERM or SIGINT writes its counters to FILE and exits.\n";

Nanos now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return Nanos{t.tv_sec} * SECOND + t.tv_nsec;
}

struct Settings {
    std::uint16_t listen = 0;
    std::uint16_t upstream = 0;
    Nanos delay = 0;
    double rate = 0; // bytes a second, 0 for none
    std::size_t burst = 64 * 1024;
    std::size_t window = 4 * 1024 * 1024;
    int threads = 4;
    std::string stats;
};

// Counters shared by every worker.
struct Totals {
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> open{0};
    std::atomic<std::uint64_t> peak{0};
    std::atomic<std::uint64_t> down{0};
    std::atomic<std::uint64_t> up{0};
};

Totals TOTALS;

void set_nodelay(int fd) {
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction of a connection: bytes read from `from`, held in a ring
// until they are due, then written to `to`. Positions are byte counts since
// the start of the connection; a position's place in the ring is the count
// modulo the ring's size, which is the window, since no more than a window
// is ever held.
class Pipe {
public:
    Pipe(const Settings& settings, Nanos opens)
        : settings_(settings), ring_(new char[settings.window]), tokens_(static_cast<double>(settings.burst)),
          refilled_(opens), opens_(opens) {}

    int from = -1;
    int to = -1;
    bool can_read = true;                        // `from` is connected
    bool can_write = true;                       // `to` is connected
    bool write_blocked = false;                  // `to` refused bytes; wait for EPOLLOUT
    bool source_done = false;                    // `from` closed its side
    bool sink_done = false;                      // `to` was shut for writing after the last byte
    std::atomic<std::uint64_t>* tally = nullptr; // bytes delivered, of all connections

    bool wants_read() const { return can_read && !source_done && read_ - acked_ < settings_.window; }

    // Reads what `from` has, within the window. Returns false when the
    // connection must end (an error other than "try again").
    bool fill(Nanos now) {
        settle(now);
        while (wants_read()) {
            std::size_t held = read_ - acked_;
            std::size_t at = read_ % settings_.window;
            std::size_t room = std::min(settings_.window - held, settings_.window - at);
            // Small pieces keep a capped connection's bytes leaving evenly.
            room = std::min(room, settings_.rate > 0 ? std::size_t{64 * 1024} : std::size_t{1024 * 1024});
            ssize_t n = recv(from, ring_.get() + at, room, 0);
            if (n > 0) {
                admit(static_cast<std::size_t>(n), now);
                continue;
            }
            if (n == 0) {
                source_done = true;
                return true;
            }
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        return true;
    }

    // Writes every byte that is due, shuts `to` once the source has ended
    // and everything has been delivered, and returns false when the
    // connection must end.
    bool drain(Nanos now) {
        settle(now);
        if (!can_write || write_blocked) return true;
        while (!pieces_.empty() && pieces_.front().due <= now) {
            std::uint64_t end = pieces_.front().end;
            std::size_t at = written_ % settings_.window;
            std::size_t length = std::min<std::uint64_t>(end - written_, settings_.window - at);
            ssize_t n = send(to, ring_.get() + at, length, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    write_blocked = true;
                    return true;
                }
                return false;
            }
            written_ += static_cast<std::uint64_t>(n);
            tally->fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
            acks_.push_back({written_, now + settings_.delay});
            if (written_ == end) pieces_.pop_front();
        }
        if (source_done && !sink_done && written_ == read_) {
            shutdown(to, SHUT_WR);
            sink_done = true;
        }
        return true;
    }

    // When this direction next has something to do on its own: a piece
    // falling due or an acknowledgement opening the window.
    Nanos next(Nanos now) const {
        Nanos at = NEVER;
        if (!pieces_.empty() && can_write && !write_blocked) at = std::max(pieces_.front().due, now);
        if (!acks_.empty() && can_read && !source_done) at = std::min(at, std::max(acks_.front().at, now));
        return at;
    }

private:
    struct Piece {
        std::uint64_t end; // bytes up to here may leave at `due`
        Nanos due;
    };
    struct Ack {
        std::uint64_t end;
        Nanos at;
    };

    // Schedules N bytes just read: the token bucket gives the time they
    // leave the shaper, the delay line the time they come out. The bucket
    // may run into debt; the bytes then leave when it is paid back, which
    // keeps the departures in order.
    void admit(std::size_t n, Nanos now) {
        read_ += n;
        Nanos leaves = std::max(now, opens_);
        if (settings_.rate > 0) {
            double refill = settings_.rate * static_cast<double>(now - refilled_) / SECOND;
            tokens_ = std::min(static_cast<double>(settings_.burst), tokens_ + std::max(refill, 0.0));
            refilled_ = std::max(refilled_, now);
            tokens_ -= static_cast<double>(n);
            if (tokens_ < 0) leaves = std::max(leaves, now + static_cast<Nanos>(-tokens_ / settings_.rate * SECOND));
        }
        Nanos due = std::max(leaves + settings_.delay, pieces_.empty() ? Nanos{0} : pieces_.back().due);
        pieces_.push_back({read_, due});
    }

    void settle(Nanos now) {
        while (!acks_.empty() && acks_.front().at <= now) {
            acked_ = acks_.front().end;
            acks_.pop_front();
        }
    }

    const Settings& settings_;
    std::unique_ptr<char[]> ring_;
    std::uint64_t read_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t acked_ = 0;
    std::deque<Piece> pieces_;
    std::deque<Ack> acks_;
    double tokens_;
    Nanos refilled_;
    Nanos opens_; // no byte leaves before this
};

// What an epoll event points at: one socket of one connection.
struct Connection;
struct Endpoint {
    Connection* connection;
    int fd;
    std::uint32_t events = 0;
    bool registered = false;
};

struct Connection {
    Connection(const Settings& settings, int client_fd, int upstream_fd, Nanos accepted)
        // The request may leave only once the handshake's two one-way trips
        // are over; the answer can come no earlier anyway.
        : down(settings, accepted), up(settings, accepted + 2 * settings.delay), client{this, client_fd},
          upstream{this, upstream_fd} {
        down.from = upstream_fd;
        down.to = client_fd;
        down.tally = &TOTALS.down;
        up.tally = &TOTALS.up;
        up.from = client_fd;
        up.to = upstream_fd;
        // Until the upstream connect completes, neither side may use it.
        down.can_read = false;
        up.can_write = false;
    }
    ~Connection() {
        close(client.fd);
        close(upstream.fd);
    }

    Pipe down; // upstream to client
    Pipe up;   // client to upstream
    Endpoint client;
    Endpoint upstream;
    bool connecting = true;
    bool finished = false;
};

class Worker {
public:
    explicit Worker(const Settings& settings) : settings_(settings) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = nullptr;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    }
    ~Worker() {
        close(epoll_);
        close(wake_);
    }

    // Called from the accepting thread.
    void hand(int client_fd, int upstream_fd, Nanos accepted) {
        {
            std::lock_guard guard(lock_);
            arrivals_.push_back({client_fd, upstream_fd, accepted});
        }
        std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void stop() {
        stopping_ = true;
        std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void run() {
        std::vector<epoll_event> events(64);
        Nanos deadline = NEVER;
        while (!stopping_) {
            int count = wait(events, deadline);
            Nanos now = now_ns();
            for (int i = 0; i < count; ++i) {
                auto* endpoint = static_cast<Endpoint*>(events[i].data.ptr);
                if (endpoint == nullptr) {
                    take_arrivals();
                    continue;
                }
                on_event(*endpoint, events[i].events, now);
            }
            deadline = service(now_ns());
        }
        TOTALS.open -= connections_.size();
    }

private:
    struct Arrival {
        int client_fd;
        int upstream_fd;
        Nanos accepted;
    };

    int wait(std::vector<epoll_event>& events, Nanos deadline) {
        timespec timeout{};
        timespec* limit = nullptr;
        if (deadline != NEVER) {
            Nanos left = std::max<Nanos>(deadline - now_ns(), 0);
            timeout.tv_sec = left / SECOND;
            timeout.tv_nsec = left % SECOND;
            limit = &timeout;
        }
        int count = epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), limit, nullptr);
        return count < 0 ? 0 : count;
    }

    void take_arrivals() {
        std::uint64_t ignored;
        (void)!read(wake_, &ignored, sizeof ignored);
        std::vector<Arrival> arrivals;
        {
            std::lock_guard guard(lock_);
            arrivals.swap(arrivals_);
        }
        for (const Arrival& a : arrivals) {
            auto connection = std::make_unique<Connection>(settings_, a.client_fd, a.upstream_fd, a.accepted);
            watch(connection->client, EPOLLIN);
            watch(connection->upstream, EPOLLOUT);
            connections_.push_back(std::move(connection));
        }
    }

    // Asks epoll for EVENTS on the endpoint. A socket that wants nothing
    // leaves the set: epoll reports a hang-up even to an empty mask, and a
    // socket whose peer has gone would otherwise wake the worker in a loop
    // while the last bytes of the other direction wait in the delay line.
    void watch(Endpoint& endpoint, std::uint32_t events) {
        if (endpoint.registered && endpoint.events == events) return;
        if (events == 0) {
            if (endpoint.registered) epoll_ctl(epoll_, EPOLL_CTL_DEL, endpoint.fd, nullptr);
            endpoint.registered = false;
            return;
        }
        epoll_event event{};
        event.events = events;
        event.data.ptr = &endpoint;
        epoll_ctl(epoll_, endpoint.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, endpoint.fd, &event);
        endpoint.registered = true;
        endpoint.events = events;
    }

    void on_event(Endpoint& endpoint, std::uint32_t events, Nanos now) {
        Connection& c = *endpoint.connection;
        if (c.finished) return;
        bool is_upstream = &endpoint == &c.upstream;
        if (is_upstream && c.connecting) {
            if ((events & (EPOLLOUT | EPOLLERR | EPOLLHUP)) == 0) return;
            int error = 0;
            socklen_t length = sizeof error;
            getsockopt(endpoint.fd, SOL_SOCKET, SO_ERROR, &error, &length);
            if (error != 0) {
                c.finished = true;
                return;
            }
            c.connecting = false;
            c.down.can_read = true;
            c.up.can_write = true;
            return;
        }
        Pipe& reading = is_upstream ? c.down : c.up;
        Pipe& writing = is_upstream ? c.up : c.down;
        if (events & EPOLLOUT) writing.write_blocked = false;
        if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
            if (!reading.fill(now)) c.finished = true;
        }
    }

    // Moves every connection on, ends the finished ones and returns the
    // next time one of them has something to do.
    Nanos service(Nanos now) {
        Nanos deadline = NEVER;
        for (auto& connection : connections_) {
            Connection& c = *connection;
            if (!c.finished && (!c.down.drain(now) || !c.up.drain(now))) c.finished = true;
            if (!c.finished && !c.connecting) {
                // A window that opened lets the source be read again at once.
                if (c.down.wants_read() && !c.down.fill(now)) c.finished = true;
                if (c.up.wants_read() && !c.up.fill(now)) c.finished = true;
                if (!c.finished && (!c.down.drain(now) || !c.up.drain(now))) c.finished = true;
            }
            if (c.down.sink_done && c.up.sink_done) c.finished = true;
            if (c.finished) continue;
            watch(c.client, (c.up.wants_read() ? EPOLLIN : 0u) | (c.down.write_blocked ? EPOLLOUT : 0u));
            if (!c.connecting)
                watch(c.upstream, (c.down.wants_read() ? EPOLLIN : 0u) | (c.up.write_blocked ? EPOLLOUT : 0u));
            deadline = std::min({deadline, c.down.next(now), c.up.next(now)});
        }
        std::erase_if(connections_, [](const std::unique_ptr<Connection>& c) {
            if (c->finished) TOTALS.open -= 1;
            return c->finished;
        });
        return deadline;
    }

    const Settings& settings_;
    int epoll_ = -1;
    int wake_ = -1;
    std::atomic<bool> stopping_{false};
    std::mutex lock_;
    std::vector<Arrival> arrivals_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

std::expected<std::uint64_t, std::string> number(std::string_view text, std::string_view name) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size())
        return std::unexpected(std::string(name) + " wants a number, not \"" + std::string(text) + "\"");
    return value;
}

std::expected<Settings, std::string> parse(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; i += 2) {
        std::string_view name = argv[i];
        if (i + 1 >= argc) return std::unexpected(std::string(name) + " wants a value");
        std::string_view value = argv[i + 1];
        if (name == "--stats") {
            s.stats = value;
            continue;
        }
        if (name == "--delay-ms") {
            // Milliseconds with an optional fraction, so 12.5 works.
            double ms = 0;
            auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ms);
            if (error != std::errc{} || end != value.data() + value.size() || ms < 0)
                return std::unexpected("--delay-ms wants a number of milliseconds");
            s.delay = static_cast<Nanos>(ms * 1e6);
            continue;
        }
        auto n = number(value, name);
        if (!n) return std::unexpected(n.error());
        if (name == "--listen" || name == "--to") {
            if (*n == 0 || *n > 65535) return std::unexpected(std::string(name) + " wants a port");
            (name == "--listen" ? s.listen : s.upstream) = static_cast<std::uint16_t>(*n);
        } else if (name == "--rate") {
            s.rate = static_cast<double>(*n);
        } else if (name == "--burst") {
            s.burst = *n;
        } else if (name == "--window") {
            if (*n < 65536) return std::unexpected("--window wants at least 65536 bytes");
            s.window = *n;
        } else if (name == "--threads") {
            if (*n < 1 || *n > 64) return std::unexpected("--threads wants 1 to 64");
            s.threads = static_cast<int>(*n);
        } else {
            return std::unexpected("unknown option " + std::string(name));
        }
    }
    if (s.listen == 0 || s.upstream == 0) return std::unexpected("--listen and --to are required");
    return s;
}

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

std::expected<int, std::string> listen_on(std::uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(std::string("socket: ") + std::strerror(errno));
    // The bench restarts the proxy on the same port for each row.
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address = loopback(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 128) != 0) {
        std::string error = std::strerror(errno);
        close(fd);
        return std::unexpected("127.0.0.1:" + std::to_string(port) + ": " + error);
    }
    return fd;
}

// Accepts one waiting client and starts its connect to the upstream;
// returns -1s when there is none or the connect cannot even start.
std::pair<int, int> accept_one(int listener, std::uint16_t upstream_port) {
    int client = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return {-1, -1};
    int upstream = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(upstream_port);
    if (upstream < 0 ||
        (connect(upstream, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
        close(client);
        if (upstream >= 0) close(upstream);
        return {-1, -1};
    }
    set_nodelay(client);
    set_nodelay(upstream);
    return {client, upstream};
}

void write_stats(const std::string& path) {
    std::string line = "connections " + std::to_string(TOTALS.connections.load()) + "\npeak " +
                       std::to_string(TOTALS.peak.load()) + "\ndown_bytes " + std::to_string(TOTALS.down.load()) +
                       "\nup_bytes " + std::to_string(TOTALS.up.load()) + "\n";
    if (path.empty()) {
        std::fputs(line.c_str(), stderr);
        return;
    }
    if (FILE* f = std::fopen(path.c_str(), "w")) {
        std::fputs(line.c_str(), f);
        std::fclose(f);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    auto settings = parse(argc, argv);
    if (!settings) {
        std::fprintf(stderr, "talvenor-link-proxy: %s\n%s", settings.error().c_str(), USAGE);
        return 2;
    }
    auto listener = listen_on(settings->listen);
    if (!listener) {
        std::fprintf(stderr, "talvenor-link-proxy: %s\n", listener.error().c_str());
        return 1;
    }
    // Signals are taken through a descriptor by the accepting thread only;
    // the workers inherit the blocked mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    int signal_fd = signalfd(-1, &signals, SFD_CLOEXEC);

    std::vector<std::unique_ptr<Worker>> workers;
    std::vector<std::thread> threads;
    for (int i = 0; i < settings->threads; ++i) {
        workers.push_back(std::make_unique<Worker>(*settings));
        threads.emplace_back([w = workers.back().get()] { w->run(); });
    }
    std::puts("ready");
    std::fflush(stdout);

    std::size_t turn = 0;
    pollfd watched[2] = {{*listener, POLLIN, 0}, {signal_fd, POLLIN, 0}};
    while (true) {
        if (poll(watched, 2, -1) < 0 && errno != EINTR) break;
        if (watched[1].revents & POLLIN) break;
        if ((watched[0].revents & POLLIN) == 0) continue;
        Nanos accepted = now_ns();
        auto [client, upstream] = accept_one(*listener, settings->upstream);
        if (client < 0) continue;
        TOTALS.connections += 1;
        std::uint64_t open = TOTALS.open += 1;
        std::uint64_t peak = TOTALS.peak.load();
        while (open > peak && !TOTALS.peak.compare_exchange_weak(peak, open)) {}
        workers[turn++ % workers.size()]->hand(client, upstream, accepted);
    }
    for (auto& w : workers) w->stop();
    for (auto& t : threads) t.join();
    write_stats(settings->stats);
    return 0;
}
