// The Avahi client behind the mDNS interface: one threaded poll per browser or publication, callbacks on its
// thread, events handed to the caller through a locked queue.
#include <algorithm>
#include <condition_variable>
#include <set>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>
#include <avahi-common/thread-watch.h>
#include <fmt/format.h>

#include "base/library_text.h"
#include "platform/mdns.h"

namespace kv {

namespace {

// Avahi names types without the domain: "_korvane._tcp.local." browses "_korvane._tcp" in "local".
std::string avahi_type(std::string_view type) {
    std::string t(type);
    if (!t.empty() && t.back() == '.') t.pop_back();
    constexpr std::string_view local = ".local";
    if (t.size() > local.size() && t.ends_with(local)) t.resize(t.size() - local.size());
    return t;
}

std::string avahi_error_text(int error) { return russian_library_text(avahi_strerror(error)); }

class AvahiBrowserImpl final : public MdnsBrowser {
public:
    ~AvahiBrowserImpl() override { shutdown(); }

    std::expected<void, std::string> start() {
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return std::unexpected(std::string("mDNS: не создать цикл опроса"));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL, &AvahiBrowserImpl::on_client,
                                   this, &error);
        if (!client_) {
            avahi_threaded_poll_free(std::exchange(poll_, nullptr));
            return std::unexpected(fmt::format("поиск в сети не запустился: {}", avahi_error_text(error)));
        }
        if (avahi_threaded_poll_start(poll_) < 0) {
            avahi_client_free(std::exchange(client_, nullptr));
            avahi_threaded_poll_free(std::exchange(poll_, nullptr));
            return std::unexpected(std::string("mDNS: не запустить поток опроса"));
        }
        return {};
    }

    std::expected<void, std::string> browse(std::string_view service_type) override {
        if (!poll_) return std::unexpected(std::string("mDNS: обзор уже закрыт"));
        avahi_threaded_poll_lock(poll_);
        type_ = avahi_type(service_type);
        wanted_ = true;
        std::expected<void, std::string> r;
        // Until the daemon is reached the browser is made by the client's callback.
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) r = make_browser(client_);
        avahi_threaded_poll_unlock(poll_);
        return r;
    }

    std::optional<MdnsEvent> next(std::chrono::steady_clock::duration wait) override {
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, wait, [&] { return !events_.empty() || ended_; })) return std::nullopt;
        if (events_.empty()) return std::nullopt;
        MdnsEvent e = std::move(events_.front());
        events_.pop_front();
        return e;
    }

    void shutdown() override {
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        for (AvahiServiceResolver* r : resolvers_) avahi_service_resolver_free(r);
        resolvers_.clear();
        if (browser_) avahi_service_browser_free(std::exchange(browser_, nullptr));
        if (client_) avahi_client_free(std::exchange(client_, nullptr));
        avahi_threaded_poll_free(std::exchange(poll_, nullptr));
        std::lock_guard l(m_);
        ended_ = true;
        cv_.notify_all();
    }

private:
    // On the poll thread, or inside avahi_client_new, or under the poll lock.
    std::expected<void, std::string> make_browser(AvahiClient* client) {
        if (browser_ || !wanted_) return {};
        browser_ = avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(), nullptr,
                                             static_cast<AvahiLookupFlags>(0), &AvahiBrowserImpl::on_browse, this);
        if (!browser_) return std::unexpected(fmt::format("mDNS: {}", avahi_error_text(avahi_client_errno(client))));
        push({MdnsEvent::Kind::SearchStarted, {}});
        return {};
    }

    void push(MdnsEvent e) {
        std::lock_guard l(m_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    void end() {
        std::lock_guard l(m_);
        ended_ = true;
        cv_.notify_all();
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<AvahiBrowserImpl*>(data);
        if (state == AVAHI_CLIENT_S_RUNNING) {
            if (!self->make_browser(c)) self->end();
        } else if (state == AVAHI_CLIENT_FAILURE) {
            self->push({MdnsEvent::Kind::SearchStopped, {}});
            self->end();
        }
    }

    static void on_browse(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol, AvahiBrowserEvent event,
                          const char* name, const char* type, const char* domain, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<AvahiBrowserImpl*>(data);
        MdnsEvent e;
        switch (event) {
            case AVAHI_BROWSER_NEW: {
                e.kind = MdnsEvent::Kind::Found;
                e.service.full_name = name ? name : "";
                self->push(std::move(e));
                AvahiServiceResolver* r =
                    avahi_service_resolver_new(self->client_, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                               static_cast<AvahiLookupFlags>(0), &AvahiBrowserImpl::on_resolve, self);
                if (r) self->resolvers_.insert(r);
                break;
            }
            case AVAHI_BROWSER_REMOVE:
                e.kind = MdnsEvent::Kind::Removed;
                e.service.full_name = name ? name : "";
                self->push(std::move(e));
                break;
            case AVAHI_BROWSER_FAILURE:
                self->push({MdnsEvent::Kind::SearchStopped, {}});
                self->end();
                break;
            case AVAHI_BROWSER_ALL_FOR_NOW:
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
        }
    }

    static void on_resolve(AvahiServiceResolver* r, AvahiIfIndex, AvahiProtocol, AvahiResolverEvent event,
                           const char* name, const char*, const char*, const char*, const AvahiAddress* address,
                           uint16_t port, AvahiStringList* txt, AvahiLookupResultFlags, void* data) {
        auto* self = static_cast<AvahiBrowserImpl*>(data);
        if (event == AVAHI_RESOLVER_FOUND) {
            MdnsEvent e;
            e.kind = MdnsEvent::Kind::Resolved;
            e.service.full_name = name ? name : "";
            e.service.port = port;
            if (address) {
                char text[AVAHI_ADDRESS_STR_MAX] = {};
                avahi_address_snprint(text, sizeof text, address);
                e.service.addresses.push_back({address->proto == AVAHI_PROTO_INET, text});
            }
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* key = nullptr;
                char* value = nullptr;
                size_t size = 0;
                if (avahi_string_list_get_pair(item, &key, &value, &size) < 0) continue;
                MdnsTxt t{key ? key : "", std::nullopt};
                if (value) t.value = std::string(value, size);
                avahi_free(key);
                avahi_free(value);
                e.service.txt.push_back(std::move(t));
            }
            self->push(std::move(e));
        }
        self->resolvers_.erase(r);
        avahi_service_resolver_free(r);
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiServiceBrowser* browser_ = nullptr;
    std::set<AvahiServiceResolver*> resolvers_;
    std::string type_;
    bool wanted_ = false;

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<MdnsEvent> events_;
    bool ended_ = false;
};

class AvahiPublicationImpl final : public MdnsPublication {
public:
    ~AvahiPublicationImpl() override {
        if (!poll_) return;
        avahi_threaded_poll_stop(poll_);
        if (group_) avahi_entry_group_free(group_);
        if (client_) avahi_client_free(client_);
        avahi_threaded_poll_free(poll_);
    }

    std::expected<void, std::string> start(MdnsAnnouncement a, std::chrono::milliseconds wait) {
        announcement_ = std::move(a);
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return std::unexpected(std::string("mDNS: не создать цикл опроса"));
        int error = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AVAHI_CLIENT_NO_FAIL,
                                   &AvahiPublicationImpl::on_client, this, &error);
        if (!client_) return std::unexpected(fmt::format("mDNS: {}", avahi_error_text(error)));
        if (avahi_threaded_poll_start(poll_) < 0) return std::unexpected(std::string("mDNS: не запустить поток опроса"));
        std::unique_lock l(m_);
        if (!cv_.wait_for(l, wait, [&] { return done_; }))
            return std::unexpected(std::string("mDNS: служба не объявилась вовремя"));
        if (!error_.empty()) return std::unexpected(error_);
        return {};
    }

private:
    void finish(std::string error) {
        std::lock_guard l(m_);
        if (done_) return;
        done_ = true;
        error_ = std::move(error);
        cv_.notify_all();
    }

    void publish(AvahiClient* c) {
        if (group_) return;
        group_ = avahi_entry_group_new(c, &AvahiPublicationImpl::on_group, this);
        if (!group_) return finish(fmt::format("mDNS: {}", avahi_error_text(avahi_client_errno(c))));
        std::string host;
        if (announcement_.ipv4) {
            AvahiAddress address;
            if (!avahi_address_parse(announcement_.ipv4->c_str(), AVAHI_PROTO_INET, &address))
                return finish(fmt::format("mDNS: не адрес IPv4: {}", *announcement_.ipv4));
            // A host name of the address's own, so announcements from two machines never collide.
            std::string label = *announcement_.ipv4;
            std::replace(label.begin(), label.end(), '.', '-');
            host = fmt::format("kv-{}.local", label);
            // No reverse record: the machine's own name already holds the address's.
            int r = avahi_entry_group_add_address(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET, AVAHI_PUBLISH_NO_REVERSE,
                                                  host.c_str(), &address);
            if (r < 0) return finish(fmt::format("mDNS: {}", avahi_error_text(r)));
        }
        AvahiStringList* txt = nullptr;
        for (const std::string& item : announcement_.txt) txt = avahi_string_list_add(txt, item.c_str());
        int r = avahi_entry_group_add_service_strlst(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_INET,
                                                     static_cast<AvahiPublishFlags>(0),
                                                     announcement_.instance.c_str(),
                                                     avahi_type(announcement_.service_type).c_str(), nullptr,
                                                     host.empty() ? nullptr : host.c_str(), announcement_.port, txt);
        avahi_string_list_free(txt);
        if (r < 0) return finish(fmt::format("mDNS: {}", avahi_error_text(r)));
        if ((r = avahi_entry_group_commit(group_)) < 0) return finish(fmt::format("mDNS: {}", avahi_error_text(r)));
    }

    static void on_client(AvahiClient* c, AvahiClientState state, void* data) {
        auto* self = static_cast<AvahiPublicationImpl*>(data);
        if (state == AVAHI_CLIENT_S_RUNNING) self->publish(c);
        else if (state == AVAHI_CLIENT_FAILURE) self->finish(fmt::format("mDNS: {}", avahi_error_text(avahi_client_errno(c))));
    }

    static void on_group(AvahiEntryGroup*, AvahiEntryGroupState state, void* data) {
        auto* self = static_cast<AvahiPublicationImpl*>(data);
        if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) self->finish("");
        else if (state == AVAHI_ENTRY_GROUP_COLLISION) self->finish("mDNS: имя службы уже занято");
        else if (state == AVAHI_ENTRY_GROUP_FAILURE) self->finish("mDNS: объявление не удалось");
    }

    MdnsAnnouncement announcement_;
    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    std::string error_;
};

}  // namespace

std::expected<std::unique_ptr<MdnsBrowser>, std::string> start_mdns_browser() {
    auto b = std::make_unique<AvahiBrowserImpl>();
    if (auto r = b->start(); !r) return std::unexpected(r.error());
    return b;
}

std::expected<std::unique_ptr<MdnsPublication>, std::string> publish_mdns(MdnsAnnouncement announcement,
                                                                        std::chrono::milliseconds wait) {
    auto p = std::make_unique<AvahiPublicationImpl>();
    if (auto r = p->start(std::move(announcement), wait); !r) return std::unexpected(r.error());
    return p;
}

}  // namespace kv
