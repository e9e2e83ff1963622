// The default store: one SQLite file in write-ahead-log mode. Every commit
// flushes the log to disk (synchronous=FULL), so a transaction that returned
// survives a crash of the collector and of the machine.

#include <sqlite3.h>

#include <filesystem>
#include <memory>

#include "collect/store.h"

namespace talvenor::collect {

namespace {

// Keeps events in an SQLite table behind the Store interface. Opening runs in a fixed order:
// connection, lock wait, log mode, schema upgrade, then the prepared statements, which compile
// only once the table exists. Later calls share those statements by binding values, stepping and
// resetting, so calls must not overlap. A batch of changes runs in one explicit transaction, while
// a lone forget or prune commits as a single statement. Errors travel up as Result values that
// carry SQLite's message.
struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using Database = std::unique_ptr<sqlite3, CloseDatabase>;
using Statement = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// Copies SQLite's message at once, because the next call on the connection, such as a ROLLBACK,
// would overwrite it.
Error failure(sqlite3* db, std::string_view what) { return Error(std::string(what) + ": " + sqlite3_errmsg(db)); }

// The std::string copy supplies the terminating zero that a string_view lacks. Statements
// separated by semicolons run in turn, and any rows they return are dropped.
Result<void> exec(sqlite3* db, std::string_view sql) {
    if (sqlite3_exec(db, std::string(sql).c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        return failure(db, "SQLite");
    return {};
}

Result<Statement> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &statement, nullptr) != SQLITE_OK)
        return failure(db, "SQLite");
    return Statement(statement);
}

// SQLITE_STATIC makes SQLite keep the pointer without copying, so the text must live unchanged
// until step has run and cleared the bindings. An empty std::string has a non-null pointer and is
// stored as empty text, not as NULL.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// SQLite integers are signed. column_integer casts the bits back unchanged, but SQL compares them
// as signed, so a range bound has to stay below 2^63.
void bind_integer(sqlite3_stmt* statement, int index, std::uint64_t value) {
    sqlite3_bind_int64(statement, index, static_cast<sqlite3_int64>(value));
}

// Runs a prepared statement that returns no rows, then resets it for reuse.
Result<void> step(sqlite3* db, sqlite3_stmt* statement) {
    int code = sqlite3_step(statement);
    // The reset keeps the error message that failure reads below; clearing the bindings drops the
    // pointers into the caller's strings.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (code != SQLITE_DONE) return failure(db, "SQLite");
    return {};
}

// The text is fetched before its byte count, since fetching may convert the value. NULL becomes an
// empty string.
std::string column_text(sqlite3_stmt* statement, int index) {
    auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, index));
    return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, index))) : std::string();
}

std::uint64_t column_integer(sqlite3_stmt* statement, int index) {
    return static_cast<std::uint64_t>(sqlite3_column_int64(statement, index));
}

class SqliteStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& path, const StoreOptions& options) {
        sqlite3* raw = nullptr;
        int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (options.create ? SQLITE_OPEN_CREATE : 0);
        int code = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
        // SQLite usually returns a handle even when opening fails, and that handle must be closed
        // too, so it gets its owner before the code is checked.
        Database db(raw);
        std::error_code ec;
        if (code != SQLITE_OK && !options.create && !std::filesystem::exists(path, ec))
            return Error("no database at " + path + " (talvenor-collect serve creates it)");
        if (code != SQLITE_OK)
            return Error("cannot open " + path + ": " + (raw ? sqlite3_errmsg(raw) : sqlite3_errstr(code)));
        sqlite3_busy_timeout(db.get(), static_cast<int>(options.wait.count()));
        // The log mode is kept in the file; synchronous is per connection.
        TRY(context(exec(db.get(), "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"), path));
        TRY(context(upgrade(db.get()), path));
        std::unique_ptr<SqliteStore> store(new SqliteStore(std::move(db)));
        TRY(context(store->prepare_all(), path));
        return std::unique_ptr<Store>(std::move(store));
    }

    Result<void> apply(std::span<const Change> changes, std::uint64_t received) override {
        sqlite3* db = db_.get();
        // IMMEDIATE takes the write lock here, so waiting for another writer comes before the
        // first change.
        TRY(exec(db, "BEGIN IMMEDIATE"));
        for (const Change& change : changes) {
            // Order matters: add then forget for one client leaves nothing, while forget then add
            // keeps the new event. An id already stored is skipped and counts as success.
            auto done = change.kind == Change::Kind::add ? add(change.event, received) : erase(change.event.client);
            if (!done) {
                (void)exec(db, "ROLLBACK");
                return done.error();
            }
        }
        // A COMMIT that fails as busy leaves the transaction open, and the next BEGIN would then
        // be refused.
        if (auto committed = exec(db, "COMMIT"); !committed) {
            (void)exec(db, "ROLLBACK");
            return committed.error();
        }
        return {};
    }

    Result<std::uint64_t> forget(std::string_view client) override {
        TRY(erase(std::string(client)));
        // Counts the rows of the last completed DELETE, so no other change may come between; 0
        // when nothing matched.
        return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
    }

    Result<std::uint64_t> prune(std::uint64_t received) override {
        bind_integer(prune_.get(), 1, received);
        TRY(step(db_.get(), prune_.get()));
        return static_cast<std::uint64_t>(sqlite3_changes64(db_.get()));
    }

    Result<void> scan(std::uint64_t from, std::uint64_t to, const std::function<void(const Event&)>& visit) override {
        sqlite3_stmt* statement = scan_.get();
        bind_integer(statement, 1, from);
        bind_integer(statement, 2, to);
        int code;
        while ((code = sqlite3_step(statement)) == SQLITE_ROW) {
            // The Event lives only for this call, so a visitor copies what it keeps. It must not
            // call scan on the same store, which would disturb the running statement.
            visit(Event{
                .client = column_text(statement, 0),
                .id = column_text(statement, 1),
                .at = column_integer(statement, 2),
                .kind = column_text(statement, 3),
                .os = column_text(statement, 4),
                .version = column_text(statement, 5),
                .elapsed = column_integer(statement, 6),
                .amount = column_integer(statement, 7),
                .label = column_text(statement, 8),
            });
        }
        // Ends the read, also after an error; a read left open would hold back the log's
        // checkpoints.
        sqlite3_reset(statement);
        if (code != SQLITE_DONE) return failure(db_.get(), "SQLite");
        return {};
    }

private:
    explicit SqliteStore(Database db) : db_(std::move(db)) {}

    // The schema's version is SQLite's user_version; steps not yet applied
    // run in one transaction with the new version.
    static Result<void> upgrade(sqlite3* db) {
        // The write lock is taken before the version is read, so of two processes opening a new
        // file the second waits and then finds the schema in place.
        TRY(exec(db, "BEGIN IMMEDIATE"));
        auto done = [&]() -> Result<void> {
            auto query = TRY(prepare(db, "PRAGMA user_version"));
            if (sqlite3_step(query.get()) != SQLITE_ROW) return failure(db, "SQLite");
            auto found = static_cast<std::uint64_t>(sqlite3_column_int64(query.get(), 0));
            query.reset();
            if (found > schema::VERSION) return Error(schema::too_new(found));
            // A new file reports version 0, so with one step in the list STEPS[0] runs and the
            // version becomes 1; at 1 nothing runs. A failed step rolls back the tables and the
            // version together.
            for (std::size_t step = found; step < schema::VERSION; ++step) TRY(exec(db, schema::STEPS[step]));
            if (found < schema::VERSION) TRY(exec(db, "PRAGMA user_version=" + std::to_string(schema::VERSION)));
            return exec(db, "COMMIT");
        }();
        if (!done) (void)exec(db, "ROLLBACK");
        return done;
    }

    Result<void> prepare_all() {
        insert_ =
            TRY(prepare(db_.get(), "INSERT INTO events (" + std::string(schema::COLUMNS) +
                                       ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" + std::string(schema::CONFLICT)));
        forget_ = TRY(prepare(db_.get(), "DELETE FROM events WHERE client = ?"));
        prune_ = TRY(prepare(db_.get(), "DELETE FROM events WHERE received < ?"));
        // The column order here, client before id, is the one scan reads by index, not that of
        // schema::COLUMNS.
        scan_ = TRY(prepare(db_.get(),
                            "SELECT client, id, at, kind, os, version, elapsed, amount, label"
                            " FROM events WHERE at >= ? AND at < ?"));
        return {};
    }

    Result<void> add(const Event& e, std::uint64_t received) {
        sqlite3_stmt* s = insert_.get();
        // The indexes follow schema::COLUMNS; received is the fourth and comes from the caller,
        // not the event.
        bind_text(s, 1, e.id);
        bind_text(s, 2, e.client);
        bind_integer(s, 3, e.at);
        bind_integer(s, 4, received);
        bind_text(s, 5, e.kind);
        bind_text(s, 6, e.os);
        bind_text(s, 7, e.version);
        bind_integer(s, 8, e.elapsed);
        bind_integer(s, 9, e.amount);
        bind_text(s, 10, e.label);
        return step(db_.get(), s);
    }

    Result<void> erase(const std::string& client) {
        bind_text(forget_.get(), 1, client);
        return step(db_.get(), forget_.get());
    }

    // Declared after the database, so they are finalised before it closes.
    Database db_;
    Statement insert_, forget_, prune_, scan_;
};

} // namespace

Result<std::unique_ptr<Store>> open_sqlite(const std::string& path, const StoreOptions& options) {
    return SqliteStore::open(path, options);
}

} // namespace talvenor::collect
