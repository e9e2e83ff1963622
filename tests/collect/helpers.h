#pragma once
// What the collector's tests share: a fresh database on each store (SQLite
// always, PostgreSQL when the test stage has started a server and named it in
// TALVENOR_TEST_POSTGRES), the real talvenor-collect program, and a raw HTTP
// client that sends exactly the bytes a case asks for.

#include <string>
#include <vector>

#include "collect/event.h"
#include "collect/store.h"
#include "support/fixtures.h"

namespace talvenor::test {

// The stores the tests run on: "sqlite", and "postgres" when a server is there.
std::vector<std::string> stores();

// One empty database of a store, removed again by the destructor.
class Database {
public:
    explicit Database(const std::string& store);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // What talvenor-collect's --database takes.
    const std::string& where() const { return where_; }
    std::unique_ptr<collect::Store> open() const;
    // Every event stored, in event code order.
    std::vector<collect::Event> events() const;
    // Holds the database's write lock until the returned handle goes.
    std::shared_ptr<void> hold_writes() const;

private:
    std::string store_;
    TempDir dir_;
    std::string where_;
    std::string name_; // PostgreSQL's database name
};

struct Ran {
    int status = -1;
    std::string out, err;
};

// Runs talvenor-collect to its end.
Ran run_collect(std::vector<std::string> args);

// talvenor-collect serve on a free port of 127.0.0.1, ended with SIGTERM by
// the destructor, which fails the test unless it then exits with status 0.
class Serving {
public:
    explicit Serving(const Database& database, std::vector<std::string> extra = {});
    ~Serving();
    Serving(const Serving&) = delete;
    Serving& operator=(const Serving&) = delete;

    int port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/measure"; }
    // Kills it with SIGKILL, at once.
    void kill();
    // What it wrote on standard error so far.
    std::string errors() const;

private:
    TempDir dir_;
    int pid_ = -1;
    int port_ = 0;
};

struct Answer {
    int status = 0; // 0: the connection closed without an answer
    std::string head;
    std::string body;
};

// One connection to 127.0.0.1:port that sends raw request bytes.
class Client {
public:
    explicit Client(int port);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void send(std::string_view bytes);
    // Half-closes: the collector reads the end after what was sent.
    void finish_sending();
    // Reads one answer; waits at most 30 s, a bound for a broken collector,
    // never part of a check.
    Answer answer();
    Answer exchange(std::string_view request) {
        send(request);
        return answer();
    }
    // True once the collector has closed the connection; waits at most 30 s.
    bool closed_by_peer() { return closed_by_peer_within(30000); }
    // The same, waiting at most `ms` milliseconds.
    bool closed_by_peer_within(int ms);

private:
    int fd_ = -1;
    std::string buffered_;
};

// A POST /measure of `body` with the launcher's headers.
std::string post(std::string_view body, std::string_view content_type = "application/json");

// A message in the launcher's own form.
collect::Event event(std::string client, std::string id, std::uint64_t at, std::string kind,
                     std::string version = "1.0.0", std::uint64_t elapsed = 0, std::uint64_t amount = 0,
                     std::string label = "");
std::string message(const collect::Event& event);

// A client or event code made from a small number, for readable cases.
std::string code(unsigned n);

} // namespace talvenor::test
