#include "main/work_play.h"

#include "base/files.h"
#include "build_config.h"
#include "lib/catalogue/version.h"
#include "lib/channel/paths.h"
#include "lib/channel/state.h"
#include "main/state_record.h"
#include "usage/usage.h"

namespace talvenor {

namespace {

// Whether the version directory `previous` holds an older version than the
// one that failed. A rollback never goes the other way: after a failed
// update was rolled back, a failure of the restored version must not swap
// the failed one back in. A version that cannot be read is not older.
bool is_older(const std::string& previous, const std::optional<std::string>& failed) {
    if (!failed) return false;
    auto older = number(std::string_view(previous).substr(0, previous.find("-repair-")));
    auto newer = number(*failed);
    return older && newer && *older < *newer;
}

} // namespace

Result<nlohmann::json> play_operation(const std::filesystem::path& channel_dir, const std::filesystem::path& games,
                                      std::string_view channel, const std::filesystem::path& usage_file,
                                      const std::string& event_version, bool server, const usage::Options& usage,
                                      const play::Clock& clock, const ChannelLocker& take_lock) {
    // Taken before the lock and dropped after it: a process whose window has
    // closed keeps running, and keeps the lock, until the game and its
    // verdict are done.
    play::Running running;
    auto held = TRY(take_lock(channel_dir));
    Snapshot second = TRY(snapshot(games, channel));
    if (!second.game_dir) return Error("Не найдена игра рядом с лаунчером");
    auto executable = *second.game_dir / TRY(binary(build::PLATFORM));

    usage::send_event(usage_file, "play", event_version, 0, 0, "", usage);
    play::RunResult run = play::run(executable, clock);
    if (run.succeeded()) return state_record(TRY(snapshot(games, channel)), server);

    long seconds = run.elapsed_seconds();
    usage::send_event(usage_file, "play_error", event_version, static_cast<std::uint64_t>(seconds), 0,
                      play::failure_label(run), usage);
    State state = TRY(State::load(channel_dir));
    if (seconds >= play::RECOVERY_WINDOW_SECONDS || !state.previous || !is_older(*state.previous, second.version)) {
        if (run.spawn_error) return Error("Не удалось запустить игру", *run.spawn_error);
        return Error("Игра завершилась с ошибкой");
    }
    TRY(state.rollback(channel_dir));
    usage::send_event(usage_file, "rollback", event_version, 0, 0, "", usage);
    return Error("Сбой запуска. Восстановлена предыдущая версия.");
}

} // namespace talvenor
