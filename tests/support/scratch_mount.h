#pragma once
// A small tmpfs for tests that need a second file system, a small one or a
// read-only one. It is mounted in a mount namespace private to the calling
// thread's process, so nothing of it is seen outside the test, and a test
// that dies leaves no mount behind. Mounting needs root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace talvenor::test {

class ScratchMount {
public:
    // Why no tmpfs can be mounted here, or none when one can. A test skips
    // with this text.
    static std::optional<std::string> unavailable();

    // Creates `at` and mounts a tmpfs of `bytes` there.
    enum class Access { read_write, read_only };
    ScratchMount(std::filesystem::path at, std::uint64_t bytes, Access access = Access::read_write);
    ~ScratchMount();
    ScratchMount(const ScratchMount&) = delete;
    ScratchMount& operator=(const ScratchMount&) = delete;

    const std::filesystem::path& path() const { return at_; }

private:
    std::filesystem::path at_;
};

} // namespace talvenor::test
