#include "main/work.h"

#include <nlohmann/json.hpp>

#include <chrono>

#include "base/files.h"
#include "base/url.h"
#include "build_config.h"
#include "lib/catalogue/feed.h"
#include "lib/catalogue/itch.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"
#include "lib/channel/state.h"
#include "lib/channel/tidy.h"
#include "lib/install/install.h"
#include "lib/install/verify.h"
#include "main/apply_reporter.h"
#include "main/border.h"
#include "main/state_record.h"
#include "main/work_folder.h"
#include "main/work_lan.h"
#include "main/work_offer.h"
#include "main/work_play.h"
#include "self_update/stage.h"
#include "usage/usage.h"

namespace talvenor {

// Both values are shared by all channels. Relaxed access is enough because each stands alone: no
// other data is published through them.
std::atomic<bool> PAUSED{false};
std::atomic<std::uint64_t> LIMIT{0};

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

struct Context {
    const Arguments& call;
    std::string_view channel;
    const Host& host;
    const Settings& settings;
    fs::path data;
    fs::path usage_file;
    fs::path games;
    fs::path channel_dir;
    fs::path launcher_updates;
    std::optional<fs::path> source;
};

bool has_server(const Context& c) { return !c.settings.server_url.empty(); }

Result<json> fresh_record(const Context& c) { return state_record(TRY(snapshot(c.games, c.channel)), has_server(c)); }

Result<Feed> server_feed(const Context& c) {
    // Such a build has an empty address, which the URL parser would refuse
    // in its own English words.
    if (!has_server(c)) return Error("Сервер обновлений не входит в эту сборку");
    return Feed::create(c.settings.server_url, c.settings.server_key);
}

// The channel lock, taken only while the games folder that this operation
// found is still the chosen one.
ChannelLocker chosen_lock(const Context& c) {
    return [&c](const fs::path&) { return lock_chosen(c.data, c.games, c.channel); };
}

// An empty string stands for a snapshot without a version.
std::string event_version(const Snapshot& first) { return first.version.value_or(""); }

void emit_usage(const Context& c, std::string_view kind, std::string_view version, std::uint64_t elapsed = 0,
                std::uint64_t amount = 0, std::string_view label = "") {
    usage::send_event(c.usage_file, kind, version, elapsed, amount, label, c.settings.usage);
}

Result<json> open_address(const Context& c, const std::string& url) {
    TRY(c.host.open_url(url));
    return fresh_record(c);
}

Result<json> check(const Context& c, const Snapshot& first) {
    json record = state_record(first, has_server(c));
    std::string latest;
    if (!has_server(c)) {
        if (c.channel != "stable") return Error("Тестовый канал не подключён");
        latest = TRY(itch(build::PLATFORM, c.settings.itch));
    } else {
        Feed server = TRY(server_feed(c));
        Release release = TRY(server.latest(build::PLATFORM, c.channel));
        latest = release.version;
        record["title"] = release.title;
        record["notes"] = release.notes;
        add_offer(record, release, c.games, c.channel_dir);
    }
    record["latest"] = latest;
    if (first.version) {
        VersionNumber newest = TRY(number(latest));
        VersionNumber installed = TRY(number(*first.version));
        record["update"] = newest > installed;
    } else {
        record["update"] = !first.installed;
    }
    return record;
}

// Besides the kept versions, which the installer finds itself: a game
// beside the launcher, on any channel and whether or not the launcher has
// installed its own, and the folder the player chose.
std::vector<fs::path> extra_sources(const Context& c, const Snapshot& first) {
    std::vector<fs::path> sources;
    auto beside = launcher_dir();
    auto game = binary(build::PLATFORM);
    std::error_code ec;
    if (beside && game && *beside != first.game_dir && fs::is_regular_file(*beside / *game, ec))
        sources.push_back(*beside);
    if (c.source) sources.push_back(*c.source);
    return sources;
}

Result<json> apply_steps(const Context& c, const Snapshot& first, std::chrono::steady_clock::time_point started) {
    Feed server = TRY(server_feed(c));
    // The packed form, read straight from the catalogue's text, is what the
    // installer holds for the whole installation.
    PackedRelease release = TRY(server.latest_packed(build::PLATFORM, c.channel));
    if (first.version && TRY(number(release.version)) < TRY(number(*first.version)))
        return Error("Установлена более новая версия");

    ApplyReporter reporter(
        [&](const Progress& progress) -> Result<void> {
            c.host.emit("progress", progress.to_json());
            return {};
        },
        PAUSED);
    std::string version = release.version;
    InstallOptions options;
    options.limit = &LIMIT;
    if (c.settings.requests) options.requests = *c.settings.requests;
    std::uint64_t earlier = 0;
    options.downloaded_before = &earlier;
    options.sources = extra_sources(c, first);
    // Only the blocks come from the local network; the catalogue above
    // came from the release server.
    lan::Mode mode = c.call.lan.value_or(LAN.load(std::memory_order_relaxed));
    // A launcher that shares gives the blocks it gets while it installs;
    // with others installing at the same time, each fetches its share of
    // the release from the server and the rest from the others.
    std::string own_name;
    // Sharing started only for this installation ends with it.
    bool was_sharing = sharing_port() != 0;
    if (mode == lan::Mode::share) {
        TRY(set_sharing(mode, c.games, c.settings));
        own_name = share_installing(c.channel_dir, release);
    }
    std::unique_ptr<BlockSource> peers;
    if (lan::receives(mode)) {
        auto feed = [&c]() { return server_feed(c); };
        peers = peer_source(c.channel, version, c.settings, own_name,
                            LIMIT.load(std::memory_order_relaxed) == 0 ? feed : std::function<Result<Feed>()>());
    }
    options.blocks = peers.get();
    options.take_lock = chosen_lock(c);
    auto installed = install(c.channel_dir, first.game_dir, server, std::move(release), std::ref(reporter), options);
    if (was_sharing) refresh_sharing();
    else stop_sharing();
    Progress done = TRY(std::move(installed));

    // What the version cost to download, over every run that resumed it.
    std::uint64_t downloaded = earlier + done.downloaded;
    json record = TRY(fresh_record(c));
    record["downloaded"] = downloaded;
    if (done.network > 0) record["network"] = done.network;
    std::string_view kind = !first.installed ? "install" : first.version == version ? "repair" : "update";
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
    emit_usage(c, kind, version, static_cast<std::uint64_t>(seconds.count()), downloaded);
    return record;
}

// Wraps the steps so that each of their early returns passes through one place. The flag is
// cleared first, or a pause left from an earlier run would stop this one. A failure while the flag
// is set is not reported as an installation error, and the event carries the version installed
// before, not the one being fetched.
Result<json> apply(const Context& c, const Snapshot& first) {
    PAUSED.store(false, std::memory_order_relaxed);
    auto started = std::chrono::steady_clock::now();
    auto result = apply_steps(c, first, started);
    if (!result && !PAUSED.load(std::memory_order_relaxed)) emit_usage(c, "install_error", event_version(first));
    return result;
}

Result<json> verify_installed(const Context& c) {
    auto held = TRY(chosen_lock(c)(c.channel_dir));
    State state = TRY(State::load(c.channel_dir));
    if (!state.current) return Error("Нужна установка через лаунчер");
    Release release = TRY(Release::read(TRY(read_file(c.channel_dir / (*state.current + ".json")))));
    TRY(release.validate(build::PLATFORM, c.channel));
    // The check of a large game takes minutes: it reports like an
    // installation, bytes checked of the total, and cannot be paused.
    static const std::atomic<bool> NEVER_PAUSED{false};
    Reporter reporter = ApplyReporter(
        [&](const Progress& progress) -> Result<void> {
            c.host.emit("progress", progress.to_json());
            return {};
        },
        NEVER_PAUSED);
    Progress start{"Проверяем файлы", 0, 0, 0, 0};
    for (const Asset& file : release.files) start.total += file.size;
    ProgressBoard board(start, reporter);
    TRY(board.report());
    TRY(verify(c.channel_dir / *state.current, release,
               [&](std::uint64_t bytes) { (void)board.update([&](Progress& p) { p.done += bytes; }); }));
    return fresh_record(c);
}

// Shows the games folder in the desktop's file manager, through the
// default handler of its address.
Result<json> open_folder(const Context& c) {
    fs::path games = TRY(games_root(c.data));
    std::error_code ec;
    fs::create_directories(games, ec);
    if (ec) return Error("Не удалось открыть папку " + games.string(), Error::from_errno(ec.value()));
    TRY(c.host.open_url(file_uri(games)));
    return json(nullptr);
}

Result<json> rollback(const Context& c, const Snapshot& first) {
    {
        auto held = TRY(chosen_lock(c)(c.channel_dir));
        State state = TRY(State::load(c.channel_dir));
        TRY(state.rollback(c.channel_dir));
        emit_usage(c, "rollback", event_version(first));
    }
    refresh_sharing();
    return fresh_record(c);
}

Result<json> launcher(const Context& c, bool download) {
    Feed server = TRY(server_feed(c));
    auto update = TRY(self_update::launcher_update(server, c.launcher_updates, download));
    return json{{"current", build::LAUNCHER_VERSION}, {"ready", update.ready}, {"version", update.version}};
}

Result<json> dispatch(Context& c, std::string_view op) {
    // Operations that need no state record.
    if (op == "privacy") {
        TRY(c.host.open_url(c.settings.site_url + "privacy.html"));
        return json(nullptr);
    }
    if (op == "stats_on") {
        TRY(usage::opt_in(c.usage_file, usage::Switch::on, c.settings.usage));
        emit_usage(c, "launcher", "");
        return json(true);
    }
    if (op == "stats_off") {
        TRY(usage::opt_in(c.usage_file, usage::Switch::off, c.settings.usage));
        return json(false);
    }
    if (op == "stats_status") return json(usage::enabled(c.usage_file));
    if (op == "launcher_check") return launcher(c, false);
    if (op == "launcher_update") return launcher(c, true);
    if (op == "folder") return folder_operation(c.data);
    if (op == "open_folder") return open_folder(c);

    // The games folder is known only now: a missing one fails the operations that need it.
    c.games = TRY(games_root(c.data));
    c.channel_dir = c.games / c.channel;
    Snapshot first = TRY(snapshot(c.games, c.channel));
    if (op == "local") {
        json record = state_record(first, has_server(c));
        add_installed_news(record, c.channel_dir);
        return record;
    }
    if (op == "lan") {
        TRY(set_sharing(c.call.lan.value_or(lan::Mode::off), c.games, c.settings));
        return json(nullptr);
    }
    if (op == "check") return check(c, first);
    if (op == "apply") return apply(c, first);
    if (op == "play")
        return play_operation(c.channel_dir, c.games, c.channel, c.usage_file, event_version(first), has_server(c),
                              c.settings.usage, std::chrono::steady_clock::now, chosen_lock(c));
    if (op == "verify") return verify_installed(c);
    if (op == "rollback") return rollback(c, first);
    if (op == "site") return open_address(c, c.settings.site_url);
    if (op == "news") return open_address(c, c.settings.site_url + "devlog/");
    if (op == "download") return open_address(c, c.settings.itch_url);
    if (op == "stats_open") {
        emit_usage(c, "launcher", event_version(first));
        return json(nullptr);
    }
    return Error("Неизвестная команда");
}

} // namespace

Settings build_settings() {
    Settings s{
        build::SERVER_URL, build::SERVER_KEY, build::SITE_URL, build::ITCH_URL, {}, {}, std::nullopt, {}, {}, {}};
    return s;
}

Result<std::string> work(std::string_view op, std::string_view channel, const Host& host, const Settings& settings) {
    return work(Arguments{op, channel, std::nullopt, std::nullopt}, host, settings);
}

namespace {

Result<std::string> serve(const Arguments& call, const Host& host, const Settings& settings) {
    std::string_view op = call.op;
    std::string_view channel = call.channel;
    if (op == "pause") {
        PAUSED.store(true, std::memory_order_relaxed);
        return std::string("null");
    }
    // Like "pause", the limit answers at once and may come while "apply" runs.
    if (op == "limit") {
        LIMIT.store(call.limit.value_or(0), std::memory_order_relaxed);
        return std::string("null");
    }
    if (op == "apply" || op == "lan") LIMIT.store(call.limit.value_or(0), std::memory_order_relaxed);
    if (channel != "stable" && channel != "beta") return Error("Неизвестный канал");
    fs::path data = TRY(data_dir());
    (void)tidy_data_dir(data);
    Context c{call, channel, host, settings, data, data / "usage.json", {}, {}, data / "launcher", call.source};
    json reply = TRY(dispatch(c, op));
    return reply.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

Result<std::string> work(const Arguments& call, const Host& host, const Settings& settings) {
    return guarded([&] { return serve(call, host, settings); });
}

} // namespace talvenor
