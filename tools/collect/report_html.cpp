// The report as one self-contained HTML page with SVG plots: no script, no
// outside resource, and every text that came from a sender escaped, since
// versions and labels are whatever a sender chose to post.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "collect/report.h"

namespace talvenor::collect {

namespace {

// Turns a finished Report into one page by joining strings: each plot or table function returns a
// fragment, and report_html puts the fragments in order between the head and the end of the body.
// The plots scale values through Axis and draw with small SVG helpers that escape the shown text
// but take class names as they are, so those must stay constants. No state is shared. The code
// relies on what ReportBuilder::finish guarantees: days and speeds ascending, a failed share
// wherever there are starts, and both speed percentiles in the total wherever there are speeds.
constexpr double MiB = 1024.0 * 1024.0;
constexpr int WIDTH = 760;

// Works for element content and for quoted attribute values alike, since both kinds of quote are
// replaced. It goes over the input once, so the ampersands it writes are not escaped again, and
// the bytes of UTF-8 characters pass through unchanged.
std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Fixed notation, never an exponent. A text longer than 63 characters would be cut by snprintf
// rather than overrun the buffer.
std::string number(double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

// The result is still raw text. text_at, rect and cell escape it, so escaping it here too would
// show the reader the entities themselves.
std::string version_name(const Figures& f) { return version_label(f); }

// The anchor says which point of the text x stands for: its start, middle or end. y is the
// baseline, which is why callers add a few units to centre a label on a line or bar.
std::string text_at(double x, double y, std::string_view text, std::string_view anchor = "start",
                    std::string_view css = "") {
    return "<text x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" text-anchor=\"" + std::string(anchor) + "\"" +
           (css.empty() ? "" : " class=\"" + std::string(css) + "\"") + ">" + escaped(text) + "</text>";
}

// The title child is what browsers show as a tooltip. Negative sizes are raised to 0 because SVG
// does not allow them.
std::string rect(double x, double y, double w, double h, std::string_view css, std::string_view title) {
    return "<rect x=\"" + number(x, 1) + "\" y=\"" + number(y, 1) + "\" width=\"" + number(std::max(w, 0.0), 1) +
           "\" height=\"" + number(std::max(h, 0.0), 1) + "\" class=\"" + std::string(css) + "\"><title>" +
           escaped(title) + "</title></rect>";
}

std::string line(double x1, double y1, double x2, double y2, std::string_view css) {
    return "<line x1=\"" + number(x1, 1) + "\" y1=\"" + number(y1, 1) + "\" x2=\"" + number(x2, 1) + "\" y2=\"" +
           number(y2, 1) + "\" class=\"" + std::string(css) + "\"/>";
}

// The body is markup already and goes in unescaped; only the label is text. The viewBox has the
// same size as the image, so one unit of a plot's coordinates is one pixel at natural size.
std::string svg(int height, const std::string& body, std::string_view label) {
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(WIDTH) + " " +
           std::to_string(height) + "\" width=\"" + std::to_string(WIDTH) + "\" height=\"" + std::to_string(height) +
           "\" role=\"img\" aria-label=\"" + escaped(label) + "\">" + body + "</svg>\n";
}

// A value axis from 0 in four or five round steps (1, 2 or 5 times a power
// of ten), whole steps at least when it counts things.
struct Axis {
    // top is a whole multiple of step and at least one step, so it is never 0 and the plots can
    // divide by it.
    double step = 1, top = 1;

    Axis(double most, bool counts) {
        // The lower bound keeps log10 away from 0 when there is nothing to show.
        double raw = std::max(most, counts ? 1.0 : 1e-9) / 4;
        double power = std::pow(10.0, std::floor(std::log10(raw)));
        // raw lies between one and ten times power, so the 10 makes sure that a step is found: for
        // most = 30, raw is 7.5, power is 1, and 5 is too small, so step becomes 10 and top 30.
        // The small factor keeps a rounding error from pushing an exact fit to the next larger
        // step.
        for (double m : {1.0, 2.0, 5.0, 10.0})
            if (raw <= m * power * (1 + 1e-9)) {
                step = m * power;
                break;
            }
        // With most = 1, raw is 0.25 and the loop picks 0.5; raising it to 1 avoids labels for
        // half a start or half a download.
        if (counts) step = std::max(step, 1.0);
        // Rounds up to the next full step: for most = 7, step is 2 and top is 8. Subtracting 1e-9
        // keeps a value that sits on a step from gaining an empty one above it.
        top = step * std::max(1.0, std::ceil(most / step - 1e-9));
    }

    // Enough decimals to tell neighbouring steps apart: 1 for a step of 0.5, 2 for a step of 0.05.
    int digits() const { return step >= 1 ? 0 : static_cast<int>(std::ceil(-std::log10(step))); }
};

// Horizontal grid lines and their labels for a vertical value axis.
std::string value_grid(const Axis& axis, double left, double right, double base, double roof) {
    std::string out;
    // v gathers rounding errors as steps are added, so the bound is slightly above top; otherwise
    // the last grid line could go missing.
    for (double v = 0; v <= axis.top * (1 + 1e-9); v += axis.step) {
        // SVG's y grows downwards, so 0 lies at base and top at roof, the smaller y.
        double y = base - (base - roof) * v / axis.top;
        out += line(left, y, right, y, "grid");
        out += text_at(left - 6, y + 4, number(v, axis.digits()), "end", "axis");
    }
    return out;
}

std::string failed_share_plot(const Report& report) {
    std::vector<const Figures*> rows;
    // Versions without starts have no failed_share, so this filter is what allows the optional to
    // be dereferenced below. Such versions still appear in the tables. The pointers refer into the
    // report, which outlives them.
    for (const Figures& f : report.versions)
        if (f.starts > 0) rows.push_back(&f);
    if (rows.empty()) return "<p class=\"empty\">No starts of the game in this range.</p>\n";
    // The axis covers at least 5 %, so that tiny shares don't fill the whole width.
    double most = 0.05;
    for (const Figures* f : rows) most = std::max(most, *f->failed_share);
    Axis axis(most * 100, false);
    // The left margin holds the version names and the right one the note after each bar, which has
    // to fit even when a bar reaches the end of the axis.
    const double left = 130, right = WIDTH - 170, bar = 22, gap = 8, head = 26;
    double bottom = head + static_cast<double>(rows.size()) * (bar + gap);
    std::string body;
    for (double v = 0; v <= axis.top * (1 + 1e-9); v += axis.step) {
        double x = left + (right - left) * v / axis.top;
        body += line(x, head - 6, x, bottom, "grid");
        body += text_at(x, head - 10, number(v, axis.digits()) + " %", "middle", "axis");
    }
    double y = head;
    for (const Figures* f : rows) {
        double share = *f->failed_share;
        // For 3 failed of 40 starts as the largest share, 7.5 % on an axis up to 8 gives 460 * 7.5
        // / 8 = 431.25 units.
        double width = (right - left) * share * 100 / axis.top;
        std::string label = std::to_string(f->failed) + " of " + std::to_string(f->starts);
        body += text_at(left - 8, y + bar * 0.7, version_name(*f), "end");
        body += rect(left, y, width, bar, "bad",
                     version_name(*f) + ": " + number(share * 100, 1) + " % failed (" + label + ")");
        body +=
            text_at(left + width + 6, y + bar * 0.7, number(share * 100, 1) + " %  (" + label + ")", "start", "note");
        y += bar + gap;
    }
    return svg(static_cast<int>(bottom + 4), body, "Share of failed starts by version");
}

std::string speed_plot(const Report& report) {
    if (report.speeds.empty()) return "<p class=\"empty\">No downloads with a speed in this range.</p>\n";
    // Bins of half an octave of MiB/s, with an empty one on either side.
    auto bin_of = [](double speed) { return static_cast<int>(std::floor(2 * std::log2(speed / MiB))); };
    // Takes the first and last speed as the extremes, so the speeds must be ascending; otherwise
    // the index two lines below could leave counts.
    int low = bin_of(report.speeds.front()) - 1, high = bin_of(report.speeds.back()) + 1;
    std::vector<std::uint64_t> counts(static_cast<std::size_t>(high - low + 1));
    for (double s : report.speeds) ++counts[static_cast<std::size_t>(bin_of(s) - low)];
    Axis axis(static_cast<double>(*std::ranges::max_element(counts)), true);
    const double left = 50, right = WIDTH - 20, base = 210, roof = 34;
    const int height = 250;
    double step = (right - left) / static_cast<double>(counts.size());
    // The same logarithmic scale as the bins but without rounding down, so a marker falls inside
    // the bar of its own bin. If all speeds are 3 MiB/s, low is 2, step is 230 and the marker
    // stands at about 319, within the bar from 280 to 510.
    auto x_of = [&](double speed) { return left + (2 * std::log2(speed / MiB) - low) * step; };
    auto edge = [](int bin) { return std::exp2(bin / 2.0); };
    std::string body = value_grid(axis, left, right, base, roof);
    for (std::size_t i = 0; i < counts.size(); ++i) {
        int bin = low + static_cast<int>(i);
        double h = (base - roof) * static_cast<double>(counts[i]) / axis.top;
        double x = left + step * static_cast<double>(i);
        body += rect(x + 1, base - h, step - 2, h, "bar",
                     number(edge(bin), 2) + "–" + number(edge(bin + 1), 2) + " MiB/s: " + std::to_string(counts[i]) +
                         " downloads");
        // Only even bins begin at a whole power of two, such as 1, 2 or 4 MiB/s, so only they get
        // a label; those below 1 need decimals.
        if (bin % 2 == 0) body += text_at(x, base + 16, number(edge(bin), edge(bin) < 1 ? 2 : 0), "middle", "axis");
    }
    if ((high + 1) % 2 == 0) body += text_at(right, base + 16, number(edge(high + 1), 0), "middle", "axis");
    body += text_at((left + right) / 2, base + 34, "MiB/s (downloaded over elapsed), installs and updates", "middle",
                    "axis");
    // finish computes both from the same speeds, so they are set once the check for an empty list
    // has passed.
    double median = *report.total.speed_median, p90 = *report.total.speed_p90;
    body += line(x_of(median), roof - 14, x_of(median), base, "median");
    // The median's label runs to the left of its line and the other to the right. As the 90th
    // percentile is never below the median, the two labels don't run into each other.
    body += text_at(x_of(median) - 4, roof - 18, "median " + number(median / MiB, 1) + " MiB/s", "end", "note");
    body += line(x_of(p90), roof - 14, x_of(p90), base, "p90");
    body += text_at(x_of(p90) + 4, roof - 18, "90th percentile " + number(p90 / MiB, 1) + " MiB/s", "start", "note");
    return svg(height, body, "Distribution of download speeds");
}

std::string days_plot(const Report& report) {
    if (report.days.empty()) return "<p class=\"empty\">No events in this range.</p>\n";
    // Day numbers since 1970. The days are ascending, so last - first can't wrap around.
    std::uint64_t first = report.days.front().start / 86400, last = report.days.back().start / 86400;
    double most = 0;
    for (const Day& d : report.days)
        most = std::max({most, static_cast<double>(d.starts), static_cast<double>(d.clients)});
    Axis axis(most, true);
    const double left = 50, right = WIDTH - 20, base = 200, roof = 20;
    const int height = 244;
    // Every calendar day from first to last gets a slot, also those without events, which the
    // report leaves out. Two days with one missing between them give three slots of 230 units; the
    // bars then stop at 48 instead of filling 184.
    double slot = (right - left) / static_cast<double>(last - first + 1);
    double bar = std::min(slot * 0.8, 48.0);
    std::string body = value_grid(axis, left, right, base, roof);
    std::string points, dots;
    for (const Day& d : report.days) {
        double middle = left + slot * (static_cast<double>(d.start / 86400 - first) + 0.5);
        double h = (base - roof) * static_cast<double>(d.starts) / axis.top;
        body += rect(middle - bar / 2, base - h, bar, h, "bar",
                     date_text(d.start) + ": " + std::to_string(d.starts) + " starts, " + std::to_string(d.clients) +
                         " clients");
        std::string y = number(base - (base - roof) * static_cast<double>(d.clients) / axis.top, 1);
        points += number(middle, 1) + "," + y + " ";
        dots += "<circle cx=\"" + number(middle, 1) + "\" cy=\"" + y + "\" r=\"3.5\" class=\"dot\"/>";
    }
    // Comes after all the bars because SVG paints later elements over earlier ones. The line joins
    // only days that have events and runs straight across the gaps.
    body += "<polyline points=\"" + points + "\" class=\"clients\"/>" + dots;
    // A single day would otherwise have the same date printed at both ends.
    if (first == last) {
        body += text_at((left + right) / 2, base + 16, date_text(first * 86400), "middle", "axis");
    } else {
        body += text_at(left, base + 16, date_text(first * 86400), "start", "axis");
        body += text_at(right, base + 16, date_text(last * 86400), "end", "axis");
    }
    body += rect(left, base + 28, 10, 10, "bar", "starts of the game");
    body += text_at(left + 14, base + 37, "starts of the game", "start", "axis");
    body += line(left + 160, base + 33, left + 176, base + 33, "clients");
    body += text_at(left + 180, base + 37, "distinct clients", "start", "axis");
    return svg(height, body, "Starts of the game and clients per day");
}

std::string cell(std::string_view text) { return "<td>" + escaped(text) + "</td>"; }
std::string cell(std::uint64_t n) { return "<td>" + std::to_string(n) + "</td>"; }
// A missing value shows as a dash, to keep it apart from a measured 0: a version without starts
// has no failed share, not one of 0 %. The unit goes in unescaped.
std::string cell(std::optional<double> value, double scale, int digits, std::string_view unit) {
    return value ? "<td>" + number(*value * scale, digits) + std::string(unit) + "</td>" : "<td>–</td>";
}

// Builds three tables side by side, one row of each per call of add; they stay open until the
// return statement closes them. A failure with a label outside FAILURE_LABELS counts as a failed
// start but has no column, so the label columns can add up to less than the total beside them.
std::string figures_tables(const Report& report) {
    std::string failures = "<table><tr><th>version</th><th>players</th><th>failed installs</th><th>failed starts</th>";
    for (const char* label : FAILURE_LABELS) failures += "<th>" + std::string(label) + "</th>";
    failures += "</tr>\n";
    std::string starts = "<table><tr><th>version</th><th>launcher</th><th>starts</th><th>failed</th><th>share</th>";
    for (const char* label : FAILURE_LABELS) starts += "<th>" + std::string(label) + "</th>";
    starts += "<th>median run before failure</th><th>rollbacks: automatic</th><th>manual</th></tr>\n";
    std::string installs =
        "<table><tr><th>version</th><th>installs</th><th>updates</th><th>repairs</th>"
        "<th>failed installs</th><th>downloads</th><th>speed median, MiB/s</th>"
        "<th>90th percentile</th></tr>\n";
    // The name is passed in because the total's version is empty, and version_label would call it
    // the row before the first install.
    auto add = [&](const Figures& f, std::string name, bool total) {
        std::string open = total ? "<tr class=\"total\">" : "<tr>";
        failures += open + cell(name) + cell(f.players) + cell(f.failed_installs) + cell(f.failed);
        for (const char* label : FAILURE_LABELS) {
            // find, since the figures are const and a label that never occurred has no entry; it
            // shows as 0.
            auto it = f.failed_by_label.find(label);
            failures += cell(it == f.failed_by_label.end() ? 0 : it->second);
        }
        failures += "</tr>\n";
        starts +=
            open + cell(name) + cell(f.launcher) + cell(f.starts) + cell(f.failed) + cell(f.failed_share, 100, 1, " %");
        for (const char* label : FAILURE_LABELS) {
            auto it = f.failed_by_label.find(label);
            starts += cell(it == f.failed_by_label.end() ? 0 : it->second);
        }
        starts +=
            cell(f.median_failed_run, 1, 0, " s") + cell(f.automatic_rollbacks) + cell(f.manual_rollbacks) + "</tr>\n";
        installs += open + cell(name) + cell(f.installs) + cell(f.updates) + cell(f.repairs) + cell(f.failed_installs) +
                    cell(f.downloads) + cell(f.speed_median, 1 / MiB, 1, "") + cell(f.speed_p90, 1 / MiB, 1, "") +
                    "</tr>\n";
    };
    for (const Figures& f : report.versions) add(f, version_name(f), false);
    add(report.total, "all", true);
    std::string days = "<table><tr><th>day (UTC)</th><th>clients</th><th>launcher</th><th>starts</th></tr>\n";
    for (const Day& d : report.days)
        days += "<tr>" + cell(date_text(d.start)) + cell(d.clients) + cell(d.launcher) + cell(d.starts) + "</tr>\n";
    return "<h2>Players and failures by version</h2>\n<p>Players: each client's latest event; a rollback counts for "
           "the version rolled back to.</p>\n" +
           failures + "</table>\n<h2>Starts of the game</h2>\n" + starts +
           "</table>\n<h2>Installs and updates</h2>\n<p>Speeds only from downloads of " +
           std::to_string(SPEED_MIN_ELAPSED) + " s or more: the launcher counts whole seconds.</p>\n" + installs +
           "</table>\n<h2>Days</h2>\n" + days + "</table>\n";
}

// The class names here must match those passed to the drawing helpers. A line whose class has no
// stroke here would not be visible at all.
constexpr std::string_view STYLE = R"(
body { font: 14px/1.4 "DejaVu Sans", sans-serif; color: #1d2733; background: #f6f7f9; margin: 24px auto; max-width: 980px; padding: 0 16px; }
h1 { font-size: 22px; margin: 0 0 4px; } h2 { font-size: 17px; margin: 28px 0 8px; }
.lead { color: #556; margin: 0 0 16px; }
section { background: #fff; border: 1px solid #dde1e6; border-radius: 6px; padding: 12px 16px; margin: 12px 0; }
section h2 { margin-top: 4px; }
table { border-collapse: collapse; background: #fff; font-size: 13px; }
th, td { border: 1px solid #dde1e6; padding: 3px 8px; text-align: right; }
td { white-space: nowrap; }
th:first-child, td:first-child { text-align: left; }
th { background: #eef1f4; font-weight: 600; }
tr.total td { font-weight: 600; background: #f6f7f9; }
svg text { font: 12px "DejaVu Sans", sans-serif; fill: #1d2733; }
svg .axis { fill: #667; font-size: 11px; } svg .note { font-size: 11px; }
svg .grid { stroke: #e3e6ea; } svg .bar { fill: #4a7fb5; } svg .bad { fill: #c8553d; } svg .good { fill: #6a9f58; }
svg .median { stroke: #1d2733; stroke-dasharray: 4 3; } svg .p90 { stroke: #c8553d; stroke-dasharray: 4 3; }
svg .clients { fill: none; stroke: #e09f3e; stroke-width: 2; } svg .dot { fill: #e09f3e; }
.empty { color: #667; }
)";

} // namespace

std::string report_html(const Report& report) {
    // to is exclusive, so the second before it gives the last day covered: a range ending at 00:00
    // on the 8th reads as up to the 7th.
    std::string range = date_text(report.from) + " to " + date_text(report.to - 1);
    // The content policy in the head blocks scripts and every outside load and allows only inline
    // styles, which the style element needs. A font, image or script added to the page would not
    // work until the policy permits it.
    return "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
           "<title>Talvenor launcher statistics, " +
           range + "</title>\n<style>" + std::string(STYLE) +
           "</style>\n</head>\n<body>\n<h1>Talvenor launcher statistics</h1>\n<p class=\"lead\">" + range +
           " (UTC days): " + std::to_string(report.events) + " events of " + std::to_string(report.clients) +
           " clients.</p>\n<section><h2>Failed starts by version</h2>\n" + failed_share_plot(report) +
           "</section>\n<section><h2>Download speed</h2>\n" + speed_plot(report) +
           "</section>\n<section><h2>Starts per day</h2>\n" + days_plot(report) + "</section>\n" +
           figures_tables(report) + "</body>\n</html>\n";
}

} // namespace talvenor::collect
