/*
 * Generates synthetic mail from a seed and packs it into store calls. Both generators plan whole
 * threads message by message through draft_message and stop at exactly the requested count.
 * make_sync_corpus finishes the threads, sorts them newest first and delivers each one twice,
 * first as a bare header and then with its messages and full-text document. make_corpus sorts
 * single messages by date and cuts them by number, so it keeps a running header per thread across
 * batches. All draws share one engine: adding, dropping or moving one changes everything generated
 * after it.
 */
#include "mail_corpus.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <map>
#include <random>
#include <string>

namespace orlin::bench {

namespace {

// Subjects and bodies are drawn from this list alone, so its length and order are part of what a
// seed produces. Local search queries count on words from here; removing one would leave its query
// without matches in the text.
constexpr std::array<const char*, 64> kWords = {
    "the",      "report",   "meeting", "budget",   "quarter",  "review",  "team",     "plan",
    "customer", "contract", "invoice", "schedule", "update",   "project", "deadline", "draft",
    "please",   "attached", "thanks",  "regards",  "proposal", "call",    "tomorrow", "agenda",
    "numbers",  "figures",  "launch",  "release",  "feedback", "design",  "office",   "travel",
    "approve",  "pending",  "shipped", "order",    "support",  "ticket",  "issue",    "fixed",
    "we",       "should",   "could",   "would",    "have",     "been",    "will",     "is",
    "a",        "of",       "to",      "and",      "in",       "for",     "on",       "with",
    "this",     "that",     "next",    "week",     "monday",   "friday",  "summary",  "notes"};

constexpr std::array<const char*, 16> kFirst = {"Ann", "Bo",  "Cy",   "Dee", "Eli", "Fay",
                                                "Gus", "Hal", "Ida",  "Jo",  "Kim", "Lou",
                                                "Max", "Nia", "Otto", "Pia"};
constexpr std::array<const char*, 8> kDomains = {
    "example.org",     "example.com",    "corp.example",  "mail.example",
    "partner.example", "vendor.example", "lists.example", "school.example"};

// Holds the only random state. Methods that draw move the engine on, so the order of calls decides
// the content as much as the seed does.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}
  // Uniform over 0 to n - 1, as the distribution includes both bounds. n must be at least 1: with
  // 0 the upper bound wraps to the largest 64-bit value.
  std::uint64_t below(std::uint64_t n) {
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string words(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += ' ';
      out += kWords[below(kWords.size())];
    }
    return out;
  }
  // About `bytes` of text in lines and paragraphs.
  std::string text(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    // Whole lines of 8 to 15 words are added until the size is reached, so the text is never
    // shorter than asked and can run over by part of a line. About one line in six ends a
    // paragraph.
    while (out.size() < bytes) {
      out += words(8 + below(8));
      out += below(6) == 0 ? ".\n\n" : ".\n";
    }
    return out;
  }
  core::EmailAddress person(std::size_t i) {
    std::string first = kFirst[i % kFirst.size()];
    std::string email = first + "." + std::to_string(i) + "@" + kDomains[i % kDomains.size()];
    for (char& c : email) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return core::EmailAddress{first + " " + std::to_string(i), email};
  }
  // Thread lengths of 1 to 20, most of them short.
  std::uint32_t thread_length() {
    const double r = std::uniform_real_distribution<double>(0, 1)(rng_);
    // An exponential draw with mean 3, cut down to whole numbers and shifted to start at 1. r =
    // 0.5 gives 0.693 * 3 = 2.08, so 3 messages; r = 0.99 gives 13.8, so 14. r stays below 1,
    // which keeps the logarithm finite.
    return static_cast<std::uint32_t>(
        std::clamp(1.0 + std::floor(-std::log(1 - r) * 3.0), 1.0, 20.0));
  }

 private:
  std::mt19937_64 rng_;
};

// With 16 first names this makes 25 people for each name, so a search for one first name matches
// many senders.
constexpr std::size_t kPeople = 400;
const core::EmailAddress kMe{"Me", "me@example.org"};

// Message `index` of the corpus, reply `i` of its thread between `a`, `b` and me, dated a
// little after `at` (which moves on). The draws come in one fixed order, so a seed always
// gives the same corpus whichever generator asks. `mine` says whether I sent it.
struct DraftedMessage {
  core::Message message;
  bool mine = false;
};
// Messages of a thread must be drafted one after another with consecutive `index` values, because
// a reply names `index - 1` as its parent.
DraftedMessage draft_message(Gen& g, std::uint64_t index, const std::string& thread_id,
                             const std::string& subject, std::uint32_t i,
                             const core::EmailAddress& a, const core::EmailAddress& b,
                             std::int64_t& at) {
  core::Message m;
  m.message_id = core::MessageId{"m" + std::to_string(index)};
  m.thread_id = core::ThreadId{thread_id};
  m.account_id = core::AccountId{"acct"};
  m.subject = (i ? "Re: " : "") + subject;
  const bool mine = g.chance(0.3);
  // Messages not sent by me alternate: a writes the even ones, the opening message included, and b
  // the odd ones. Mine go to a.
  m.from = mine ? kMe : (i % 2 ? b : a);
  m.to = {mine ? a : kMe};
  if (g.chance(0.3)) m.cc = {g.person(g.below(kPeople)), g.person(g.below(kPeople))};
  // The step is 1 ms to 6 hours and never zero, so dates within a thread strictly increase.
  // make_corpus relies on that: its sort by date mixes threads but keeps each thread's own
  // messages in order.
  at += static_cast<std::int64_t>(g.below(6 * 3600 * 1000)) + 1;
  m.date = core::Instant(std::chrono::milliseconds(at));
  // Bodies between about 1 and 7 KiB.
  std::string body = g.text(1024 + g.below(6 * 1024));
  // About 65% of messages are plain text only, 17.5% HTML only and 17.5% both, so there is always
  // at least one body. The HTML is built from a copy before the text is moved away.
  if (g.chance(0.35)) {
    m.body_html = "<html><body><p>" + body + "</p></body></html>";
    if (g.chance(0.5)) m.body_text = std::move(body);
  } else {
    m.body_text = std::move(body);
  }
  if (g.chance(0.1)) {
    m.attachments = {{"att" + std::to_string(index), "report.pdf", "application/pdf",
                      10'000 + g.below(1'000'000), std::nullopt}};
  }
  m.message_id_header = "<" + m.message_id.text + "@mail.example>";
  // The same form as message_id_header, so it names the previous message of the thread exactly. i
  // above 0 also means index is at least 1.
  if (i) m.in_reply_to = "<m" + std::to_string(index - 1) + "@mail.example>";
  return {std::move(m), mine};
}

}  // namespace

std::vector<CorpusBatch> make_sync_corpus(std::uint64_t seed, std::uint64_t count,
                                          CorpusStats* stats) {
  Gen g(seed);
  struct Thread {
    core::ThreadHeader header;
    std::vector<core::Message> messages;
  };
  std::vector<Thread> threads;
  std::uint64_t made = 0;
  // A fixed instant instead of the real clock, so the dates depend on the seed alone.
  const std::int64_t now_ms = 1'700'000'000'000;
  while (made < count) {
    Thread t;
    const std::string id = "t" + std::to_string(threads.size());
    const std::string subject = g.words(3 + g.below(5));
    const std::uint32_t n = g.thread_length();
    const core::EmailAddress a = g.person(g.below(kPeople));
    const core::EmailAddress b = g.person(g.below(kPeople));
    std::int64_t at = now_ms - static_cast<std::int64_t>(g.below(90LL * 24 * 3600 * 1000));
    // `made` is both the running message index and the stop condition. The last thread is cut
    // short when the count is reached: with 3 messages to go, a planned length of 5 yields 3.
    for (std::uint32_t i = 0; i < n && made < count; ++i, ++made) {
      auto [m, mine] = draft_message(g, made, id, subject, i, a, b, at);
      m.labels = {core::FolderRole::Kind::Inbox};
      if (mine) m.labels.push_back(core::FolderRole::Kind::Sent);
      m.is_read = g.chance(0.7);

      auto& h = t.header;
      h.thread_id = m.thread_id;
      h.account_id = m.account_id;
      h.subject = subject;
      // Overwritten by each message, like the participants and the date below, so the header ends
      // up describing the newest message, while the counts and labels add up over the thread.
      h.snippet = m.body_text ? m.body_text->substr(0, 120) : std::string("(html message)");
      h.participants = {m.from};
      h.message_count += 1;
      if (!m.is_read) h.unread_count += 1;
      h.has_attachment = h.has_attachment || !m.attachments.empty();
      for (const auto& l : m.labels) {
        if (std::find(h.labels.begin(), h.labels.end(), l) == h.labels.end()) {
          h.labels.push_back(l);
        }
      }
      h.last_message_at = m.date;
      if (stats) {
        stats->messages += 1;
        stats->body_bytes += m.body_text.value_or("").size() + m.body_html.value_or("").size();
      }
      t.messages.push_back(std::move(m));
    }
    threads.push_back(std::move(t));
  }
  if (stats) stats->threads = threads.size();
  // Providers list a mailbox newest first (Gmail's listing, an IMAP backfill walking down
  // from the highest sequence number), and enrichment follows the listing.
  std::sort(threads.begin(), threads.end(), [](const Thread& x, const Thread& y) {
    // The thread id breaks ties between equal dates; std::sort is not stable, so without it their
    // order would be unspecified.
    return std::pair(x.header.last_message_at, x.header.thread_id) >
           std::pair(y.header.last_message_at, y.header.thread_id);
  });

  const auto cursor = [](std::uint32_t uid_next) -> core::SyncCursor {
    return core::sync_cursor::Imap{"INBOX", 1, uid_next, std::nullopt, std::nullopt};
  };
  const auto base = [&](std::uint32_t uid_next) {
    CorpusBatch b;
    b.delta.account_id = "acct";
    b.delta.mailbox = "INBOX";
    b.delta.label_role = core::FolderRole::Kind::Inbox;
    b.delta.cursor = cursor(uid_next);
    return b;
  };
  // One past the highest UID if the messages are numbered from 1: 1,000 messages give 1,001. All
  // batches carry this same value, as the mailbox does not grow during this sync.
  const std::uint32_t uid_next = static_cast<std::uint32_t>(count) + 1;
  std::vector<CorpusBatch> batches;
  // The sync passes: headers only, without documents (the store indexes subject and
  // participants).
  for (std::size_t start = 0; start < threads.size(); start += kSyncWindowThreads) {
    CorpusBatch b = base(uid_next);
    for (std::size_t i = start; i < std::min(threads.size(), start + kSyncWindowThreads); ++i) {
      const auto& h = threads[i].header;
      b.delta.threads.push_back({h, store::primary_folder_of(h.labels)});
    }
    batches.push_back(std::move(b));
  }
  // Enrichment: every thread with all its messages, 8 threads per store call.
  for (std::size_t start = 0; start < threads.size(); start += kEnrichmentChunkThreads) {
    CorpusBatch b = base(uid_next);
    for (std::size_t i = start; i < std::min(threads.size(), start + kEnrichmentChunkThreads);
         ++i) {
      const auto& t = threads[i];
      b.delta.threads.push_back({t.header, store::primary_folder_of(t.header.labels)});
      std::string body;
      for (const auto& m : t.messages) {
        if (!body.empty()) body += ' ';
        // Tags are stripped only when there is no plain text, so a message with both bodies enters
        // the document once. The texts of all messages join into one document per thread.
        body += m.body_text ? *m.body_text : store::strip_html_tags(m.body_html.value_or(""));
        store::MessageRow row;
        row.message = m;
        b.delta.messages.push_back(std::move(row));
      }
      b.fts_docs.emplace_back(t.header.thread_id,
                              store::FtsDoc{t.header.subject.value_or(""), std::move(body),
                                            store::participants_text(t.header.participants)});
    }
    batches.push_back(std::move(b));
  }
  return batches;
}

// batch_size must be at least 1, since the delivery loop advances by it. A count of 0 gives no
// batches.
std::vector<CorpusBatch> make_corpus(std::uint64_t seed, std::uint64_t count,
                                     std::uint64_t batch_size, CorpusStats* stats) {
  Gen g(seed);
  // Plan threads until there are enough messages, then deliver the messages in time order.
  struct Planned {
    core::Message message;
    std::size_t thread;
    // Position in planning order, unique per message, so the sort below has no ties left.
    std::size_t seq;
  };
  std::vector<Planned> all;
  std::vector<std::string> subjects;
  std::int64_t clock_ms = 1'700'000'000'000;
  while (all.size() < count) {
    const std::size_t t = subjects.size();
    subjects.push_back(g.words(3 + g.below(5)));
    const std::uint32_t n = g.thread_length();
    const core::EmailAddress a = g.person(g.below(kPeople));
    const core::EmailAddress b = g.person(g.below(kPeople));
    // Threads start anywhere in the same 30 days, so they overlap in time and a thread's messages
    // usually spread over several batches.
    std::int64_t at = clock_ms - static_cast<std::int64_t>(g.below(30LL * 24 * 3600 * 1000));
    for (std::uint32_t i = 0; i < n && all.size() < count; ++i) {
      auto [m, mine] =
          draft_message(g, all.size(), "t" + std::to_string(t), subjects[t], i, a, b, at);
      // Exactly one label here, Sent or Inbox, whereas make_sync_corpus keeps its sent messages in
      // the inbox as well.
      m.labels = {mine ? core::FolderRole(core::FolderRole::Kind::Sent)
                       : core::FolderRole(core::FolderRole::Kind::Inbox)};
      m.is_read = g.chance(0.7);
      all.push_back({std::move(m), t, all.size()});
    }
  }
  // Time order; planning order between messages of the same instant.
  std::sort(all.begin(), all.end(), [](const Planned& x, const Planned& y) {
    return std::pair(x.message.date, x.seq) < std::pair(y.message.date, y.seq);
  });

  // The thread headers as a provider reports them after each batch.
  struct ThreadState {
    core::ThreadHeader header;
    bool seen = false;
  };
  // One slot per planned thread, kept outside the batch loop so that counts and labels carry over.
  // A thread with two messages in one batch and one in the next is reported with a message_count
  // of 2, then 3.
  std::vector<ThreadState> threads(subjects.size());
  std::vector<CorpusBatch> batches;
  std::uint32_t next_uid = 1;
  for (std::size_t start = 0; start < all.size(); start += batch_size) {
    const std::size_t end = std::min<std::size_t>(all.size(), start + batch_size);
    CorpusBatch batch;
    batch.delta.account_id = "acct";
    batch.delta.mailbox = "INBOX";
    std::map<std::size_t, std::string> bodies;  // per thread: the batch's body text
    // Threads in the order this batch first touches them; the map above would give them by thread
    // number instead.
    std::vector<std::size_t> order;
    for (std::size_t i = start; i < end; ++i) {
      const core::Message& m = all[i].message;
      ThreadState& st = threads[all[i].thread];
      auto& h = st.header;
      if (!st.seen) {
        st.seen = true;
        h.thread_id = m.thread_id;
        h.account_id = m.account_id;
        h.subject = subjects[all[i].thread];
      }
      h.snippet = m.body_text ? m.body_text->substr(0, 120) : std::string("html message");
      h.participants = {m.from};
      h.message_count += 1;
      if (!m.is_read) h.unread_count += 1;
      h.has_attachment = h.has_attachment || !m.attachments.empty();
      for (const auto& l : m.labels) {
        if (std::find(h.labels.begin(), h.labels.end(), l) == h.labels.end()) h.labels.push_back(l);
      }
      h.last_message_at = m.date;
      if (std::find(order.begin(), order.end(), all[i].thread) == order.end()) {
        order.push_back(all[i].thread);
      }
      std::string& body = bodies[all[i].thread];
      if (!body.empty()) body += ' ';
      body += m.body_text ? *m.body_text : store::strip_html_tags(m.body_html.value_or(""));
      store::MessageRow row;
      row.message = m;
      batch.delta.messages.push_back(std::move(row));
      if (stats) {
        stats->messages += 1;
        stats->body_bytes += m.body_text.value_or("").size() + m.body_html.value_or("").size();
      }
    }
    // Runs after the batch's messages are all counted, so each touched thread appears once, with
    // its header as it then stands. The document holds only the body text that arrived in this
    // batch.
    for (std::size_t t : order) {
      const auto& h = threads[t].header;
      batch.delta.threads.push_back({h, store::primary_folder_of(h.labels)});
      batch.fts_docs.emplace_back(h.thread_id,
                                  store::FtsDoc{h.subject.value_or(""), bodies[t],
                                                store::participants_text(h.participants)});
    }
    // Grows by the messages delivered so far: with batches of 500 the cursor says 501, then 1,001.
    next_uid += static_cast<std::uint32_t>(end - start);
    batch.delta.cursor = core::sync_cursor::Imap{"INBOX", 1, next_uid, std::nullopt, std::nullopt};
    batches.push_back(std::move(batch));
  }
  if (stats) stats->threads = subjects.size();
  return batches;
}

}  // namespace orlin::bench
