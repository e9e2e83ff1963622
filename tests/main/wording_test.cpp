/*
 * Checks how an error becomes the Russian text that a player reads. A cause with a known code gets
 * a fixed wording through cause_wording(), while player_text() walks a whole chain of errors,
 * keeps the launcher's own messages and replaces only the text of the coded cause. The first two
 * tests use tables of hand-made codes and errors. The last one provokes real failures of the lock,
 * the file calls and the HTTP client, to show that they carry the codes the tables assume.
 */
#include "main/wording.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/http.h"
#include "lib/channel/state.h"
#include "support/fixtures.h"
#include "support/nginx.h"

namespace talvenor {
namespace {

using Kind = Error::Kind;

// A null text means that no wording may exist for the code, so that the caller can fall back to
// the error's own text.
TEST(Wording, CodesToTexts) {
    struct Case {
        const char* name;
        Kind kind;
        int code;
        const char* text;
    };
    // The kind is needed beside the code because the numbers overlap: 7 is CURLE_COULDNT_CONNECT
    // for libcurl but E2BIG as an errno. An HTTP status without an explanation, such as 418, still
    // gets a sentence with its number.
    const Case cases[] = {
        {"no space", Kind::system, ENOSPC, "Недостаточно места на диске"},
        {"quota", Kind::system, EDQUOT, "Недостаточно места на диске"},
        {"no access", Kind::system, EACCES, "Нет прав доступа"},
        {"not permitted", Kind::system, EPERM, "Нет прав доступа"},
        {"read-only disk", Kind::system, EROFS, "Диск доступен только для чтения"},
        {"file missing", Kind::system, ENOENT, "Файл или папка не найдены"},
        {"lock held elsewhere", Kind::system, EWOULDBLOCK, "Ресурс временно недоступен"},
        {"other errno", Kind::system, EIO, nullptr},
        {"name not found", Kind::curl, CURLE_COULDNT_RESOLVE_HOST, "Адрес сервера не найден"},
        {"no connection", Kind::curl, CURLE_COULDNT_CONNECT, "Нет соединения с сервером"},
        {"time-out and too slow", Kind::curl, CURLE_OPERATION_TIMEDOUT, "Сервер не ответил вовремя"},
        {"connection reset", Kind::curl, CURLE_RECV_ERROR, "Соединение с сервером прервано"},
        {"TLS handshake", Kind::curl, CURLE_SSL_CONNECT_ERROR,
         "Не удалось установить защищённое соединение с сервером"},
        {"certificate", Kind::curl, CURLE_PEER_FAILED_VERIFICATION,
         "Не удалось установить защищённое соединение с сервером"},
        {"other curl code", Kind::curl, CURLE_BAD_CONTENT_ENCODING, nullptr},
        {"missing on the server", Kind::http, 404, "Сервер ответил ошибкой 404 (файл не найден)"},
        {"forbidden", Kind::http, 403, "Сервер ответил ошибкой 403 (доступ запрещён)"},
        {"unavailable", Kind::http, 503, "Сервер ответил ошибкой 503 (сервер временно недоступен)"},
        {"other status", Kind::http, 418, "Сервер ответил ошибкой 418"},
        {"plain", Kind::plain, 0, nullptr},
    };
    for (const auto& c : cases) {
        // value_or turns a missing wording into "(none)", so the row fails with a readable message
        // instead of reading an empty optional.
        auto worded = cause_wording(c.kind, c.code);
        if (c.text) EXPECT_EQ(worded.value_or("(none)"), c.text) << c.name;
        else EXPECT_FALSE(worded) << c.name << ": " << *worded;
    }
}

TEST(Wording, ChainsKeepTheLaunchersMessagesInPlace) {
    struct Case {
        const char* name;
        Error error;
        const char* text;
    };
    // Messages are joined from the outermost to the cause with ": ". A worded cause loses its
    // English text, as the libcurl row shows, but an HTTP error keeps its address after "на
    // запрос". EIO has no wording, so the system's "Input/output error" stays.
    const Case cases[] = {
        {"busy lock keeps its cause", Error::from_errno("Лаунчер уже занят", EWOULDBLOCK),
         "Лаунчер уже занят: Ресурс временно недоступен"},
        {"context over errno", Error("Не удалось установить", Error::from_errno("Нет файла data/a.pak", ENOENT)),
         "Не удалось установить: Нет файла data/a.pak: Файл или папка не найдены"},
        {"bare errno", Error::from_errno(EROFS), "Диск доступен только для чтения"},
        {"errno without wording keeps its text", Error::from_errno("Нет файла x", EIO),
         "Нет файла x: Input/output error"},
        {"curl under a message",
         Error("Неверная подпись обновления",
               Error("Failed to connect to 127.0.0.1 port 8765 after 0 ms: Couldn't connect to server", Kind::curl,
                     CURLE_COULDNT_CONNECT)),
         "Неверная подпись обновления: Нет соединения с сервером"},
        {"status keeps its address",
         Error("HTTP status 404 for http://127.0.0.1:8765/updates/stable-linux.signed", Kind::http, 404),
         "Сервер ответил ошибкой 404 (файл не найден) на запрос http://127.0.0.1:8765/updates/stable-linux.signed"},
        {"status under a message",
         Error("Не удалось загрузить", Error("HTTP status 503 for http://127.0.0.1:1/o", Kind::http, 503)),
         "Не удалось загрузить: Сервер ответил ошибкой 503 (сервер временно недоступен) на запрос http://127.0.0.1:1/o"},
        {"uncoded causes pass", Error("Не удалось запустить игру", Error("No such file or directory")),
         "Не удалось запустить игру: No such file or directory"},
        {"plain message", Error("Нет предыдущей версии"), "Нет предыдущей версии"},
    };
    for (const auto& c : cases) EXPECT_EQ(player_text(c.error), c.text) << c.name;
}

// The codes come from the real calls, not only from hand-built errors.
TEST(Wording, RealFailures) {
    test::TempDir dir;
    // `held` has to outlive the second attempt, since that one fails only while the first lock is
    // still held. The refusal comes within one process, not just between two.
    auto held = lock(dir.path());
    ASSERT_TRUE(held) << held.error().text();
    auto second = lock(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(player_text(second.error()), "Лаунчер уже занят: Ресурс временно недоступен") << second.error().text();

    auto missing = read_file(dir / "absent.json");
    ASSERT_FALSE(missing);
    EXPECT_NE(player_text(missing.error()).find("Файл или папка не найдены"), std::string::npos)
        << missing.error().text();

    // A failed call on a file names the file after the reason, whichever
    // temporary name the write went through.
    std::string state = (dir / "stable" / "state.json").string();
    // The directory "stable" was never created, so the write fails with ENOENT.
    auto unsaved = save(state, "{}");
    ASSERT_FALSE(unsaved);
    EXPECT_EQ(player_text(unsaved.error()), "Файл или папка не найдены: " + state);
    // Wording changes only what is shown: the errno stays readable at the root of the chain for
    // code that has to decide by it.
    EXPECT_EQ(unsaved.error().root_code()->code(), ENOENT);

    // A port that is bound but never listens refuses every connection.
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in `address` is still 0, so the system picks a free one, and getsockname below
    // reads back which.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    auto client = HttpClient::create();
    ASSERT_TRUE(client);
    // The socket stays open during the request so that no other program can take the port and
    // answer. It is closed before the assertions, which may leave the test early.
    auto refused = client->get("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/x");
    ::close(fd);
    ASSERT_FALSE(refused);
    EXPECT_EQ(player_text(refused.error()), "Нет соединения с сервером") << refused.error().text();

    test::Nginx nginx(dir.path());
    std::string absent = nginx.url() + "/updates/beta-linux.signed";
    auto not_found = client->get(absent);
    // A 404 is a completed transfer for get(), and only check_status() makes an error of it. If
    // the transfer itself fails, its error is passed on instead, and the text comparison below
    // shows it.
    Result<void> checked = not_found ? not_found->check_status() : Result<void>(not_found.error());
    ASSERT_FALSE(checked);
    EXPECT_EQ(player_text(checked.error()), "Сервер ответил ошибкой 404 (файл не найден) на запрос " + absent)
        << checked.error().text();
}

} // namespace
} // namespace talvenor
