// The mail reader against Python's email package (policy=default) over letters generated across the space it
// reads (fixtures/mail_sweep.py lists the forms), read from Debian's dovecot as the program reads them: the
// structure, then each letter's text part by its section. Each letter's subject, sender and snippet are Python's
// reading of the same file, its HTML through Python's own HTML parser. Where Python reads otherwise than the
// RFCs and the HTML standard (a <meta> charset, blanks after a quoted-printable soft break, flowed text with
// delsp), the snippet is that of the text the letter was made from, and the case is counted under its quirk.
//
// A fixed seed runs in CI; a wide sweep by hand:
//   KV_MAIL_SWEEP_SEED=7 KV_MAIL_SWEEP_CASES=2000 scripts/with-services build/bin/jobs_tests
//   --gtest_filter='MailSweep.*'
#include <cstdlib>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "jobs/mail/letters.h"
#include "mail_corpus.h"
#include "testing/imap_peer.h"
#include "testing/testing.h"

using namespace kv;
using namespace kv::jobs;

namespace {

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Case {
    std::string file, subject, from, snippet, python_snippet, form;
    std::vector<std::string> quirks;
    bool python_is_true = true;
};

std::vector<Case> generate(std::uint64_t seed, std::size_t count, const std::filesystem::path& folder) {
    process::Command c("/usr/bin/python3");
    c.arg((kv::testing::mail::fixtures() / "mail_sweep.py").string());
    c.arg(std::to_string(seed));
    c.arg(std::to_string(count));
    c.arg(folder.string());
    auto run = process::run(std::move(c), std::chrono::seconds(120));
    std::vector<Case> out;
    if (!run || !run->status.success()) return out;
    std::istringstream lines(run->out);
    for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line);
        out.push_back({j["file"], j["subject"], j["from"], j["snippet"], j["python_snippet"], j["form"],
                       j["quirks"].get<std::vector<std::string>>(), j["python_is_true"]});
    }
    return out;
}

TEST(MailSweep, GeneratedLettersFromDovecotReadAsPythonReadsThemButForItsQuirks) {
    const std::uint64_t seed = env_number("KV_MAIL_SWEEP_SEED", 20251201);
    const std::size_t count = env_number("KV_MAIL_SWEEP_CASES", 100);
    kv::testing::TempDir folder;
    auto cases = generate(seed, count, folder.path());
    ASSERT_EQ(cases.size(), count) << "/usr/bin/python3 could not make the letters";

    kv::testing::DovecotPeer::Options o;
    o.certs = kv::testing::process_trusted_authority().issue({{"localhost"}, {"127.0.0.1"}});
    auto server = kv::testing::DovecotPeer::start(std::move(o));
    if (!server) GTEST_SKIP() << "dovecot is not installed or cannot run here";
    const Mailbox box{"localhost", server->imap_port(), "reader", "INBOX"};

    std::size_t differing = 0;
    std::map<std::string, std::size_t> quirks;
    std::string first;
    // The reader takes the 25 newest unseen letters: each batch added is the next read.
    for (std::size_t start = 0; start < cases.size(); start += imap::kMaxLetters) {
        const std::size_t end = std::min(cases.size(), start + imap::kMaxLetters);
        for (std::size_t i = start; i < end; ++i) server->add_letter(kv::testing::slurp(cases[i].file));
        auto letters = fetch_unread_mail(box, "secret");
        ASSERT_TRUE(letters) << letters.error() << "\n" << server->log();
        // Newest first: the batch, then letters of the batch before it.
        ASSERT_EQ(letters->size(), std::min(end, imap::kMaxLetters));
        for (std::size_t k = 0; k < end - start; ++k) {
            const Case& c = cases[end - 1 - k];  // newest first
            const Letter& l = (*letters)[k];
            EXPECT_TRUE(c.python_is_true) << c.file << " (" << c.form << "): the generator's text is not Python's";
            std::string want_subject = c.subject.empty() ? "(без темы)" : c.subject;
            // A letter whose whole text fits into the bytes the reader once fetched reads as it did then, when
            // the MIME library found its text part in those bytes.
            auto [header, body] = kv::testing::mail::split(kv::testing::slurp(c.file));
            if (body.size() < kFetchedTextBytes) {
                EXPECT_EQ(make_letter(header, body), l) << c.file << " (" << c.form << ")";
            }
            if (l.subject == want_subject && l.from == c.from && l.snippet == c.snippet) {
                for (const auto& q : c.quirks) ++quirks[q];
                continue;
            }
            ++differing;
            if (std::getenv("KV_MAIL_SWEEP_LIST"))
                std::printf("differs: %s (%s)%s%s%s\n", c.file.c_str(), c.form.c_str(),
                            l.subject == want_subject ? "" : ("\n  subject " + l.subject + "\n     want " + want_subject).c_str(),
                            l.from == c.from ? "" : ("\n  from " + l.from + "\n  want " + c.from).c_str(),
                            l.snippet == c.snippet ? "" : ("\n  snippet " + l.snippet + "\n     want " + c.snippet).c_str());
            if (first.empty())
                first = fmt::format("seed {}, {} ({}) differs\nsubject: {}\n   want: {}\nfrom: {}\nwant: {}\nsnippet: {}\n   want: {}\n"
                                    "python's own: {}",
                                    seed, c.file, c.form, l.subject, want_subject, l.from, c.from, l.snippet, c.snippet,
                                    c.python_snippet);
        }
    }
    EXPECT_EQ(differing, 0u) << first;
    std::string counted;
    for (const auto& [q, n] : quirks) counted += fmt::format(" {}: {};", q, n);
    std::printf("%zu letters, seed %llu; read by the standard where Python reads otherwise:%s\n", cases.size(),
                static_cast<unsigned long long>(seed), counted.c_str());
}

}  // namespace
