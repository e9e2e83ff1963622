/*
 * Takes a channel directory's lock on condition that the record names the same games folder before
 * and after, and otherwise removes the directories that were missing beforehand.
 */
#include "lib/channel/channel_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "lib/channel/games_folder.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

Result<void> still_chosen(const fs::path& data, const fs::path& games) {
    GamesFolder chosen = TRY(read_games_folder(data));
    // The recorded path comes back in `folder_path` form, so `games` must have that form too:
    // "/a/games/" would count as a different folder.
    if (chosen.path != games) return Error("Папка игры сменилась: " + chosen.path.string());
    return {};
}

// Any failure other than ENOENT counts as present, so a directory that could not be examined is
// never removed afterwards.
bool missing(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

} // namespace

Result<Lock> lock_chosen(const fs::path& data, const fs::path& games, std::string_view channel) {
    TRY(still_chosen(data, games));
    fs::path channel_dir = games / channel;
    // Noted before `lock`, which creates what is absent.
    bool made_games = missing(games), made_channel = missing(channel_dir);
    Lock held = TRY(lock(channel_dir));
    auto checked = still_chosen(data, games);
    if (checked) return held;
    // The move switched between the two checks, and had emptied the old
    // folder before the lock made it again.
    if (made_channel) {
        ::unlink((channel_dir / "update.lock").c_str());
        ::rmdir(channel_dir.c_str());
    }
    // `rmdir` refuses a directory that is not empty, so anything else put there survives.
    if (made_games) ::rmdir(games.c_str());
    return checked.error();
}

} // namespace talvenor
