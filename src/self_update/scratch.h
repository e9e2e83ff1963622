#pragma once
// The temporary directory of a launcher operation: ".tmp" + 6 random ASCII
// letters and digits in the launcher update directory, removed with its
// contents when the handle dies, on every path.

#include <filesystem>

#include "lib/error.h"

namespace talvenor::self_update {

class [[nodiscard]] ScratchDir {
public:
    static Result<ScratchDir> create(const std::filesystem::path& parent);

    ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
    ScratchDir& operator=(ScratchDir&&) = delete;
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    ~ScratchDir();

    const std::filesystem::path& path() const { return path_; }

private:
    explicit ScratchDir(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

} // namespace talvenor::self_update
