// The shared store: PostgreSQL, for collectors on several hosts. Each session
// asks for synchronous commits, so a returned transaction is on the server's
// disk whatever the server's default, and waits at most StoreOptions::wait
// for a lock. The library reports failures as exceptions; none leaves this
// file.

#include <pqxx/pqxx>

#include <optional>

#include "collect/store.h"

namespace talvenor::collect {

namespace {

// The advisory lock that serialises schema upgrades of collectors starting
// together against one database.
constexpr long long UPGRADE_LOCK = 0x74616c76; // "talv"
// Rows per INSERT statement: one round trip carries a whole group commit.
constexpr std::size_t ROWS_PER_INSERT = 512;

Error failure(const std::exception& e) {
    std::string text = e.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return Error("PostgreSQL: " + text);
}

// The value of `body`, or nothing, as a result.
template <class F>
auto as_result(F& body) -> Result<decltype(body())> {
    if constexpr (std::is_void_v<decltype(body())>) {
        body();
        return {};
    } else {
        return body();
    }
}

// Runs `body` and turns any exception into an error.
template <class F>
auto guarded(F&& body) -> Result<decltype(body())> {
    try {
        return as_result(body);
    } catch (const std::exception& e) {
        return failure(e);
    }
}

class PostgresStore final : public Store {
public:
    static Result<std::unique_ptr<Store>> open(const std::string& url, const StoreOptions& options) {
        std::unique_ptr<PostgresStore> store(new PostgresStore(url, options));
        TRY(store->connect());
        TRY(guarded([&] { store->upgrade(); }));
        return std::unique_ptr<Store>(std::move(store));
    }

    Result<void> apply(std::span<const Change> changes, std::uint64_t received) override {
        return retried([&] {
            pqxx::work work(*connection_);
            std::string insert;
            std::size_t rows = 0;
            auto flush = [&] {
                if (rows == 0) return;
                work.exec0(insert + std::string(schema::CONFLICT));
                insert.clear();
                rows = 0;
            };
            for (const Change& change : changes) {
                if (change.kind == Change::Kind::forget) {
                    flush();
                    work.exec0("DELETE FROM events WHERE client = " + work.quote(change.event.client));
                    continue;
                }
                insert += rows == 0 ? "INSERT INTO events (" + std::string(schema::COLUMNS) + ") VALUES " : ", ";
                insert += values(work, change.event, received);
                if (++rows == ROWS_PER_INSERT) flush();
            }
            flush();
            work.commit();
        });
    }

    Result<std::uint64_t> forget(std::string_view client) override {
        return retried([&] {
            pqxx::work work(*connection_);
            auto result = work.exec0("DELETE FROM events WHERE client = " + work.quote(std::string(client)));
            work.commit();
            return static_cast<std::uint64_t>(result.affected_rows());
        });
    }

    Result<std::uint64_t> prune(std::uint64_t received) override {
        return retried([&] {
            pqxx::work work(*connection_);
            auto result = work.exec0("DELETE FROM events WHERE received < " + std::to_string(received));
            work.commit();
            return static_cast<std::uint64_t>(result.affected_rows());
        });
    }

    Result<void> scan(std::uint64_t from, std::uint64_t to, const std::function<void(const Event&)>& visit) override {
        return retried([&] {
            pqxx::read_transaction work(*connection_);
            // A cursor, so a long range never sits in memory whole.
            pqxx::icursorstream rows(work,
                                     "SELECT client, id, at, kind, os, version, elapsed, amount, label FROM events"
                                     " WHERE at >= " +
                                         std::to_string(from) + " AND at < " + std::to_string(to),
                                     "events", 4096);
            pqxx::result block;
            while (rows >> block) {
                for (const auto& row : block) {
                    visit(Event{
                        .client = row[0].as<std::string>(),
                        .id = row[1].as<std::string>(),
                        .at = row[2].as<std::uint64_t>(),
                        .kind = row[3].as<std::string>(),
                        .os = row[4].as<std::string>(),
                        .version = row[5].as<std::string>(),
                        .elapsed = row[6].as<std::uint64_t>(),
                        .amount = row[7].as<std::uint64_t>(),
                        .label = row[8].as<std::string>(),
                    });
                }
            }
        });
    }

private:
    PostgresStore(std::string url, const StoreOptions& options) : url_(std::move(url)), options_(options) {}

    Result<void> connect() {
        connection_.reset();
        return guarded([&] {
            connection_.emplace(url_);
            pqxx::nontransaction session(*connection_);
            session.exec0("SET synchronous_commit = on");
            session.exec0("SET lock_timeout = " + std::to_string(options_.wait.count()));
        });
    }

    // Runs one transaction; after a lost connection (the server restarted,
    // an idle session was ended) it connects again and runs it once more.
    // Every change is idempotent, so a commit whose answer was lost may be
    // repeated.
    template <class F>
    auto retried(F&& body) -> Result<decltype(body())> {
        for (int attempt = 0;; ++attempt) {
            if (!connection_ || !connection_->is_open()) TRY(connect());
            try {
                return as_result(body);
            } catch (const pqxx::broken_connection& e) {
                connection_.reset();
                if (attempt == 1) return failure(e);
            } catch (const pqxx::in_doubt_error& e) {
                connection_.reset();
                if (attempt == 1) return failure(e);
            } catch (const std::exception& e) {
                return failure(e);
            }
        }
    }

    void upgrade() {
        pqxx::work work(*connection_);
        work.exec("SELECT pg_advisory_xact_lock(" + std::to_string(UPGRADE_LOCK) + ")");
        work.exec0("CREATE TABLE IF NOT EXISTS talvenor_schema (version BIGINT NOT NULL)");
        auto rows = work.exec("SELECT version FROM talvenor_schema");
        std::uint64_t found = rows.empty() ? 0 : rows[0][0].as<std::uint64_t>();
        if (found > schema::VERSION) throw std::runtime_error(schema::too_new(found));
        for (std::size_t step = found; step < schema::VERSION; ++step) work.exec0(std::string(schema::STEPS[step]));
        if (rows.empty())
            work.exec0("INSERT INTO talvenor_schema (version) VALUES (" + std::to_string(schema::VERSION) + ")");
        else if (found < schema::VERSION)
            work.exec0("UPDATE talvenor_schema SET version = " + std::to_string(schema::VERSION));
        work.commit();
    }

    static std::string values(pqxx::work& work, const Event& e, std::uint64_t received) {
        return "(" + work.quote(e.id) + ", " + work.quote(e.client) + ", " + std::to_string(e.at) + ", " +
               std::to_string(received) + ", " + work.quote(e.kind) + ", " + work.quote(e.os) + ", " +
               work.quote(e.version) + ", " + std::to_string(e.elapsed) + ", " + std::to_string(e.amount) + ", " +
               work.quote(e.label) + ")";
    }

    std::string url_;
    StoreOptions options_;
    std::optional<pqxx::connection> connection_;
};

} // namespace

Result<std::unique_ptr<Store>> open_postgres(const std::string& url, const StoreOptions& options) {
    return PostgresStore::open(url, options);
}

} // namespace talvenor::collect
