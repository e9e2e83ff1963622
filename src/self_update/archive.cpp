#include "self_update/archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/fd.h"
#include "self_update/manifest.h"

namespace talvenor::self_update {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t READ_STEP = 1 << 20;

struct CloseArchive {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct CloseEntry {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

Error zip_failure(zip_error_t* error) {
    Error out(zip_error_strerror(error));
    zip_error_fini(error);
    return out;
}

Error zip_failure_code(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return zip_failure(&error);
}

// The Unix file type is kept only by archives made on Unix; for any other
// system the attributes mean something else and never mark a link.
bool is_symlink(zip_t* archive, zip_uint64_t index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive, index, 0, &system, &attributes) != 0) return false;
    if (system != ZIP_OPSYS_UNIX) return false;
    return ((attributes >> 16) & 0xA000) == 0xA000;
}

Result<std::vector<char>> decompress(zip_t* archive, zip_uint64_t index) {
    std::unique_ptr<zip_file_t, CloseEntry> entry(zip_fopen_index(archive, index, 0));
    if (!entry) return Error(zip_strerror(archive));
    // Never more than one byte past the limit is taken, whatever the
    // archive claims about the entry's size. The buffer is reserved at its
    // largest once: pages become resident only as bytes arrive, and no
    // reallocation ever holds an old and a new copy at the same time.
    constexpr std::size_t most = MAX_ARCHIVE_SIZE + 1;
    std::vector<char> bytes;
    bytes.reserve(most);
    while (bytes.size() < most) {
        std::size_t want = std::min(READ_STEP, most - bytes.size());
        std::size_t had = bytes.size();
        bytes.resize(had + want);
        zip_int64_t got = zip_fread(entry.get(), bytes.data() + had, want);
        if (got < 0) return Error(zip_file_strerror(entry.get()));
        bytes.resize(had + static_cast<std::size_t>(got));
        if (got == 0) break;
    }
    if (bytes.size() > MAX_ARCHIVE_SIZE) return Error("Слишком большой файл обновления");
    return bytes;
}

Result<void> write_executable(const fs::path& path, std::string_view bytes) {
    Fd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755));
    if (!file) return Error::from_errno(path.string(), errno);
    auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    TRY(context(write_full(file.get(), data), path.string()));
    TRY(context(file.close(), path.string()));
    if (::chmod(path.c_str(), 0755) != 0) return Error::from_errno(path.string(), errno);
    return {};
}

} // namespace

Result<void> unpack(std::string_view archive_bytes, const fs::path& destination) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
    if (!source) return zip_failure(&error);
    std::unique_ptr<zip_t, CloseArchive> archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        return zip_failure(&error);
    }
    zip_error_fini(&error);

    // Raw names and no flags for case or directories: only the exact bytes
    // "talvenor-launcher" match.
    zip_int64_t found = zip_name_locate(archive.get(), std::string(EXECUTABLE).c_str(), ZIP_FL_ENC_RAW);
    if (found < 0) return Error(zip_strerror(archive.get()));
    auto index = static_cast<zip_uint64_t>(found);

    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive.get(), index, 0, &stat) != 0) return Error(zip_strerror(archive.get()));
    if (is_symlink(archive.get(), index) || !(stat.valid & ZIP_STAT_SIZE) || stat.size == 0)
        return Error("Повреждён архив лаунчера");
    if (!(stat.valid & ZIP_STAT_COMP_METHOD) ||
        (stat.comp_method != ZIP_CM_STORE && stat.comp_method != ZIP_CM_DEFLATE))
        return zip_failure_code(ZIP_ER_COMPNOTSUPP);
    if ((stat.valid & ZIP_STAT_ENCRYPTION_METHOD) && stat.encryption_method != ZIP_EM_NONE)
        return zip_failure_code(ZIP_ER_ENCRNOTSUPP);

    std::vector<char> bytes = TRY(decompress(archive.get(), index));
    // The CRC cannot catch data that ends early when the stored CRC is that
    // of the shorter data (an entry with no data at all and CRC 0, say); the
    // declared size can, and an executable shorter than declared is broken.
    if (bytes.size() != stat.size) return Error("Повреждён архив лаунчера");

    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return Error::from_errno(destination.string(), ec.value());
    return write_executable(destination / EXECUTABLE, std::string_view(bytes.data(), bytes.size()));
}

} // namespace talvenor::self_update
