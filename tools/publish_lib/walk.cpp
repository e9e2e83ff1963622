/*
 * Walks a directory tree into a sorted list of regular files, testing each entry against the
 * exclude patterns before its type and name. The first entry that cannot be listed fails the whole
 * walk, so a caller gets a complete list or an error. The dot-file test is separate and works on
 * path text alone.
 */
#include "publish_lib/walk.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/utf8.h"

namespace talvenor::publish {

namespace fs = std::filesystem;

namespace {

bool excluded(const std::string& path, const std::string& name, const std::vector<std::string>& excludes) {
    return std::any_of(excludes.begin(), excludes.end(), [&](const std::string& pattern) {
        // With FNM_PATHNAME "*" does not cross a slash, so "*.tmp" misses "data/x.tmp" here and
        // matches it through the bare name below.
        return ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME) == 0 ||
               ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
    });
}

} // namespace

bool is_dot_file(std::string_view path) {
    for (std::size_t at = 0; at < path.size();) {
        // Looks only at the first character of each piece: "a/.b/c" is true, "a.b/c" is false.
        if (path[at] == '.') return true;
        std::size_t slash = path.find('/', at);
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return false;
}

Result<std::vector<GameFile>> game_files(const fs::path& given, const std::vector<std::string>& excludes) {
    std::vector<GameFile> files;
    std::error_code ec;
    fs::path dir = fs::absolute(given, ec).lexically_normal();
    if (ec) return Error("cannot read game directory " + given.string() + ": " + ec.message());
    // "game/" loses its empty last piece, while the root "/" has no relative part and stays as it
    // is.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
    fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec);
    if (ec) return Error("cannot read game directory " + dir.string() + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& location = it->path();
        std::string path = location.lexically_relative(dir).generic_string();
        // An excluded link or special file is skipped here, before the checks below could refuse
        // it.
        if (excluded(path, location.filename().string(), excludes)) {
            it.disable_recursion_pending(); // nothing for a file
            continue;
        }
        // lstat, so that a link is seen as a link and never followed.
        struct stat info {};
        if (::lstat(location.c_str(), &info) != 0) return Error::from_errno("cannot read " + location.string(), errno);
        // Directories get no entry of their own, so an empty one leaves no trace in the list.
        if (S_ISDIR(info.st_mode)) continue;
        if (S_ISLNK(info.st_mode))
            return Error(location.string() + " is a symbolic link; copy its target into the game directory instead");
        if (!S_ISREG(info.st_mode)) return Error(location.string() + " is not a regular file");
        if (!is_utf8(path)) return Error(location.string() + ": file name is not UTF-8");
        files.push_back(
            {std::move(path), location, static_cast<std::uint64_t>(info.st_size), (info.st_mode & 0111) != 0});
    }
    // A failed increment also ends the loop; without this test a partial list would pass as
    // complete.
    if (ec) return Error("cannot read game directory " + dir.string() + ": " + ec.message());
    std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
    return files;
}

} // namespace talvenor::publish
