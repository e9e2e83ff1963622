#pragma once
// A one-line progress bar on standard error, drawn only when standard error
// is a terminal so that logs and pipes stay clean.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::publish {

class ProgressBar {
public:
    explicit ProgressBar(bool wanted);
    ~ProgressBar(); // clears the line
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Redrawn at most ten times a second.
    void show(std::uint64_t done, std::uint64_t total, std::string_view label = {});

private:
    bool active_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

// "1.5 GiB", "12.0 MiB", "512 B".
std::string human_size(std::uint64_t bytes);

} // namespace talvenor::publish
