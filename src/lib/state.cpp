/*
 * Keeps a channel's state.json, which names the current and previous game directories and the
 * newest version, and works out from it what is installed. Text passes through a streaming JSON
 * reader into a State, and loading then checks the names, because the current and previous ones
 * are later joined to the channel directory. Writing goes the other way, through to_json and
 * commit, and rollback swaps the two directories and commits the result. A snapshot starts from
 * the loaded state but counts a game as installed only when its binary is a regular file on disk.
 */
#include "lib/state.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "build_config.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "lib/paths.h"
#include "lib/version.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

// Reads the state object: the three keys may be strings or null, any other
// key is skipped whatever it holds, a repeated key is an error.
class StateReader : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit StateReader(State& state) : state_(state) {}
    std::optional<Error> error;

    bool null() override { return value(std::nullopt, "null"); }
    bool boolean(bool v) override { return value(std::nullopt, json::found_boolean(v)); }
    bool number_integer(number_integer_t v) override { return value(std::nullopt, json::found_integer(v)); }
    bool number_unsigned(number_unsigned_t v) override { return value(std::nullopt, json::found_unsigned(v)); }
    bool number_float(number_float_t, const string_t& s) override { return value(std::nullopt, json::found_float(s)); }
    bool binary(binary_t&) override { return value(std::nullopt, "bytes"); }
    bool string(string_t& v) override { return value(std::move(v), ""); }

    bool start_object(std::size_t) override { return open("map"); }
    bool start_array(std::size_t) override { return open("sequence"); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }

    // Depth is 1 inside the outermost object, so a nested key such as "current" in an unknown
    // field's object never reaches the slots.
    bool key(string_t& name) override {
        if (depth_ > 1) return true;
        slot_ = nullptr;
        std::optional<std::string>* fields[] = {&state_.current, &state_.previous, &state_.newest};
        const char* names[] = {"current", "previous", "newest"};
        for (int i = 0; i < 3; ++i) {
            if (name != names[i]) continue;
            // One bit per name, so a repeat is caught even if the first value was null: "previous"
            // sets bit 1 << 1 = 2, and a second one finds it set.
            if (seen_ & (1 << i)) return fail("duplicate field `" + name + "`");
            seen_ |= 1 << i;
            slot_ = fields[i];
            key_ = names[i];
        }
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
        if (!error) error = Error(ex.what());
        return false;
    }

private:
    // Takes every scalar. An empty `v` means null or a wrong type, and `found` tells which; for a
    // string `found` is empty and its description is built only if needed.
    bool value(std::optional<std::string> v, const std::string& found) {
        if (depth_ == 0) return fail("invalid type: " + (found.empty() ? json::found_string(*v) : found) + ", expected struct State");
        if (depth_ > 1 || !slot_) return true;
        if (!v && found != "null") return fail("`" + key_ + "`: invalid type: " + found + ", expected a string or null");
        *slot_ = std::move(v);
        slot_ = nullptr;
        return true;
    }
    // An unknown key leaves no slot, so its object or array is entered and skipped by depth; under
    // a known key it is an error.
    bool open(const char* kind) {
        if (depth_ == 0 && std::string_view(kind) == "sequence") return fail("invalid type: sequence, expected struct State");
        if (depth_ == 1 && slot_) return fail("`" + key_ + "`: invalid type: " + kind + ", expected a string or null");
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    bool fail(std::string message) {
        error = Error(std::move(message));
        return false;
    }

    State& state_;
    // Where the next value at depth 1 goes; null means the value is skipped.
    std::optional<std::string>* slot_ = nullptr;
    std::string key_;
    int seen_ = 0;
    int depth_ = 0;
};

void append_optional(std::string& out, const std::optional<std::string>& value) {
    if (value) json::append_string(out, *value);
    else out += "null";
}

bool regular_file_exists(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> valid_version(std::string text) {
    if (!number(text)) return std::nullopt;
    return text;
}

// Text of whitespace alone returns early, since substr would throw on npos. For " 12\n" first is 1
// and last is 2, so 2 characters are kept.
std::string trimmed(std::string text) {
    const char* space = " \t\n\r\f\v";
    std::size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

} // namespace

// For "12-repair-a1" the mark is 2, so "12" goes to number() and "a1", from 2 + 8, may hold only
// letters and digits. Without the mark, npos makes substr pass the whole name.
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
    StateReader reader(state);
    bool ok = nlohmann::json::sax_parse(text, &reader);
    // The reader's own error comes first because it says what was wrong; a refusal by a callback
    // also makes `ok` false.
    if (reader.error) return *reader.error;
    if (!ok) return Error("invalid JSON");
    return state;
}

Result<State> State::load(const fs::path& channel_dir) {
    fs::path file = channel_dir / "state.json";
    struct stat st;
    // A channel with no state file yet is not an error: it has the empty state.
    if (::stat(file.c_str(), &st) != 0) return State{};
    State state = TRY(parse(TRY(read_file(file))));
    if (state.current) TRY(check_dir_name(*state.current));
    if (state.previous) TRY(check_dir_name(*state.previous));
    if (state.newest) TRY(number(*state.newest));
    return state;
}

std::string State::to_json() const {
    std::string out = "{\"current\":";
    append_optional(out, current);
    out += ",\"previous\":";
    append_optional(out, previous);
    out += ",\"newest\":";
    append_optional(out, newest);
    out += "}";
    return out;
}

Result<void> State::commit(const fs::path& channel_dir) const { return save(channel_dir / "state.json", to_json()); }

// Needs the previous directory to exist still. `newest` stays as it was, so a second rollback
// swaps back if the other directory is there.
Result<void> State::rollback(const fs::path& channel_dir) {
    std::error_code ec;
    if (!previous || !fs::is_directory(channel_dir / *previous, ec)) return Error("Нет предыдущей версии");
    State changed = *this;
    std::swap(changed.current, changed.previous);
    // The copy is committed before this object changes, so a failed write leaves the state in
    // memory as it was.
    TRY(changed.commit(channel_dir));
    *this = std::move(changed);
    return {};
}

nlohmann::json Snapshot::record(bool server) const {
    nlohmann::json out = nlohmann::json::object();
    out["installed"] = installed;
    out["launcher"] = build::LAUNCHER_VERSION;
    out["managed"] = managed;
    out["platform"] = build::PLATFORM;
    out["previous"] = previous;
    out["server"] = server;
    out["version"] = version ? nlohmann::json(*version) : nlohmann::json(nullptr);
    return out;
}

Result<Snapshot> snapshot(const fs::path& games_root, std::string_view channel) {
    fs::path channel_dir = games_root / channel;
    State state = TRY(State::load(channel_dir));
    // Without a current directory the game is looked for beside the launcher, which counts only
    // for the "stable" channel below.
    fs::path game_dir = state.current ? channel_dir / *state.current : TRY(launcher_dir());
    bool present = regular_file_exists(game_dir / TRY(binary("linux")));

    Snapshot out;
    out.managed = state.current.has_value();
    out.previous = state.previous.has_value();
    if (state.current) {
        // When the binary is gone the snapshot stays managed but not installed, with no version or
        // game directory.
        if (present) {
            out.installed = true;
            // "12-repair-a1" gives "12"; a name without a dash is taken whole.
            out.version = valid_version(state.current->substr(0, state.current->find('-')));
            out.game_dir = game_dir;
        }
    } else if (present && channel == "stable") {
        out.installed = true;
        // An unreadable or invalid version file leaves the version unset, yet the game still
        // counts as installed.
        if (auto text = read_file(game_dir / "talvenor.version")) out.version = valid_version(trimmed(*text));
        out.game_dir = game_dir;
    }
    return out;
}

} // namespace talvenor
