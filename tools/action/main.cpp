// talvenor-action OP CHANNEL: runs one launcher operation without a window.
// The reply goes to standard output as compact JSON (status 0) or the error
// text (status 1); each "progress" event goes to standard error as one line.

#include <gio/gio.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http.h"
#include "main/work.h"
#include "main/work_folder.h"
#include "main/work_lan.h"
#include "usage/usage.h"

#ifdef TALVENOR_ACTION_TEST
#include <cstdlib>
#endif

namespace {

#define OPERATIONS                                                                             \
    "local, check, apply, play, verify, rollback, site, news,\n"                               \
    "privacy, download, launcher_check, launcher_update, stats_on, stats_off, stats_status,\n" \
    "stats_open, folder, pause"

const char* USAGE =
    "usage: talvenor-action [--limit BYTES_PER_SECOND] [--requests N] [--source FOLDER] [--lan MODE]\n"
    "                       [--peer ADDRESS:PORT]... OP CHANNEL\n"
    "       talvenor-action move FOLDER\n"
    "       talvenor-action [--limit BYTES_PER_SECOND] [--lan-port PORT] --lan share serve\n"
    "Runs one launcher operation (" OPERATIONS
    ") on the channel \"stable\" or \"beta\", with the\n"
    "launcher's build settings and data directory.\n"
    "  --limit BYTES_PER_SECOND  hold the download of \"apply\" to this rate (0: no limit)\n"
    "  --requests N              ranged requests in flight at once (default: the build's)\n"
    "  --source FOLDER           let \"apply\" take matching blocks from the game files in FOLDER,\n"
    "                            which is only read\n"
    "  --lan off|receive|share   blocks from the computers on the local network: none, take them,\n"
    "                            or take them and give this computer's (default: off)\n"
    "  --peer ADDRESS:PORT       ask this block server instead of looking on the network\n"
    "\"move\" moves the installed game, both channels, into FOLDER and keeps it there.\n"
    "\"serve\" announces and serves the kept versions of both channels to the local network\n"
    "until SIGTERM or SIGINT; it prints {\"port\":N} once it listens.\n";

// The operations a channel goes with, as the usage lists them.
bool is_operation(std::string_view op) {
    std::string_view list = OPERATIONS;
    for (std::size_t at = 0; at < list.size();) {
        at = list.find_first_not_of(", \n", at);
        if (at == std::string_view::npos) break;
        std::size_t end = std::min(list.find_first_of(", \n", at), list.size());
        if (list.substr(at, end - at) == op) return true;
        at = end;
    }
    return false;
}

std::string one_line(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// A usage error: what is wrong, then the usage; status 2.
int refuse(const std::string& problem) {
    std::fprintf(stderr, "talvenor-action: %s\n%s", problem.c_str(), USAGE);
    return 2;
}

// A whole number for an option, or nothing when the text is not one.
std::optional<std::uint64_t> whole_number(const char* text) {
    std::uint64_t value = 0;
    const char* end = text + std::strlen(text);
    auto [at, error] = std::from_chars(text, end, value);
    if (error != std::errc() || at != end || at == text) return std::nullopt;
    return value;
}

std::mutex ERR;

talvenor::Result<void> open_url(const std::string& url) {
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
        std::string text = error ? error->message : "cannot open " + url;
        g_clear_error(&error);
        return talvenor::Error(text);
    }
    return {};
}

// Events the operation recorded are posted before the process ends, within
// one request's time limit. The process then ends without exit()'s
// teardown: a sender thread, still at work or only just leaving, must never
// meet libcurl and OpenSSL going down beside it.
[[noreturn]] void finish(int status, const talvenor::Settings& settings) {
    (void)talvenor::usage::wait_for_sender(settings.usage.timeout);
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}

// Shares until SIGTERM or SIGINT. Both are blocked before the server's
// threads exist, so that every thread inherits the mask and only the wait
// below takes them.
[[noreturn]] void serve(const talvenor::Settings& settings, std::optional<std::uint64_t> limit) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    talvenor::LIMIT.store(limit.value_or(0), std::memory_order_relaxed);
    auto served = talvenor::serve_until_stopped(settings, [](std::uint16_t port) {
        std::printf("{\"port\":%u}\n", static_cast<unsigned>(port));
        std::fflush(stdout);
    });
    if (!served) {
        std::printf("%s\n", served.error().text().c_str());
        finish(1, settings);
    }
    finish(0, settings);
}

} // namespace

int main(int argc, char** argv) {
    // libcurl and OpenSSL are set up while the process is still alone: the
    // usage sender is a thread that uses them.
    talvenor::http_init();
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        std::fputs(USAGE, stdout);
        return 0;
    }
    std::optional<std::uint64_t> limit;
    std::optional<std::uint64_t> requests;
    std::optional<std::filesystem::path> source;
    std::error_code ignored;
    std::optional<std::uint64_t> lan_port;
    std::optional<talvenor::lan::Mode> lan;
    std::vector<std::string> peers;
    int at = 1;
    while (at + 1 < argc && std::strncmp(argv[at], "--", 2) == 0) {
        auto value = whole_number(argv[at + 1]);
        // Relative to where the script runs, like any path on a command line.
        if (std::strcmp(argv[at], "--source") == 0 && argv[at + 1][0] != '\0')
            source = std::filesystem::absolute(argv[at + 1], ignored);
        else if (std::strcmp(argv[at], "--limit") == 0 && value) limit = value;
        else if (std::strcmp(argv[at], "--requests") == 0 && value && *value >= 1 && *value <= 99) requests = value;
        else if (std::strcmp(argv[at], "--lan-port") == 0 && value && *value >= 1 && *value <= 65535) lan_port = value;
        else if (std::strcmp(argv[at], "--lan") == 0 && talvenor::lan::mode_from_text(argv[at + 1]))
            lan = talvenor::lan::mode_from_text(argv[at + 1]);
        else if (std::strcmp(argv[at], "--peer") == 0) peers.emplace_back(argv[at + 1]);
        else break;
        at += 2;
    }
    if (argc - at == 0) return refuse("no operation given");
    std::string_view op = argv[at];
    bool serving = op == "serve";
    if (serving && argc - at > 1) return refuse("unexpected argument \"" + std::string(argv[at + 1]) + "\"");
    if (serving && lan != talvenor::lan::Mode::share) return refuse("serve needs --lan share");
    if (!serving && op != "move" && !is_operation(op))
        return refuse("unknown operation \"" + std::string(op) + "\"; the operations are " + one_line(OPERATIONS) +
                      ", move, serve");
    if (!serving && argc - at == 1)
        return refuse(op == "move" ? "move needs the FOLDER to move the game into"
                                   : std::string(op) + " needs a channel: stable or beta");
    if (argc - at > 2) return refuse("unexpected argument \"" + std::string(argv[at + 2]) + "\"");
    talvenor::Host host{
        [](std::string_view event, std::string payload) {
            std::lock_guard guard(ERR);
            std::fprintf(stderr, "{\"event\":\"%.*s\",\"payload\":%s}\n", static_cast<int>(event.size()), event.data(),
                         payload.c_str());
        },
        open_url,
    };
    talvenor::Settings settings = talvenor::build_settings();
#ifdef TALVENOR_ACTION_TEST
    // Only the test build reads this: its usage events go to a local collector.
    if (const char* collector = std::getenv("TALVENOR_TEST_COLLECTOR")) settings.usage.collector = collector;
#endif
    if (requests) settings.requests = static_cast<std::size_t>(*requests);
    settings.peers = std::move(peers);
    if (lan_port) settings.lan_port = static_cast<std::uint16_t>(*lan_port);
    if (serving) serve(settings, limit);
    // "move" takes a folder where the other operations take a channel.
    auto reply = std::strcmp(argv[at], "move") == 0
                     ? talvenor::work_move(argv[at + 1], host)
                     : talvenor::work(talvenor::Arguments{argv[at], argv[at + 1], limit, lan, source}, host, settings);
    if (!reply) {
        std::printf("%s\n", reply.error().text().c_str());
        finish(1, settings);
    }
    std::printf("%s\n", reply->c_str());
    finish(0, settings);
}
