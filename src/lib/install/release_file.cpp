#include "lib/install/release_file.h"

#include <cerrno>

namespace talvenor {

namespace {

const char* refusal_words(int code) {
    switch (code) {
    case NOT_A_REGULAR_FILE: return "Не обычный файл";
    case ENOTDIR: return "Не папка";
    case EINVAL: return "Недопустимый путь";
    default: return nullptr;
    }
}

} // namespace

Result<Fd> open_release_file(int root, const std::filesystem::path& path, int flags, Stray stray) {
    auto opened = open_file_beneath(root, path, flags, stray);
    if (opened) return opened;
    const Error& error = opened.error();
    const char* words = error.kind() == Error::Kind::system ? refusal_words(error.code()) : nullptr;
    // The words stand alone: callers name the file themselves ("Нет файла
    // data/b.pak: Не обычный файл").
    if (words) return Error(words, Error::Kind::system, error.code());
    return opened;
}

} // namespace talvenor
