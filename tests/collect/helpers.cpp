/*
 * Runs the collector program as a real child process and talks to it over plain loopback sockets.
 * Database supplies the storage; Serving starts the program on it and learns the port from its
 * first output line; a Client then connects to that port. Requests are built as text and replies
 * parsed by hand, so tests control each byte sent. Stored events are checked by opening the same
 * database directly, beside the running server. Destructors close the sockets, stop the server and
 * check its exit, and drop a PostgreSQL database.
 */
#include "collect/helpers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <pqxx/pqxx>

#include "usage/internal.h"

extern char** environ;

namespace talvenor::test {

namespace fs = std::filesystem;

namespace {

// An empty variable counts as unset, so that null alone stands for no PostgreSQL server.
const char* postgres_admin() {
    const char* url = std::getenv("TALVENOR_TEST_POSTGRES");
    return url && *url ? url : nullptr;
}

// The admin address with another database name.
std::string with_database(std::string url, const std::string& name) { return url.substr(0, url.rfind('/') + 1) + name; }

// Takes the arguments by value because argv points into these strings, which must live until
// posix_spawn returns. When out_pipe is 0 or more, out is not used.
pid_t start(std::vector<std::string> args, const fs::path& out, const fs::path& err, int out_pipe = -1) {
    args.insert(args.begin(), TALVENOR_COLLECT_PROGRAM);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (out_pipe >= 0) {
        // dup2 clears close-on-exec on descriptor 1, so a pipe opened with O_CLOEXEC reaches the
        // child only as its standard output.
        posix_spawn_file_actions_adddup2(&actions, out_pipe, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed) throw std::runtime_error("cannot start talvenor-collect");
    return pid;
}

// Waits until fd is readable, by default at most 30 s.
bool readable(int fd, int ms = 30000) {
    pollfd p{fd, POLLIN, 0};
    // A time-out gives 0 and an error -1, both false. A hang-up counts as readable, so the
    // caller's next read reports the end.
    return ::poll(&p, 1, ms) == 1;
}

} // namespace

std::vector<std::string> stores() {
    std::vector<std::string> names = {"sqlite"};
    if (postgres_admin()) names.push_back("postgres");
    return names;
}

Database::Database(const std::string& store) : store_(store) {
    if (store == "sqlite") {
        where_ = (dir_ / "events.sqlite").string();
        return;
    }
    static std::atomic<unsigned> counter = 0;
    // The process id keeps parallel test processes apart, the counter the databases within one:
    // process 4711 makes collect_4711_0, then collect_4711_1.
    name_ = "collect_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    pqxx::connection admin(postgres_admin());
    // PostgreSQL refuses CREATE DATABASE inside a transaction block, hence nontransaction.
    pqxx::nontransaction(admin).exec0("CREATE DATABASE " + name_);
    where_ = with_database(postgres_admin(), name_);
}

Database::~Database() {
    if (name_.empty()) return;
    try {
        pqxx::connection admin(postgres_admin());
        // FORCE ends sessions still connected, which would otherwise make the drop fail.
        pqxx::nontransaction(admin).exec0("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
    } catch (const std::exception&) {
        // The server goes with the stage's temporary directory anyway.
    }
}

std::unique_ptr<collect::Store> Database::open() const {
    auto store = collect::open_store(where_, {.create = true});
    if (!store) throw std::runtime_error(store.error().text());
    return std::move(*store);
}

std::vector<collect::Event> Database::events() const {
    std::vector<collect::Event> found;
    auto done = open()->scan(0, collect::INTEGER_MAX, [&](const collect::Event& e) { found.push_back(e); });
    if (!done) throw std::runtime_error(done.error().text());
    // Sorted so that comparisons do not depend on the order in which a store scans.
    std::ranges::sort(found, {}, &collect::Event::id);
    return found;
}

// The returned pointer is the lock: dropping its last copy rolls back and closes the connection.
std::shared_ptr<void> Database::hold_writes() const {
    open(); // the schema is in place before it is locked
    if (store_ == "sqlite") {
        sqlite3* db = nullptr;
        sqlite3_open(where_.c_str(), &db);
        // EXCLUSIVE takes the lock at once; a plain BEGIN would wait for the first statement that
        // touches the database.
        if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
            throw std::runtime_error(sqlite3_errmsg(db));
        return std::shared_ptr<void>(db, [](void* p) {
            sqlite3_exec(static_cast<sqlite3*>(p), "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(static_cast<sqlite3*>(p));
        });
    }
    // Members are destroyed in reverse order, so the uncommitted work rolls back while its
    // connection still exists.
    struct Held {
        pqxx::connection connection;
        pqxx::work work;
        explicit Held(const std::string& url) : connection(url), work(connection) {
            work.exec0("LOCK TABLE events IN ACCESS EXCLUSIVE MODE");
        }
    };
    return std::make_shared<Held>(where_);
}

Ran run_collect(std::vector<std::string> args) {
    TempDir dir;
    pid_t pid = start(std::move(args), dir / "out", dir / "err");
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Output goes to files rather than pipes, so the child cannot stall on a full pipe while
    // waitpid blocks. Death by a signal gives -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "out"), read_file(dir / "err")};
}

Serving::Serving(const Database& database, std::vector<std::string> extra) {
    std::vector<std::string> args = {"serve", "--database", database.where(), "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // This process closes its copy of the write end straight after; otherwise a child that died
    // early would leave the loop below waiting for its time-out instead of seeing the end.
    pid_ = start(args, {}, dir_ / "err", pipe_fds[1]);
    ::close(pipe_fds[1]);
    std::string line;
    char c;
    while (readable(pipe_fds[0]) && ::read(pipe_fds[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(pipe_fds[0]);
    auto colon = line.rfind(':');
    if (!line.starts_with("listening on ") || colon == std::string::npos) {
        // The destructor does not run when a constructor throws, so the child is ended here.
        kill();
        throw std::runtime_error("talvenor-collect serve did not start: " + errors());
    }
    port_ = std::stoi(line.substr(colon + 1));
}

Serving::~Serving() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // An orderly end; a sanitizer's report, too, ends it otherwise.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "talvenor-collect serve ended with status " << status << ": " << errors();
}

void Serving::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Keeps the destructor from signalling a reaped process and from reporting this death as a
    // failure.
    pid_ = -1;
}

std::string Serving::errors() const { return read_file(dir_ / "err"); }

Client::Client(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        throw std::runtime_error("cannot connect to the collector");
}

Client::~Client() { ::close(fd_); }

void Client::send(std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; SIGPIPE would end the
        // test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return; // the collector closed; answer() tells
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

void Client::finish_sending() { ::shutdown(fd_, SHUT_WR); }

// Bytes past the first answer stay in buffered_ for the next call, which is how several answers on
// one connection are told apart.
Answer Client::answer() {
    Answer answer;
    auto more = [&] {
        char chunk[4096];
        if (!readable(fd_)) return false;
        ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
        return true;
    };
    std::size_t end;
    while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
        if (!more()) return answer;
    answer.head = buffered_.substr(0, end + 4);
    // "HTTP/1.1 " is nine characters, so "HTTP/1.1 204" yields 204.
    answer.status = std::stoi(answer.head.substr(9, 3));
    std::size_t length = 0;
    if (auto at = answer.head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(answer.head.substr(at + 16));
    while (buffered_.size() < end + 4 + length)
        if (!more()) break;
    answer.body = buffered_.substr(end + 4, length);
    buffered_.erase(0, end + 4 + length);
    return answer;
}

// False when the time runs out, but also when a byte arrives; that byte is consumed and never
// reaches answer().
bool Client::closed_by_peer_within(int ms) {
    char c;
    return readable(fd_, ms) && ::recv(fd_, &c, 1, 0) <= 0;
}

std::string post(std::string_view body, std::string_view content_type) {
    return "POST /measure HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + std::string(content_type) +
           "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

collect::Event event(std::string client, std::string id, std::uint64_t at, std::string kind, std::string version,
                     std::uint64_t elapsed, std::uint64_t amount, std::string label) {
    return {std::move(client),  std::move(id), at,     std::move(kind), "linux",
            std::move(version), elapsed,       amount, std::move(label)};
}

std::string message(const collect::Event& e) {
    // Uses the launcher's own encoder, so an empty label is left out here too.
    return usage::encode(usage::Message{e.client, e.id, e.at, e.kind, e.os, e.version, e.elapsed, e.amount, e.label});
}

// Pads to 32 digits: code(12) is thirty zeros and "12". Equal length makes text order match
// numeric order.
std::string code(unsigned n) {
    std::string digits = std::to_string(n);
    return std::string(32 - digits.size(), '0') + digits;
}

} // namespace talvenor::test
