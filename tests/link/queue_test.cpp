#include "link/queue.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "testing/testing.h"

using namespace kv::link;
namespace fs = std::filesystem;
using kv::testing::slurp;
using kv::testing::spit;

namespace {

const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

Item item(std::string id, std::string kind = "agent.message", ItemClass c = ItemClass::Durable,
          nlohmann::json payload = nullptr) {
    Item i;
    i.id = std::move(id);
    i.kind = std::move(kind);
    i.item_class = c;
    i.payload = std::move(payload);
    return i;
}

// The names in a folder, sorted; folders end in '/'.
std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        out.insert(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    return out;
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

std::string item_file(std::uint64_t seq, const std::string& id) {
    return R"({"id":")" + id + R"(","seq":)" + std::to_string(seq) +
           R"(,"kind":"k","class":"durable","payload":null,"queued_at":1})";
}

struct QueueTest : ::testing::Test {
    kv::testing::TempDir tmp;
    fs::path dir = tmp / "state/queue";
};

}  // namespace

TEST_F(QueueTest, FirstPushWritesAPrivateFileInTheItemForm) {
    auto q = Queue::open(dir);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_TRUE(q->items().empty());
    EXPECT_EQ(mode_of(dir), 0700u);

    auto r = q->push(item("ab-c", "secret.set", ItemClass::Durable, {{"value", "k1"}, {"name", "KEY"}}), kNow);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (PushOutcome{PushOutcome::Kind::Queued, 1}));
    EXPECT_EQ(listing(dir), std::set<std::string>{"000000000001-ab-c.json"});
    EXPECT_EQ(mode_of(dir / "000000000001-ab-c.json"), 0600u);
    EXPECT_EQ(slurp(dir / "000000000001-ab-c.json"),
              "{\n"
              "  \"id\": \"ab-c\",\n"
              "  \"seq\": 1,\n"
              "  \"kind\": \"secret.set\",\n"
              "  \"class\": \"durable\",\n"
              "  \"payload\": {\n"
              "    \"name\": \"KEY\",\n"
              "    \"value\": \"k1\"\n"
              "  },\n"
              "  \"queued_at\": 1700000000,\n"
              "  \"attempts\": 0\n"
              "}");
    ASSERT_EQ(q->items().size(), 1u);
    EXPECT_EQ(q->items()[0].queued_at, 1700000000u);

    // What was pushed is what a new open finds.
    auto again = Queue::open(dir);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->items(), q->items());
    EXPECT_EQ(again->next_seq(), 2u);
}

TEST_F(QueueTest, OpenSortsBySeqAndSetsAsideWhatDoesNotRead) {
    spit(dir / "b.json", item_file(9, "nine"));
    spit(dir / "a.json", item_file(5, "five"));
    spit(dir / "x.json", "{not json");
    spit(dir / "y.json", R"({"id":"no-seq","kind":"k","class":"durable","payload":1,"queued_at":1})");
    spit(dir / "000000000003-t.json.tmp", item_file(3, "tmp"));
    spit(dir / "000000000004-t.json.tmp-12-ab", item_file(4, "tmp"));
    spit(dir / "note.txt", item_file(2, "txt"));
    spit(dir / "rejected/old.json", item_file(1, "old"));

    auto q = Queue::open(dir);
    ASSERT_TRUE(q.has_value()) << q.error().message();
    ASSERT_EQ(q->items().size(), 2u);
    EXPECT_EQ(q->items()[0].id, "five");
    EXPECT_EQ(q->items()[1].id, "nine");
    EXPECT_EQ(listing(dir), (std::set<std::string>{"a.json", "b.json", "000000000003-t.json.tmp",
                                                  "000000000004-t.json.tmp-12-ab", "note.txt", "rejected/"}));
    EXPECT_EQ(listing(dir / "rejected"), (std::set<std::string>{"old.json", "x.json", "y.json"}));
    EXPECT_EQ(slurp(dir / "rejected/x.json"), "{not json");

    auto r = q->push(item("ten"), kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->seq, 10u);
    EXPECT_TRUE(fs::exists(dir / "000000000010-ten.json"));
}

TEST_F(QueueTest, DuplicateIdChangesNothing) {
    auto q = Queue::open(dir);
    ASSERT_TRUE(q->push(item("same"), kNow).has_value());
    auto before = listing(dir);
    auto r = q->push(item("same", "other"), kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->kind, PushOutcome::Kind::AlreadyQueued);
    EXPECT_EQ(listing(dir), before);
    EXPECT_EQ(q->next_seq(), 2u);
    EXPECT_EQ(q->items().size(), 1u);
}

TEST_F(QueueTest, PerishableReplacesTheWaitingOneOfItsKind) {
    auto q = Queue::open(dir);
    ASSERT_TRUE(q->push(item("d1", "status"), kNow).has_value());                            // seq 1, durable
    ASSERT_TRUE(q->push(item("p1", "people", ItemClass::Perishable), kNow).has_value());     // seq 2
    ASSERT_TRUE(q->push(item("p2", "status", ItemClass::Perishable), kNow).has_value());     // seq 3
    ASSERT_TRUE(q->push(item("d2", "status"), kNow).has_value());                            // seq 4: never replaces

    auto r = q->push(item("p3", "status", ItemClass::Perishable), kNow);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (PushOutcome{PushOutcome::Kind::Replaced, 3}));
    std::vector<std::string> ids;
    for (const Item& i : q->items()) ids.push_back(i.id + "@" + std::to_string(i.seq));
    EXPECT_EQ(ids, (std::vector<std::string>{"d1@1", "p1@2", "d2@4", "p3@5"}));
    EXPECT_EQ(listing(dir), (std::set<std::string>{"000000000001-d1.json", "000000000002-p1.json",
                                                  "000000000004-d2.json", "000000000005-p3.json"}));
}

TEST_F(QueueTest, FullAtTenThousandButAReplacementStillGoesIn) {
    fs::create_directories(dir);
    for (std::uint64_t seq = 1; seq <= 9999; ++seq) spit(dir / (std::to_string(seq) + ".json"), item_file(seq, "i" + std::to_string(seq)));
    Item p = item("p", "status", ItemClass::Perishable);
    p.seq = 10000;
    p.queued_at = 1;
    spit(dir / "p.json", *to_json(p));
    auto q = Queue::open(dir);
    ASSERT_TRUE(q.has_value());
    ASSERT_EQ(q->items().size(), 10000u);

    auto full = q->push(item("more"), kNow);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(full.error().kind, QueueError::Kind::Full);
    EXPECT_EQ(full.error().message(), "очередь заполнена: 10000 задач ждут отправки, мозг недоступен слишком долго");
    auto other = q->push(item("p-other", "people", ItemClass::Perishable), kNow);
    EXPECT_FALSE(other.has_value());

    auto replaced = q->push(item("p2", "status", ItemClass::Perishable), kNow);
    ASSERT_TRUE(replaced.has_value()) << replaced.error().message();
    EXPECT_EQ(*replaced, (PushOutcome{PushOutcome::Kind::Replaced, 10000}));
    EXPECT_EQ(q->items().size(), 10000u);
    EXPECT_TRUE(fs::exists(dir / "000000010001-p2.json"));
}

TEST(QueueNames, SafeFileId) {
    const std::pair<std::string, std::string> cases[] = {
        {"0123456789abcdef0123456789abcdef", "0123456789abcdef0123456789abcdef"},
        {"ab-c", "ab-c"},
        {"a b.c/d\\e", "a_b_c_d_e"},
        {"Запись 1", "_______1"},
        {"", "item"},
        {std::string(45, 'x'), std::string(40, 'x')},
        {std::string(39, 'x') + "яz", std::string(39, 'x') + "_"},
        {"ok\xFF\xFE", "ok__"},
        {"..", "__"},
    };
    for (const auto& [id, name] : cases) {
        SCOPED_TRACE(id);
        EXPECT_EQ(safe_file_id(id), name);
    }
    kv::testing::TempDir tmp;
    auto q = Queue::open(tmp.path());
    Item big = item("x");
    big.seq = 1234567890123;
    EXPECT_EQ(q->item_path(big).filename(), "1234567890123-x.json");
}

TEST_F(QueueTest, AckRejectAndBump) {
    auto q = Queue::open(dir);
    for (const char* id : {"a", "b", "c", "s"}) ASSERT_TRUE(q->push(item(id, id == std::string("s") ? "secret.set" : "k"), kNow));

    EXPECT_EQ(*q->bump_attempts("b"), 1u);
    EXPECT_EQ(*q->bump_attempts("b"), 2u);
    EXPECT_EQ(*q->bump_attempts("nobody"), 0u);
    EXPECT_NE(slurp(dir / "000000000002-b.json").find("\"attempts\": 2"), std::string::npos);

    EXPECT_FALSE(*q->ack("nobody"));
    EXPECT_FALSE(*q->reject("nobody"));
    EXPECT_TRUE(*q->ack("a"));
    EXPECT_FALSE(fs::exists(dir / "000000000001-a.json"));
    // A file already deleted by hand still counts as acknowledged.
    fs::remove(dir / "000000000003-c.json");
    EXPECT_TRUE(*q->ack("c"));

    EXPECT_TRUE(*q->reject("b"));
    EXPECT_EQ(listing(dir / "rejected"), std::set<std::string>{"000000000002-b.json"});
    EXPECT_NE(slurp(dir / "rejected/000000000002-b.json").find("\"attempts\": 2"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "rejected"), 0700u);
    // A refused key is not parked in clear.
    EXPECT_TRUE(*q->reject("s"));
    EXPECT_EQ(listing(dir), std::set<std::string>{"rejected/"});
    EXPECT_EQ(listing(dir / "rejected"), std::set<std::string>{"000000000002-b.json"});
    EXPECT_TRUE(q->items().empty());
}

TEST_F(QueueTest, RejectWithoutFileMovesNothing) {
    auto q = Queue::open(dir);
    ASSERT_TRUE(q->push(item("a"), kNow));
    fs::remove(dir / "000000000001-a.json");
    EXPECT_TRUE(*q->reject("a"));
    EXPECT_TRUE(q->items().empty());
    EXPECT_TRUE(listing(dir).empty());
}

TEST(QueueCount, Text) {
    const std::pair<std::size_t, const char*> cases[] = {
        {0, nullptr}, {1, "1 задача в очереди"}, {2, "2 задачи в очереди"}, {4, "4 задачи в очереди"},
        {5, "5 задач в очереди"}, {11, "11 задач в очереди"}, {12, "12 задач в очереди"},
        {21, "21 задач в очереди"}, {22, "22 задач в очереди"},
    };
    kv::testing::TempDir tmp;
    auto q = Queue::open(tmp.path());
    std::size_t pushed = 0;
    for (const auto& [n, text] : cases) {
        SCOPED_TRACE(n);
        while (pushed < n) ASSERT_TRUE(q->push(item("i" + std::to_string(pushed++)), kNow));
        if (!text) EXPECT_FALSE(q->count_text().has_value());
        else EXPECT_EQ(q->count_text(), text);
    }
}

TEST_F(QueueTest, ClockBeforeTheEpochGivesZero) {
    auto q = Queue::open(dir);
    ASSERT_TRUE(q->push(item("a"), std::chrono::system_clock::time_point(std::chrono::seconds(-5))));
    EXPECT_EQ(q->items()[0].queued_at, 0u);
}

TEST_F(QueueTest, FileFailures) {
    // A file where the folder must be.
    spit(tmp / "blocked", "x");
    EXPECT_FALSE(Queue::open(tmp / "blocked").has_value());
    EXPECT_FALSE(Queue::open(tmp / "blocked/queue").has_value());

    auto q = Queue::open(dir);
    ASSERT_TRUE(q.has_value());
    // A failed write: the item is not queued and its seq stays spent.
    fs::create_directories(dir / "000000000001-a.json/in-the-way");
    auto failed = q->push(item("a"), kNow);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, QueueError::Kind::File);
    EXPECT_TRUE(q->items().empty());
    auto next = q->push(item("a"), kNow);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->seq, 2u);

    // A failed delete on ack: out of memory, file left for the next open.
    fs::remove(dir / "000000000002-a.json");
    fs::create_directories(dir / "000000000002-a.json/in-the-way");
    EXPECT_FALSE(q->ack("a").has_value());
    EXPECT_TRUE(q->items().empty());

    // A replacement whose old file cannot go: neither item waits in memory, the old file stays.
    ASSERT_TRUE(q->push(item("p", "status", ItemClass::Perishable), kNow));  // seq 3
    fs::remove(dir / "000000000003-p.json");
    fs::create_directories(dir / "000000000003-p.json/in-the-way");
    EXPECT_FALSE(q->push(item("p2", "status", ItemClass::Perishable), kNow).has_value());
    EXPECT_TRUE(q->items().empty());
    EXPECT_EQ(q->next_seq(), 4u);

    // A failed rewrite on bump keeps the raised count in memory.
    ASSERT_TRUE(q->push(item("b"), kNow));  // seq 4
    fs::remove(dir / "000000000004-b.json");
    fs::create_directories(dir / "000000000004-b.json/in-the-way");
    EXPECT_FALSE(q->bump_attempts("b").has_value());
    EXPECT_EQ(q->items()[0].attempts, 1u);
}

TEST(QueueFailures, UnreadableFileThatCannotBeSetAsideFailsOpen) {
    kv::testing::TempDir tmp;
    spit(tmp / "q/bad.json", "nope");
    spit(tmp / "q/rejected", "a file where the folder must be");
    auto q = Queue::open(tmp / "q");
    EXPECT_FALSE(q.has_value());
}

TEST(QueueItems, NewItemHasARandomIdAndZeroes) {
    Item a = new_item("guests.set", ItemClass::Durable, {{"x", 1}});
    Item b = new_item("guests.set", ItemClass::Durable, nullptr);
    EXPECT_EQ(a.id.size(), 32u);
    EXPECT_TRUE(std::all_of(a.id.begin(), a.id.end(), [](char c) { return std::isdigit(c) || (c >= 'a' && c <= 'f'); }));
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(a.seq, 0u);
    EXPECT_EQ(a.queued_at, 0u);
    EXPECT_EQ(a.attempts, 0u);
    EXPECT_EQ(a.kind, "guests.set");
}
