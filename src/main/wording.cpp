/*
 * Turns a chain of errors into one line of Russian text. player_text walks from the outermost
 * error through cause() and asks cause_wording about each link, which picks a table by the error's
 * kind: errno values, libcurl codes or HTTP statuses. A link without a wording contributes its own
 * message, so an unlisted code still shows up in the text.
 */
#include "main/wording.h"

#include <curl/curl.h>

#include <cerrno>

namespace talvenor {

namespace {

// On Linux EAGAIN has the same value as EWOULDBLOCK, so it is covered already, and adding it as
// another case would not compile.
std::optional<std::string> system_wording(int code) {
    switch (code) {
    case ENOSPC:
    case EDQUOT: return "Недостаточно места на диске";
    case EACCES:
    case EPERM: return "Нет прав доступа";
    case EROFS: return "Диск доступен только для чтения";
    case ENOENT: return "Файл или папка не найдены";
    // What a lock held by another front end gives, under "Лаунчер уже занят".
    case EWOULDBLOCK: return "Ресурс временно недоступен";
    default: return std::nullopt;
    }
}

std::optional<std::string> curl_wording(int code) {
    switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return "Адрес сервера не найден";
    case CURLE_COULDNT_CONNECT: return "Нет соединения с сервером";
    // Both a server that sends nothing and one that sends too slowly end here.
    case CURLE_OPERATION_TIMEDOUT: return "Сервер не ответил вовремя";
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: return "Соединение с сервером прервано";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT: return "Не удалось установить защищённое соединение с сервером";
    default: return std::nullopt;
    }
}

// A null result means the number has no explanation, and http_wording then leaves out the
// brackets.
const char* status_reason(int status) {
    switch (status) {
    case 401:
    case 403: return "доступ запрещён";
    case 404:
    case 410: return "файл не найден";
    case 416: return "неверный диапазон";
    case 429: return "слишком много запросов";
    case 500: return "внутренняя ошибка сервера";
    case 502:
    case 503:
    case 504: return "сервер временно недоступен";
    default: return nullptr;
    }
}

// 404 gives "Сервер ответил ошибкой 404 (файл не найден)", while 418 gives just "Сервер ответил
// ошибкой 418". Unlike the other two tables, this one words every code.
std::string http_wording(int status) {
    std::string text = "Сервер ответил ошибкой " + std::to_string(status);
    if (const char* reason = status_reason(status)) text += std::string(" (") + reason + ")";
    return text;
}

} // namespace

std::optional<std::string> cause_wording(Error::Kind kind, int code) {
    switch (kind) {
    case Error::Kind::system: return system_wording(code);
    case Error::Kind::curl: return curl_wording(code);
    case Error::Kind::http: return http_wording(code);
    case Error::Kind::plain: return std::nullopt;
    }
    // Reached only by a value outside the enumerators. With no default case above, the compiler
    // can warn when a new kind is left out.
    return std::nullopt;
}

namespace {

// The address an HTTP status error names: the client words it "HTTP status
// N for URL", and the player needs the address to tell which file or which
// mirror answered so.
std::string_view status_url(std::string_view message) {
    // In "HTTP status 404 for URL" the match is at 15, and skipping the five characters of " for "
    // leaves "URL". The result is a view into the message and must not outlive it.
    std::size_t at = message.find(" for ");
    return at == std::string_view::npos ? std::string_view{} : message.substr(at + 5);
}

} // namespace

std::string player_text(const Error& error) {
    std::string out;
    for (const Error* e = &error; e; e = e->cause()) {
        auto worded = cause_wording(e->kind(), e->code());
        // Comparing addresses finds the first link, the only one without a separator before it.
        if (e != &error) out += ": ";
        out += worded ? *worded : e->message();
        // The Russian wording replaced the message that held the address, so the address is put
        // back here.
        if (worded && e->kind() == Error::Kind::http)
            if (auto url = status_url(e->message()); !url.empty()) out += std::string(" на запрос ") += url;
    }
    return out;
}

} // namespace talvenor
