// One thread runs every connection through epoll; the writer thread stores
// what they carry. A connection reads one request, answers it (at once, or
// once the writer reports its change stored) and then reads the next.

#include "collect/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "base/fd.h"
#include "collect/exchange.h"
#include "collect/writer.h"

namespace talvenor::collect {

namespace {

using Clock = std::chrono::steady_clock;

// The most a connection buffers: one head and one body at their limits.
constexpr std::size_t IN_MAX = HEAD_MAX + BODY_MAX;
// Descriptors kept free beside the connections: the database, the log, epoll.
constexpr std::size_t SPARE_FDS = 64;
constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// The phases run from reading to writing, by way of waiting if the request carries a change to
// store, and back to reading if the connection is kept. Input that arrives ahead of its turn stays
// in the socket or in `in` until then.
struct Connection {
    Fd fd;
    // Tells this connection from a later one that got the same descriptor number, which the system
    // reuses after a close.
    std::uint64_t serial = 0;
    enum class Phase { reading, waiting, writing } phase = Phase::reading;
    std::string in;
    std::optional<Head> head; // of the request being read, once it is whole
    bool continued = false;   // "100 Continue" sent for this request
    bool eof = false;         // the sender will send nothing more
    bool keep_alive = true;
    std::string out;
    std::size_t sent = 0;
    // The deadline list's links.
    Clock::time_point deadline;
    Connection* earlier = nullptr;
    Connection* later = nullptr;
    bool listed = false;
};

// Connections by deadline, earliest first. Every deadline is set as "now
// plus the one time-out", so appending at the end keeps the order.
class Deadlines {
public:
    void set(Connection& c, Clock::time_point deadline) {
        // Unlinks first, so a connection already listed moves to the end instead of being linked
        // twice.
        remove(c);
        c.deadline = deadline;
        c.earlier = last_;
        (last_ ? last_->later : first_) = &c;
        last_ = &c;
        c.listed = true;
    }
    void remove(Connection& c) {
        // A connection waiting for the writer is not listed, yet drop() and set() call this for
        // any connection.
        if (!c.listed) return;
        (c.earlier ? c.earlier->later : first_) = c.later;
        (c.later ? c.later->earlier : last_) = c.earlier;
        c.earlier = c.later = nullptr;
        c.listed = false;
    }
    Connection* first() const { return first_; }

private:
    Connection* first_ = nullptr;
    Connection* last_ = nullptr;
};

// `more` asks progress() for another round, `wait` leaves the connection until an event or the
// writer moves it, and `gone` means it has been destroyed, so the reference to it must not be used
// again.
enum class Step { more, wait, gone };

Result<Fd> listen_on(const std::string& listen, std::string& bound) {
    std::string host = listen, port;
    // The last colon parts address and port, since an IPv6 address has colons of its own:
    // "[::1]:8787" gives "[::1]" and "8787", and the brackets are then removed.
    auto colon = listen.rfind(':');
    if (colon == std::string::npos) return Error("--listen needs ADDRESS:PORT, not \"" + listen + "\"");
    host = listen.substr(0, colon);
    port = listen.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    // Numeric only, so starting up never waits for a name server.
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (int code = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); code != 0)
        return Error("--listen " + listen + ": " + ::gai_strerror(code));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    Fd fd(::socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd) return Error::from_errno("socket", errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), found->ai_addr, found->ai_addrlen) != 0)
        return Error::from_errno("cannot listen on " + listen, errno);
    if (::listen(fd.get(), 1024) != 0) return Error::from_errno("cannot listen on " + listen, errno);
    // Asks the socket for its address, because with port 0 the system has just chosen the port.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    char name[NI_MAXHOST], service[NI_MAXSERV];
    ::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, name, sizeof name, service, sizeof service,
                  NI_NUMERICHOST | NI_NUMERICSERV);
    bound =
        address.ss_family == AF_INET6 ? "[" + std::string(name) + "]:" + service : std::string(name) + ":" + service;
    return fd;
}

// Raises the descriptor limit as far as allowed and checks that the
// connections fit, so accept never meets a full table.
Result<void> reserve_descriptors(std::size_t connections) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return Error::from_errno("getrlimit", errno);
    // The result of raising the limit is not checked; the limit is read again and that value
    // decides. 512 connections need 512 + 64 = 576 descriptors.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur != RLIM_INFINITY && connections + SPARE_FDS > limit.rlim_cur)
        return Error("--max-connections " + std::to_string(connections) + " needs " +
                     std::to_string(connections + SPARE_FDS) + " descriptors; the limit is " +
                     std::to_string(limit.rlim_cur));
    return {};
}

Result<void> watch(int epoll, int fd, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    // The descriptor is all an event carries back, and run() tells by it whom the event is for.
    event.data.fd = fd;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return Error::from_errno("epoll_ctl", errno);
    return {};
}

// Everything here belongs to the thread that calls run(). Changes go to the writer through
// submit(); it signals `wake_`, and deliver() collects the results, so connections need no lock.
class Loop {
public:
    Loop(const StoreOpener& open, const ServerOptions& options) : open_store_(open), options_(options) {}

    Result<void> run() {
        TRY(reserve_descriptors(options_.max_connections));
        std::string bound;
        listener_ = TRY(listen_on(options_.listen, bound));
        // Opened after listen_on() has succeeded and before the writer, which works on it.
        store_ = TRY(open_store_());
        epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
        wake_ = Fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        sigset_t stop_signals;
        sigemptyset(&stop_signals);
        sigaddset(&stop_signals, SIGTERM);
        sigaddset(&stop_signals, SIGINT);
        // A signalfd reports only signals that are blocked. One left unblocked would take its
        // default action and end the process at once.
        signals_ = Fd(::signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC));
        if (!epoll_ || !wake_ || !signals_) return Error::from_errno("cannot set up the event loop", errno);
        TRY(watch(epoll_.get(), listener_.get(), EPOLLIN));
        TRY(watch(epoll_.get(), wake_.get(), EPOLLIN));
        TRY(watch(epoll_.get(), signals_.get(), EPOLLIN));

        writer_.emplace(
            *store_,
            [] {
                // Events are stamped with wall-clock seconds since 1970, while deadlines use the
                // steady clock, which doesn't jump when the system time is set.
                auto since = std::chrono::system_clock::now().time_since_epoch();
                return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
            },
            wake_.get());
        std::printf("listening on %s\n", bound.c_str());
        // Standard output is buffered in full when it is a pipe or file, so a program waiting for
        // this line would not see it without the flush.
        std::fflush(stdout);

        epoll_event events[256];
        // After a stop signal the loop goes on until the last open connection has had its answer
        // or run out of time.
        while (!stopping_ || open_ > 0) {
            int n = ::epoll_wait(epoll_.get(), events, std::size(events), wait_ms());
            // An interrupted wait leaves n at -1, so the event loop below does nothing and
            // expire() still runs.
            if (n < 0 && errno != EINTR) return Error::from_errno("epoll_wait", errno);
            for (int i = 0; i < n; ++i) {
                int fd = events[i].data.fd;
                if (fd == listener_.get()) {
                    accept_all();
                } else if (fd == wake_.get()) {
                    deliver();
                } else if (fd == signals_.get()) {
                    stop();
                } else if (auto* c = connection(fd)) {
                    if (events[i].events & EPOLLERR) {
                        drop(*c);
                    } else {
                        progress(*c);
                    }
                }
            }
            expire();
        }
        // Ends the writer while the store and the eventfd it was given still exist.
        writer_.reset();
        return {};
    }

private:
    Connection* connection(int fd) {
        return fd >= 0 && static_cast<std::size_t>(fd) < slots_.size() ? slots_[fd].get() : nullptr;
    }

    int wait_ms() const {
        Connection* first = deadlines_.first();
        if (!first) return -1;
        // Rounded up: with 0.4 ms left, rounding down would give 0 and the loop would spin until
        // the deadline passed. Without any deadline the wait is unlimited.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
        return static_cast<int>(std::max<long long>(left, 0));
    }

    void accept_all() {
        // stop() empties `listener_`, so an accept event later in the same batch does nothing.
        while (listener_) {
            // No address is asked for: the collector never knows who sent.
            int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return; // EAGAIN: nothing more waits
            }
            // One try to send the 503, without waiting. The descriptor never enters epoll or
            // `slots_`, so it is closed by hand here.
            if (open_ >= options_.max_connections) {
                std::string busy = response(Reply{503, "too many connections\n", ""}, false);
                (void)::send(fd, busy.data(), busy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
                continue;
            }
            int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            // Watched once for both directions and edge-triggered, so a change of phase needs no
            // epoll call. In return, readiness is reported only when it changes: reading and
            // writing must go on until the socket would block, or be tried again later without an
            // event.
            if (!watch(epoll_.get(), fd, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET)) {
                ::close(fd);
                continue;
            }
            if (slots_.size() <= static_cast<std::size_t>(fd)) slots_.resize(static_cast<std::size_t>(fd) + 1);
            slots_[fd] = std::make_unique<Connection>();
            // From here on the slot owns the descriptor; before this, a failure has to close it
            // explicitly.
            slots_[fd]->fd = Fd(fd);
            slots_[fd]->serial = ++serial_;
            ++open_;
            deadlines_.set(*slots_[fd], Clock::now() + options_.timeout);
        }
    }

    // Drives a connection as far as it can go without waiting.
    void progress(Connection& c) {
        while (true) {
            Step step = Step::wait;
            switch (c.phase) {
            // Events are ignored while the change is being stored. What they announced isn't lost,
            // since deliver() calls progress() again and that reads the socket anew.
            case Connection::Phase::waiting: return;
            case Connection::Phase::writing: step = flush(c); break;
            case Connection::Phase::reading:
                step = fill(c);
                if (step == Step::more) step = take_request(c);
                break;
            }
            if (step != Step::more) return;
        }
    }

    Step fill(Connection& c) {
        char buffer[IN_MAX];
        // Stopping at a full buffer can't strand a connection: IN_MAX bytes hold a whole request
        // or one that read_head() refuses, so take_request() always has something to do, and the
        // next round reads on.
        while (c.in.size() < IN_MAX && !c.eof) {
            ssize_t n = ::recv(c.fd.get(), buffer, IN_MAX - c.in.size(), 0);
            if (n > 0) {
                c.in.append(buffer, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0) {
                // Noted rather than dropped, because the buffer may still hold complete requests.
                c.eof = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return drop(c);
            }
            break;
        }
        // Also when nothing was read, as the next request may already be in `in` behind the last
        // one.
        return Step::more;
    }

    Step take_request(Connection& c) {
        // Parsed once and kept, so a body arriving in pieces doesn't have its head read again each
        // time.
        if (!c.head) {
            auto head = read_head(c.in);
            // Closes after the answer: where a refused request ends is not known, so nothing after
            // it could be read as a request.
            if (!head) return answer_now(c, refused(head.error()), false);
            if (!*head) return c.eof ? drop(c) : Step::wait;
            c.head = std::move(**head);
        }
        // A head of 120 bytes with a body of 80 makes 200. Bytes beyond that belong to the next
        // request and stay in the buffer.
        std::size_t whole = c.head->size + c.head->length;
        if (c.in.size() < whole) {
            if (c.eof) return drop(c);
            // Sent once, and only if the body isn't here yet; a sender that didn't wait for it
            // needs none.
            if (c.head->expect_continue && !c.continued) {
                c.continued = true;
                (void)::send(c.fd.get(), CONTINUE.data(), CONTINUE.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
            return Step::wait;
        }
        // answer() gets a view into `in`, so it has to run before the erase below moves those
        // bytes.
        Meaning meaning = answer(*c.head, std::string_view(c.in).substr(c.head->size, c.head->length));
        c.in.erase(0, whole);
        // After a half-close the requests already here are still answered,
        // each in turn; the connection closes after the last of them.
        c.keep_alive = c.head->keep_alive && !stopping_ && !(c.eof && c.in.empty());
        c.head.reset();
        c.continued = false;
        if (auto* reply = std::get_if<Reply>(&meaning)) return answer_now(c, *reply, c.keep_alive);
        // The time the database takes is not the sender's.
        c.phase = Connection::Phase::waiting;
        deadlines_.remove(c);
        // Descriptor and serial travel with the change, not a pointer, because the connection may
        // be gone by the time it is stored.
        writer_->submit({c.fd.get(), c.serial, std::move(std::get<Change>(meaning))});
        return Step::wait;
    }

    // Only prepares the answer and starts a new time-out for sending it. The bytes leave in
    // flush(), which progress() calls next; a caller outside that loop, such as deliver(), must
    // call progress() itself.
    Step answer_now(Connection& c, const Reply& reply, bool keep_alive) {
        c.keep_alive = keep_alive;
        c.out = response(reply, keep_alive);
        c.sent = 0;
        c.phase = Connection::Phase::writing;
        deadlines_.set(c, Clock::now() + options_.timeout);
        return Step::more;
    }

    Step flush(Connection& c) {
        while (c.sent < c.out.size()) {
            // With MSG_NOSIGNAL a connection closed by its peer gives an error here instead of a
            // SIGPIPE that would end the process.
            ssize_t n = ::send(c.fd.get(), c.out.data() + c.sent, c.out.size() - c.sent, MSG_NOSIGNAL);
            if (n > 0) {
                c.sent += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // `sent` keeps the place, and the event for a writable socket resumes from there.
                return Step::wait;
            } else {
                return drop(c);
            }
        }
        if (!c.keep_alive) {
            ::shutdown(c.fd.get(), SHUT_WR);
            return drop(c);
        }
        c.out.clear();
        c.phase = Connection::Phase::reading;
        deadlines_.set(c, Clock::now() + options_.timeout);
        // Goes straight on to read, since a request that came during the answer has had its event
        // already and will cause no other.
        return Step::more;
    }

    // The one place that ends a connection. It leaves the deadline list first, which holds plain
    // pointers, and the descriptor is copied because resetting the slot destroys `c`.
    Step drop(Connection& c) {
        deadlines_.remove(c);
        int fd = c.fd.get();
        slots_[fd].reset(); // closing the descriptor also takes it out of epoll
        --open_;
        return Step::gone;
    }

    void deliver() {
        // Reading sets the eventfd back to zero. It is watched by level, so left unread it would
        // wake the loop again at once.
        std::uint64_t count = 0;
        (void)!::read(wake_.get(), &count, sizeof count);
        for (const Writer::Done& done : writer_->take()) {
            Connection* c = connection(done.fd);
            // The sender may have gone while its change was stored; the
            // launcher sends the event again and it is kept once.
            if (!c || c->serial != done.serial || c->phase != Connection::Phase::waiting) continue;
            // Looks at `stopping_` again, since a stop may have come after the request was taken.
            answer_now(*c, done.stored ? stored() : unavailable(), c->keep_alive && !stopping_);
            progress(*c);
        }
    }

    // Takes no new connection or request; what waits for the database is
    // still answered.
    void stop() {
        signalfd_siginfo info{};
        // Drains the descriptor for the same reason as in deliver(): while a signal is pending in
        // it, epoll_wait would return immediately.
        while (::read(signals_.get(), &info, sizeof info) == sizeof info) {}
        stopping_ = true;
        listener_ = Fd();
        for (auto& slot : slots_) {
            if (!slot) continue;
            slot->keep_alive = false;
            // Half-read requests are given up. Connections waiting or writing finish their answer
            // and then close, as keep_alive is now false. drop() empties a slot without resizing
            // the vector, so the loop over it stays valid.
            if (slot->phase == Connection::Phase::reading) drop(*slot);
        }
    }

    void expire() {
        auto now = Clock::now();
        // The list is in order of deadline, so the first one still ahead ends the search.
        // Receiving bytes doesn't renew a deadline, and a sender that trickles its request is
        // closed all the same.
        while (Connection* c = deadlines_.first()) {
            if (c->deadline > now) break;
            drop(*c);
        }
    }

    // A reference, so the opener must outlive the loop; the options are copied.
    const StoreOpener& open_store_;
    std::unique_ptr<Store> store_;
    ServerOptions options_;
    Fd listener_, epoll_, wake_, signals_;
    // Declared after the store and the eventfd, so on an early return from run() it is destroyed
    // before them.
    std::optional<Writer> writer_;
    // Held by pointer because the deadline list links connections by address, which must not
    // change when this vector grows.
    std::vector<std::unique_ptr<Connection>> slots_; // by descriptor
    Deadlines deadlines_;
    std::size_t open_ = 0;
    std::uint64_t serial_ = 0;
    bool stopping_ = false;
};

} // namespace

Result<void> serve(const StoreOpener& open, const ServerOptions& options) {
    Loop loop(open, options);
    return loop.run();
}

} // namespace talvenor::collect
