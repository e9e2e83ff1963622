#include "lib/channel/move.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/files.h"
#include "base/json_text.h"
#include "base/record_reader.h"
#include "lib/catalogue/release.h"
#include "lib/channel/games_folder.h"
#include "lib/channel/state.h"
#include "lib/channel/tidy.h"
#include "lib/channel/tree_copy.h"
#include "lib/install/space.h"
#include "lib/install/verify.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

enum class Mode { rename, copy };

struct Journal {
    fs::path from;
    fs::path to;
    Mode mode = Mode::copy;
    // What of the target's own entries (its channel directories, its mark)
    // the move makes, as the target was before it: an undo removes these
    // and, from a channel directory that was there, only what it moved in.
    // Unknown in a journal of an earlier launcher, which made them all.
    std::optional<std::vector<std::string>> made;
    bool operator==(const Journal&) const = default;

    bool makes(std::string_view name) const { return !made || std::ranges::find(*made, name) != made->end(); }
};

std::string journal_text(const Journal& journal) {
    std::string from = journal.from.string(), to = journal.to.string();
    std::string_view mode = journal.mode == Mode::rename ? "rename" : "copy";
    if (!journal.made) return json::text_record({{"from", from}, {"to", to}, {"mode", mode}});
    return json::text_record({{"from", from}, {"to", to}, {"mode", mode}, {"made", *journal.made}});
}

Result<std::optional<Journal>> read_journal(const fs::path& data) {
    fs::path file = data / MOVE_JOURNAL;
    auto text = read_file(file);
    if (!text) {
        const Error* root = text.error().root_code();
        if (root && root->code() == ENOENT) return std::optional<Journal>();
        return text.error();
    }
    static constexpr record::Field FIELDS[] = {
        {"from", record::Type::text},
        {"to", record::Type::text},
        {"mode", record::Type::text},
        {"made", record::Type::text_list, record::Presence::optional},
    };
    static constexpr record::Schema SCHEMA = {"Journal", FIELDS, record::Form::object, record::Unknown::ignored};
    struct Fields : record::Sink {
        std::string from, to, mode;
        std::optional<std::vector<std::string>> made;
        void text(std::size_t field, std::string&& value) override {
            switch (field) {
            case 0: from = std::move(value); break;
            case 1: to = std::move(value); break;
            case 2: mode = std::move(value); break;
            default: made->push_back(std::move(value));
            }
        }
        void list(std::size_t) override { made.emplace(); }
    } fields;
    Error damaged("Повреждён файл " + file.string());
    if (!record::read(*text, SCHEMA, fields, record::Positions::omitted)) return damaged;
    if ((fields.mode != "rename" && fields.mode != "copy") || !fs::path(fields.from).is_absolute() ||
        !fs::path(fields.to).is_absolute() || fields.from == fields.to)
        return damaged;
    // Only names the move makes, since an undo deletes them.
    if (fields.made)
        for (const std::string& entry : *fields.made)
            if (entry != GAMES_MARK && std::ranges::find(CHANNELS, entry) == std::end(CHANNELS)) return damaged;
    Mode mode = fields.mode == "rename" ? Mode::rename : Mode::copy;
    return std::optional<Journal>(Journal{fields.from, fields.to, mode, std::move(fields.made)});
}

Result<void> drop_journal(const fs::path& data) {
    if (::unlink((data / MOVE_JOURNAL).c_str()) != 0 && errno != ENOENT)
        return Error::from_errno(errno, data / MOVE_JOURNAL);
    return sync_directory(data);
}

// Whether a folder of a journal can be worked on: the default one always
// (it is made when needed), a chosen one when it holds its mark or a channel
// directory. Anything else is left alone, above all an empty mount point
// whose disk is not plugged in: taking a lock there would make channel
// directories on the wrong disk.
bool usable(const fs::path& data, const fs::path& folder) {
    return folder_available(GamesFolder{folder, folder != default_games_folder(data)});
}

// The locks of both channel directories of a folder (creating them).
Result<void> lock_channels(const fs::path& folder, std::vector<Lock>& held) {
    for (const char* channel : CHANNELS) held.push_back(TRY(lock(folder / channel)));
    return {};
}

// The entries of a channel directory that move: all but the lock, which
// stays so that the old place is locked as long as the move runs, and the
// atomic writer's temporary files.
Result<std::vector<std::string>> moving_entries(const fs::path& channel_dir) {
    std::vector<std::string> names;
    auto dir = open_directory(channel_dir);
    if (!dir) {
        const Error* root = dir.error().root_code();
        if (root && root->code() == ENOENT) return names;
        return dir.error();
    }
    for (DirEntry& entry : TRY(naming(list_entries(dir->get()), channel_dir)))
        if (entry.name != LOCK_FILE && !is_temporary_name(entry.name)) names.push_back(std::move(entry.name));
    // The state file goes last: a copy without it names no version.
    std::stable_partition(names.begin(), names.end(), [](const std::string& n) { return n != STATE_FILE; });
    return names;
}

bool same_mount(const fs::path& a, const fs::path& b) {
    struct statx first {
    }, second{};
    unsigned mask = STATX_MNT_ID | STATX_BASIC_STATS;
    if (::statx(AT_FDCWD, a.c_str(), 0, mask, &first) != 0 || ::statx(AT_FDCWD, b.c_str(), 0, mask, &second) != 0)
        return false;
    if (first.stx_dev_major != second.stx_dev_major || first.stx_dev_minor != second.stx_dev_minor) return false;
    // A bind mount shares the device but not the mount, and rename refuses
    // to cross mounts.
    if ((first.stx_mask & second.stx_mask & STATX_MNT_ID) != 0) return first.stx_mnt_id == second.stx_mnt_id;
    return true;
}

bool inside(const fs::path& outer, const fs::path& inner) {
    auto [end, _] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return end == outer.end();
}

fs::path canonical_or_same(const fs::path& path) {
    std::error_code ec;
    fs::path out = fs::weakly_canonical(path, ec);
    return ec ? path : out;
}

// Empties a folder the game has left: its channel directories, its mark and,
// for the default folder, the folder itself. Failures are ignored, as the
// installer ignores them when it deletes an old version: the game is
// complete elsewhere.
void clear_folder(const fs::path& data, const fs::path& folder, const Reporter& report, Progress& progress) {
    if (auto dir = open_directory(folder)) {
        for (const char* channel : CHANNELS) {
            (void)remove_beneath(dir->get(), channel);
            if (report) (void)report(progress);
        }
        (void)sync_directory(folder);
    }
    unmark_games_folder(folder);
    if (folder == default_games_folder(data)) ::rmdir(folder.c_str());
}

// Empties the target of an undone move of what the move put there: the
// channel directories and the mark that it made, and in a channel directory
// that was there before it only the entries it moved in (the target's check
// let it hold nothing else but its lock and temporary files, which are not
// the move's). Failures are ignored, as in `clear_folder`.
void clear_target(const fs::path& data, const Journal& journal) {
    if (auto dir = open_directory(journal.to)) {
        for (const char* channel : CHANNELS) {
            if (journal.makes(channel)) {
                (void)remove_beneath(dir->get(), channel);
                continue;
            }
            auto names = moving_entries(journal.to / channel);
            auto channel_dir = open_directory(journal.to / channel);
            if (!names || !channel_dir) continue;
            for (const std::string& name : *names) (void)remove_beneath(channel_dir->get(), name.c_str());
            (void)sync_directory(journal.to / channel);
        }
        (void)sync_directory(journal.to);
    }
    if (journal.makes(GAMES_MARK)) unmark_games_folder(journal.to);
    if (journal.to == default_games_folder(data)) ::rmdir(journal.to.c_str());
}

// Puts back what a move on one file system renamed into the new place.
Result<void> rename_back(const Journal& journal) {
    for (const char* channel : CHANNELS) {
        fs::path to = journal.to / channel, from = journal.from / channel;
        auto names = TRY(moving_entries(to));
        if (names.empty()) continue;
        for (const std::string& name : names)
            if (::rename((to / name).c_str(), (from / name).c_str()) != 0)
                return Error::from_errno("Не удалось вернуть " + (to / name).string(), errno);
        TRY(sync_directory(from));
    }
    return {};
}

// Finishes or undoes a move by what the record of the games folder names,
// with the locks of the usable folders held. A finished move only has old
// copies to remove, and an undone copy only new ones: where their folder is
// unusable they are left (a disk not plugged in keeps a stale copy) and the
// journal goes all the same. Only renames must be put back, so an undone
// rename waits for its folders.
Result<void> settle(const fs::path& data, const Journal& journal) {
    GamesFolder record = TRY(read_games_folder(data));
    bool from = usable(data, journal.from), to = usable(data, journal.to);
    Progress ignored;
    if (record.path == journal.to) {
        if (from) clear_folder(data, journal.from, nullptr, ignored);
    } else if (record.path == journal.from) {
        if (!from) return {};
        // The mark and the channel directories come before any rename, so
        // a target without them has received nothing.
        if (journal.mode == Mode::rename && to) TRY(rename_back(journal));
        if (to) clear_target(data, journal);
    }
    // A record that names neither folder was changed by hand; both copies
    // are left as they are.
    return drop_journal(data);
}

Result<void> check_target(const fs::path& target) {
    struct stat info {};
    if (::stat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Error("Папка не найдена: " + target.string());
    return {};
}

Result<void> check_writable(const fs::path& target) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return Error::from_errno("Нет прав на запись в папку: " + target.string(), errno);
    return {};
}

// A channel directory already in the target holds another installation,
// which a move must not mix with this one. One that holds only its lock
// is left from an earlier use and is empty.
Result<void> check_no_game(const fs::path& target) {
    for (const char* channel : CHANNELS) {
        fs::path dir = target / channel;
        struct stat info {};
        if (::lstat(dir.c_str(), &info) != 0) continue;
        auto names = moving_entries(dir);
        if (!S_ISDIR(info.st_mode) || !names || !names->empty())
            return Error("В выбранной папке уже есть игра: " + dir.string());
    }
    return {};
}

// Only the choice changes: the old folder is gone, so there is nothing to
// move, and whatever the new one holds is used as it is.
Result<void> choose(const fs::path& data, const fs::path& target) {
    TRY(check_writable(target));
    if (target != default_games_folder(data)) TRY(mark_games_folder(target));
    return save_games_folder(data, target);
}

// One move in progress: the plan, the locks and the counts.
class Move {
public:
    Move(const fs::path& data, Journal journal, const Reporter& report)
        : data_(data), journal_(std::move(journal)), report_(report) {
        progress_.phase = MOVE_PHASE;
    }

    // Takes the old place's locks and lists what moves; refuses a copy for
    // which the target lacks the space.
    Result<void> plan() {
        TRY(lock_channels(journal_.from, locks_));
        journal_.mode = same_mount(journal_.from, journal_.to) ? Mode::rename : Mode::copy;
        for (const char* channel : CHANNELS) {
            fs::path dir = journal_.from / channel;
            auto names = TRY(moving_entries(dir));
            Fd fd = TRY(open_directory(dir));
            for (const std::string& name : names) progress_.total += TRY(entry_bytes(fd.get(), name.c_str()));
            entries_.push_back(std::move(names));
        }
        if (journal_.mode == Mode::copy) TRY(check_free_space(journal_.to, progress_.total));
        return {};
    }

    Result<void> run() {
        // The journal comes before anything is made at the new place, so
        // that whatever a kill leaves there is found and cleared, and it
        // says what is the move's to clear.
        journal_.made.emplace();
        auto note_if_missing = [&](const char* name) {
            struct stat info {};
            if (::lstat((journal_.to / name).c_str(), &info) != 0 && errno == ENOENT) journal_.made->push_back(name);
        };
        for (const char* channel : CHANNELS) note_if_missing(channel);
        note_if_missing(GAMES_MARK);
        TRY(save(data_ / MOVE_JOURNAL, journal_text(journal_)));
        auto moved = transfer();
        if (!moved) return undo_after(moved.error());
        auto switched = save_games_folder(data_, journal_.to);
        if (!switched) return undo_after(switched.error());
        progress_.done = progress_.total;
        if (report_) (void)report_(progress_);
        clear_folder(data_, journal_.from, report_, progress_);
        return drop_journal(data_);
    }

private:
    Result<void> report() { return report_ ? report_(progress_) : Result<void>(); }

    Result<void> transfer() {
        if (journal_.to != default_games_folder(data_)) TRY(mark_games_folder(journal_.to));
        TRY(lock_channels(journal_.to, locks_));
        TRY(report());
        for (std::size_t i = 0; i < std::size(CHANNELS); ++i) {
            fs::path from = journal_.from / CHANNELS[i], to = journal_.to / CHANNELS[i];
            if (journal_.mode == Mode::rename) TRY(rename_channel(from, to, entries_[i]));
            else TRY(copy_channel(from, to, entries_[i]));
            TRY(sync_directory(to));
        }
        return sync_directory(journal_.to);
    }

    Result<void> rename_channel(const fs::path& from, const fs::path& to, const std::vector<std::string>& names) {
        Fd dir = TRY(open_directory(from));
        for (const std::string& name : names) {
            std::uint64_t bytes = TRY(entry_bytes(dir.get(), name.c_str()));
            if (::rename((from / name).c_str(), (to / name).c_str()) != 0) return Error::from_errno(errno, from / name);
            progress_.done += bytes;
            TRY(report());
        }
        return sync_directory(from);
    }

    Result<void> copy_channel(const fs::path& from, const fs::path& to, const std::vector<std::string>& names) {
        State state = TRY(State::load(from));
        Fd source = TRY(open_directory(from));
        Fd target = TRY(open_directory(to));
        for (const std::string& name : names) {
            bool version = name == state.current || name == state.previous;
            std::map<std::string, const Asset*> unchecked;
            Release release;
            if (version) {
                release = TRY(Release::read(TRY(read_file(from / (name + ".json")))));
                for (const Asset& file : release.files) unchecked[file.path] = &file;
            }
            CopyHooks hooks{
                [&](std::uint64_t bytes) -> Result<void> {
                    progress_.done += bytes;
                    return report();
                },
                [&](const fs::path& relative) -> Result<void> {
                    auto found = unchecked.find(relative.string());
                    if (found == unchecked.end()) return {};
                    TRY(verify(to / name, only(*found->second)));
                    unchecked.erase(found);
                    return {};
                },
            };
            TRY(copy_entry(source.get(), name.c_str(), target.get(), hooks));
            // A file of the release that the old copy lacks fails here with
            // the verifier's own message.
            for (const auto& [path, file] : unchecked) TRY(verify(to / name, only(*file)));
        }
        return {};
    }

    // A release of one file: the verifier checks the files a release lists
    // and nothing else, so each file is checked as soon as it is copied,
    // while its bytes are still in the page cache.
    static Release only(const Asset& file) {
        Release one;
        one.files.push_back(file);
        return one;
    }

    // A failed move is settled like an interrupted one; if even that fails,
    // the journal stays for the next call and the first error is the answer.
    // A switch that reports an error after its rename (the directory flush)
    // has still switched, and the move is then finished instead.
    Result<void> undo_after(Error error) {
        (void)settle(data_, journal_);
        if (auto record = read_games_folder(data_); record && record->path == journal_.to) return {};
        return Error("Не удалось перенести игру", std::move(error));
    }

    fs::path data_;
    Journal journal_;
    const Reporter& report_;
    Progress progress_;
    std::vector<Lock> locks_;
    std::vector<std::vector<std::string>> entries_;
};

Error pending_error(const fs::path& data, const Journal& journal) {
    if (!usable(data, journal.from)) return unavailable_folder(journal.from);
    return Error("Лаунчер уже занят");
}

} // namespace

Result<void> resume_move(const fs::path& data) {
    auto journal = TRY(read_journal(data));
    if (!journal) return {};
    // The locks of a move still running make this wait for a later call.
    std::vector<Lock> locks;
    for (const fs::path& folder : {journal->from, journal->to})
        if (usable(data, folder) && !lock_channels(folder, locks)) return {};
    // Another call may have settled it, and started a move of its own,
    // between the first reading and the locks.
    if (TRY(read_journal(data)) != journal) return {};
    return settle(data, *journal);
}

Result<void> move_games(const fs::path& data, const fs::path& wanted, const Reporter& report) {
    TRY(resume_move(data));
    if (auto pending = TRY(read_journal(data))) return pending_error(data, *pending);
    GamesFolder current = TRY(read_games_folder(data));
    fs::path target = folder_path(wanted);
    // The default folder is the launcher's own, made when first needed.
    std::error_code ec;
    if (target == default_games_folder(data)) fs::create_directories(target, ec);
    TRY(check_target(target));
    fs::path here = canonical_or_same(current.path), there = canonical_or_same(target);
    if (here == there) return {};
    if (!folder_available(current)) return choose(data, target);
    if (inside(here, there)) return Error("Выбранная папка находится внутри папки игры");
    if (inside(there, here)) return Error("Папка игры находится внутри выбранной папки");
    TRY(check_writable(target));
    TRY(check_no_game(target));
    Move move(data, Journal{current.path, target, Mode::copy, std::nullopt}, report);
    TRY(move.plan());
    return move.run();
}

} // namespace talvenor
