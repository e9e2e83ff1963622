/*
 * Walks a directory tree once, turns each regular file into an entry with its relative path and
 * size, and sorts the result. The first entry that cannot be listed ends the walk with an error,
 * so a caller gets the whole list or none.
 */
#include "publish_lib/walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

Result<std::vector<GameFile>> game_files(const fs::path& given) {
    std::vector<GameFile> files;
    std::error_code ec;
    fs::path dir = fs::absolute(given, ec).lexically_normal();
    if (ec) return Error("cannot read game directory " + given.string() + ": " + ec.message());
    // A trailing slash survives normalization as an empty last component: "/srv/game/" becomes
    // "/srv/game" here, while "/" stays as it is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return Error("cannot read game directory " + dir.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& location = it->path();
        // lstat, so that a link is seen as a link and never followed.
        struct stat info {};
        if (::lstat(location.c_str(), &info) != 0) return Error::from_errno("cannot read " + location.string(), errno);
        if (S_ISDIR(info.st_mode)) continue;
        if (S_ISLNK(info.st_mode))
            return Error(location.string() + " is a symbolic link; copy its target into the game directory instead");
        if (!S_ISREG(info.st_mode)) return Error(location.string() + " is not a regular file");
        std::string path = location.lexically_relative(dir).generic_string();
        if (!is_utf8(path)) return Error(location.string() + ": file name is not UTF-8");
        files.push_back({std::move(path), location, static_cast<std::uint64_t>(info.st_size)});
    }
    // A failed increment turns the iterator into the end iterator, so the loop can finish normally
    // with ec set; without this check a partial list would pass as complete.
    if (ec) return Error("cannot read game directory " + dir.string() + ": " + ec.message());
    // Directory order is unspecified. Bytes decide here, so "a-b" precedes "a/b".
    std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
    return files;
}

} // namespace talvenor::publish
