/*
 * Publishes this launcher's block service through Avahi and searches for those of others. An
 * announcement lives on Avahi's own thread: client callbacks publish the service once the daemon
 * runs, group callbacks rename it on a collision, and calls from outside take the poll's lock
 * before they touch the shared state. A search instead runs its own poll loop on the calling
 * thread, where each browsed service starts a resolver whose answer may add a peer.
 */
#include "lan/announce.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/simple-watch.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>

#include <algorithm>
#include <string>

#include "base/random.h"
#include "lan/address.h"

namespace talvenor::lan {

namespace {

// The caller owns the list and frees it with avahi_string_list_free.
AvahiStringList* string_list(const Holdings& holdings, const Holdings& partial) {
    AvahiStringList* list = nullptr;
    std::vector<std::string> entries = txt_record(holdings, partial);
    // avahi_string_list_add puts each entry first; adding in reverse keeps
    // the record's order.
    for (auto at = entries.rbegin(); at != entries.rend(); ++at) list = avahi_string_list_add(list, at->c_str());
    return list;
}

} // namespace

// Everything below runs on the threaded poll's thread, or under its lock.
struct Announcement::Impl {
    AvahiThreadedPoll* poll = nullptr;
    AvahiClient* client = nullptr;
    // Belongs to the client: freeing the client frees it too, so it is never freed by itself.
    AvahiEntryGroup* group = nullptr;
    // Allocated by Avahi's functions and released with avahi_free; a rename replaces it, so it is
    // read under the lock.
    char* name = nullptr;
    std::uint16_t port = 0;
    Holdings holdings;
    Holdings partial;
    // True while the group's entries have been handed to the daemon, which is when their TXT
    // record can be changed in place.
    bool committed = false;

    ~Impl() {
        // The thread has to stop first, or a callback could still run while the client and this
        // object are being taken down. The poll goes last, because the client uses it until it is
        // freed.
        if (poll) avahi_threaded_poll_stop(poll);
        if (client) avahi_client_free(client);
        if (poll) avahi_threaded_poll_free(poll);
        avahi_free(name);
    }

    void rename() {
        char* other = avahi_alternative_service_name(name);
        avahi_free(name);
        name = other;
    }

    void publish(AvahiClient* c) {
        if (!group) group = avahi_entry_group_new(c, on_group, this);
        // A group that already has entries is left alone, so a repeated running state does not add
        // the service twice.
        if (!group || !avahi_entry_group_is_empty(group)) return;
        AvahiStringList* txt = string_list(holdings, partial);
        int added =
            avahi_entry_group_add_service_strlst(group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), name,
                                                 SERVICE_TYPE, nullptr, nullptr, port, txt);
        avahi_string_list_free(txt);
        // The name is already taken on this machine. The group is reset before the retry, since
        // publishing goes on only with an empty group.
        if (added == AVAHI_ERR_COLLISION) {
            rename();
            avahi_entry_group_reset(group);
            publish(c);
            return;
        }
        if (added < 0) return;
        committed = avahi_entry_group_commit(group) >= 0;
    }

    static void on_group(AvahiEntryGroup* g, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        // Avahi may call this before avahi_entry_group_new has returned, so the group is taken
        // from the argument.
        self->group = g;
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another service has the name: take the next one.
            self->rename();
            avahi_entry_group_reset(g);
            self->committed = false;
            // Registers the service afresh under the new name, with the holdings as they are now.
            self->publish(avahi_entry_group_get_client(g));
        }
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<Impl*>(data);
        switch (state) {
        // Passes on the client it was given, because this can run inside avahi_client_new, before
        // the client field is set.
        case AVAHI_CLIENT_S_RUNNING: self->publish(c); break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // The daemon's host name is not settled in these two states, so the entries are
            // withdrawn; the next running state finds the group empty and publishes again.
            if (self->group) avahi_entry_group_reset(self->group);
            self->committed = false;
            break;
        case AVAHI_CLIENT_FAILURE:
            // The daemon went away: wait for it to come back, silently.
            if (avahi_client_errno(c) == AVAHI_ERR_DISCONNECTED) {
                // Freeing the client below frees its group as well. The pointer is cleared before
                // the new client is made, whose callback may already create another group.
                self->group = nullptr;
                self->committed = false;
                avahi_client_free(c);
                int error = 0;
                // With NO_FAIL the new client waits for the daemon instead of failing, and
                // publishes from this same callback once it runs.
                self->client = avahi_client_new(avahi_threaded_poll_get(self->poll), AVAHI_CLIENT_NO_FAIL, on_client,
                                                self, &error);
            }
            break;
        case AVAHI_CLIENT_CONNECTING: break;
        }
    }
};

Announcement::Announcement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Announcement::~Announcement() = default;

std::unique_ptr<Announcement> Announcement::start(std::uint16_t port, Holdings holdings, Holdings partial) {
    auto impl = std::make_unique<Impl>();
    impl->port = port;
    impl->holdings = std::move(holdings);
    impl->partial = std::move(partial);
    // A name of its own for each run, so that none tells who shares.
    std::string name = "talvenor-" + random_letters(8).value_or("launcher");
    impl->name = avahi_strdup(name.c_str());
    impl->poll = avahi_threaded_poll_new();
    if (!impl->poll) return nullptr;
    int error = 0;
    // Port, holdings and name are set before this, as the callback may publish from inside the
    // call. The thread is not running yet, so no lock is needed.
    impl->client = avahi_client_new(avahi_threaded_poll_get(impl->poll), AVAHI_CLIENT_NO_FAIL, Impl::on_client,
                                    impl.get(), &error);
    // A missing daemon is no failure here. On a real one, the destructor of Impl releases whatever
    // was made so far.
    if (!impl->client || avahi_threaded_poll_start(impl->poll) < 0) return nullptr;
    return std::unique_ptr<Announcement>(new Announcement(std::move(impl)));
}

std::string Announcement::name() const {
    avahi_threaded_poll_lock(impl_->poll);
    // Copied under the lock, since a rename on the poll's thread frees the old string.
    std::string name = impl_->name ? impl_->name : "";
    avahi_threaded_poll_unlock(impl_->poll);
    return name;
}

void Announcement::update(Holdings holdings, Holdings partial) {
    avahi_threaded_poll_lock(impl_->poll);
    impl_->holdings = std::move(holdings);
    impl_->partial = std::move(partial);
    // Before the service is committed the new holdings are only stored, and the next publish reads
    // them. Afterwards the TXT record alone is replaced, with the name and type that the entry was
    // registered under.
    if (impl_->group && impl_->committed) {
        AvahiStringList* txt = string_list(impl_->holdings, impl_->partial);
        avahi_entry_group_update_service_txt_strlst(impl_->group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                    AvahiPublishFlags(0), impl_->name, SERVICE_TYPE, nullptr, txt);
        avahi_string_list_free(txt);
    }
    avahi_threaded_poll_unlock(impl_->poll);
}

namespace {

struct Search {
    AvahiSimplePoll* poll = nullptr;
    AvahiClient* client = nullptr;
    std::vector<Peer> found;
    // Resolvers started and not yet answered; the search may end early only at zero.
    int pending = 0;
    bool all_for_now = false;
    bool failed = false;
};

void on_resolved(AvahiServiceResolver* resolver, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                 const char* name, const char*, const char*, const char*, const AvahiAddress* address, uint16_t port,
                 AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
    auto* search = static_cast<Search*>(data);
    // Counted down for a failed answer too, or one unreachable launcher would hold the search
    // until its deadline.
    --search->pending;
    if (event == AVAHI_RESOLVER_FOUND && address) {
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        std::vector<std::string> entries;
        for (AvahiStringList* at = txt; at; at = avahi_string_list_get_next(at))
            entries.emplace_back(reinterpret_cast<const char*>(avahi_string_list_get_text(at)),
                                 avahi_string_list_get_size(at));
        Peer peer{text, port, read_txt_record(entries), read_txt_record(entries, "-partial"), name ? name : ""};
        // A link-local IPv6 address is no use without its interface, which
        // a URL would have to carry; the same peer answers on IPv4 too.
        bool scoped = address->proto == AVAHI_PROTO_INET6 && peer.address.starts_with("fe80");
        // One service can be seen through several interfaces. The same address and port are kept
        // once, while a peer with two addresses gives two entries.
        bool known = std::any_of(search->found.begin(), search->found.end(), [&](const Peer& other) {
            return other.address == peer.address && other.port == peer.port;
        });
        if (!scoped && !known && is_local_address(peer.address)) search->found.push_back(std::move(peer));
    }
    // One answer is enough, so each resolver is freed in its first callback and counted once.
    avahi_service_resolver_free(resolver);
}

void on_browsed(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
    auto* search = static_cast<Search*>(data);
    switch (event) {
    case AVAHI_BROWSER_NEW:
        if (avahi_service_resolver_new(search->client, interface, protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                       AvahiLookupFlags(0), on_resolved, search))
            ++search->pending;
        break;
    case AVAHI_BROWSER_ALL_FOR_NOW: search->all_for_now = true; break;
    case AVAHI_BROWSER_FAILURE: search->failed = true; break;
    case AVAHI_BROWSER_REMOVE:
    case AVAHI_BROWSER_CACHE_EXHAUSTED: break;
    }
}

void on_search_client(AvahiClient*, AvahiClientState state, void* data) {
    // The loop in discover stops on this, and the peers found until then are still returned.
    if (state == AVAHI_CLIENT_FAILURE) static_cast<Search*>(data)->failed = true;
}

} // namespace

std::vector<Peer> discover(std::chrono::milliseconds wait, std::chrono::milliseconds settle) {
    Search search;
    search.poll = avahi_simple_poll_new();
    if (!search.poll) return {};
    int error = 0;
    // Without the NO_FAIL flag a missing daemon fails here at once.
    search.client =
        avahi_client_new(avahi_simple_poll_get(search.poll), AvahiClientFlags(0), on_search_client, &search, &error);
    if (search.client) {
        AvahiServiceBrowser* browser =
            avahi_service_browser_new(search.client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, SERVICE_TYPE, nullptr,
                                      AvahiLookupFlags(0), on_browsed, &search);
        auto started = std::chrono::steady_clock::now();
        // A settle time longer than the wait extends the search: with 3000 and 5000 ms it may run
        // for 5000.
        auto deadline = started + std::max(wait, settle);
        auto told = [&] {
            // With a settle time of 500 ms and all answers in after 120, the search goes on to
            // 500; with 0 it ends at 120.
            return search.all_for_now && search.pending == 0 && std::chrono::steady_clock::now() >= started + settle;
        };
        while (browser && !search.failed && !told() && std::chrono::steady_clock::now() < deadline) {
            // Sleeps at most 50 ms at a time, so that the deadline and the settle time are noticed
            // even when no event arrives.
            if (avahi_simple_poll_iterate(search.poll, 50) != 0) break;
        }
        if (browser) avahi_service_browser_free(browser);
        // Also frees resolvers still waiting for an answer, so none calls back with a pointer to
        // the finished search. The poll they use is freed after it.
        avahi_client_free(search.client);
    }
    avahi_simple_poll_free(search.poll);
    return std::move(search.found);
}

} // namespace talvenor::lan
