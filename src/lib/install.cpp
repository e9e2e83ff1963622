#include "lib/install.h"

#include <fcntl.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/chunker.h"
#include "lib/feed.h"
#include "lib/files.h"
#include "lib/json_text.h"
#include "lib/packed_release.h"
#include "lib/paths.h"
#include "lib/random.h"
#include "lib/state.h"
#include "lib/verify.h"
#include "lib/version.h"

namespace talvenor {

namespace fs = std::filesystem;

namespace {

class File {
public:
    File() = default;
    explicit File(int fd) : fd_(fd) {}
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File& operator=(File&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    Result<void> close() {
        int fd = std::exchange(fd_, -1);
        if (fd >= 0 && ::close(fd) != 0) return Error::from_errno(errno);
        return {};
    }

private:
    int fd_ = -1;
};

// Reads exactly out.size() bytes at `offset`; false when the file ends first.
Result<bool> read_at(int fd, std::span<std::uint8_t> out, std::uint64_t offset) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        if (n == 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

Result<void> write_at(int fd, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
    std::size_t put = 0;
    while (put < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + put, bytes.size() - put, static_cast<off_t>(offset + put));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Error::from_errno(errno);
        }
        put += static_cast<std::size_t>(n);
    }
    return {};
}

// Written bytes are handed to the disk in windows of this size as they
// come, so the fsync at the end of a file finds most of them already on
// disk: without it the page cache holds a whole large file dirty and the
// disk idles until the fsync.
constexpr std::uint64_t WRITE_BEHIND = std::uint64_t{8} << 20;

Result<void> ensure_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Error(ec.message());
    return {};
}

// Hashes the blocks the chunker finds in an installed file on worker threads
// while the chunker goes on cutting, so indexing takes about as long as the
// cut search alone. Workers read the bytes again from the page cache with
// pread; a block they cannot read whole is left out of the index, which only
// means it is downloaded instead of copied.
class IndexHasher {
public:
    static constexpr unsigned WORKERS = 2;

    explicit IndexHasher(int fd) : fd_(fd) {
        unsigned cores = std::max(1u, std::thread::hardware_concurrency());
        unsigned workers = std::min(WORKERS, cores > 1 ? cores - 1 : 1u);
        for (unsigned i = 0; i < workers; ++i) workers_.emplace_back([this] { work(); });
    }
    IndexHasher(const IndexHasher&) = delete;
    IndexHasher& operator=(const IndexHasher&) = delete;
    ~IndexHasher() { stop(); }

    void add(std::uint64_t offset, std::uint32_t length) {
        {
            std::lock_guard guard(mutex_);
            blocks_.push_back({offset, length, false, {}});
        }
        wake_.notify_one();
    }

    // Hashes what is left on this thread too and fills `index` in file
    // order, so a later occurrence of the same bytes replaces an earlier one.
    void finish(std::unordered_map<HashBytes, std::uint64_t, HashBytesHasher>& index) {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
        }
        wake_.notify_all();
        work();
        stop();
        for (const Entry& entry : blocks_)
            if (entry.hashed) index[entry.hash] = entry.offset;
    }

private:
    struct Entry {
        std::uint64_t offset;
        std::uint32_t length;
        bool hashed;
        HashBytes hash;
    };

    void work() {
        std::vector<std::uint8_t> buffer(MAX_BLOCK_SIZE);
        std::unique_lock guard(mutex_);
        while (true) {
            wake_.wait(guard, [&] { return claimed_ < blocks_.size() || closed_ || stopped_; });
            if (stopped_ || claimed_ == blocks_.size()) return;
            // deque elements stay in place while others are appended
            Entry& entry = blocks_[claimed_++];
            guard.unlock();
            auto bytes = std::span(buffer.data(), entry.length);
            auto whole = read_at(fd_, bytes, entry.offset);
            std::optional<HashBytes> hash;
            if (whole && *whole) hash = hash_bytes(digest(bytes));
            guard.lock();
            entry.hashed = hash.has_value();
            if (hash) entry.hash = *hash;
        }
    }

    void stop() {
        {
            std::lock_guard guard(mutex_);
            stopped_ = true;
        }
        wake_.notify_all();
        for (std::thread& worker : workers_)
            if (worker.joinable()) worker.join();
        workers_.clear();
    }

    int fd_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Entry> blocks_;
    std::size_t claimed_ = 0;
    bool closed_ = false;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};

// One file of the release, brought into the staging directory.
class FileJob {
public:
    FileJob(const PackedAsset& file, const fs::path& target, const std::optional<fs::path>& source, Feed& feed,
            Progress& progress, const Reporter& report, std::vector<std::uint8_t>& buffer)
        : file_(file), target_path_(target), source_(source), feed_(feed), progress_(progress), report_(report),
          buffer_(buffer) {}

    Result<void> run(bool executable) {
        TRY(ensure_dirs(target_path_.parent_path()));
        target_ = File(::open(target_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!target_) return Error::from_errno(errno);

        TRY(keep_blocks_in_place());
        if (::ftruncate(target_.fd(), static_cast<off_t>(length_)) != 0) return Error::from_errno(errno);
        if (next_ < file_.chunks.size()) {
            TRY(index_source());
            while (next_ < file_.chunks.size()) {
                if (indexed(file_.chunks[next_])) TRY(reuse_run());
                else TRY(download_run());
            }
            source_file_ = File();
            index_.clear();
        }
        // The mode is flushed with the data: after a power cut the game
        // must still be executable.
        if (executable && ::fchmod(target_.fd(), 0755) != 0) return Error::from_errno(errno);
        if (::fsync(target_.fd()) != 0) return Error::from_errno(errno);
        return target_.close();
    }

private:
    std::span<std::uint8_t> block_buffer(std::uint32_t size) { return std::span(buffer_.data(), size); }

    // The index holds digests only, which a block with an odd hash text never equals.
    bool indexed(const PackedBlock& block) const { return block.odd == 0 && index_.contains(block.hash); }

    // Starts writeback of the last full window; a hint only, so its failure
    // is left to the fsync to report.
    void write_behind() {
        if (length_ - flushed_ < WRITE_BEHIND) return;
#ifdef __linux__
        (void)::sync_file_range(target_.fd(), static_cast<off_t>(flushed_), static_cast<off_t>(length_ - flushed_),
                                SYNC_FILE_RANGE_WRITE);
#endif
        flushed_ = length_;
    }

    // A staged file holds good blocks from its start, possibly followed by
    // a torn or damaged block from an interrupted run; keep what verifies.
    Result<void> keep_blocks_in_place() {
        for (const PackedBlock& block : file_.chunks) {
            auto bytes = block_buffer(block.size);
            auto whole = read_at(target_.fd(), bytes, length_);
            if (!whole || !*whole || !block.matches(digest(bytes))) break;
            length_ += block.size;
            ++next_;
            progress_.done += block.size;
            TRY(report_(progress_));
        }
        return {};
    }

    Result<void> index_source() {
        if (!source_) return {};
        fs::path path = *source_ / file_.path;
        source_file_ = File(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!source_file_) return {}; // no such file in the installed game: nothing to reuse
        File scan(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!scan) return {};
        progress_.phase = "Проверяем файлы";
        IndexHasher hasher(source_file_.fd());
        Chunker chunker = chunks(scan.fd());
        while (auto block = TRY(chunker.next())) {
            hasher.add(block->offset, block->length);
            TRY(report_(progress_));
        }
        hasher.finish(index_);
        return {};
    }

    // Up to this many consecutive reusable blocks are read and hashed side by
    // side; they are then checked, written and reported one by one, in the
    // order and with the errors of a single block at a time.
    static constexpr std::size_t REUSE_BATCH = 3;

    Result<void> reuse_run() {
        std::size_t count = 0;
        while (count < REUSE_BATCH && next_ + count < file_.chunks.size() && indexed(file_.chunks[next_ + count]))
            ++count;
        if (ahead_.size() < REUSE_BATCH - 1) ahead_.resize(REUSE_BATCH - 1, std::vector<std::uint8_t>(MAX_BLOCK_SIZE));

        std::array<std::span<std::uint8_t>, REUSE_BATCH> bytes;
        std::array<std::optional<Result<bool>>, REUSE_BATCH> whole;
        std::array<bool, REUSE_BATCH> intact{};
        for (std::size_t j = 0; j < count; ++j) {
            const PackedBlock& block = file_.chunks[next_ + j];
            bytes[j] = j == 0 ? block_buffer(block.size) : std::span(ahead_[j - 1].data(), block.size);
            whole[j] = read_at(source_file_.fd(), bytes[j], index_.at(block.hash));
        }
        auto check = [&](std::size_t j) {
            intact[j] = *whole[j] && **whole[j] && file_.chunks[next_ + j].matches(digest(bytes[j]));
        };
        std::vector<std::thread> helpers;
        for (std::size_t j = 1; j < count; ++j) helpers.emplace_back(check, j);
        check(0);
        for (std::thread& helper : helpers) helper.join();

        for (std::size_t j = 0; j < count; ++j) {
            const PackedBlock& block = file_.chunks[next_];
            if (!*whole[j]) return whole[j]->error();
            if (!intact[j]) return Error("Исходный файл изменился");
            TRY(write_at(target_.fd(), bytes[j], length_));
            progress_.reused += block.size;
            progress_.done += block.size;
            progress_.phase = "Собираем игру";
            TRY(report_(progress_));
            length_ += block.size;
            write_behind();
            ++next_;
        }
        return {};
    }

    Result<void> download_run() {
        const Chunk* object = nullptr;
        std::uint64_t object_start = 0;
        for (const Chunk& candidate : file_.objects) {
            if (object_start + candidate.size > length_) {
                object = &candidate;
                break;
            }
            object_start += candidate.size;
        }
        if (!object) return Error("Отсутствует объект");
        std::uint64_t object_end = object_start + object->size;

        std::size_t end_block = next_;
        std::uint64_t run_end = length_;
        do {
            run_end += file_.chunks[end_block].size;
            ++end_block;
        } while (end_block < file_.chunks.size() && run_end + file_.chunks[end_block].size <= object_end &&
                 !indexed(file_.chunks[end_block]));

        progress_.phase = "Загружаем";
        TRY(report_(progress_));
        auto stream = TRY(feed_.fetch(*object, length_ - object_start, run_end - object_start));
        for (; next_ < end_block; ++next_) {
            const PackedBlock& block = file_.chunks[next_];
            auto bytes = block_buffer(block.size);
            // A body that ends early leaves a block that cannot match its hash.
            std::size_t got = TRY(stream.read(bytes));
            if (got != bytes.size() || !block.matches(digest(bytes))) return Error("Повреждён блок загрузки");
            TRY(write_at(target_.fd(), bytes, length_));
            length_ += block.size;
            write_behind();
            progress_.downloaded += block.size;
            progress_.done += block.size;
            TRY(report_(progress_));
        }
        return {};
    }

    const PackedAsset& file_;
    fs::path target_path_;
    const std::optional<fs::path>& source_;
    Feed& feed_;
    Progress& progress_;
    const Reporter& report_;
    std::vector<std::uint8_t>& buffer_;

    File target_;
    File source_file_;
    std::vector<std::vector<std::uint8_t>> ahead_; // buffers of reuse_run beyond the shared one
    std::unordered_map<HashBytes, std::uint64_t, HashBytesHasher> index_;
    std::uint64_t length_ = 0; // bytes of good blocks at the start of the target
    std::size_t next_ = 0;     // the first block not yet in place
    std::uint64_t flushed_ = 0; // bytes handed to the disk by write_behind
};

// Opens a fresh staging directory unless the one there belongs to this very
// release, recognised by the digest of its compact form.
Result<void> prepare_staging(const fs::path& channel_dir, const fs::path& staging, const std::string& release_digest) {
    std::error_code ec;
    bool exists = fs::exists(staging, ec);
    if (exists) {
        auto recorded = read_file(channel_dir / "staging.sha256");
        if (recorded && *recorded == release_digest) return {};
        fs::remove_all(staging, ec);
        if (ec) return Error(ec.message());
    }
    TRY(save(channel_dir / "staging.sha256", release_digest));
    return ensure_dirs(staging);
}

// glibc keeps freed heap pages mapped, and the catalogue's text, its parse
// and the release's strings leave megabytes of them, more the larger the
// game, which the download's few large buffers would not fill again.
void give_back_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

Result<void> sync_tree(const fs::path& dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_directory(ec)) TRY(sync_directory(it->path()));
    if (ec) return Error(ec.message());
    return sync_directory(dir);
}

// A crash after the rename of the staging directory and before the state
// file's commit leaves a finished version directory that no state names;
// it becomes the staging directory again so that nothing is fetched twice.
Result<void> adopt_unnamed(const fs::path& channel_dir, const fs::path& staging, const State& state,
                           const std::string& version) {
    std::error_code ec;
    if (fs::exists(staging, ec)) return {};
    for (const auto& entry : fs::directory_iterator(channel_dir, ec)) {
        std::string name = entry.path().filename().string();
        if (name != version && !name.starts_with(version + "-repair-")) continue;
        if (name == state.current || name == state.previous || !entry.is_directory(ec)) continue;
        if (::rename(entry.path().c_str(), staging.c_str()) != 0) return Error::from_errno(errno);
        fs::remove(channel_dir / (name + ".json"), ec);
        return {};
    }
    if (ec) return Error(ec.message());
    return {};
}

// The name of the new version directory: the version, or when that exists
// already (a repair), the version with a fresh "-repair-" tag.
Result<std::string> version_dir_name(const fs::path& channel_dir, const std::string& version) {
    std::error_code ec;
    if (!fs::exists(channel_dir / version, ec)) return version;
    while (true) {
        std::string name = "repair-" + TRY(random_letters(6));
        fs::path probe = channel_dir / name;
        if (::mkdir(probe.c_str(), 0700) == 0) {
            ::rmdir(probe.c_str());
            return version + "-" + name;
        }
        if (errno != EEXIST) return Error::from_errno(errno);
    }
}

} // namespace

std::string Progress::to_json() const {
    std::string out = "{\"phase\":";
    json::append_string(out, phase);
    out += ",\"done\":" + std::to_string(done) + ",\"total\":" + std::to_string(total) +
           ",\"downloaded\":" + std::to_string(downloaded) + ",\"reused\":" + std::to_string(reused) + "}";
    return out;
}

Result<Progress> install(const fs::path& channel_dir, const std::optional<fs::path>& source, Feed& feed,
                         Release release, const Reporter& report) {
    auto held = TRY(lock(channel_dir));
    State state = TRY(State::load(channel_dir));
    TRY(release.validate(release.platform, release.channel));
    if (state.newest && TRY(compare_versions(release.version, *state.newest)) < 0) return Error("Устаревший выпуск");

    fs::path staging = channel_dir / ("." + release.version + ".partial");
    Progress progress{"Подготовка", 0, 0, 0, 0};
    for (const Asset& file : release.files) progress.total += file.size;
    TRY(report(progress));

    // From here on only the packed form is held: the download and the checks
    // need every block's size and hash, not their text.
    PackedRelease packed = PackedRelease::pack(std::move(release));
    give_back_freed_memory();
    TRY(adopt_unnamed(channel_dir, staging, state, packed.version));
    TRY(prepare_staging(channel_dir, staging, digest(packed.write())));

    std::string_view game = TRY(binary(packed.platform));
    std::vector<std::uint8_t> buffer(MAX_BLOCK_SIZE);
    for (const PackedAsset& file : packed.files) {
        FileJob job(file, staging / file.path, source, feed, progress, report, buffer);
        TRY(job.run(file.path == game));
    }

    progress.phase = "Проверяем установку";
    TRY(report(progress));
    TRY(verify(staging, packed.files_only()));
    TRY(report(progress));

    // Every name inside the staging directory must be on disk before the
    // state file can point at it. The rename itself is flushed by the
    // directory sync in the save of the release record, before the commit.
    TRY(sync_tree(staging));
    std::string name = TRY(version_dir_name(channel_dir, packed.version));
    if (::rename(staging.c_str(), (channel_dir / name).c_str()) != 0) return Error::from_errno(errno);
    std::optional<std::string> dropped = state.previous;
    state.previous = state.current;
    state.current = name;
    state.newest = packed.version;
    // The record is written out again only now, so that its text is not
    // held through the whole installation.
    TRY(save(channel_dir / (name + ".json"), packed.write()));
    TRY(state.commit(channel_dir));
    if (dropped && dropped != state.previous && *dropped != name) {
        std::error_code ec;
        fs::remove_all(channel_dir / *dropped, ec);
        fs::remove(channel_dir / (*dropped + ".json"), ec);
    }
    return progress;
}

ApplyReporter::ApplyReporter(Send send, const std::atomic<bool>& paused, Clock clock)
    : send_(std::move(send)), paused_(paused), clock_(std::move(clock)), last_(clock_() - std::chrono::seconds(2)) {}

Result<void> ApplyReporter::operator()(const Progress& progress) {
    if (paused_.load(std::memory_order_relaxed)) return Error(PAUSE_MESSAGE);
    auto now = clock_();
    auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_);
    if (since.count() <= 120 && progress.done != progress.total) return {};
    TRY(send_(progress));
    last_ = now;
    return {};
}

} // namespace talvenor
