#pragma once
// The figures a studio reads off the events of a time range: per version of
// the game, and per day. Pure: events go in one at a time, figures come out.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "collect/event.h"
#include "collect/store.h"

namespace talvenor::collect {

// The failure labels of a game start, in the order reports show them.
inline constexpr const char* FAILURE_LABELS[] = {"spawn", "nonzero", "crash", "signal"};

struct Figures {
    // Empty for events without one: statistics switched on, or an install
    // failed, before any game was installed; and for the total.
    std::string version;
    std::uint64_t players = 0;  // clients whose latest event puts them on this version
    std::uint64_t launcher = 0; // launcher starts
    std::uint64_t installs = 0, updates = 0, repairs = 0;
    std::uint64_t starts = 0; // starts of the game
    std::uint64_t failed = 0; // failed starts, all labels
    std::map<std::string, std::uint64_t> failed_by_label;
    std::uint64_t automatic_rollbacks = 0, manual_rollbacks = 0;
    std::uint64_t failed_installs = 0;
    std::optional<double> failed_share;            // failed / starts
    std::optional<double> median_failed_run;       // seconds the game ran before a failed start
    std::uint64_t downloads = 0;                   // installs and updates long enough for a speed
    std::optional<double> speed_median, speed_p90; // bytes per second
};

struct Day {
    std::uint64_t start = 0;   // 00:00 UTC, seconds since 1970
    std::uint64_t clients = 0; // distinct client codes
    std::uint64_t launcher = 0;
    std::uint64_t starts = 0;
};

struct Report {
    std::uint64_t from = 0, to = 0; // [from, to), seconds since 1970
    std::uint64_t events = 0;
    std::uint64_t clients = 0;
    std::vector<Figures> versions; // in version order, the empty version first
    Figures total;
    std::vector<Day> days;      // days with events, in order
    std::vector<double> speeds; // every download speed, ascending
};

// A failed start this long before a rollback of the same client and version
// made that rollback the launcher's own: the launcher rolls back at once
// after a start that failed within its 20-second window.
inline constexpr std::uint64_t ROLLBACK_WINDOW = 20;
inline constexpr std::uint64_t ROLLBACK_DELAY_MAX = 10;
// The launcher counts whole seconds, so a download of 2.9 s is told as 2 s
// and its speed as half again what it was; from 10 s on the error is
// below a tenth.
inline constexpr std::uint64_t SPEED_MIN_ELAPSED = 10;

// The name a report gives a version's row.
std::string version_label(const Figures& figures);

class ReportBuilder {
public:
    // One event of a client, as far as where the client is now goes.
    struct Seen {
        std::uint64_t at = 0;
        std::string id;
        std::string version;
        bool rollback = false;
    };
    void add(const Event& event);
    Report finish(std::uint64_t from, std::uint64_t to);

private:
    struct Tally {
        Figures figures;
        std::vector<double> failed_runs;
        std::vector<double> speeds;
    };
    struct Pair {
        std::vector<std::uint64_t> quick_failures; // "at" of failed starts inside the window
        std::vector<std::uint64_t> rollbacks;
    };
    Tally& tally(const std::string& version);

    std::map<std::string, Tally> versions_;
    // By client code and version, to tell the launcher's rollbacks from the player's.
    std::map<std::pair<std::string, std::string>, Pair> pairs_;
    std::map<std::uint64_t, std::unordered_set<std::string>> day_clients_;
    std::map<std::uint64_t, Day> days_;
    std::unordered_map<std::string, std::vector<Seen>> seen_; // by client code
    std::uint64_t events_ = 0;
};

// Linear interpolation between the closest ranks of ascending values.
double percentile(const std::vector<double>& sorted, double p);

Result<Report> build_report(Store& store, std::uint64_t from, std::uint64_t to);

// The three forms of a report.
std::string report_table(const Report& report);
std::string report_json(const Report& report);
std::string report_html(const Report& report);

// "YYYY-MM-DD" of a time in seconds since 1970, UTC.
std::string date_text(std::uint64_t seconds);
// Reads "YYYY-MM-DD" as 00:00 UTC of that day.
Result<std::uint64_t> read_date(std::string_view text);

} // namespace talvenor::collect
