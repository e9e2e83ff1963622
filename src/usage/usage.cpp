#include "usage/usage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/random.h"
#include "base/record_reader.h"
#include "build_config.h"
#include "usage/internal.h"

namespace talvenor::usage {

namespace fs = std::filesystem;

std::mutex FILE;

namespace {

// Texts from callers are not checked for UTF-8; an invalid byte becomes
// U+FFFD rather than an exception in the middle of a write.
std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The keys in their declared order; "label" only when there is one.
nlohmann::ordered_json message_json(const Message& m) {
    nlohmann::ordered_json out = {
        {"client", m.client}, {"id", m.id},           {"at", m.at},           {"kind", m.kind},
        {"os", m.os},         {"version", m.version}, {"elapsed", m.elapsed}, {"amount", m.amount},
    };
    if (!m.label.empty()) out["label"] = m.label;
    return out;
}

// A message's fields in their declared order, and below them the member each
// one fills, in the same order.
constexpr record::Field MESSAGE_FIELDS[] = {
    {"client", record::Type::text},
    {"id", record::Type::text},
    {"at", record::Type::u64},
    {"kind", record::Type::text},
    {"os", record::Type::text},
    {"version", record::Type::text},
    {"elapsed", record::Type::u64},
    {"amount", record::Type::u64},
    {"label", record::Type::text, record::Presence::optional},
};
using Member = std::variant<std::string Message::*, std::uint64_t Message::*>;
constexpr Member MESSAGE_MEMBERS[] = {
    &Message::client,  &Message::id,      &Message::at,     &Message::kind,  &Message::os,
    &Message::version, &Message::elapsed, &Message::amount, &Message::label,
};
// Keys a newer launcher adds are ignored, so that its file still reads.
constexpr record::Schema MESSAGE = {"Message", MESSAGE_FIELDS, record::Form::object, record::Unknown::ignored};
constexpr record::Field RECORD_FIELDS[] = {
    {"client", record::Type::text},
    {"pending", record::Type::list, record::Presence::required, &MESSAGE},
};
constexpr record::Schema RECORD = {"Record", RECORD_FIELDS, record::Form::object, record::Unknown::ignored};

class MessageSink final : public record::Sink {
public:
    explicit MessageSink(Message& message) : m_(message) {}
    void text(std::size_t field, std::string&& value) override {
        m_.*std::get<std::string Message::*>(MESSAGE_MEMBERS[field]) = std::move(value);
    }
    void number(std::size_t field, std::uint64_t value) override {
        m_.*std::get<std::uint64_t Message::*>(MESSAGE_MEMBERS[field]) = value;
    }

private:
    Message& m_;
};

class RecordSink final : public record::Sink {
public:
    explicit RecordSink(Record& record) : record_(record) {}
    void text(std::size_t, std::string&& value) override { record_.client = std::move(value); }
    Sink& record(std::size_t) override { return message_.emplace(record_.pending.emplace_back()); }

private:
    Record& record_;
    std::optional<MessageSink> message_;
};

std::optional<Record> parse_record(std::string_view text) {
    Record record;
    RecordSink sink(record);
    if (!record::read(text, RECORD, sink, record::Positions::omitted)) return std::nullopt;
    return record;
}

std::string encode(const Record& record) {
    // Made an array explicitly so that an empty queue is written as [] and not as null, which
    // parse_record would refuse.
    nlohmann::ordered_json pending = nlohmann::ordered_json::array();
    for (const Message& m : record.pending) pending.push_back(message_json(m));
    return compact({{"client", record.client}, {"pending", std::move(pending)}});
}

std::uint64_t seconds_now(const Options& options) {
    auto since = options.clock().time_since_epoch();
    // A clock set before 1970 gives 0; the cast to unsigned would otherwise turn it into a huge
    // time.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

bool outside_window(std::uint64_t at, std::uint64_t now) {
    // Subtracting the smaller from the larger avoids unsigned wraparound and treats future times
    // like past ones. With now = 1000000, an event at 395200 is 604800 away and outside, while one
    // at 395201 is still inside.
    std::uint64_t distance = at > now ? at - now : now - at;
    return distance >= WINDOW;
}

} // namespace

std::string Options::default_collector() { return std::string(build::SITE_URL) + "measure"; }

std::string encode(const Message& m) { return compact(message_json(m)); }

Result<Message> read_message(std::string_view json) {
    Message message;
    MessageSink sink(message);
    TRY(record::read(json, MESSAGE, sink));
    return message;
}

std::optional<Record> load(const fs::path& path) {
    std::error_code ec;
    // Checked before reading, so that an oversized file is not loaded into memory just to be
    // refused.
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > FILE_MAX) return std::nullopt;
    auto text = read_file(path);
    // The file may have grown between the two looks; the limit holds for
    // what is actually parsed.
    if (!text || text->size() > FILE_MAX) return std::nullopt;
    return parse_record(*text);
}

Result<void> save(const fs::path& path, const Record& record) {
    fs::path dir = path.parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return Error::from_errno(ec.value(), dir);
    }
    return talvenor::save(path, encode(record), Durability::unflushed);
}

namespace {

// Deletes the usage file; the client code it held, if it was a record.
Result<std::optional<std::string>> remove_record(const fs::path& path) {
    std::lock_guard guard(FILE);
    std::optional<std::string> client;
    if (auto record = load(path)) client = std::move(record->client);
    // lstat rather than stat: a dangling link is a file to delete too.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return client;
        return Error::from_errno(errno, path);
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error::from_errno(errno, path);
    return client;
}

} // namespace

Result<void> opt_in(const fs::path& path, Switch state, const Options& options) {
    if (state == Switch::on) {
        std::lock_guard guard(FILE);
        if (load(path)) return {};
        auto client = random_hex(16);
        if (!client) return Error("Нет источника случайных чисел");
        return save(path, Record{.client = std::move(*client), .pending = {}});
    }
    // The file goes first, so that a running sender posts nothing after
    // its request under way, which may still arrive; the collector is asked
    // once that one has ended, and never while FILE is held.
    auto client = TRY(remove_record(path));
    if (!client) return {};
    wait_for_sender(options.timeout);
    forget_at_collector(*client, options);
    return {};
}

bool enabled(const fs::path& path) {
    std::lock_guard guard(FILE);
    return load(path).has_value();
}

void send_event(const fs::path& path, std::string_view kind, std::string_view version, std::uint64_t elapsed,
                std::uint64_t amount, std::string_view label, const Options& options) {
    {
        // This scope ends before start_sender is called, which must not run with FILE held.
        std::lock_guard guard(FILE);
        auto record = load(path);
        if (!record) return;
        std::uint64_t now = seconds_now(options);
        // Expired events go first, so that they do not push out events still worth sending.
        std::erase_if(record->pending, [&](const Message& m) { return outside_window(m.at, now); });
        if (record->pending.size() >= PENDING_MAX) {
            // Leaves room for exactly one more: 96 queued events give an excess of 1, and 100 give
            // 5, so 95 remain before the append. The oldest are at the front and are the ones
            // lost.
            auto excess = static_cast<std::ptrdiff_t>(record->pending.size() - PENDING_MAX + 1);
            record->pending.erase(record->pending.begin(), record->pending.begin() + excess);
        }
        auto id = random_hex(16);
        if (!id) return;
        // The client code is copied into the event so that the sender can later tell whether the
        // record still belongs to the same client.
        record->pending.push_back(Message{
            .client = record->client,
            .id = std::move(*id),
            .at = now,
            .kind = std::string(kind),
            .os = build::PLATFORM,
            .version = std::string(version),
            .elapsed = std::min(elapsed, ELAPSED_MAX),
            .amount = amount,
            .label = std::string(label),
        });
        // An event that could not be saved is dropped, and no sender is started for it.
        if (!save(path, *record)) return;
    }
    start_sender(path, options);
}

} // namespace talvenor::usage
