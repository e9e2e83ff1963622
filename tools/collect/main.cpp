// talvenor-collect: the studio's side of the launcher's usage statistics. It
// takes the events the launcher posts, keeps them in SQLite or PostgreSQL,
// deletes one player's events on request or old ones for retention, and
// reports what they say.
//
// Exit statuses: 0 success, 1 the work failed, 2 the command line was wrong.

#include <signal.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/files.h"
#include "cli/cli.h"
#include "collect/report.h"
#include "collect/server.h"
#include "collect/store.h"

namespace talvenor::collect {
namespace {

using cli::Options;

constexpr std::string_view PROGRAM = "talvenor-collect";
// Taken by database() when --database is absent. DATABASE_HELP spells the same name out by hand,
// so the two have to change together.
constexpr std::string_view DEFAULT_DATABASE = "talvenor-collect.sqlite";
// Unix time counts no leap seconds, so a multiple of DAY is a midnight in UTC; report_command
// rounds by it.
constexpr std::uint64_t DAY = 86400;
// Below the launcher's 5-second limit, so a busy database is answered 503
// before the launcher gives up on its own.
constexpr auto SERVE_WAIT = std::chrono::seconds(2);

constexpr std::string_view MAIN_HELP = R"(Usage: talvenor-collect <command> [options]

Collects the usage events that Talvenor launchers post to the site's
"measure" address, keeps them in SQLite (one file, the default) or
PostgreSQL, and reports them (see docs/collecting.md).

Commands:
  serve   take events over HTTP, behind the site's web server
  forget  delete every event of one client code
  prune   delete events older than a number of days
  report  figures per version and per day, as a table, JSON or HTML

Run "talvenor-collect <command> --help" for the options of a command.
)";

// Every option's description starts at one column, the 24th, in every
// command's help.
#define DATABASE_HELP                                                                  \
    "  --database WHERE     an SQLite file (default talvenor-collect.sqlite; only\n"   \
    "                       serve creates a missing one) or a\n"                       \
    "                       postgresql://USER@HOST:PORT/DB address; give PostgreSQL\n" \
    "                       passwords in ~/.pgpass or PGPASSWORD\n"

// The defaults quoted for --listen, --max-connections and --timeout are not set in serve_command,
// which leaves a ServerOptions member alone when its option is absent. This text has to be kept in
// step with that type.
constexpr std::string_view SERVE_HELP =
    "Usage: talvenor-collect serve [options]\n"
    "\n"
    "Takes POST /measure, one event per request, and answers 204 once the\n"
    "event is on disk, 400 for a message it will never store, 503 while the\n"
    "database cannot take it. DELETE /measure/CLIENT deletes one client's\n"
    "events; launchers send it when their player switches statistics off. Run\n"
    "it behind the site's web server, which terminates TLS and limits requests\n"
    "per address; the collector never sees nor keeps a sender's address.\n"
    "SIGTERM or SIGINT ends it after the pending answers.\n"
    "\n"
    "Options:\n" DATABASE_HELP
    "  --listen ADDR:PORT   numeric address and port (default 127.0.0.1:8787;\n"
    "                       port 0 takes a free one)\n"
    "  --max-connections N  connections open at once (default 512); one more is\n"
    "                       answered 503\n"
    "  --timeout SECONDS    time a sender has for a whole request (default 5)\n";

constexpr std::string_view FORGET_HELP =
    "Usage: talvenor-collect forget CLIENT [--database WHERE]\n"
    "\n"
    "Deletes every event of the client code CLIENT (32 lowercase hexadecimal\n"
    "digits, the code the player's launcher sends with each event), as\n"
    "DELETE /measure/CLIENT does.\n"
    "\n"
    "Options:\n" DATABASE_HELP;

constexpr std::string_view PRUNE_HELP =
    "Usage: talvenor-collect prune --older-than DAYS [--database WHERE]\n"
    "\n"
    "Deletes the events that arrived more than DAYS days ago.\n"
    "\n"
    "Options:\n"
    "  --older-than DAYS    whole days to keep\n" DATABASE_HELP;

constexpr std::string_view REPORT_HELP =
    "Usage: talvenor-collect report [options]\n"
    "\n"
    "Figures of the events that happened (by the players' clocks) in a range of\n"
    "UTC days: per version, the players on it now (each client's latest event),\n"
    "launcher starts, installs, updates, repairs, game starts, failed starts by\n"
    "label, rollbacks by the launcher and by the player, the share of failed\n"
    "starts, the median run before a failed start, failed installs and the\n"
    "download speed of installs and updates that took 10 s or more; per day,\n"
    "distinct clients.\n"
    "\n"
    "Options:\n" DATABASE_HELP
    "  --from DATE          first day, YYYY-MM-DD (default 29 days before --to)\n"
    "  --to DATE            last day, YYYY-MM-DD (default today)\n"
    "  --format FORMAT      table (default), json or html\n"
    "  --output FILE        write to FILE instead of standard output\n";

// Supplies the program name; the value is exit status 1, so a command can return the call
// directly.
int print_error(const Error& error) { return cli::print_error(PROGRAM, error); }

std::uint64_t now_seconds() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Parses the entire text as a decimal number within low and high, both included. from_chars skips
// no spaces and takes no sign for an unsigned type, so " 5", "+5" and "-1" fail at once. "12x"
// stops at the x and fails the end check, and a number beyond 64 bits comes back as an error
// instead of wrapping.
std::optional<std::uint64_t> whole_number(const std::string& text, std::uint64_t low, std::uint64_t high) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty() || value < low || value > high)
        return std::nullopt;
    return value;
}

// Opens the store that --database names. serve_command passes its own wait and create settings;
// the other commands take the defaults of StoreOptions.
Result<std::unique_ptr<Store>> database(const Options& options, StoreOptions store_options = {}) {
    const std::string* where = options.value("database");
    return open_store(where ? *where : std::string(DEFAULT_DATABASE), store_options);
}

// Options are checked before signals are touched or a store is opened, so a wrong command line
// ends with status 2 and no side effects.
int serve_command(const Options& options) {
    ServerOptions server;
    if (const std::string* listen = options.value("listen")) server.listen = *listen;
    if (const std::string* text = options.value("max-connections")) {
        auto n = whole_number(*text, 1, 1000000);
        if (!n) return options.usage("--max-connections needs a number from 1 to 1000000");
        server.max_connections = *n;
    }
    if (const std::string* text = options.value("timeout")) {
        auto n = whole_number(*text, 1, 600);
        if (!n) return options.usage("--timeout needs whole seconds from 1 to 600");
        server.timeout = std::chrono::seconds(*n);
    }
    // Blocked before anything can start a thread, so that only the loop's
    // signal descriptor ever sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // New threads inherit this mask from the thread that starts them. Without it, SIGTERM's
    // default action would end the process at once, with answers still pending.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // serve gets a way to open the store, not an open one. The lambda refers to options, so it
    // must not be called after serve_command has returned.
    auto open = [&] { return database(options, StoreOptions{.wait = SERVE_WAIT, .create = true}); };
    if (auto served = serve(open, server); !served) return print_error(served.error());
    return 0;
}

int forget_command(const Options& options) {
    // The command table allows one positional and the reader refuses a second, so in practice this
    // catches a missing code.
    if (options.positionals().size() != 1) return options.usage("give one client code");
    const std::string& client = options.positionals()[0];
    // The same test that events pass on arrival. A code typed in capitals is refused here instead
    // of matching nothing and reporting 0 deleted events.
    if (!is_code(client)) return options.usage("the client code must be 32 lowercase hexadecimal digits");
    auto store = database(options);
    if (!store) return print_error(store.error());
    auto deleted = (*store)->forget(client);
    if (!deleted) return print_error(deleted.error());
    std::printf("deleted %llu events of %s\n", static_cast<unsigned long long>(*deleted), client.c_str());
    return 0;
}

int prune_command(const Options& options) {
    // required() may be used because the command table declares older-than as required, so reading
    // has already failed without it. The upper bound keeps the product with DAY at 8640000000 or
    // less, far from overflow. 0 is accepted and puts the cut-off at the present second.
    auto days = whole_number(options.required("older-than"), 0, 100000);
    if (!days) return options.usage("--older-than needs whole days");
    auto store = database(options);
    if (!store) return print_error(store.error());
    std::uint64_t now = now_seconds();
    // With now at 1700000000 and 30 days, the cut-off is 1700000000 - 2592000 = 1697408000. If the
    // days reach back past 1970 it is 0, which no arrival time is below; a plain unsigned
    // subtraction would wrap to a huge cut-off and delete everything.
    std::uint64_t before = now > *days * DAY ? now - *days * DAY : 0;
    auto deleted = (*store)->prune(before);
    if (!deleted) return print_error(deleted.error());
    std::printf("deleted %llu events that arrived before %s\n", static_cast<unsigned long long>(*deleted),
                date_text(before).c_str());
    return 0;
}

// Works on midnights: from and to are the starts of the first and last day. At 1700000000 the
// default to is 1699920000 and from is 1697414400, which makes 30 days with both ends counted.
int report_command(const Options& options) {
    std::uint64_t to = now_seconds() / DAY * DAY;
    if (const std::string* text = options.value("to")) {
        auto day = read_date(*text);
        if (!day) return options.usage("--to: " + day.error().text());
        to = *day;
    }
    // Computed after --to is read, so the default range moves with it. A last day within 29 days
    // of 1970-01-01 starts the range at 0 instead of wrapping.
    std::uint64_t from = to >= 29 * DAY ? to - 29 * DAY : 0;
    if (const std::string* text = options.value("from")) {
        auto day = read_date(*text);
        if (!day) return options.usage("--from: " + day.error().text());
        from = *day;
    }
    // Equal dates are accepted and give a report of one day.
    if (from > to) return options.usage("--from lies after --to");
    std::string format = options.value("format") ? *options.value("format") : "table";
    // Checked before the database is opened, so a mistyped format costs no query. The choice
    // further down treats whatever is neither json nor html as a table, so a new format has to be
    // added in both places.
    if (format != "table" && format != "json" && format != "html")
        return options.usage("--format is table, json or html");

    auto store = database(options);
    if (!store) return print_error(store.error());
    // The end of the range is exclusive, hence the added DAY: without it the last day's events
    // would be left out.
    auto report = build_report(**store, from, to + DAY);
    if (!report) return print_error(report.error());
    std::string text = format == "json"   ? report_json(*report)
                       : format == "html" ? report_html(*report)
                                          : report_table(*report);
    // The text is complete by now, so a failed query has returned earlier and left an existing
    // output file untouched.
    if (const std::string* output = options.value("output")) {
        if (auto saved = save(*output, text, Durability::flushed, 0644); !saved)
            return print_error(Error("cannot write " + *output, saved.error()));
        return 0;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

int run(int argc, char** argv) {
    using enum cli::Kind;
    // Option names here must match the strings the commands ask for: value() returns null for an
    // unknown name, so a misspelling would quietly act as an option not given. The 1 after
    // forget_command is its limit of positional arguments; the others keep 0 and refuse a stray
    // one. dispatch sees the array through a span, so it has to live until that call returns.
    const cli::Command commands[] = {
        {"serve",
         SERVE_HELP,
         {{"database", optional}, {"listen", optional}, {"max-connections", optional}, {"timeout", optional}},
         serve_command},
        {"forget", FORGET_HELP, {{"database", optional}}, forget_command, 1},
        {"prune", PRUNE_HELP, {{"database", optional}, {"older-than", required}}, prune_command},
        {"report",
         REPORT_HELP,
         {{"database", optional}, {"from", optional}, {"to", optional}, {"format", optional}, {"output", optional}},
         report_command},
    };
    return cli::dispatch(PROGRAM, MAIN_HELP, commands, argc, argv);
}

} // namespace
} // namespace talvenor::collect

int main(int argc, char** argv) { return talvenor::collect::run(argc, argv); }
