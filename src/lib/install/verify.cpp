#include "lib/install/verify.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/hex.h"
#include "base/pool.h"
#include "lib/install/release_file.h"
#include "lib/install/staging.h"

namespace talvenor {

namespace {

// A link, a folder or a FIFO in a file's place counts as a missing file:
// the file is opened below `root` without following any link and without
// waiting for a writer.
Result<void> check_file(int root, const Asset& file, const Checked& checked) {
    auto opened = open_release_file(root, file.path, O_RDONLY, Stray::refuse);
    if (!opened) return Error("Нет файла " + file.path, std::move(opened).error());
    ::posix_fadvise(opened->get(), 0, 0, POSIX_FADV_SEQUENTIAL);
    auto hashed = naming(hash_file(opened->get(), checked), file.path);
    if (!hashed) return hashed.error();
    if (hashed->size != file.size || hashed->hash != file.hash) return Error("Повреждён файл " + file.path);
    // A helper that lost its execute bit breaks the game as surely as a
    // changed byte, and a repair installs it 0755 again.
    struct stat info {};
    if (file.executable && (::fstat(opened->get(), &info) != 0 || (info.st_mode & S_IXUSR) == 0))
        return Error("Повреждён файл " + file.path);
    return {};
}

} // namespace

Result<FileHash> hash_file(int fd, const Checked& checked) {
    Sha256 sha;
    FileHash out;
    // Large reads: at 8 KiB a read the system calls and their copies cost
    // about a fifth of the hashing itself. The thread's block buffer serves,
    // so that checking files side by side costs no memory of its own.
    std::span<std::uint8_t> buffer = thread_block_buffer(MAX_BLOCK_SIZE);
    while (true) {
        ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(out.size));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) break;
        sha.update(buffer.first(static_cast<std::size_t>(n)));
        out.size += static_cast<std::uint64_t>(n);
        if (checked) checked(static_cast<std::uint64_t>(n));
    }
    out.hash = sha.finish();
    return out;
}

Result<void> verify(const std::filesystem::path& dir, const Release& release, const Checked& checked) {
    const std::size_t count = release.files.size();
    // A version directory that cannot be opened fails at its first file,
    // as each of its files would.
    auto root = open_directory(dir);
    if (!root) {
        if (count == 0) return {};
        return Error("Нет файла " + release.files.front().path, std::move(root).error());
    }
    std::vector<std::optional<Error>> failures(count);
    std::vector<std::size_t> order(count);
    for (std::size_t i = 0; i < count; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return release.files[a].size > release.files[b].size; });
    std::atomic<std::size_t> next{0};
    // The first failure in release order is the answer, so files after a
    // known failure need not be read.
    std::atomic<std::size_t> first_failed{count};
    auto work = [&] {
        for (std::size_t taken; (taken = next.fetch_add(1)) < count;) {
            std::size_t i = order[taken];
            if (i > first_failed.load()) continue;
            auto file = check_file(root->get(), release.files[i], checked);
            if (file) continue;
            failures[i] = file.error();
            for (std::size_t seen = first_failed.load(); i < seen && !first_failed.compare_exchange_weak(seen, i);) {}
        }
    };
    // Files are checked on the pool's threads at once, largest first, so
    // that the largest file does not end up hashing alone at the end.
    parallel_for(std::min(pool_width(), count), [&](std::size_t) { work(); });
    for (auto& failure : failures)
        if (failure) return std::move(*failure);
    return {};
}

} // namespace talvenor
