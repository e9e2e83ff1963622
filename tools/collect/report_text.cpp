// The report as a terminal table and as JSON.

#include <cmath>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "collect/report.h"

namespace talvenor::collect {

namespace {

using Row = std::vector<std::string>;

// Dividing by this turns bytes per second into MiB/s for the table: 1572864 bytes/s prints as 1.5.
// The JSON keeps plain bytes per second.
constexpr double MiB = 1024.0 * 1024.0;

// Texts from senders reach a terminal: control bytes could move its cursor.
std::string printable(std::string_view text, std::size_t max) {
    // `max` counts bytes of the input, and the dots come on top of it. The cast to unsigned char
    // matters where char is signed: a UTF-8 byte such as 0xc3 would be negative there, compare
    // below 0x20 and turn into '?'.
    std::string out;
    for (char c : text.substr(0, max)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    if (text.size() > max) out += "...";
    return out;
}

std::string count(std::uint64_t n) { return std::to_string(n); }

// Scales and prints an optional figure, with "-" for one that has no value, so that it can't be
// mistaken for a measured 0. A share of 0.125 with scale 100 and unit " %" gives "12.5 %".
std::string fixed(std::optional<double> value, double scale, const char* unit, int digits = 1) {
    if (!value) return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f%s", digits, *value * scale, unit);
    return text;
}

// The total row reads "all" whatever its version field holds. An empty version gets its text from
// version_label(), and a reported one is cut to 24 bytes to keep the column narrow.
std::string version_cell(const Figures& f, bool total) {
    if (total) return "all";
    return f.version.empty() ? version_label(f) : printable(f.version, 24);
}

// Looks the label up with find() because the figures are const and a label without failures may
// have no entry, which counts as 0.
std::uint64_t label_count(const Figures& f, const std::string& label) {
    auto it = f.failed_by_label.find(label);
    return it == f.failed_by_label.end() ? 0 : it->second;
}

// Columns of UTF-8 text, the first aligned left and the others right.
std::size_t width(const std::string& text) {
    // Counts the bytes that start a character by skipping continuation bytes, those of the form
    // 10xxxxxx. "é" is the two bytes c3 a9 and counts as 1, where size() would give 2 and shift
    // the column.
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xc0) != 0x80;
    return n;
}

// The first row is the header and fixes the number of columns. `rows` must not be empty, and no
// row may have more cells than the header, because `widths` is indexed by cell.
void table(std::string& out, const std::vector<Row>& rows) {
    std::vector<std::size_t> widths(rows.front().size());
    for (const Row& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], width(row[i]));
    for (std::size_t r = 0; r < rows.size(); ++r) {
        std::string line;
        for (std::size_t i = 0; i < rows[r].size(); ++i) {
            std::string pad(widths[i] - width(rows[r][i]), ' ');
            line += i == 0 ? rows[r][i] + pad : "  " + pad + rows[r][i];
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
        if (r == 0) {
            // The rule is as long as a full line: widths 7 and 5 give 9 + 7 - 2 = 14, which is 7,
            // the gap of 2, and 5.
            std::size_t total = 0;
            for (std::size_t w : widths) total += w + 2;
            out += std::string(total - 2, '-') + "\n";
        }
    }
}

// Calls `row` with the figures and the finished version cell, once per version in the report's
// order and then for the total, so that the three tables list their rows alike.
template <class F>
void version_rows(std::vector<Row>& rows, const Report& report, F&& row) {
    for (const Figures& f : report.versions) rows.push_back(row(f, version_cell(f, false)));
    rows.push_back(row(report.total, version_cell(report.total, true)));
}

nlohmann::ordered_json optional_number(std::optional<double> value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

// The total leaves out "version", which tells it apart from a version whose name is empty. The
// version goes in uncut and unmasked, unlike in the table, since JSON escapes control characters
// itself.
nlohmann::ordered_json figures_json(const Figures& f, bool total) {
    nlohmann::ordered_json out;
    if (!total) out["version"] = f.version;
    out["players"] = f.players;
    out["launcher"] = f.launcher;
    out["installs"] = f.installs;
    out["updates"] = f.updates;
    out["repairs"] = f.repairs;
    out["starts"] = f.starts;
    out["failed"] = f.failed;
    // Set to an object first, so that figures without failures show {} rather than lacking the
    // key.
    out["failed_by_label"] = nlohmann::ordered_json::object();
    for (const auto& [label, n] : f.failed_by_label) out["failed_by_label"][label] = n;
    out["automatic_rollbacks"] = f.automatic_rollbacks;
    out["manual_rollbacks"] = f.manual_rollbacks;
    out["failed_installs"] = f.failed_installs;
    // A missing figure becomes null and its key stays. The share is the plain fraction here, 0.125
    // where the table prints 12.5 %.
    out["failed_share"] = optional_number(f.failed_share);
    out["median_failed_run_s"] = optional_number(f.median_failed_run);
    out["downloads"] = f.downloads;
    out["speed_median_bytes_s"] = optional_number(f.speed_median);
    out["speed_p90_bytes_s"] = optional_number(f.speed_p90);
    return out;
}

} // namespace

std::string report_table(const Report& report) {
    // `to` is the first moment after the period, so one less falls on its last day: with `to` at
    // the start of 8 May the text says 7 May.
    std::string out = "Events from " + date_text(report.from) + " to " + date_text(report.to - 1) +
                      " (UTC days): " + count(report.events) + " events of " + count(report.clients) +
                      " clients\n\nPlayers and failures by version (players: each client's latest event; a rollback "
                      "counts for the version rolled back to)\n";
    std::vector<Row> failures = {
        {"version", "players", "failed installs", "failed starts", "spawn", "nonzero", "crash", "signal"}};
    version_rows(failures, report, [](const Figures& f, std::string version) {
        Row row = {version, count(f.players), count(f.failed_installs), count(f.failed)};
        // The header spells out the four label columns by hand. FAILURE_LABELS must match them in
        // number and order, or counts land under the wrong heading or beyond the widths table()
        // keeps.
        for (const char* label : FAILURE_LABELS) row.push_back(count(label_count(f, label)));
        return row;
    });
    table(out, failures);

    out += "\nStarts of the game\n";
    std::vector<Row> starts = {{"version", "launcher", "starts", "failed", "share", "spawn", "nonzero", "crash",
                                "signal", "run before failure", "rollbacks auto", "manual"}};
    version_rows(starts, report, [](const Figures& f, std::string version) {
        Row row = {version, count(f.launcher), count(f.starts), count(f.failed), fixed(f.failed_share, 100, " %")};
        for (const char* label : FAILURE_LABELS) row.push_back(count(label_count(f, label)));
        // Zero digits: the run time is printed in whole seconds.
        row.push_back(fixed(f.median_failed_run, 1, " s", 0));
        row.push_back(count(f.automatic_rollbacks));
        row.push_back(count(f.manual_rollbacks));
        return row;
    });
    table(out, starts);

    out += "\nInstalls and updates (speed: MiB/s, downloaded over elapsed, only from downloads of " +
           count(SPEED_MIN_ELAPSED) + " s or more: the launcher counts whole seconds)\n";
    std::vector<Row> installs = {
        {"version", "installs", "updates", "repairs", "failed installs", "downloads", "median", "p90"}};
    version_rows(installs, report, [](const Figures& f, std::string version) {
        return Row{version,
                   count(f.installs),
                   count(f.updates),
                   count(f.repairs),
                   count(f.failed_installs),
                   count(f.downloads),
                   fixed(f.speed_median, 1 / MiB, ""),
                   fixed(f.speed_p90, 1 / MiB, "")};
    });
    table(out, installs);

    out += "\nDays\n";
    std::vector<Row> days = {{"day", "clients", "launcher", "starts"}};
    for (const Day& d : report.days)
        days.push_back({date_text(d.start), count(d.clients), count(d.launcher), count(d.starts)});
    // The empty cells keep the row at four columns. table() strips the trailing blanks they leave.
    if (report.days.empty()) days.push_back({"(no events)", "", "", ""});
    table(out, days);
    return out;
}

std::string report_json(const Report& report) {
    // The ordered variant writes keys in the order they are added here, where the plain json type
    // would sort them.
    nlohmann::ordered_json out;
    out["from"] = date_text(report.from);
    out["to"] = date_text(report.to - 1);
    out["events"] = report.events;
    out["clients"] = report.clients;
    out["speed_min_elapsed_s"] = SPEED_MIN_ELAPSED;
    out["versions"] = nlohmann::ordered_json::array();
    for (const Figures& f : report.versions) out["versions"].push_back(figures_json(f, false));
    out["total"] = figures_json(report.total, true);
    out["days"] = nlohmann::ordered_json::array();
    // Each element of the list is a pair starting with a string, so the library builds an object
    // from it and not an array of arrays.
    for (const Day& d : report.days)
        out["days"].push_back(
            {{"day", date_text(d.start)}, {"clients", d.clients}, {"launcher", d.launcher}, {"starts", d.starts}});
    // With the replace handler, invalid UTF-8 in a version becomes U+FFFD. The default handler
    // would throw and lose the whole report.
    return out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

} // namespace talvenor::collect
