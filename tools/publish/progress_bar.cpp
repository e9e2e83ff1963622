/*
 * Draws a one-line progress bar by rewriting the same terminal row, and formats byte counts for
 * people. The constructor decides once whether to draw at all; show then throttles, builds the
 * line and cuts it to fit, and the destructor erases it if one was drawn.
 */
#include "publish/progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

namespace talvenor::publish {

ProgressBar::ProgressBar(bool wanted) : active_(wanted && ::isatty(STDERR_FILENO) == 1) {}

ProgressBar::~ProgressBar() {
    if (drawn_) std::fputs("\r\033[K", stderr);
}

std::string human_size(std::uint64_t bytes) {
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    // The value starts in KiB, so 1572864 bytes become 1536, then 1.5 with the unit MiB; the last
    // unit takes whatever remains.
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

void ProgressBar::show(std::uint64_t done, std::uint64_t total, std::string_view label) {
    if (!active_) return;
    auto now = std::chrono::steady_clock::now();
    // The first draw and one with done equal to total skip the limit, so the bar appears at once
    // and can end full.
    if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    drawn_ = true;

    winsize size{};
    int columns = ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    constexpr int width = 30;
    double fraction = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    int filled = static_cast<int>(fraction * width);
    std::string line = "[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(width - filled), ' ') + "] ";
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
    line += percent + human_size(done) + " / " + human_size(total);
    if (!label.empty()) line += "  " + std::string(label);
    // One column stays free so that the line does not wrap: a carriage return goes back only to
    // the start of the current row.
    if (auto fits = static_cast<std::size_t>(columns > 1 ? columns - 1 : 1); line.size() > fits) {
        // Never cut a UTF-8 character in half.
        while (fits > 0 && (static_cast<unsigned char>(line[fits]) & 0xc0) == 0x80) --fits;
        line.resize(fits);
    }
    std::fprintf(stderr, "\r%s\033[K", line.c_str());
    std::fflush(stderr);
}

} // namespace talvenor::publish
