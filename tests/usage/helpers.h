#pragma once
// Shared pieces of the statistics tests: options that point at a local
// collector with a fixed clock, and small readers of the outcome.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "usage/usage.h"

namespace talvenor::test {

// A moment in 2023, far from the epoch in both directions of the window.
inline constexpr std::uint64_t NOW = 1700000000;

inline usage::Options local_options(const std::string& collector, std::uint64_t now = NOW) {
    usage::Options options;
    options.collector = collector;
    options.clock = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
    return options;
}

// Where nothing listens, for switching statistics off without a collector.
inline usage::Options nowhere() {
    usage::Options options = local_options("http://127.0.0.1:9/measure");
    options.timeout = std::chrono::milliseconds(500);
    return options;
}

inline std::vector<std::string> pending_labels(const std::filesystem::path& path) {
    std::vector<std::string> labels;
    if (auto record = usage::load(path))
        for (const auto& m : record->pending) labels.push_back(m.label);
    return labels;
}

inline usage::Message message_at(std::uint64_t at, std::string label) {
    return usage::Message{.client = "0123456789abcdef0123456789abcdef",
                          .id = "id-" + label,
                          .at = at,
                          .kind = "play",
                          .os = "linux",
                          .version = "1.0.0",
                          .elapsed = 0,
                          .amount = 0,
                          .label = std::move(label)};
}

// Threads of this process that carry the sender's name.
inline int threads_named(const std::string& name) {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name) ++count;
    }
    return count;
}

inline ino_t inode(const std::filesystem::path& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
}

} // namespace talvenor::test
