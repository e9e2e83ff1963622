/*
 * Finds, describes and moves the folder that holds the games. games_root and folder_operation both
 * run resume_move before they read the chosen folder, so neither answers from a half-finished
 * move. A move ends by calling folder_operation, which makes its reply describe the new place.
 */
#include "main/work_folder.h"

#include <atomic>

#include "lib/channel/games_folder.h"
#include "lib/channel/move.h"
#include "lib/channel/paths.h"
#include "lib/install/space.h"
#include "main/apply_reporter.h"
#include "main/border.h"

namespace talvenor {

namespace fs = std::filesystem;

Result<fs::path> games_root(const fs::path& data) {
    TRY(resume_move(data));
    GamesFolder folder = TRY(read_games_folder(data));
    if (!folder_available(folder)) return unavailable_folder(folder.path);
    return folder.path;
}

// Unlike in games_root, an unavailable folder is no error here: the reply still names the path,
// with "available" false and "free" null.
Result<nlohmann::json> folder_operation(const fs::path& data) {
    TRY(resume_move(data));
    GamesFolder folder = TRY(read_games_folder(data));
    bool available = folder_available(folder);
    nlohmann::json reply = nlohmann::json::object();
    reply["available"] = available;
    reply["free"] = nullptr;
    if (auto free = free_space(folder.path); available && free) reply["free"] = "Свободно " + size_text(*free);
    reply["path"] = folder.path.string();
    return reply;
}

Result<nlohmann::json> move_operation(const fs::path& data, const fs::path& target, const Host& host) {
    // A move cannot be paused; the reporter only spaces the events.
    static const std::atomic<bool> NEVER_PAUSED{false};
    ApplyReporter reporter(
        [&](const Progress& progress) -> Result<void> {
            host.emit("progress", progress.to_json());
            return {};
        },
        NEVER_PAUSED);
    // std::ref passes this reporter itself, not a copy; it lives on this stack frame until
    // move_games has returned.
    TRY(move_games(data, target, std::ref(reporter)));
    return folder_operation(data);
}

Result<std::string> work_move(const fs::path& target, const Host& host) {
    return guarded([&]() -> Result<std::string> {
        fs::path data = TRY(data_dir());
        nlohmann::json reply = TRY(move_operation(data, target, host));
        // A path need not be valid UTF-8, and the default error handler would throw on such bytes;
        // this one substitutes them.
        return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    });
}

} // namespace talvenor
