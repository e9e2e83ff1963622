/*
 * Builds an index of the games root, gives it to the block server and passes its holdings to the
 * announcement when there is one. A change on disk is taken in by building a whole new index and
 * swapping it in, not by editing the one being served.
 */
#include "lan/sharing.h"

#include "build_config.h"

namespace talvenor::lan {

namespace fs = std::filesystem;

Sharing::Sharing(fs::path games_root, std::unique_ptr<BlockServer> server, std::unique_ptr<Announcement> announcement)
    : games_root_(std::move(games_root)), server_(std::move(server)), announcement_(std::move(announcement)) {}

Result<std::unique_ptr<Sharing>> Sharing::start(fs::path games_root, SharingOptions options) {
    auto index = std::make_shared<const BlockIndex>(BlockIndex::build(games_root, build::PLATFORM));
    auto server = TRY(BlockServer::start(index, options.server));
    std::unique_ptr<Announcement> announcement;
    // Started after the server, because it announces the port the server got.
    if (options.announce) announcement = Announcement::start(server->port(), index->holdings());
    return std::unique_ptr<Sharing>(new Sharing(std::move(games_root), std::move(server), std::move(announcement)));
}

void Sharing::share_partial(const fs::path& staging, const PackedRelease& release) {
    auto index = std::make_shared<BlockIndex>(BlockIndex::build(games_root_, build::PLATFORM));
    // Completed before `set_index`, so the server is never handed an index that is still being
    // filled.
    index->add_partial(staging, release);
    server_->set_index(index);
    if (announcement_) announcement_->update(index->holdings(), index->partial());
}

void Sharing::refresh() {
    auto index = std::make_shared<const BlockIndex>(BlockIndex::build(games_root_, build::PLATFORM));
    server_->set_index(index);
    if (announcement_) announcement_->update(index->holdings());
}

} // namespace talvenor::lan
