#include "collect/report.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "lib/catalogue/version.h"

namespace talvenor::collect {

namespace {

constexpr std::uint64_t DAY = 86400;

// Versions in numeric order; the empty version first, texts that are no
// version after every version.
bool version_before(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) return a.empty() && !b.empty();
    auto x = number(a), y = number(b);
    // Equal numbers written differently fall back to text order, so distinct texts never tie.
    if (x && y) return *x != *y ? *x < *y : a < b;
    if (x || y) return x.has_value();
    return a < b;
}

// Sorts the caller's vector in place, as percentile() needs ascending values.
std::optional<double> median_of(std::vector<double>& values) {
    if (values.empty()) return std::nullopt;
    std::ranges::sort(values);
    return percentile(values, 0.5);
}

// Pairs each rollback with a quick failed start at most ROLLBACK_DELAY_MAX
// seconds before it; each failed start explains at most one rollback.
std::uint64_t automatic(std::vector<std::uint64_t> failures, std::vector<std::uint64_t> rollbacks) {
    std::ranges::sort(failures);
    std::ranges::sort(rollbacks);
    std::uint64_t matched = 0;
    std::size_t next = 0; // the first failure not yet used or passed
    // Both lists ascend, so one pass is enough. With failures at 100 and 105, rollbacks at 108 and
    // 112 take one each; a failure at 100 is too old for a rollback at 111 and is passed for good.
    for (std::uint64_t at : rollbacks) {
        while (next < failures.size() && failures[next] + ROLLBACK_DELAY_MAX < at) ++next;
        if (next < failures.size() && failures[next] <= at) {
            ++matched;
            ++next;
        }
    }
    return matched;
}

void add_up(Figures& into, const Figures& from) {
    into.players += from.players;
    into.launcher += from.launcher;
    into.installs += from.installs;
    into.updates += from.updates;
    into.repairs += from.repairs;
    into.starts += from.starts;
    into.failed += from.failed;
    for (const auto& [label, count] : from.failed_by_label) into.failed_by_label[label] += count;
    into.automatic_rollbacks += from.automatic_rollbacks;
    into.manual_rollbacks += from.manual_rollbacks;
    into.failed_installs += from.failed_installs;
}

void finish_figures(Figures& f, std::vector<double>& failed_runs, std::vector<double>& speeds) {
    if (f.starts > 0) f.failed_share = static_cast<double>(f.failed) / static_cast<double>(f.starts);
    f.median_failed_run = median_of(failed_runs);
    f.downloads = speeds.size();
    std::ranges::sort(speeds);
    if (!speeds.empty()) {
        f.speed_median = percentile(speeds, 0.5);
        f.speed_p90 = percentile(speeds, 0.9);
    }
}

// The version a client is on after its events: that of its latest one,
// except that a rollback names the version left, so after one the client is
// on the version of its latest earlier event of another version, when its
// events show one. Events without a version say nothing once one is known.
// The player's clock counts whole seconds: within one, a rollback comes after
// the other events, since it undoes what came before it (a crash, the update
// it leaves), and nothing of the version left follows it that soon.
std::string current_version(std::vector<ReportBuilder::Seen>& events) {
    std::ranges::sort(events, [](const auto& a, const auto& b) {
        return std::tie(a.at, a.rollback, a.id) > std::tie(b.at, b.rollback, b.id);
    });
    for (std::size_t i = 0; i < events.size(); ++i) {
        const auto& e = events[i];
        if (e.version.empty()) continue;
        if (!e.rollback) return e.version;
        for (std::size_t j = i + 1; j < events.size(); ++j)
            if (!events[j].rollback && !events[j].version.empty() && events[j].version != e.version)
                return events[j].version;
        return e.version;
    }
    return "";
}

} // namespace

std::string version_label(const Figures& figures) {
    return figures.version.empty() ? "(before first install)" : figures.version;
}

// Needs at least one value, since size() - 1 would wrap on an empty vector. For 10, 20, 40, 80 and
// p 0.9 the position is 2.7, so the result is 40 + 40 * 0.7 = 68.
double percentile(const std::vector<double>& sorted, double p) {
    double position = p * static_cast<double>(sorted.size() - 1);
    auto below = static_cast<std::size_t>(std::floor(position));
    std::size_t above = std::min(below + 1, sorted.size() - 1);
    return sorted[below] + (sorted[above] - sorted[below]) * (position - static_cast<double>(below));
}

ReportBuilder::Tally& ReportBuilder::tally(const std::string& version) {
    auto& t = versions_[version];
    t.figures.version = version;
    return t;
}

void ReportBuilder::add(const Event& e) {
    ++events_;
    seen_[e.client].push_back({e.at, e.id, e.version, e.kind == "rollback"});
    std::uint64_t day = e.at / DAY * DAY;
    day_clients_[day].insert(e.client);
    Day& d = days_[day];
    d.start = day;

    Tally& t = tally(e.version);
    Figures& f = t.figures;
    if (e.kind == "launcher") {
        ++f.launcher;
        ++d.launcher;
    } else if (e.kind == "play") {
        ++f.starts;
        ++d.starts;
    } else if (e.kind == "play_error") {
        ++f.failed;
        ++f.failed_by_label[e.label];
        t.failed_runs.push_back(static_cast<double>(e.elapsed));
        if (e.elapsed < ROLLBACK_WINDOW) pairs_[{e.client, e.version}].quick_failures.push_back(e.at);
    } else if (e.kind == "rollback") {
        pairs_[{e.client, e.version}].rollbacks.push_back(e.at);
    } else if (e.kind == "install_error") {
        ++f.failed_installs;
    } else if (e.kind == "install" || e.kind == "update" || e.kind == "repair") {
        ++(e.kind == "install" ? f.installs : e.kind == "update" ? f.updates : f.repairs);
        // A short download's whole seconds say little of its speed, and one
        // that fetched nothing has none.
        if (e.kind != "repair" && e.elapsed >= SPEED_MIN_ELAPSED && e.amount > 0)
            t.speeds.push_back(static_cast<double>(e.amount) / static_cast<double>(e.elapsed));
    }
}

Report ReportBuilder::finish(std::uint64_t from, std::uint64_t to) {
    for (auto& [key, pair] : pairs_) {
        Figures& f = tally(key.second).figures;
        std::uint64_t own = automatic(pair.quick_failures, pair.rollbacks);
        f.automatic_rollbacks += own;
        f.manual_rollbacks += pair.rollbacks.size() - own;
    }
    for (auto& [client, events] : seen_) ++tally(current_version(events)).figures.players;
    Report report;
    report.from = from;
    report.to = to;
    report.events = events_;
    report.clients = seen_.size();
    std::vector<double> all_runs;
    for (auto& [version, t] : versions_) {
        all_runs.insert(all_runs.end(), t.failed_runs.begin(), t.failed_runs.end());
        report.speeds.insert(report.speeds.end(), t.speeds.begin(), t.speeds.end());
        add_up(report.total, t.figures);
        finish_figures(t.figures, t.failed_runs, t.speeds);
        report.versions.push_back(t.figures);
    }
    std::ranges::sort(report.versions, version_before, &Figures::version);
    std::vector<double> speeds = report.speeds;
    finish_figures(report.total, all_runs, speeds);
    std::ranges::sort(report.speeds);
    for (auto& [day, d] : days_) {
        d.clients = day_clients_[day].size();
        report.days.push_back(d);
    }
    return report;
}

Result<Report> build_report(Store& store, std::uint64_t from, std::uint64_t to) {
    ReportBuilder builder;
    TRY(store.scan(from, to, [&](const Event& e) { builder.add(e); }));
    return builder.finish(from, to);
}

std::string date_text(std::uint64_t seconds) {
    std::chrono::sys_days day{std::chrono::days(static_cast<long>(seconds / DAY))};
    std::chrono::year_month_day ymd(day);
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

Result<std::uint64_t> read_date(std::string_view text) {
    int y = 0;
    unsigned m = 0, d = 0;
    char rest = 0;
    std::string copy(text);
    // The size check alone would let "2024-1-005" pass; there the last %c catches the leftover 5
    // and makes four conversions instead of three.
    if (text.size() != 10 || std::sscanf(copy.c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &rest) != 3)
        return Error("not a date YYYY-MM-DD: \"" + copy + "\"");
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
    // ok() refuses days such as 30 February. Years before 1970 would give a negative count, which
    // the unsigned result cannot hold.
    if (!ymd.ok() || y < 1970) return Error("not a date YYYY-MM-DD: \"" + copy + "\"");
    auto days = std::chrono::sys_days(ymd).time_since_epoch().count();
    return static_cast<std::uint64_t>(days) * DAY;
}

} // namespace talvenor::collect
