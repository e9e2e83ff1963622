/*
 * Picks the database from the prefix of the given string and words the refusal of a schema newer
 * than this program knows.
 */
#include "collect/store.h"

namespace talvenor::collect {

Result<std::unique_ptr<Store>> open_store(std::string_view where, const StoreOptions& options) {
    if (where.starts_with("postgresql://") || where.starts_with("postgres://"))
        return open_postgres(std::string(where), options);
    // SQLite would accept an empty path and open a temporary database that is deleted on close.
    if (where.empty()) return Error("no database given");
    return open_sqlite(std::string(where), options);
}

std::string schema::too_new(std::uint64_t found) {
    return "the database has schema version " + std::to_string(found) + ", newer than this collector's " +
           std::to_string(VERSION) + "; use a newer talvenor-collect";
}

} // namespace talvenor::collect
