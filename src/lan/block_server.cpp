/*
 * Answers block requests over libmicrohttpd, one thread per connection. start() passes the server
 * object to the daemon as the callbacks' argument; from then on on_accept turns away addresses
 * outside the local network, on_request parses the hash, and read_block loads and verifies the
 * block whole in memory. read_body then hands those bytes out in pieces, and the one Pacer they
 * share holds the connections together to the limit. The index may be swapped while requests run,
 * so it is reached through a shared pointer copied under the mutex.
 */
#include "lan/block_server.h"

#include <fcntl.h>
#include <microhttpd.h>

#include <cstring>
#include <string_view>
#include <thread>

#include "base/beneath.h"
#include "base/fd.h"
#include "base/sha256.h"

namespace talvenor::lan {

namespace {

constexpr std::string_view PREFIX = "/blocks/";

// One answer on its way out, paced.
struct Body {
    // Not owned: the destructor stops the daemon before the server's members go, so the pointer
    // outlasts the sending.
    BlockServer* server;
    std::vector<std::uint8_t> bytes;
};

ssize_t read_body(void* cls, std::uint64_t pos, char* buf, std::size_t max) {
    auto* body = static_cast<Body*>(cls);
    if (pos >= body->bytes.size()) return MHD_CONTENT_READER_END_OF_STREAM;
    Pacer& pacer = body->server->pacer();
    // The smallest of what the library's buffer takes, what is left and the pacer's step: with
    // 10,000 bytes left, a 65,536-byte buffer and a step of 4,096 the pieces are 4,096, 4,096 and
    // 1,808.
    std::size_t n = std::min({max, body->bytes.size() - pos, pacer.step()});
    // Each connection has a thread of its own, so waiting here holds no one
    // else up.
    std::this_thread::sleep_until(pacer.book(n, Pacer::Clock::now()));
    std::memcpy(buf, body->bytes.data() + pos, n);
    return static_cast<ssize_t>(n);
}

void free_body(void* cls) { delete static_cast<Body*>(cls); }

MHD_Result answer_status(MHD_Connection* connection, unsigned status) {
    MHD_Response* response = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!response) return MHD_NO;
    MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_request(void* cls, MHD_Connection* connection, const char* url, const char* method, const char*,
                      const char*, std::size_t* upload_size, void** state) {
    auto* server = static_cast<BlockServer*>(cls);
    // The first call only announces the request; a body is never wanted.
    if (*state == nullptr) {
        *state = server;
        // The marker needs no freeing: it is the server pointer itself, used only as a value that
        // is not null.
        return MHD_YES;
    }
    if (*upload_size != 0) return MHD_NO;
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) return answer_status(connection, MHD_HTTP_METHOD_NOT_ALLOWED);
    std::string_view path(url);
    if (!path.starts_with(PREFIX)) return answer_status(connection, MHD_HTTP_NOT_FOUND);
    auto hash = hash_bytes(path.substr(PREFIX.size()));
    if (!hash) return answer_status(connection, MHD_HTTP_NOT_FOUND);
    auto bytes = server->read_block(*hash);
    if (!bytes) return answer_status(connection, MHD_HTTP_NOT_FOUND);

    auto* body = new Body{server, std::move(*bytes)};
    MHD_Response* response =
        MHD_create_response_from_callback(body->bytes.size(), 64 * 1024, read_body, body, free_body);
    if (!response) {
        // No response took the body over, so free_body will not run and it is freed here.
        delete body;
        return MHD_NO;
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "application/octet-stream");
    MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // Drops only this function's reference: a queued response, and the body with it, lives on
    // until the library has finished with it.
    MHD_destroy_response(response);
    return queued;
}

MHD_Result on_accept(void*, const sockaddr* address, socklen_t) { return is_local_address(address) ? MHD_YES : MHD_NO; }

} // namespace

BlockServer::BlockServer(std::shared_ptr<const BlockIndex> index, const ServerOptions& options)
    : index_(std::move(index)), pacer_(options.limit) {}

Result<std::unique_ptr<BlockServer>> BlockServer::start(std::shared_ptr<const BlockIndex> index,
                                                        ServerOptions options) {
    // Built first, because the daemon may call back with this address before open returns; moving
    // the unique_ptr out later leaves the address unchanged.
    std::unique_ptr<BlockServer> server(new BlockServer(std::move(index), options));
    auto open = [&](unsigned flags) {
        return MHD_start_daemon(flags, options.port, on_accept, nullptr, on_request, server.get(),
                                MHD_OPTION_CONNECTION_LIMIT, options.connections, MHD_OPTION_PER_IP_CONNECTION_LIMIT,
                                options.per_address, MHD_OPTION_CONNECTION_TIMEOUT,
                                static_cast<unsigned>(options.timeout.count()), MHD_OPTION_END);
    };
    unsigned flags = MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD;
    // Both families on one socket where the machine has IPv6, IPv4 alone
    // where it has not.
    server->daemon_ = open(flags | MHD_USE_DUAL_STACK);
    if (!server->daemon_) server->daemon_ = open(flags);
    if (!server->daemon_) return Error("Не удалось открыть раздачу в локальной сети");
    // With port 0 the system chose the port, so the real one is asked of the daemon.
    const MHD_DaemonInfo* info = MHD_get_daemon_info(server->daemon_, MHD_DAEMON_INFO_BIND_PORT);
    server->port_ = info ? info->port : options.port;
    return server;
}

BlockServer::~BlockServer() {
    // Ends the connection threads before the index, mutex and pacer they use are destroyed; null
    // when start() failed.
    if (daemon_) MHD_stop_daemon(daemon_);
}

void BlockServer::set_index(std::shared_ptr<const BlockIndex> index) {
    std::lock_guard guard(mutex_);
    index_ = std::move(index);
}

std::shared_ptr<const BlockIndex> BlockServer::index() const {
    std::lock_guard guard(mutex_);
    return index_;
}

std::optional<std::vector<std::uint8_t>> BlockServer::read_block(const HashBytes& hash) const {
    // This reference keeps the index alive to the end of the call, even if set_index replaces it
    // meanwhile, so version_dir stays valid.
    std::shared_ptr<const BlockIndex> held = index();
    if (!held) return std::nullopt;
    auto place = held->find(hash);
    if (!place) return std::nullopt;
    // The channel directory is the launcher's own; from there on, the
    // version directory included, no link is followed.
    const std::filesystem::path& version_dir = held->dir(*place);
    auto channel = open_directory(version_dir.parent_path());
    if (!channel) return std::nullopt;
    auto file = open_file_beneath(channel->get(), version_dir.filename() / held->path(*place), O_RDONLY, Stray::refuse);
    if (!file) return std::nullopt;
    std::vector<std::uint8_t> bytes(place->size);
    auto read = pread_full(file->get(), bytes, place->offset);
    if (!read || !*read) return std::nullopt;
    // A copy damaged on this disk would only cost the peer a retry from the
    // server; it is not sent at all.
    PackedBlock wanted{place->size, 0, hash};
    if (!wanted.matches(digest(bytes))) return std::nullopt;
    return bytes;
}

} // namespace talvenor::lan
