#pragma once
// Opt-in usage statistics: the usage file, whose presence means the player
// agreed, its queue of events, and the one background sender that posts them
// to the collector.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvenor::usage {

// One recorded event, as kept in the usage file and posted to the collector.
struct Message {
    std::string client;   // the client code at the time of recording
    std::string id;       // the event code, 32 lowercase hex digits
    std::uint64_t at = 0; // seconds since 1970-01-01 UTC
    std::string kind;
    std::string os;
    std::string version;
    std::uint64_t elapsed = 0; // seconds, at most ELAPSED_MAX when recorded
    std::uint64_t amount = 0;
    std::string label; // left out of the JSON when empty

    bool operator==(const Message&) const = default;
};

// The content of the usage file.
struct Record {
    std::string client;
    std::vector<Message> pending; // oldest first

    bool operator==(const Record&) const = default;
};

inline constexpr std::uintmax_t FILE_MAX = 65536;
inline constexpr std::size_t PENDING_MAX = 96;
inline constexpr std::uint64_t WINDOW = 604800; // seconds either side of now
inline constexpr std::uint64_t ELAPSED_MAX = 86400;

// What the launcher takes from its build settings and the system, open to
// replacement so that tests can use a local collector and a fixed clock.
struct Options {
    // The site base address followed by "measure".
    std::string collector = default_collector();
    // The limit of one whole request to the collector.
    std::chrono::milliseconds timeout = std::chrono::seconds(5);
    // The present time for "at" and the age window.
    std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

    static std::string default_collector();
};

enum class Switch { off, on };

// The record in the usage file, or none when the file is missing, larger than
// FILE_MAX bytes or not a valid record; none means statistics are off.
std::optional<Record> load(const std::filesystem::path& path);

// Reads one message as the launcher writes it, in the usage file and to the
// collector: an object with every member but "label" present and of its
// type, where members it does not know are ignored. The collector reads
// what it is sent with this too; the error says what was wrong and where.
Result<Message> read_message(std::string_view json);

// Writes the record as compact JSON over `path` (mode 0600, not flushed),
// creating the missing parent directories.
Result<void> save(const std::filesystem::path& path, const Record& record);

// On keeps a readable record as it is and otherwise writes a fresh one with
// a new client code; off deletes the usage file, and with it every unsent
// event, and then asks the collector to delete every event of its client
// code: one DELETE of the collector's address followed by "/" and the code,
// with the sender's rules (one try, the options' time limit, no
// redirection), whose answer changes nothing. Fails with "Нет источника
// случайных чисел" when no client code can be made; file system errors pass
// through.
Result<void> opt_in(const std::filesystem::path& path, Switch state, const Options& options);

// True when statistics are on.
bool enabled(const std::filesystem::path& path);

// Queues one event while statistics are on and starts the sender thread
// ("stats") unless one runs. Never fails visibly: the operation that records
// an event goes on whatever happens here.
void send_event(const std::filesystem::path& path, std::string_view kind, std::string_view version,
                std::uint64_t elapsed, std::uint64_t amount, std::string_view label, const Options& options = {});

// The sender's body: posts the queued events oldest first, one request each,
// and stops at the first failure or when the queue is empty. Runs only on the
// thread that send_event starts; its result is discarded there.
Result<void> send(const std::filesystem::path& path, const Options& options = {});

// Blocks until no sender thread runs, for an orderly end and for tests.
void wait_idle();

// Blocks until no sender thread runs, but for at most `limit`; true when
// none runs any more. A front end that ends after one operation gives the
// sender this long to post what the operation recorded.
bool wait_for_sender(std::chrono::milliseconds limit);

// How many sender threads this process has started.
std::uint64_t senders_started();

} // namespace talvenor::usage
