/*
 * Checks the mbox export from its formatting helpers up to whole jobs, against a SQLite store in a
 * temporary directory. The formatting tests call the helpers alone. The others import a small mbox
 * text into an account, change stored rows by SQL where a test needs a value set exactly, and
 * export by database path, so the export reads what the fixture's own connection has already
 * written. The result is judged by its text, by its events and error texts, or by importing it
 * into another account and comparing the stored messages of both.
 */
#include "transfer/mbox_export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "transfer/export_jobs.h"
#include "transfer/export_runner.h"
#include "transfer/import_runner.h"
#include "transfer/test_support.h"

namespace orlin::transfer {
namespace {

namespace ev = core::engine_event;
using testing::TempDir;
using testing::write_file;

// Times are in milliseconds and rounded down to a whole second: 1796119200123 loses its 123 ms,
// and -1 becomes 23:59:59 of the day before the epoch, where division toward zero would give
// 00:00:00 of 1 January. The separator pads a one-digit day with a space, the Date header with a
// zero.
TEST(ExportFormat, Dates) {
  EXPECT_EQ(separator_time(0), "Thu Jan  1 00:00:00 1970");
  EXPECT_EQ(header_date(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(separator_time(-1), "Wed Dec 31 23:59:59 1969");
  EXPECT_EQ(header_date(1796119200123), "Tue, 01 Dec 2026 10:00:00 +0000");
  EXPECT_EQ(separator_time(INT64_MAX), std::nullopt);
  EXPECT_EQ(header_date(INT64_MIN), std::nullopt);
}

TEST(ExportFormat, BlocksBoundariesAndAddresses) {
  // The text's final line end leaves an empty last line that is written too, so the block ends in
  // two line feeds. Text without a final line end gets just the one that closes its last line, as
  // the next case shows.
  EXPECT_EQ(format_block("first\r\nFrom me\r\n"), "first\n>From me\n\n");
  // A line that already carries quoting gets one more ">", so that taking one off at import
  // restores it exactly.
  EXPECT_EQ(format_block(">From quoted"), ">>From quoted\n");
  EXPECT_EQ(format_block(""), "");
  EXPECT_EQ(boundary_for("a.b-c", std::string("x"), std::nullopt), "omexportabc");
  // The boundary grows by one "x" until neither body contains it: "omexportabc" is in the text and
  // "omexportabcx" in the HTML, which leaves "omexportabcxx".
  EXPECT_EQ(boundary_for("a.b-c", std::string("omexportabc"), std::string("omexportabcx")),
            "omexportabcxx");
  EXPECT_EQ(boundary_for("import/0123abcd", std::nullopt, std::string("")), "import0123abcd");
  // CR LF is two characters and so gives two spaces; a lone LF gives one.
  EXPECT_EQ(flatten_header("a\r\nb\nc"), "a  b c");

  // One row serves both functions: format_address must give `formatted` even for an address that
  // bare_email refuses with `refusal`.
  struct Case {
    core::EmailAddress address;
    const char* formatted;
    const char* refusal;  // "" when usable
  };
  // Outer white space is trimmed from addresses and names, and a name that is blank after that is
  // dropped with its angle brackets. White space inside an address makes it unusable. The last row
  // encodes the bytes 5A 6F C3 AB, which base64 turns into "Wm/Dqw==".
  const Case cases[] = {
      {{std::nullopt, " ann@x.org "}, "ann@x.org", ""},
      {{std::string(" Ann\nLee "), "ann@x.org"}, "Ann Lee <ann@x.org>", ""},
      {{std::string("  "), "ann@x.org"}, "ann@x.org", ""},
      {{std::nullopt, "ann lee@x.org"}, "ann lee@x.org", "unusable address \"ann lee@x.org\""},
      {{std::nullopt, "a\"b@x"}, "a\"b@x", "unusable address \"a\\\"b@x\""},
      {{std::string("Bob"), "<b@x>"}, "Bob <<b@x>>", "unusable address \"<b@x>\""},
      {{std::nullopt, ""}, "", "unusable address \"\""},
      {{std::string("Doe, Jane"), "jane@x.test"}, "\"Doe, Jane\" <jane@x.test>", ""},
      {{std::string("say \"hi\" \\o/"), "s@x.test"}, "\"say \\\"hi\\\" \\\\o/\" <s@x.test>", ""},
      {{std::string("Zo\xc3\xab"), "z@x.test"}, "=?UTF-8?B?Wm/Dqw==?= <z@x.test>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address.email);
    EXPECT_EQ(format_address(c.address), c.formatted);
    auto bare = bare_email(c.address);
    // A usable address is mapped to the empty string, so one comparison covers both outcomes.
    EXPECT_EQ(bare ? std::string() : bare.error(), c.refusal);
  }
}

// Holds one store per test, filled by the importer and changed by SQL, while exports open the same
// database file by its path.
class ExportTest : public ::testing::Test {
 protected:
  ExportTest() {
    auto opened = testing::open_store(db_);
    // Taken before the move, which hands the store over; the pointer stays usable only as long as
    // `store_` keeps the store alive.
    raw_ = opened.get();
    store_ = std::make_shared<MutexImportStore>(std::move(opened));
  }

  // The source file is named after the account, so imports into two accounts do not overwrite each
  // other's source.
  void import(const std::string& mbox_text, const std::string& account) {
    const fs::path src = dir_.file("src-" + account + ".mbox");
    write_file(src, mbox_text);
    import_file(src, account);
  }
  // A failed import is recorded without ending the test, since a function that returns a value
  // cannot use ASSERT. The zero counts it then returns make a caller's check of `imported` fail as
  // well.
  ImportProgress import_file(const fs::path& src, const std::string& account) {
    ImportRequest r;
    r.account_id = account;
    r.source = src;
    SharedStoreImportSink sink(account, store_);
    testing::RecordingReporter reporter;
    auto done = run_import(r, sink, reporter);
    EXPECT_TRUE(done) << (done ? "" : done.error().text);
    return done ? *done : ImportProgress{};
  }

  // Exports under request id 7 with no cancel flag. Events are added to `events_` and never
  // cleared here, so a test that exports twice finds both runs in it.
  Result<MboxExportStats, ExportError> export_to(const fs::path& dest, std::string account = "acct",
                                                 std::optional<std::string> folder = {}) {
    ExportProgress progress{std::nullopt, [this](core::EngineEvent e) { events_.push_back(e); }, 7,
                            nullptr};
    return export_mbox(MboxExportRequest{db_, dest, std::move(account), std::move(folder)},
                       progress);
  }

  // A failing ASSERT leaves only this helper; the test goes on, marked as failed.
  void exec(const std::string& sql) { ASSERT_TRUE(raw_->connection().exec(sql)); }

  TempDir dir_;
  // Built from `dir_`, so it must be declared after it.
  fs::path db_ = dir_.file("mail.sqlite");
  store::SqliteMailStore* raw_ = nullptr;
  std::shared_ptr<MutexImportStore> store_;
  std::vector<core::EngineEvent> events_;
};

// Three messages, one for each shape a body can take: text only, HTML only, and both. The tests
// pick their rows by the subjects "plain", "html only" and "both", so these must stay distinct.
std::string sample_mbox() {
  std::string m;
  auto add = [&](const std::string& msg) {
    // The added line feed is the blank line that parts a message from the next separator.
    m += "From x@example.org Tue Dec  1 10:00:00 2026\n" + msg + "\n";
  };
  // Quoted in the source mbox: stored as ">From quoted" and "From the start".
  add(testing::message("<p1@x>", "plain", "Hello\n>>From quoted\n>From the start\n"));
  // One recipient without a name and one with, so the exported To line shows both forms side by
  // side.
  add("From: Cy <cy@example.org>\nTo: a@example.org, B <b@example.org>\nMessage-ID: <p2@x>\n"
      "Subject: html only\nDate: Wed, 02 Dec 2026 10:00:00 +0000\nContent-Type: text/html\n\n"
      "<p>Hi</p>\n");
  add("From: Dee <dee@example.org>\nMessage-ID: <p3@x>\nSubject: both\n"
      "Date: Thu, 03 Dec 2026 10:00:00 +0000\nMIME-Version: 1.0\n"
      "Content-Type: multipart/alternative; boundary=\"zz\"\n\n--zz\n"
      "Content-Type: text/plain\n\nplain part\n--zz\nContent-Type: text/html\n\n"
      "<b>html part</b>\n--zz--\n");
  return m;
}

TEST_F(ExportTest, RoundTripIntoAFreshAccount) {
  import(sample_mbox(), "acct");
  const fs::path dest = dir_.file("out.mbox");
  auto stats = export_to(dest);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->messages, 3u);
  EXPECT_EQ(stats->bodies_missing, 0u);
  // The count is kept by the writer, so it must match what reached the disk after the last flush.
  EXPECT_EQ(stats->bytes_written, fs::file_size(dest));
  EXPECT_EQ(testing::file_mode(dest), 0600u);
  EXPECT_FALSE(fs::exists(partial_path(dest)));
  const std::string text = testing::read_file(dest);
  // The leading line feed ties the match to the start of a line: the stored ">From quoted" must
  // come out with exactly two ">", the stored "From the start" with one.
  EXPECT_NE(text.find("\n>>From quoted\n>From the start\n"), std::string::npos) << text;
  EXPECT_NE(text.find("To: a@example.org, B <b@example.org>\n"), std::string::npos);
  EXPECT_NE(text.find("Content-Type: multipart/alternative; boundary=\""), std::string::npos);
  EXPECT_NE(text.find("\nMessage-ID: <p1@x>\n"), std::string::npos);

  ASSERT_FALSE(events_.empty());
  // The first event comes after the count and before any message: 0 of 3 messages and 0 bytes,
  // under request id 7. The last one repeats the final totals.
  EXPECT_EQ(std::get<ev::ExportProgress>(events_.front()), (ev::ExportProgress{7, 0, 3, 0}));
  EXPECT_EQ(std::get<ev::ExportProgress>(events_.back()),
            (ev::ExportProgress{7, 3, 3, stats->bytes_written}));

  // Message ids are derived from the account and the Message-ID key, so a second account takes the
  // same messages as new rows instead of meeting the old ones.
  const auto again = import_file(dest, "fresh");
  EXPECT_EQ(again.imported, 3u);
  for (const char* key : {"mid:<p1@x>", "mid:<p2@x>", "mid:<p3@x>"}) {
    SCOPED_TRACE(key);
    auto a = raw_->stored_message(core::MessageId{import_message_id("acct", key)});
    auto b = raw_->stored_message(core::MessageId{import_message_id("fresh", key)});
    // Two checks per message: that the lookup went through, and that it found a row.
    ASSERT_TRUE(a && *a && b && *b);
    EXPECT_EQ((*b)->subject, (*a)->subject);
    EXPECT_EQ((*b)->from, (*a)->from);
    EXPECT_EQ((*b)->to, (*a)->to);
    EXPECT_EQ((*b)->date, (*a)->date);
    EXPECT_EQ((*b)->body_text, (*a)->body_text);
    EXPECT_EQ((*b)->body_html, (*a)->body_html);
  }
}

// The names are put into the store as JSON by SQL, not through the first import, so the export
// gets them exactly as listed and a difference can only arise on the way out and back in.
TEST_F(ExportTest, DisplayNamesComeBackAsTheyWereStored) {
  struct Case {
    std::string name;
    std::string display;
  };
  std::vector<Case> cases = {
      {"plain", "Jane Doe"},
      {"comma", "Doe, Jane"},
      {"angle brackets", "a <b>"},
      {"quotes", "The \"Boss\""},
      {"backslash", "back\\slash"},
      {"dot and at", "J. Doe @ Work"},
      {"non-ASCII", "Zo\xc3\xab \xc3\x9cnal, \xe6\x9d\xb1\xe4\xba\xac"},
      {"non-ASCII past one encoded word", [] {
         std::string s = "Ren";
         // 3 + 80 = 83 bytes make 112 base64 characters, more than the 75 that RFC 2047 allows a
         // whole encoded word, so the name has to be split.
         for (int i = 0; i < 40; ++i) s += "\xc3\xa9";  // two bytes each: cut between them
         return s;
       }()},
  };
  // Non-ASCII names of every length up to past two encoded words, whichever character
  // (of one, two or three bytes, or a space) falls where a word is cut: a word that ended
  // in base64 padding lost what followed it.
  const std::vector<std::string> chars = {"\xc3\x85", "n", "g", "s", "t", "r", "\xc3\xb6", "m",
                                          " ", "\xe6\x9d\xb1", "\xe4\xba\xac", " ", "J",
                                          "\xc3\xbc"};
  std::string grown;
  // Each turn adds one character to the same string, starting with chars[1]: "n", "ng", "ngs" and
  // so on. The names are plain ASCII up to the fifth and hold a non-ASCII character from the
  // sixth, "ngströ", onward.
  for (std::size_t n = 1; n <= 120; ++n) {
    grown += chars[n % chars.size()];
    // Names ending in a space are left out, because formatting trims the outer white space and
    // they could not come back equal. That drops every n with n % 14 equal to 8 or 11.
    if (grown.back() != ' ') cases.push_back({std::to_string(n) + " characters", grown});
  }
  // Each name on its own message, as sender and as the second of two recipients.
  std::string mbox;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    mbox += "From x@example.org Tue Dec  1 10:00:00 2026\n" +
            testing::message("<n" + std::to_string(i) + "@x>", "names", "body") + "\n";
  }
  import(mbox, "acct");
  // Uses the program's own JSON writer, so that the columns hold the form the export reads.
  auto json_of = [](const std::vector<core::EmailAddress>& list) {
    std::string out;
    core::json::Writer w(out);
    w.begin_array();
    for (const auto& a : list) core::write_json(w, a);
    w.end_array();
    return out;
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const core::EmailAddress named{cases[i].display, "n" + std::to_string(i) + "@x.test"};
    const core::EmailAddress other{std::string("Other"), "o@x.test"};
    std::string from = json_of({named});
    // The from column holds a single object, not a list, so the brackets of the one-element array
    // are cut off.
    from = from.substr(1, from.size() - 2);
    auto st = raw_->connection().prepare(
        "UPDATE message SET from_json = ?1, to_json = ?2 WHERE message_id = ?3");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, from));
    // The named recipient stands second, so a comma or bracket in the name that was not quoted
    // would break the list or shift its entries.
    ASSERT_TRUE(st->bind(2, json_of({other, named})));
    ASSERT_TRUE(st->bind(3, import_message_id("acct", "mid:<n" + std::to_string(i) + "@x>")));
    ASSERT_TRUE(st->step());
    // An UPDATE that matches no row still succeeds in SQLite; the count of changed rows catches a
    // wrong message id.
    ASSERT_EQ(raw_->connection().changes(), 1);
  }
  const fs::path dest = dir_.file("out.mbox");
  ASSERT_TRUE(export_to(dest));
  EXPECT_EQ(import_file(dest, "fresh").imported, std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const core::EmailAddress named{c.display, "n" + std::to_string(i) + "@x.test"};
    auto back = raw_->stored_message(
        core::MessageId{import_message_id("fresh", "mid:<n" + std::to_string(i) + "@x>")});
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->from, named);
    EXPECT_EQ((*back)->to,
              (std::vector<core::EmailAddress>{{std::string("Other"), "o@x.test"}, named}));
  }
}

TEST_F(ExportTest, ExportAndImportAgainKeepEveryBodyByteForByte) {
  // A message ends with the end of its last line: a text body that does not end one gains
  // it on its first export, as every line of an mbox file ends; from then on export and
  // import give back every body, and the same file, byte for byte. (A multipart body's
  // parts end at their delimiters, RFC 2046 §5.1.1, and keep their bytes from the start.)
  struct Case {
    // `text` and `html` are put into the store as they are. Where `text_back` is none the text is
    // not fixed here but compared between cycles.
    const char* name;
    std::optional<std::string> text;
    std::optional<std::string> html;
    std::optional<std::string> text_back;  // after the first export and import
    std::optional<std::string> html_back;
  };
  const std::nullopt_t none = std::nullopt;
  const Case cases[] = {
      {"ends with a line feed", "one\ntwo\n", none, "one\ntwo\n", none},
      {"no final line feed", "one\ntwo", none, "one\ntwo\n", none},
      {"blank lines at the end", "one\n\n\n", none, "one\n\n\n", none},
      {"blank lines inside", "one\n\n\ntwo", none, "one\n\n\ntwo\n", none},
      {"a From line last", "one\nFrom here\n", none, "one\nFrom here\n", none},
      {"empty", "", none, "", none},
      {"a single line feed", "\n", none, "\n", none},
      {"CR LF line ends", "one\r\ntwo\r\n", none, "one\ntwo\n", none},
      {"html with a line feed", none, "<p>one</p>\n", none, "<p>one</p>\n"},
      {"html without", none, "<p>one</p>", none, "<p>one</p>\n"},
      {"both with line feeds", "one\n\n", "<p>one</p>\n", "one\n\n", "<p>one</p>\n"},
      {"both without", "one", "<p>one</p>", "one", "<p>one</p>"},
  };
  std::string mbox;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    mbox += "From x@example.org Tue Dec  1 10:00:00 2026\n" +
            testing::message("<b" + std::to_string(i) + "@x>", "bodies", "body") + "\n";
  }
  import(mbox, "acct");
  // The id a message gets in an account, worked out the way the importer does it, so rows can be
  // found without a search.
  auto id_of = [](const std::string& account, std::size_t i) {
    return import_message_id(account, "mid:<b" + std::to_string(i) + "@x>");
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto st = raw_->connection().prepare(
        "UPDATE message SET body_text = ?1, body_html = ?2 WHERE message_id = ?3");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, cases[i].text));
    ASSERT_TRUE(st->bind(2, cases[i].html));
    ASSERT_TRUE(st->bind(3, id_of("acct", i)));
    ASSERT_TRUE(st->step());
    ASSERT_EQ(raw_->connection().changes(), 1);
  }
  // Three cycles: each export imported into a fresh account, which is exported in turn.
  // The multipart boundaries follow the message ids, which differ by account: each file's
  // own are named alike before the files are compared.
  std::vector<std::optional<std::string>> first_texts;
  std::vector<std::string> files;
  std::string from = "acct";
  // The files hold, in order, the messages of "acct", "first" and "second"; the account "third" is
  // only imported into.
  for (const char* to : {"first", "second", "third"}) {
    SCOPED_TRACE(to);
    const fs::path dest = dir_.file(std::string(to) + ".mbox");
    ASSERT_TRUE(export_to(dest, from));
    std::string file = testing::read_file(dest);
    EXPECT_EQ(import_file(dest, to).imported, std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      auto back = raw_->stored_message(core::MessageId{id_of(to, i)});
      ASSERT_TRUE(back && *back);
      EXPECT_EQ((*back)->body_html, cases[i].html_back);
      // An HTML-only message is given a text body read from its HTML when it is imported;
      // that one then stays as it is, too.
      if (cases[i].text_back) {
        // A text body given in the table is compared in each cycle, so a line feed added once must
        // not be added again.
        EXPECT_EQ((*back)->body_text, cases[i].text_back);
      } else if (first_texts.size() > i) {
        EXPECT_EQ((*back)->body_text, first_texts[i]);
      }
      if (from == "acct") first_texts.push_back((*back)->body_text);
      // The file exported from "acct" is not compared with another, so its boundaries are left
      // alone.
      if (from != "acct") {
        auto sent = raw_->stored_message(core::MessageId{id_of(from, i)});
        ASSERT_TRUE(sent && *sent);
        // Asks the stored row, not the table: an HTML-only case has a text body after its first
        // import and is therefore exported as multipart from the second cycle on.
        if ((*sent)->body_text && (*sent)->body_html) {
          // Worked out from the same id and bodies the export used, which gives the very string
          // written to the file. Only the copy in memory is changed; the import above read the
          // file itself.
          const std::string b =
              boundary_for(id_of(from, i), (*sent)->body_text, (*sent)->body_html);
          for (std::size_t at = file.find(b); at != std::string::npos; at = file.find(b, at)) {
            file.replace(at, b.size(), "BOUNDARY" + std::to_string(i));
          }
        }
      }
    }
    files.push_back(std::move(file));
    from = to;
  }
  // Messages of one date are written in the order of their ids, which differ by account.
  auto messages_of = [](const std::string& file) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < file.size()) {
      std::size_t next = file.find("\nFrom ", start);
      // The line feed stays with the message before it, so that no byte is lost between pieces.
      next = next == std::string::npos ? file.size() : next + 1;
      out.push_back(file.substr(start, next - start));
      start = next;
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The first file is left out: it was written before the missing line ends and the derived text
  // bodies were stored, so it may differ from the later ones.
  EXPECT_EQ(messages_of(files[2]), messages_of(files[1]));
  // Guards the comparison above, which two files cut into too few pieces could also pass.
  EXPECT_EQ(messages_of(files[1]).size(), std::size(cases));
  // Shows that boundaries were found and renamed at all.
  EXPECT_NE(files[1].find("BOUNDARY"), std::string::npos);
}

// Covers refusals before any message is written as well as a failure while rows are read; in both
// the old file must survive and the partial file be gone.
TEST_F(ExportTest, RefusalsLeaveTheDestinationAsItWas) {
  import(sample_mbox(), "acct");
  const fs::path dest = dir_.file("out.mbox");
  write_file(dest, "old contents");
  fs::create_directories(dir_.file("a-dir"));
  struct Case {
    const char* name;
    std::string account;
    std::optional<std::string> folder;
    fs::path dest;
    std::string error;
  };
  // Blank means empty after trimming. An unknown account is an error of its own, while an unknown
  // folder is not one.
  const Case cases[] = {
      {"blank account", "   ", std::nullopt, dest, "account id is empty"},
      {"blank folder", "acct", std::string(" "), dest, "folder key is empty"},
      {"unknown account", "ghost", std::nullopt, dest, "no local account ghost"},
      {"missing directory", "acct", std::nullopt, dir_.file("nowhere") / "x.mbox",
       "export write failed: destination directory missing: " + dir_.file("nowhere").string()},
      {"destination is a directory", "acct", std::nullopt, dir_.file("a-dir"),
       "export write failed: Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = export_to(c.dest, c.account, c.folder);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.error);
    EXPECT_FALSE(fs::exists(partial_path(c.dest)));
  }
  EXPECT_EQ(testing::read_file(dest), "old contents");

  // One unreadable row fails the export; the old file stays and no partial file remains.
  exec("UPDATE message SET to_json = 'not json' WHERE subject = 'both'");
  auto r = export_to(dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, store::ExportError::Kind::Unreadable);
  // Position 0 means the error starts with the message's id, which for an imported message begins
  // with "import/".
  EXPECT_EQ(r.error().display().find("message import/"), 0u);
  EXPECT_NE(r.error().display().find(" is unreadable: To list: "), std::string::npos);
  EXPECT_EQ(testing::read_file(dest), "old contents");
  EXPECT_FALSE(fs::exists(partial_path(dest)));
}

// The partial file has a name that follows from the destination, so something may already stand
// there. A link must be refused, since opening it for writing would empty the file it points to.
TEST_F(ExportTest, PartialFileIsNeverWrittenThroughALink) {
  import(sample_mbox(), "acct");
  const fs::path dest = dir_.file("out.mbox");
  const fs::path target = dir_.file("victim");
  write_file(target, "precious");
  ASSERT_EQ(::symlink(target.c_str(), partial_path(dest).c_str()), 0);
  auto r = export_to(dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "export write failed: " + partial_path(dest).string() +
                                     " exists and is not a regular file; not written");
  EXPECT_EQ(testing::read_file(target), "precious");
  EXPECT_FALSE(fs::exists(dest));

  // A leftover regular partial file, world-readable, is replaced by a private new one.
  ASSERT_TRUE(fs::remove(partial_path(dest)));
  write_file(partial_path(dest), "stale");
  ::chmod(partial_path(dest).c_str(), 0644);
  ASSERT_TRUE(export_to(dest));
  EXPECT_EQ(testing::file_mode(dest), 0600u);
  EXPECT_EQ(testing::read_file(dest).find("stale"), std::string::npos);
}

// The emitter runs inside the first export, on the same thread, so the second attempt is certain
// to fall while the first is still writing; no second thread or timing is involved.
TEST_F(ExportTest, OneExportPerDestinationAtATime) {
  import(sample_mbox(), "acct");
  const fs::path dest = dir_.file("out.mbox");
  std::optional<std::string> inner;
  bool asked = false;
  // A second export to the same destination, started while the first one writes.
  ExportProgress progress{
      std::nullopt,
      [&](core::EngineEvent) {
        if (asked) return;
        // Set before the nested export, because the first one sends further events and the attempt
        // must be made just once.
        asked = true;
        ExportProgress quiet{std::nullopt, nullptr, 8, nullptr};
        // The path is spelled with "./" on purpose: the claim on a destination must see that both
        // spellings mean one file, while the error names the path as it was given.
        auto r = export_mbox(MboxExportRequest{db_, dir_.file("./out.mbox"), "acct", std::nullopt},
                             quiet);
        inner = r ? std::string("<ok>") : r.error().display();
      },
      7, nullptr};
  auto first = export_mbox(MboxExportRequest{db_, dest, "acct", std::nullopt}, progress);
  ASSERT_TRUE(first) << first.error().display();
  // `inner` stays empty if no event ever came, which fails here too.
  EXPECT_EQ(inner, "export write failed: another export to " + dir_.file("./out.mbox").string() +
                       " is running");
  EXPECT_EQ(first->messages, 3u);
  // Once it is done, the destination is free again.
  ExportProgress quiet{std::nullopt, nullptr, 9, nullptr};
  EXPECT_TRUE(export_mbox(MboxExportRequest{db_, dest, "acct", std::nullopt}, quiet));
}

// Separates odd data that is still exported from data that fails the export, and a folder without
// messages from an account that does not exist.
TEST_F(ExportTest, MalformedStoredDataAndFolders) {
  import(sample_mbox(), "acct");
  // The address is valid JSON but unusable as an address. The separator falls back to
  // MAILER-DAEMON, while the From header shows the stored text. With both bodies NULL the message
  // is still written and counted in `bodies_missing`.
  exec(
      "UPDATE message SET from_json = '{\"email\":\"not an address\"}', body_text = NULL, "
      "body_html = NULL WHERE subject = 'plain'");
  // JSON null means no Reply-To, so the header is left out. The C++ escapes put a real CR and LF
  // into the subject, which come out as two spaces.
  exec(
      "UPDATE message SET reply_to_json = 'null', subject = 'line\r\nbreak' "
      "WHERE subject = 'html only'");
  const fs::path dest = dir_.file("out.mbox");
  auto stats = export_to(dest);
  ASSERT_TRUE(stats) << stats.error().display();
  EXPECT_EQ(stats->bodies_missing, 1u);
  const std::string text = testing::read_file(dest);
  EXPECT_NE(text.find("From MAILER-DAEMON Tue Dec  1 10:00:00 2026\nFrom: not an address\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Subject: line  break\n"), std::string::npos);
  EXPECT_EQ(text.find("Reply-To"), std::string::npos);

  // The folder of every imported message is "Imported"; another folder is empty.
  events_.clear();
  // The folder key is trimmed before it is matched.
  stats = export_to(dest, "acct", std::string(" Imported "));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->messages, 3u);
  stats = export_to(dest, "acct", std::string("inbox"));
  ASSERT_TRUE(stats);
  // An empty selection is a success, and its empty file replaces the one from the export before.
  EXPECT_EQ(*stats, (MboxExportStats{0, 0, 0}));
  EXPECT_EQ(testing::read_file(dest), "");

  // Unlike 'null', an empty string is not JSON, so this row fails the whole export.
  exec("UPDATE message SET reply_to_json = '' WHERE subject = 'both'");
  auto r = export_to(dest);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().display().find(" is unreadable: from address: "), std::string::npos);
}

// A cancelled export stops before its next message wherever the cancel finds it (before
// the job starts, or once the partial file exists and the messages are counted), removes
// its partial file, leaves an earlier file at the destination as it was and answers
// "canceled" with zero counts.
TEST_F(ExportTest, ACancelledExportLeavesNoPartialFileAndAnswersCanceled) {
  import(sample_mbox(), "acct");
  const fs::path dest = dir_.file("out.mbox");
  write_file(dest, "old contents");
  struct Case {
    const char* name;
    bool before_start;
  };
  const Case cases[] = {{"cancelled before the job starts", true},
                        {"cancelled once the messages are counted", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag starts out set in the first case; in the second the emitter below sets it.
    auto cancel = std::make_shared<std::atomic<bool>>(c.before_start);
    bool had_partial = false;
    std::vector<core::EngineEvent> seen;
    EventEmitter emit = [&](core::EngineEvent e) {
      if (std::holds_alternative<ev::ExportProgress>(e)) {
        // Noted during the event, because the partial file is gone again by the time the job
        // returns.
        had_partial = had_partial || fs::exists(partial_path(dest));
        // The first progress event comes before the first message, so a cancel set here is seen
        // with nothing written yet.
        cancel->store(true);
      }
      seen.push_back(std::move(e));
    };
    run_export_job(emit, MboxExportRequest{db_, dest, "acct", std::nullopt}, 5, cancel);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(std::get<ev::ExportFinished>(seen.back()),
              (ev::ExportFinished{5, false, 0, 0, 0, std::string("canceled")}));
    // A job cancelled beforehand sends only its final event; the other one sends the counted total
    // first.
    EXPECT_EQ(seen.size(), c.before_start ? 1u : 2u) << "the counted export reported its start";
    EXPECT_EQ(had_partial, !c.before_start);
    EXPECT_FALSE(fs::exists(partial_path(dest)));
    EXPECT_EQ(testing::read_file(dest), "old contents");
  }
  // The error's own text carries the number of messages, unlike the fixed reason "canceled" that
  // the job reports.
  EXPECT_EQ(store::ExportError::cancelled(12).display(), "export cancelled after 12 messages");
}

// The count and the sort of a large account run inside single statements before the first
// message is written; a cancel reaches them there instead of waiting for them to finish.
TEST_F(ExportTest, ACancelStopsTheCountOfALargeAccount) {
  import(sample_mbox(), "acct");
  // 3 × 2^11 messages of the same three threads.
  for (int i = 0; i < 11; ++i) {
    // Each turn doubles the table: 3, 6, 12, up to 6144 rows. The copies need ids of their own;
    // the turn number keeps them apart between turns and the row id within one.
    exec(
        "CREATE TEMP TABLE twin AS SELECT * FROM message; "
        "UPDATE twin SET message_id = message_id || '/" +
        std::to_string(i) +
        ".' || rowid; "
        "INSERT INTO message SELECT * FROM twin; DROP TABLE twin");
  }
  // Calls write_mbox directly, which leaves the connection in the test's hands to be examined
  // after the cancel.
  auto conn = open_readonly(db_);
  ASSERT_TRUE(conn);
  const fs::path partial = partial_path(dir_.file("out.mbox"));
  auto file = create_private(partial);
  ASSERT_TRUE(file);
  std::vector<core::EngineEvent> seen;
  ExportProgress progress{std::nullopt, [&](core::EngineEvent e) { seen.push_back(e); }, 7,
                          std::make_shared<std::atomic<bool>>(true)};
  auto r = write_mbox(*conn, "acct", std::nullopt, std::move(*file), progress);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), store::ExportError::cancelled(0));
  // This tells the two stops apart: a cancel noticed only after the count would give the same
  // error with zero messages, but the event with the total would have been sent by then.
  EXPECT_TRUE(seen.empty()) << "the count ran to its end";
  // The connection is left outside any transaction, usable again.
  EXPECT_FALSE(conn->in_transaction());
  // Also shows that the set cancel flag no longer reaches statements run on this connection: 3 ×
  // 2048 = 6144 rows are counted to the end.
  EXPECT_EQ(*count_messages(*conn, "acct", std::nullopt), 3u * 2048u);
}

TEST_F(ExportTest, JobsReportReasonCodes) {
  import(sample_mbox(), "acct");
  std::vector<core::EngineEvent> seen;
  EventEmitter emit = [&](core::EngineEvent e) { seen.push_back(std::move(e)); };

  run_export_job(emit, MboxExportRequest{db_, dir_.file("o.mbox"), "ghost", std::nullopt}, 3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<ev::ExportFinished>(seen[0]),
            (ev::ExportFinished{3, false, 0, 0, 0, std::string("account_not_found")}));
  seen.clear();
  run_export_job(emit, MboxExportRequest{db_, dir_.file("o.mbox"), "acct", std::nullopt}, 4);
  // A lower bound, because progress events depend on the time passed since the last one.
  ASSERT_GE(seen.size(), 2u);
  const auto& done = std::get<ev::ExportFinished>(seen.back());
  EXPECT_TRUE(done.ok);
  EXPECT_EQ(done.messages, 3u);

  struct Case {
    const char* name;
    AttachmentListRequest request;
    std::string reason;
  };
  // The cursor "{}" is well-formed JSON and refused all the same. The last path names a file that
  // was never created, which must be reported and not answered with an empty page.
  const Case cases[] = {
      {"limit 0", {db_, std::nullopt, std::nullopt, std::nullopt, 0}, "bad_limit"},
      {"limit 201", {db_, std::nullopt, std::nullopt, std::nullopt, 201}, "bad_limit"},
      {"cursor", {db_, std::nullopt, std::nullopt, std::string("{}"), 10}, "bad_cursor"},
      {"blank account", {db_, std::string(" "), std::nullopt, std::nullopt, 10}, "bad_account"},
      {"blank folder", {db_, std::nullopt, std::string(""), std::nullopt, 10}, "bad_folder"},
      {"no store",
       {dir_.file("none.sqlite"), std::nullopt, std::nullopt, std::nullopt, 10},
       "store_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    run_list_attachments_job(emit, c.request, 9);
    ASSERT_EQ(seen.size(), 1u);
    // A refused request still answers with one page event: no entries, no next cursor, and the
    // reason.
    EXPECT_EQ(std::get<ev::AttachmentIndexPage>(seen[0]),
              (ev::AttachmentIndexPage{9, false, {}, std::nullopt, c.reason}));
  }
  seen.clear();
  // The sample messages have no attachments, so an empty page with ok set is the right answer,
  // distinct from a refusal.
  run_list_attachments_job(emit, {db_, std::string("acct"), std::nullopt, std::nullopt, 10}, 9);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(std::get<ev::AttachmentIndexPage>(seen[0]),
            (ev::AttachmentIndexPage{9, true, {}, std::nullopt, std::nullopt}));

  // An unreadable row has no short code; its reason is the full error text, which names the
  // message.
  EXPECT_EQ(export_reason(store::ExportError::unreadable("m1", "bad")),
            "message m1 is unreadable: bad");
  // The path is not trimmed: a leading space makes " /abs/x.mbox" a path that does not start at
  // the root, so it is refused like a relative one.
  for (const char* bad : {"", "   ", "relative/x.mbox", " /abs/x.mbox"}) {
    EXPECT_FALSE(destination_accepted(bad)) << bad;
  }
  EXPECT_TRUE(destination_accepted("/abs/x.mbox"));
}

}  // namespace
}  // namespace orlin::transfer
