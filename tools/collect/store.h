#pragma once
// Where the events live, behind one small interface: SQLite in one file by
// default, PostgreSQL for a studio whose collectors on several hosts share
// one database. Each store creates and upgrades its own schema when opened.
// A store is used by one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "collect/event.h"

namespace talvenor::collect {

// One change the collector makes: store an event (kept once per event code),
// or delete every event of one client code.
struct Change {
    enum class Kind { add, forget };
    Kind kind = Kind::add;
    Event event; // for forget, only its client code counts
};

struct StoreOptions {
    // How long a statement waits for a lock held by another writer before
    // it fails; the collector keeps this below the launcher's 5 s limit.
    std::chrono::milliseconds wait = std::chrono::seconds(30);
    // Whether a missing SQLite file is created. Only the server creates one:
    // a report or a deletion on a mistyped path must not leave an empty
    // database behind and answer as if it had found one.
    bool create = false;
};

class Store {
public:
    virtual ~Store() = default;

    // Applies the changes in order in one transaction, with `received` (the
    // collector's clock, seconds since 1970) as the arrival of the added
    // events. On success every change is on disk and survives a crash.
    virtual Result<void> apply(std::span<const Change> changes, std::uint64_t received) = 0;
    // Deletes the events of one client code; the count deleted.
    virtual Result<std::uint64_t> forget(std::string_view client) = 0;
    // Deletes the events that arrived before `received`; the count deleted.
    virtual Result<std::uint64_t> prune(std::uint64_t received) = 0;
    // Visits every event whose "at" lies in [from, to), in no fixed order.
    virtual Result<void> scan(std::uint64_t from, std::uint64_t to, const std::function<void(const Event&)>& visit) = 0;
};

// A "postgresql://" or "postgres://" connection string opens PostgreSQL;
// anything else is the path of an SQLite database file, created when missing
// if the options say so.
Result<std::unique_ptr<Store>> open_store(std::string_view where, const StoreOptions& options = {});

Result<std::unique_ptr<Store>> open_sqlite(const std::string& path, const StoreOptions& options);
Result<std::unique_ptr<Store>> open_postgres(const std::string& url, const StoreOptions& options);

// The statements both databases share: their SQL is close enough that one
// text serves, with `?` placeholders where SQLite binds and PostgreSQL's
// store writes literals.
namespace schema {
// The schema's versions in order; a database at version n has had the first
// n steps applied.
inline constexpr std::string_view STEPS[] = {
    "CREATE TABLE events ("
    " id TEXT PRIMARY KEY,"
    " client TEXT NOT NULL,"
    " at BIGINT NOT NULL,"
    " received BIGINT NOT NULL,"
    " kind TEXT NOT NULL,"
    " os TEXT NOT NULL,"
    " version TEXT NOT NULL,"
    " elapsed BIGINT NOT NULL,"
    " amount BIGINT NOT NULL,"
    " label TEXT NOT NULL);"
    "CREATE INDEX events_client ON events (client);"
    "CREATE INDEX events_at ON events (at);"
    "CREATE INDEX events_received ON events (received);",
};
inline constexpr std::size_t VERSION = std::size(STEPS);

inline constexpr std::string_view COLUMNS = "id, client, at, received, kind, os, version, elapsed, amount, label";
inline constexpr std::string_view CONFLICT = " ON CONFLICT (id) DO NOTHING";

std::string too_new(std::uint64_t found);
} // namespace schema

} // namespace talvenor::collect
