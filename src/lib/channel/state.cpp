/*
 * Reads and writes the small JSON record of a channel directory and works out from it which game
 * directory, if any, can be started. `load` passes the text through a record schema whose sink
 * fills a `State`, then checks the names; `commit` writes the whole object back, and `rollback`
 * ends in it. `snapshot` builds on `load` but also looks at the disk, so a recorded version whose
 * executable is gone is not reported as installed.
 */
#include "lib/channel/state.h"

#include <sys/stat.h>

#include <cerrno>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/record_reader.h"
#include "build_config.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

// The state object: the three keys may be strings or null and may be
// missing, any other key is skipped whatever it holds. Its messages name no
// position.
constexpr record::Field STATE_FIELDS[] = {
    {"current", record::Type::text_or_null, record::Presence::optional},
    {"previous", record::Type::text_or_null, record::Presence::optional},
    {"newest", record::Type::text_or_null, record::Presence::optional},
};
constexpr record::Schema STATE = {"State", STATE_FIELDS, record::Form::object, record::Unknown::ignored};

class StateSink final : public record::Sink {
public:
    explicit StateSink(State& state) : state_(state) {}
    void text(std::size_t field, std::string&& value) override { *slot(field) = std::move(value); }
    void null(std::size_t field) override { slot(field)->reset(); }

private:
    // The index is a position in STATE_FIELDS, so both arrays must keep the same order; a swap
    // here would load "previous" as the version in use.
    std::optional<std::string>* slot(std::size_t field) {
        std::optional<std::string>* fields[] = {&state_.current, &state_.previous, &state_.newest};
        return fields[field];
    }
    State& state_;
};

nlohmann::ordered_json optional_text(const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

bool regular_file_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// `number` serves only as a check: the text itself is returned, not the parsed value.
std::optional<std::string> valid_version(std::string text) {
    if (!number(text)) return std::nullopt;
    return text;
}

std::string trimmed(std::string text) {
    const char* space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    // For " ab\n" the first kept character is at 1 and the last at 2, so 2 - 1 + 1 = 2 characters
    // remain. Text of blanks only has to leave here, since `substr` throws on npos.
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// Without the mark, `substr(0, npos)` checks the whole name as a version. With a version of 5
// characters the mark is at 5 and the tag starts at 13, because "-repair-" is 8 long.
Result<void> check_dir_name(std::string_view name) {
    std::size_t mark = name.find("-repair-");
    TRY(number(name.substr(0, mark)));
    if (mark != std::string_view::npos)
        for (char c : name.substr(mark + 8))
            if (!std::isalnum(static_cast<unsigned char>(c))) return Error("Некорректный каталог");
    return {};
}

Result<State> State::parse(std::string_view text) {
    State state;
    StateSink sink(state);
    TRY(record::read(text, STATE, sink, record::Positions::omitted));
    return state;
}

Result<Lock> lock(const fs::path& dir) {
    auto held = lock_file(dir / LOCK_FILE);
    // Only a lock held elsewhere gets this message; other failures keep the error of `lock_file`.
    // The code stays EWOULDBLOCK, so a caller can still tell the two apart.
    if (!held && held.error().code() == EWOULDBLOCK) return Error::from_errno("Лаунчер уже занят", EWOULDBLOCK);
    return held;
}

Result<State> State::load(const fs::path& channel_dir) {
    fs::path file = channel_dir / STATE_FILE;
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) return State{};
    State state = TRY(parse(TRY(read_file(file))));
    if (state.current) TRY(check_dir_name(*state.current));
    if (state.previous) TRY(check_dir_name(*state.previous));
    // `newest` is compared as a version and not joined to a path, so it must pass `number` whole,
    // with no repair suffix split off.
    if (state.newest) TRY(number(*state.newest));
    return state;
}

std::string State::to_json() const {
    nlohmann::ordered_json out = {
        {"current", optional_text(current)},
        {"previous", optional_text(previous)},
        {"newest", optional_text(newest)},
    };
    // The names are version directories, all ASCII; a byte that is not
    // UTF-8 would become U+FFFD rather than an exception.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<void> State::commit(const fs::path& channel_dir) const { return save(channel_dir / STATE_FILE, to_json()); }

Result<void> State::rollback(const fs::path& channel_dir) {
    std::error_code ec;
    if (!previous || !fs::is_directory(channel_dir / *previous, ec)) return Error("Нет предыдущей версии");
    // The swap is made on a copy, so a failed commit leaves this object as it was. With current B
    // and previous A the result is current A and previous B, and a second rollback returns to B.
    State changed = *this;
    std::swap(changed.current, changed.previous);
    TRY(changed.commit(channel_dir));
    *this = std::move(changed);
    return {};
}

Result<Snapshot> snapshot(const fs::path& games_root, std::string_view channel) {
    fs::path channel_dir = games_root / channel;
    State state = TRY(State::load(channel_dir));
    // With no version recorded, the game is looked for beside the launcher.
    fs::path game_dir = state.current ? channel_dir / *state.current : TRY(launcher_dir());
    bool present = regular_file_exists(game_dir / TRY(binary(build::PLATFORM)));

    Snapshot out;
    out.managed = state.current.has_value();
    out.previous = state.previous.has_value();
    // A recorded version without its executable stays managed but not installed; the launcher's
    // directory is not tried instead.
    if (state.current) {
        if (present) {
            out.installed = true;
            // Cuts a repair suffix off, so a repaired directory shows its plain version; without
            // '-' the whole name is used.
            out.version = valid_version(state.current->substr(0, state.current->find('-')));
            out.game_dir = game_dir;
        }
    } else if (present && channel == "stable") {
        // A game beside the launcher counts for "stable" only. If its version file is missing or
        // malformed, `version` stays empty but the game can still be started.
        out.installed = true;
        if (auto text = read_file(game_dir / "talvenor.version")) out.version = valid_version(trimmed(*text));
        out.game_dir = game_dir;
    }
    return out;
}

} // namespace talvenor
