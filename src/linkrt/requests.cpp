// What other parts ask the brain through the link: requests that wait for an answer text, states and commands.
#include <fmt/format.h>

#include "link/queue.h"
#include "linkrt/runtime_impl.h"

namespace kv::linkrt {

using link::LinkChannel;

namespace {

// Shows the answer parts of one request as they come. Runs until aborted or the broadcast fails.
Task<void> forward_parts(std::shared_ptr<Broadcast<link::AnswerPartEvent>::Receiver> parts, std::string id,
                         std::shared_ptr<LinkEvents> events) {
    for (;;) {
        auto next = co_await parts->recv();
        if (!next) co_return;
        if (next->first == id) events->emit(kBrainDeltaEvent, json::Json(next->second));
    }
}

// Waits for the answer on the receiver for at most the limit.
Task<std::optional<std::string>> await_answer(link::ReplySlot::Receiver rx, Duration limit) {
    auto wait = rx.recv();
    auto got = co_await timeout(limit, std::move(wait));
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}

}  // namespace

Task<std::optional<std::string>> LinkRuntime::ask_agent(std::string question, Duration limit,
                                                        std::shared_ptr<LinkEvents> events) {
    auto c = co_await online_channel();
    if (!c) co_return std::nullopt;
    // Subscribed before the request is queued, so no part of its answer can be missed.
    auto parts = std::make_shared<Broadcast<link::AnswerPartEvent>::Receiver>(c->subscribe());
    link::Item item = link::new_item("agent.message", link::ItemClass::Durable, nlohmann::json{{"text", question}});
    const std::string id = item.id;
    auto rx = co_await c->request(std::move(item));
    // A waiter registered after a quit's release would wait its whole limit: the question stays queued, unawaited.
    if (!rx || quitting()) co_return std::nullopt;
    TaskHandle forwarder;
    if (events) forwarder = spawn(forward_parts(parts, id, events), "brain-delta");
    auto answer = co_await await_answer(std::move(*rx), limit);
    if (events) {
        // The forwarder ends with the question; the parts it had not reached yet are shown here, in order.
        forwarder.abort();
        co_await forwarder.join();
        while (auto next = parts->try_recv()) {
            if (!*next) break;
            if ((*next)->first == id) events->emit(kBrainDeltaEvent, json::Json((*next)->second));
        }
    }
    co_return answer;
}

Task<std::optional<std::string>> LinkRuntime::request_online(std::string kind, nlohmann::json payload, Duration limit) {
    auto answer = co_await request_answer(std::move(kind), std::move(payload), limit);
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
}

Task<std::expected<std::string, NoAnswer>> LinkRuntime::request_answer(std::string kind, nlohmann::json payload,
                                                                       Duration limit) {
    auto c = co_await online_channel();
    if (!c) co_return std::unexpected(NoAnswer::offline);
    auto rx = co_await c->request(std::move(kind), std::move(payload));
    if (!rx) co_return std::unexpected(NoAnswer::offline);
    if (quitting()) co_return std::unexpected(NoAnswer::silent);
    auto answer = co_await await_answer(std::move(*rx), limit);
    if (!answer) co_return std::unexpected(NoAnswer::silent);
    co_return std::move(*answer);
}

Task<std::optional<std::string>> LinkRuntime::set_guests(std::vector<Person> people) {
    nlohmann::json payload{{"people", nlohmann::json(people_to_json_value(people))}};
    co_return co_await request_online("guests.set", std::move(payload), options_.request_wait);
}

Task<std::optional<std::string>> LinkRuntime::allow_telegram(std::vector<std::string> ids) {
    nlohmann::json payload{{"ids", ids}};
    co_return co_await request_online("telegram.allow", std::move(payload), options_.request_wait);
}

Task<std::optional<nlohmann::json>> LinkRuntime::state(std::string name) {
    auto c = co_await channel();
    if (!c || quitting()) co_return std::nullopt;
    co_return co_await c->state(std::move(name));
}

Task<std::expected<void, std::string>> LinkRuntime::command(std::string id, std::string action) {
    auto c = co_await channel();
    if (!c) co_return std::unexpected(std::string(kNoChannel));
    if (!is_online(*c) || quitting()) co_return std::unexpected(std::string(kBrainOffline));
    auto reply = co_await c->command(std::move(id), std::move(action));
    if (!reply) co_return std::unexpected(std::string(kCommandUnanswered));
    if (!reply->empty()) co_return std::unexpected(*reply);
    co_return std::expected<void, std::string>{};
}

}  // namespace kv::linkrt
