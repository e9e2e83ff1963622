/*
 * Talks to the release server in two ways. A catalogue comes through `catalogue`, which bounds its
 * time and size and checks its signature; `latest` and `latest_packed` then parse it, drop the
 * text and validate the result. Object bytes are asked for with `object_request` and their answer
 * is judged by `check_object_response`; `fetch` joins the two over this feed's own client, and a
 * `Transfers` user calls them separately. Only the shape of an object's answer is checked here,
 * not the hash of its bytes.
 */
#include "lib/catalogue/feed.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/hex.h"
#include "base/http_setup.h"
#include "base/signature.h"
#include "base/url.h"
#include "build_config.h"

namespace talvenor {
namespace {

bool is_channel(std::string_view channel) { return channel == "beta" || channel == "stable"; }

bool is_platform(std::string_view platform) {
    return platform == "linux" || platform == "windows" || platform == "mac";
}

} // namespace

// The body of a signed catalogue in pages of its own, so that a reader can
// give back each page it has passed while the release it reads grows.
// Pages count only once written, so the mapping is made at the limit.
class Feed::CatalogueText {
public:
    static Result<CatalogueText> map() {
        void* pages = ::mmap(nullptr, MAX_CATALOGUE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) return Error::from_errno(errno);
        return CatalogueText(static_cast<char*>(pages));
    }
    // The source is left with a null pointer, so its destructor does not unmap pages the new owner
    // still reads.
    CatalogueText(CatalogueText&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(other.size_) {}
    CatalogueText& operator=(CatalogueText&&) = delete;
    ~CatalogueText() {
        // The full mapped length, however little was read: pages given back earlier are still part
        // of the mapping.
        if (data_) ::munmap(data_, MAX_CATALOGUE_SIZE);
    }

    Result<void> read_from(HttpResponse& response) {
        size_ = TRY(response.read(data_, MAX_CATALOGUE_SIZE));
        return {};
    }
    std::string_view bytes() const { return {data_, size_}; }
    // The signed bytes, after the signature.
    std::string_view message() const { return bytes().substr(ED25519_SIGNATURE_SIZE); }
    // Gives back every whole page of the message before `offset`.
    void give_back(std::size_t offset) {
        static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        // `offset` counts from the start of the message, so the signature before it is added, and
        // the sum is rounded down to a page. With 4096-byte pages, offset 4000 gives 4064 and so
        // 0, nothing to free; offset 5000 gives 5064 and so 4096, one page.
        std::size_t end = (ED25519_SIGNATURE_SIZE + offset) / page * page;
        // The pages of this private mapping read as zeros afterwards. The signature must therefore
        // be checked before the first call, and a reader must not go back before the offset it
        // reported.
        if (end > 0) ::madvise(data_, end, MADV_DONTNEED);
    }

private:
    explicit CatalogueText(char* data) : data_(data) {}
    char* data_;
    std::size_t size_ = 0;
};

Feed::Feed(std::string base, HttpClient http, Key key, FeedOptions options)
    : base_(std::move(base)), http_(std::move(http)), key_(key), options_(std::move(options)) {}

Result<Feed> Feed::create(std::string_view base, std::string_view key, FeedOptions options) {
    auto url = TRY(Url::parse(base));
    if (!url.is_secure()) return Error("Требуется HTTPS");

    auto bytes = TRY(hex_decode(key));
    if (bytes.size() != 32) return Error("Ошибка ключа");
    Key decoded;
    std::memcpy(decoded.data(), bytes.data(), decoded.size());
    // The key is refused here, at creation, rather than at the first catalogue.
    TRY(ed25519_check_key(decoded));

    auto http = TRY(HttpClient::create(options.http));

    std::string trimmed(base);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
    return Feed(std::move(trimmed), std::move(http), decoded, std::move(options));
}

Result<Feed::CatalogueText> Feed::catalogue(std::string_view platform, std::string_view channel) {
    // Both names go into the address unescaped, so only the fixed ones may pass.
    if (!is_channel(channel)) return Error("Неизвестный канал");
    if (!is_platform(platform)) return Error("Неизвестная платформа");

    HttpRequest request;
    request.url = base_ + "/" + std::string(channel) + "-" + std::string(platform) + ".signed";
    request.timeout = options_.catalogue_timeout;
    // Taken before the request is sent, so the wait for the headers counts against the same bound
    // as the body.
    auto started = std::chrono::steady_clock::now();
    auto response = TRY(http_.send(std::move(request)));
    TRY(response.check_status());
    // A mirror that sends a few bytes a second passes the floor rate and
    // would hold the check for hours, so the whole exchange has a bound.
    std::uint64_t length =
        std::min<std::uint64_t>(response.announced_length().value_or(MAX_CATALOGUE_SIZE), MAX_CATALOGUE_SIZE);
    // An announced 1 MiB gives 1048576 * 1000 / 32768 = 32000 ms, with the default 15000 ms 47
    // seconds in all. Without a length the maximum size is assumed, which gives 512000 ms and is
    // cut to `catalogue_limit`. The length is capped before the multiplication, so a huge
    // announced value cannot overflow it.
    auto allowed = options_.catalogue_timeout + std::chrono::milliseconds(length * 1000 / CATALOGUE_FLOOR_RATE);
    response.finish_by(started + std::min(allowed, options_.catalogue_limit));
    CatalogueText text = TRY(CatalogueText::map());
    TRY(text.read_from(response));

    // A body no longer than the signature carries no message. `message` also relies on this, since
    // `substr` throws when its start lies past the end.
    if (text.bytes().size() <= ED25519_SIGNATURE_SIZE) return Error("Пустой выпуск");
    auto verified = ed25519_verify(key_, text.bytes().substr(0, ED25519_SIGNATURE_SIZE), text.message());
    if (!verified) return Error("Неверная подпись обновления", std::move(verified).error());
    return text;
}

Result<Release> Feed::latest(std::string_view platform, std::string_view channel) {
    // Filled inside the inner block, so that the text is unmapped before validation runs.
    Release release;
    {
        CatalogueText text = TRY(catalogue(platform, channel));
        release = TRY(Release::read(text.message()));
    }
    // The signature proves who signed a catalogue, not that it is the one asked for. A signed beta
    // catalogue served at the stable address is refused here.
    TRY(release.validate(platform, channel));
    return release;
}

Result<PackedRelease> Feed::latest_packed(std::string_view platform, std::string_view channel) {
    PackedRelease release;
    {
        CatalogueText text = TRY(catalogue(platform, channel));
        // Each page the reading has passed goes back at once: the text and
        // the release are never held whole together.
        release = TRY(PackedRelease::read(text.message(), [&](std::size_t passed) { text.give_back(passed); }));
    }
    TRY(release.validate(platform, channel));
    return release;
}

Result<HttpRequest> Feed::object_request(const Chunk& object, std::uint64_t from, std::uint64_t to) const {
    // An empty range is refused too, so `to` is at least 1 and `to - 1` below cannot wrap.
    if (!(from < to && to <= object.size))
        return Error("Byte range " + std::to_string(from) + "-" + std::to_string(to) + " lies outside object " +
                     object.hash);
    HttpRequest request;
    request.url = base_ + "/objects/" + object.hash;
    // HTTP ranges include their last byte: [0, 100) of a larger object becomes "bytes=0-99". A
    // whole object is asked for without the header, and its answer must then be 200 rather than
    // 206.
    if (!(from == 0 && to == object.size))
        request.headers.emplace_back("Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to - 1));
    request.timeout = options_.object_window;
    request.floor_rate = options_.object_floor_rate;
    return request;
}

Result<void> Feed::check_object_response(const Chunk& object, std::uint64_t from, std::uint64_t to, int status,
                                         const Transfers::Headers& headers, const std::string& url) {
    TRY(detail::check_http_status(status, url));
    // A body announced longer or shorter than the bytes asked for is not
    // those bytes, however its first ones look; without a length the reader
    // stops at the end of the range.
    bool length_agrees = !detail::find_header(headers, "Content-Length") ||
                         detail::find_header(headers, "Transfer-Encoding") ||
                         detail::announced_length(headers) == to - from;
    if (from == 0 && to == object.size) {
        if (status != 200 || !length_agrees) return Error("Ошибка загрузки");
        return {};
    }
    // A server that ignores the range may answer 200 with the object from its first byte, which
    // would be taken for bytes at `from`. So the status must be 206 and the range must agree
    // exactly: [100, 200) of 1000 bytes expects "bytes 100-199/1000".
    std::string expected =
        "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + std::to_string(object.size);
    auto range = detail::find_header(headers, "Content-Range");
    if (status != 206 || !range || *range != expected || !length_agrees) return Error("Сервер не поддерживает докачку");
    return {};
}

Result<Transfers> Feed::transfers(std::size_t connections, std::size_t streams) const {
    TransferOptions options;
    options.http = options_.http;
    options.connections = connections;
    options.streams = streams;
    options.share = http_.share();
    return Transfers::create(std::move(options));
}

Result<HttpResponse> Feed::fetch(const Chunk& object, std::uint64_t from, std::uint64_t to) {
    HttpRequest request = TRY(object_request(object, from, to));
    // Copied because `request` is moved into `send` before the check needs the address for its
    // message.
    std::string url = request.url;
    auto response = TRY(http_.send(std::move(request)));
    TRY(check_object_response(object, from, to, response.status(), response.headers(), url));
    response.limit(to - from);
    return response;
}

Result<std::optional<Feed>> feed() {
    // No server is a success with an empty optional; a malformed address or key is an error, so
    // callers can tell the two apart.
    if (std::string_view(build::SERVER_URL).empty()) return std::optional<Feed>();
    auto created = TRY(Feed::create(build::SERVER_URL, build::SERVER_KEY));
    return std::optional<Feed>(std::move(created));
}

} // namespace talvenor
