/*
 * Decides from names, file types and the state which directory entries interrupted work has left,
 * and removes them. Both kinds of cleaning list an open directory first, then judge the entries
 * and remove them by name relative to its descriptor. A channel needs the whole listing before the
 * first verdict, because a release record is stale only when no directory matches it. An entry
 * that no rule recognises is kept.
 */
#include "lib/channel/tidy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <optional>
#include <unordered_set>

#include "base/beneath.h"
#include "lib/catalogue/version.h"

namespace talvenor {

namespace fs = std::filesystem;
using SystemClock = std::chrono::system_clock;

namespace {

// Keeps the first failure while the rest of the work goes on: one entry that
// cannot be removed must not keep the others.
class FirstFailure {
public:
    void note(Result<void> result) {
        if (result_ && !result) result_ = std::move(result);
    }
    // Moves the result out, so it is called once, after the last `note`.
    Result<void> take() { return std::move(result_); }

private:
    Result<void> result_;
};

SystemClock::time_point modified(const struct stat& info) {
    auto since_epoch = std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec);
    return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(since_epoch));
}

// The version of a staging directory name ".<version>.partial".
std::optional<VersionNumber> staged_version(std::string_view name) {
    constexpr std::string_view suffix = ".partial";
    // The shortest name that passes has 10 characters: the dot, one for the version and 8 for the
    // suffix. Bare ".partial" both starts with a dot and ends with the suffix, and would make the
    // subtraction below wrap around.
    if (name.size() <= 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
    auto version = number(name.substr(1, name.size() - 1 - suffix.size()));
    if (!version) return std::nullopt;
    return *version;
}

// Exactly 7 + 6 = 13 characters, as in "repair-a1B2c3". A finished repair directory begins with
// its version and so does not match.
bool is_repair_probe(std::string_view name) {
    constexpr std::string_view prefix = "repair-";
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

// Which entries of a channel directory nobody needs any more.
class ChannelLeftovers {
public:
    // Keeps a reference to `state`, which must outlive this object. The set of directories is
    // filled before any verdict, so the order of the listing does not matter.
    ChannelLeftovers(const State& state, const std::vector<DirEntry>& entries) : state_(state) {
        if (state.newest)
            if (auto newest = number(*state.newest)) newest_ = *newest;
        for (const DirEntry& entry : entries)
            if (S_ISDIR(entry.info.st_mode)) directories_.insert(entry.name);
    }

    bool is_stale(const DirEntry& entry) const {
        const std::string& name = entry.name;
        if (is_temporary_name(name)) return S_ISREG(entry.info.st_mode);
        // A kill between "mkdir" and "rmdir" of the probe for a free tag.
        if (is_repair_probe(name)) return S_ISDIR(entry.info.st_mode);
        // When no newest version is known there is nothing to compare with, and the staging
        // directory stays.
        if (auto version = staged_version(name)) return newest_ && *version < *newest_;
        if (name.ends_with(".json") && S_ISREG(entry.info.st_mode)) {
            // Drops the 5 characters of ".json". The state file itself survives because "state" is
            // not a version name, and the record of a version named in the state stays even if its
            // directory is missing.
            std::string_view version_dir = std::string_view(name).substr(0, name.size() - 5);
            return check_dir_name(version_dir) && !is_named(version_dir) &&
                   !directories_.contains(std::string(version_dir));
        }
        return false;
    }

private:
    bool is_named(std::string_view name) const { return name == state_.current || name == state_.previous; }

    const State& state_;
    std::optional<VersionNumber> newest_;
    std::unordered_set<std::string> directories_;
};

} // namespace

bool is_temporary_name(std::string_view name) {
    if (name.size() != 10 || !name.starts_with(".tmp")) return false;
    for (char c : name.substr(4))
        if (!std::isalnum(static_cast<unsigned char>(c))) return false;
    return true;
}

Result<void> remove_temporary_files(int dir, SystemClock::time_point written_before) {
    FirstFailure failure;
    for (const DirEntry& entry : TRY(list_entries(dir))) {
        if (!is_temporary_name(entry.name) || !S_ISREG(entry.info.st_mode)) continue;
        // A file written exactly at the limit is kept.
        if (modified(entry.info) >= written_before) continue;
        // ENOENT means that someone else removed the file after the listing, which is the outcome
        // wanted; it can happen in a directory without a lock.
        if (::unlinkat(dir, entry.name.c_str(), 0) != 0 && errno != ENOENT)
            failure.note(Error::from_errno(errno, entry.name));
    }
    return failure.take();
}

Result<void> tidy_channel(const fs::path& channel_dir, const State& state) {
    Fd dir = TRY(open_directory(channel_dir));
    auto entries = TRY(naming(list_entries(dir.get()), channel_dir));
    ChannelLeftovers leftovers(state, entries);
    FirstFailure failure;
    for (const DirEntry& entry : entries)
        if (leftovers.is_stale(entry)) failure.note(remove_beneath(dir.get(), entry.name.c_str()));
    return failure.take();
}

Result<void> tidy_data_dir(const fs::path& data_dir, SystemClock::time_point now) {
    Fd dir = TRY(open_directory(data_dir));
    // With the limit of 10 minutes, a file written 9 minutes before `now` stays and one written 11
    // minutes before goes.
    return remove_temporary_files(dir.get(), now - STALE_AFTER);
}

} // namespace talvenor
