#pragma once
// The launcher update: asking the release server for a newer launcher,
// downloading it, and keeping it as the staged launcher file
// "launcher.bundle" in the launcher update directory.
//
// launcher.bundle holds the two verified downloads byte for byte: the signed
// manifest's length (4 bytes, big-endian), the signed manifest, the archive.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "lib/catalogue/feed.h"
#include "self_update/manifest.h"

namespace talvenor::self_update {

inline constexpr std::string_view BUNDLE = "launcher.bundle";

// The body of a response, failing with "Слишком большой файл обновления"
// when it holds more than `limit` bytes; at most limit + 1 bytes are read.
Result<std::string> read_capped(HttpResponse& response, std::size_t limit);

// GET of "/download/" + `name` on the release server's host, with one time
// limit over the whole request.
Result<std::string> download_launcher_file(Feed& feed, std::string_view name, std::size_t limit,
                                           std::chrono::seconds timeout);

struct Staged {
    Manifest manifest;
    std::string archive;
};

// The staged launcher file of `dir`, checked again as strictly as when it
// was downloaded.
Result<Staged> cached(const std::filesystem::path& dir, const Feed::Key& key);

// What a launcher check found: the launcher version it speaks of (on offer,
// staged, or the running one when nothing newer is offered) and whether a
// staged launcher at least that new waits for the next start.
struct LauncherStatus {
    std::string version;
    bool ready = false;
};

// Checks the server for a newer launcher and, with `download`, stages it in
// `dir` (the launcher update directory). Writing happens under the
// directory's lock; a second caller fails at once with "Лаунчер уже занят".
Result<LauncherStatus> launcher_update(Feed& feed, const std::filesystem::path& dir, bool download);

} // namespace talvenor::self_update
