/*
 * Finds, records and checks the folder that holds the channel directories. Reading and saving
 * share one parser and one normal form, so paths from either can be compared directly. The
 * `chosen` flag worked out on reading decides whether `folder_available` looks at the disk at all.
 */
#include "lib/channel/games_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_text.h"
#include "base/record_reader.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Links are not followed, so a dangling link in the record's place still counts as a record and is
// not taken for "no record".
bool entry_exists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// The record's path, or none when the text is not a record of a folder.
std::optional<fs::path> parse_record(std::string_view text) {
    static constexpr record::Field FIELDS[] = {{"path", record::Type::text}};
    static constexpr record::Schema SCHEMA = {"GamesFolder", FIELDS, record::Form::object, record::Unknown::ignored};
    auto values = record::read_texts(text, SCHEMA);
    if (!values) return std::nullopt;
    fs::path folder = *(*values)[0];
    // A relative path would change its meaning with the working directory.
    if (!folder.is_absolute()) return std::nullopt;
    return folder;
}

} // namespace

fs::path default_games_folder(const fs::path& data) { return folder_path(data / "games"); }

fs::path folder_path(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::absolute(path, ec);
    if (ec) out = path;
    out = out.lexically_normal();
    // Normalising keeps a trailing slash as an empty last name: "/mnt/./disk/" becomes
    // "/mnt/disk/", then "/mnt/disk" here. The root "/" has no relative part and stays whole.
    if (out.filename().empty() && out.has_relative_path()) out = out.parent_path();
    return out;
}

Result<GamesFolder> read_games_folder(const fs::path& data) {
    fs::path file = data / GAMES_RECORD;
    if (!entry_exists(file)) return GamesFolder{default_games_folder(data), false};
    std::string text = TRY(read_file(file));
    auto folder = parse_record(text);
    if (!folder) return Error("Повреждён файл " + file.string());
    // A record may name the default folder again, after a move back there.
    fs::path chosen = folder_path(*folder);
    return GamesFolder{chosen, chosen != default_games_folder(data)};
}

Result<void> save_games_folder(const fs::path& data, const fs::path& folder) {
    // Tested on the path as given, since `folder_path` would turn a relative one into an absolute
    // one.
    if (!folder.is_absolute()) return Error("Недопустимое имя папки: " + folder.string());
    fs::path stored = folder_path(folder);
    std::string text = json::text_record({{"path", stored.string()}});
    // An empty result also differs from `stored`, so a path that does not survive the round trip
    // is refused before the old record is replaced.
    if (parse_record(text) != stored) return Error("Недопустимое имя папки: " + folder.string());
    return save(data / GAMES_RECORD, text);
}

bool folder_available(const GamesFolder& folder) {
    if (!folder.chosen) return true;
    if (!is_dir(folder.path)) return false;
    if (entry_exists(folder.path / GAMES_MARK)) return true;
    // A folder without the mark still counts when it holds a channel directory; a plain file named
    // "beta" does not.
    for (const char* channel : CHANNELS)
        if (is_dir(folder.path / channel)) return true;
    return false;
}

Error unavailable_folder(const fs::path& folder) { return Error("Папка игры недоступна: " + folder.string()); }

Result<void> mark_games_folder(const fs::path& folder) { return save(folder / GAMES_MARK, ""); }

// The result is dropped, so a mark that is already gone or cannot be removed goes unreported.
void unmark_games_folder(const fs::path& folder) { ::unlink((folder / GAMES_MARK).c_str()); }

} // namespace talvenor
