/*
 * Checks how mail files and folders become messages for an import: telling their format apart,
 * splitting an mbox into messages, reading ahead on a thread, reading whole files, listing folders
 * and deriving the key that recognises a message again. The pure functions are driven by tables of
 * inputs and wanted results. The mbox tests write a real file through one fixture and collect
 * messages until the reader gives an empty one, then compare bytes, indexes and end offsets. An
 * end offset has to work as the start of a later run, so several tests check where it points.
 */
#include "transfer/import_source.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "transfer/test_support.h"

namespace orlin::transfer {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(DetectFormat, ByNameAndEntries) {
  struct Case {
    const char* name;
    fs::path path;
    bool dir;
    std::vector<std::string> entries;
    std::optional<ImportFormat> want;
  };
  // Names match whatever their case, and "/m/.eml" counts although std::filesystem gives such a
  // name no extension. A path that is not valid UTF-8 gets no format even when it ends in ".mbox".
  // In a folder, "cur" or "New" decides for Maildir before an .eml file beside it does, while
  // "tmp" alone decides nothing.
  const Case cases[] = {
      {"mbx in capitals", "/m/Archive.MBX", false, {}, ImportFormat::Mbox},
      {"bare mbox", "/m/mbox", false, {}, ImportFormat::Mbox},
      {"dot mbox", "/m/x.mbox", false, {}, ImportFormat::Mbox},
      {"mboxes is not by name", "/m/x.mboxes", false, {}, std::nullopt},
      {"eml", "/m/One.EML", false, {}, ImportFormat::EmlFile},
      {"just .eml", "/m/.eml", false, {}, ImportFormat::EmlFile},
      {"not utf-8", "/m/\xff.mbox", false, {}, std::nullopt},
      {"maildir by New", "/m/d", true, {"a.eml", "New"}, ImportFormat::Maildir},
      {"maildir by cur", "/m/d", true, {"tmp", "cur"}, ImportFormat::Maildir},
      {"eml dir", "/m/d", true, {"x.txt", "b.Eml"}, ImportFormat::EmlDir},
      {"nothing", "/m/d", true, {"tmp", "x.txt"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detect_format(c.path, c.dir, c.entries), c.want);
  }
}

TEST(SniffMbox, FirstLine) {
  struct Case {
    const char* name;
    std::string bytes;
    bool want;
  };
  // The separator line takes 13 bytes, so with 498 fillers the two-byte character fills bytes 512
  // and 513, and the resize keeps just its first half.
  std::string cut = "From a@b Thu\n" + std::string(498, 'x') + "\xc3\xa9";
  cut.resize(512);  // ends inside the two-byte character
  // "From" needs the space after it, so the four bare letters are refused, as is the "From:"
  // header. The whole prefix must be valid UTF-8, which is why a good first line does not help
  // when a character is cut at the end. The byte-order mark is a literal of its own because its
  // last hex escape would otherwise take in the F of "From".
  const Case cases[] = {
      {"separator", "From a@b Thu Jan  1 00:00:00 1970\nx", true},
      {"bare From space", "From \n", true},
      {"header From colon", "From: a@b\n", false},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "From x\r\n",
       true},
      {"crlf", "From x\r\n", true},
      {"too short", "From", false},
      {"cut multibyte", cut, false},
      {"latin-1", "From \xe9\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sniff_mbox_prefix(c.bytes), c.want);
  }
}

TEST(Mboxrd, QuotingBothWays) {
  struct Case {
    const char* line;
    const char* unescaped;
    const char* escaped;
  };
  // Lines count as quoted when they are any number of ">" followed by "From" and a space. Escaping
  // adds one ">" and unescaping takes one away, so ">>From me" gives ">From me" one way and
  // ">>>From me" the other. A line without that space, or with a space after the ">", passes
  // through both ways unchanged.
  const Case cases[] = {
      {">From me", "From me", ">>From me"},
      {">>From me", ">From me", ">>>From me"},
      {"From me", "From me", ">From me"},
      {">From", ">From", ">From"},
      {"> From me", "> From me", "> From me"},
      {"Fromage", "Fromage", "Fromage"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(unescape_mboxrd_line(c.line), c.unescaped);
    EXPECT_EQ(escape_mboxrd_line(c.line), c.escaped);
  }
  // In a whole body each line loses one level by itself and keeps its own ending, CRLF or LF.
  EXPECT_EQ(unescape_mboxrd_body(">From a\r\nb\n>>From c\r\n"), "From a\r\nb\n>From c\r\n");
}

class MboxReaderTest : public ::testing::Test {
 protected:
  // Writes the bytes to "in.mbox", replacing what an earlier call left there, and returns the
  // messages up to the end or the first error. It returns a value, so it uses EXPECT: the fatal
  // ASSERT macros compile only in functions returning void.
  std::vector<RawImportMessage> read(std::string_view bytes, std::uint64_t start = 0,
                                     std::size_t buffer = 4096,
                                     std::size_t cap = kMaxMessageBytes) {
    const fs::path p = dir_.file("in.mbox");
    write_file(p, bytes);
    auto fd = open_for_read(p);
    EXPECT_TRUE(fd);
    // The descriptor is moved to the start and the reader is told the same number, so that the
    // offsets it reports still count from the beginning of the file.
    if (start > 0)
      EXPECT_EQ(::lseek(fd->get(), static_cast<off_t>(start), SEEK_SET), static_cast<off_t>(start));
    MboxReader reader(std::move(*fd), "in.mbox", start, buffer, cap);
    std::vector<RawImportMessage> out;
    while (true) {
      auto m = reader.next_message();
      EXPECT_TRUE(m);
      // A result that holds an empty optional is the normal end of the file; a result without a
      // value is a read error, which the check above has already recorded.
      if (!m || !*m) break;
      out.push_back(std::move(**m));
    }
    return out;
  }
  // Keeps "in.mbox" after read() returns, so a test can open the same file again.
  TempDir dir_;
};

TEST_F(MboxReaderTest, SplitsAtSeparatorsWithResumeOffsets) {
  const std::string file =
      "preamble is ignored\n"
      "From a@x Thu Jan  1 00:00:00 1970\n"
      "Subject: one\n\n>From quoted\n>>From twice\n>From\n\n"
      "From b@x\n"
      "From c@x\r\n"
      "Subject: three\r\n\r\nbody\r\n"
      "From d@x\n"
      "   \n\t\n"
      "From e@x\n"
      "Subject: last\n\nno final line feed";
  const auto all = read(file);
  // Five separators give three messages: "From b@x" is followed at once by another separator and
  // "From d@x" by blank lines alone, and neither yields a message or uses up an index.
  ASSERT_EQ(all.size(), 3u);
  // The empty line before a separator leaves the message's own final line feed.
  EXPECT_EQ(all[0].bytes, "Subject: one\n\nFrom quoted\n>From twice\n>From\n");
  // CRLF becomes LF. With no empty line before the next separator, the one line feed dropped is
  // that of the body's last line.
  EXPECT_EQ(all[1].bytes, "Subject: three\n\nbody");
  EXPECT_EQ(all[2].bytes, "Subject: last\n\nno final line feed");
  EXPECT_EQ(all[2].offset, file.size());
  for (std::uint64_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].index, i);
    EXPECT_EQ(all[i].source, "in.mbox");
  }
  // Each end offset is where a reader started afresh yields the next message first.
  EXPECT_EQ(file.substr(all[0].offset, 9), "From b@x\n");
  // Resuming starts at the separator that has no message, so the first result is the old second
  // one. Indexes count from 0 again, while offsets stay absolute.
  const auto rest = read(file, all[0].offset);
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0].bytes, all[1].bytes);
  EXPECT_EQ(rest[0].index, 0u);
  EXPECT_EQ(rest[1].offset, file.size());
  // Any buffer size reads the same messages.
  for (std::size_t buffer : {1u, 2u, 7u, 64u}) {
    SCOPED_TRACE(buffer);
    EXPECT_EQ(read(file, 0, buffer), all);
  }
  // Text before the first separator belongs to no message, so a file without one yields nothing
  // and is no error.
  EXPECT_TRUE(read("no separator\nat all\n").empty());
  EXPECT_TRUE(read("").empty());
}

TEST_F(MboxReaderTest, EachMessageHasExactlyItsOwnBytesWhateverCameBefore) {
  // Messages are assembled in one buffer that the reader keeps: a shorter message after a
  // longer one, and messages after one larger than the room it keeps, carry nothing over.
  const std::string large(3 << 20, 'L');
  const std::string file = "From a\n" + std::string(5000, 'a') + "\nFrom b\nb\nFrom c\n" + large +
                           "\nFrom d\n\nFrom e\nshort\n";
  for (std::size_t buffer : {64u, 65536u}) {
    SCOPED_TRACE(buffer);
    // The cap of 4 MiB lies above the 3 MiB message, which therefore arrives whole instead of
    // being marked oversize.
    const auto all = read(file, 0, buffer, 4u << 20);
    // "From d" has just an empty line, so it is passed over and "From e" gets index 3.
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].bytes, std::string(5000, 'a'));
    EXPECT_EQ(all[1].bytes, "b");
    EXPECT_EQ(all[2].bytes, large);
    EXPECT_EQ(all[3].bytes, "short");
    EXPECT_EQ(all[3].index, 3u);
  }
}

TEST_F(MboxReaderTest, OversizeMessageIsYieldedWithoutItsBytes) {
  const std::string big(100, 'x');
  const std::string file = "From a\nshort\nFrom b\n" + big + "\n" + big + "\nFrom c\nok\nFrom d\n" +
                           std::string(300, 'y');
  // Lines that cross refills of a small buffer, and lines that lie whole in a large one.
  for (std::size_t buffer : {16u, 4096u}) {
    SCOPED_TRACE(buffer);
    // Under a cap of 150 each 100-byte line of the second message would fit, but both together do
    // not: the cap applies to the message, not to a line.
    const auto all = read(file, 0, buffer, 150);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_FALSE(all[0].oversize);
    EXPECT_EQ(all[0].bytes, "short");
    EXPECT_TRUE(all[1].oversize);
    EXPECT_TRUE(all[1].bytes.empty());
    // The end offset is right even for a message whose bytes were dropped, so a run can resume
    // behind it.
    EXPECT_EQ(file.substr(all[1].offset, 7), "From c\n");
    EXPECT_EQ(all[2].bytes, "ok");
    EXPECT_TRUE(all[3].oversize);  // one line longer than the cap, without a line feed
    EXPECT_EQ(all[3].offset, file.size());
  }
  // One line longer than the cap, whole in the buffer, ends its message too.
  const std::string one_line = "From a\n" + std::string(200, 'z') + "\nFrom b\nafter\n";
  const auto cut = read(one_line, 0, 4096, 150);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_TRUE(cut[0].oversize);
  EXPECT_EQ(cut[1].bytes, "after");
}

TEST_F(MboxReaderTest, ReadAheadYieldsWhatTheReaderYieldsWhateverItsRoom) {
  const std::string file = "From a\nshort\nFrom b\n" + std::string(300, 'x') + "\nFrom c\n" +
                           std::string(5000, 'c') + "\nFrom d\n\nFrom e\nlast\n";
  // With a cap of 200 the messages of 300 and 5000 bytes both come out oversize, and the empty one
  // after "From d" is missing: four in all.
  const auto direct = read(file, 0, 64, 200);
  ASSERT_EQ(direct.size(), 4u);
  ASSERT_TRUE(direct[1].oversize);
  // Less room than one message, room for a few, room for all.
  for (std::size_t ahead : {1u, 10u, 1u << 20}) {
    SCOPED_TRACE(ahead);
    auto fd = open_for_read(dir_.file("in.mbox"));
    ASSERT_TRUE(fd);
    MboxReadAhead reader(MboxReader(std::move(*fd), "in.mbox", 0, 64, 200), ahead);
    std::vector<RawImportMessage> got;
    while (true) {
      auto m = reader.next_message();
      ASSERT_TRUE(m);
      if (!*m) break;
      got.push_back(std::move(**m));
    }
    EXPECT_EQ(got, direct);
    // Asking again after the end gives the end again; it neither blocks nor fails.
    auto again = reader.next_message();
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  }
  // Dropped after one message, with its thread waiting for room: it stops.
  auto fd = open_for_read(dir_.file("in.mbox"));
  ASSERT_TRUE(fd);
  // The test can finish only if the destructor wakes and stops the waiting thread at the end of
  // this scope.
  MboxReadAhead early(MboxReader(std::move(*fd), "in.mbox", 0, 64, 200), 1);
  auto first = early.next_message();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->bytes, "short");
}

TEST_F(MboxReaderTest, MessagesAWriterEndsWithAnEmptyLineReadBackAsWritten) {
  // A writer ends each message's last line and puts one empty line before the next
  // separator: the message read is the message written, and so is its content hash.
  const std::vector<std::string> messages = {
      "Subject: a\n\nbody\n",
      "Subject: b\n\n\n",
      "Subject: c\n\nends in an empty line\n\n",
      "Subject: d\n\nFrom quoted\n>From twice\n",
      "Subject: e\n\nlast\n",
  };
  std::string file;
  for (const auto& m : messages) {
    file += "From x@example.org Tue Dec  1 10:00:00 2026\n";
    std::size_t start = 0;
    // Each message must end in a line feed. Without one, find returns npos, npos + 1 wraps to 0
    // and the loop starts over without end.
    while (start < m.size()) {
      const std::size_t lf = m.find('\n', start);
      file += escape_mboxrd_line(m.substr(start, lf - start)) + "\n";
      start = lf + 1;
    }
    // The reader drops one line feed before a separator or the end of the file, and this is the
    // one it drops; empty lines of the message itself, as in the second and third, survive.
    file += "\n";
  }
  const auto all = read(file);
  ASSERT_EQ(all.size(), messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(messages[i]);
    EXPECT_EQ(all[i].bytes, messages[i]);
    // None of these messages has a Message-ID, so the key rests on the bytes alone and a single
    // changed byte would make the message look new.
    EXPECT_EQ(idempotency_key(all[i].bytes), "hash:" + content_hash(messages[i]));
  }
}

TEST_F(MboxReaderTest, CancelIsSeenInsideALineThatRunsToTheEndOfAHugeFile) {
  // A separator, a header and then a terabyte without a line feed (a sparse file: no disk).
  const fs::path p = dir_.file("hole.mbox");
  write_file(p, "From a@x\nSubject: hole\n");
  // Extends the file to 1 TiB; the added range reads as zero bytes, among which there is no line
  // feed.
  ASSERT_EQ(::truncate(p.c_str(), off_t{1} << 40), 0);
  auto fd = open_for_read(p);
  ASSERT_TRUE(fd);
  MboxReader reader(std::move(*fd), "hole.mbox", 0, 4096);
  int reads = 0;
  // False three times and true on the fourth call, so the count of 4 below shows that the reader
  // stops at the first true and does not ask again.
  reader.set_cancel([&] { return ++reads > 3; });
  auto m = reader.next_message();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind, ImportParseError::Kind::Cancelled);
  EXPECT_EQ(m.error().display(), "import cancelled");
  EXPECT_EQ(reads, 4);

  // A read-ahead dropped while its reader is inside that line stops it there.
  auto again = open_for_read(p);
  ASSERT_TRUE(again);
  MboxReader inside(std::move(*again), "hole.mbox", 0, 4096);
  // Atomic because the read-ahead's thread counts while this one waits, and declared outside the
  // block so that it outlives that thread.
  std::atomic<int> checked{0};
  // Counts the checks without asking for a cancel, so what stops the reader is the drop itself.
  inside.set_cancel([&] { return ++checked < 0; });
  {
    // Three checks show that the thread is reading; the end of the block then destroys the
    // read-ahead, which must not wait for the rest of the terabyte.
    MboxReadAhead dropped(std::move(inside), 1024);
    while (checked.load() < 3) std::this_thread::yield();
  }
}

TEST_F(MboxReaderTest, ReadAheadPassesOnTheReadFailureAndEndsThere) {
  // Reading a directory fails at the first read.
  UniqueFd fd(::open(dir_.path().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  MboxReadAhead reader(MboxReader(std::move(fd), "dir", 0, 64), 1024);
  auto failed = reader.next_message();
  ASSERT_FALSE(failed);
  // The error is handed out once; after it the read-ahead reports a plain end.
  auto after = reader.next_message();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

TEST(ReadAll, CapsWholeFiles) {
  TempDir dir;
  write_file(dir.file("m.eml"), "0123456789");
  // The cap is inclusive: ten bytes pass a cap of 10 and fail one of 9. The temporary descriptor
  // lives until the full expression ends, so it is open during the read.
  auto ok = read_all(*open_for_read(dir.file("m.eml")), 10);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "0123456789");
  auto big = read_all(*open_for_read(dir.file("m.eml")), 9);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ImportParseError::Kind::TooLarge);
  auto missing = open_for_read(dir.file("none.eml"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Only regular files are read, and a named pipe is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(dir.file("pipe.eml").c_str(), 0600), 0);
  auto pipe = open_for_read(dir.file("pipe.eml"));
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error(), "not a regular file (a named pipe)");
  auto folder = open_for_read(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "not a regular file (a folder)");
}

TEST(Maildir, FlagsFromNames) {
  struct Case {
    const char* name;
    ImportFlags want;
  };
  // Letters count in either case, repeated ones once, and unknown ones are ignored. The "2,"
  // before them may be missing or differ, and a colon within the name itself does not hide them.
  const Case cases[] = {
      {"123.host:2,FRS", {.seen = true, .flagged = true, .replied = true}},
      {"123.host:2,", {}},
      {"123.host:S", {.seen = true}},
      {"123.host:1,dtp", {.draft = true, .trashed = true, .passed = true}},
      {"123.host:2,SSxq", {.seen = true}},
      {"123.host", {}},
      {"a:b:2,F", {.flagged = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_maildir_flags(c.name), c.want);
  }
}

TEST(Maildir, ListingOrderAndNewIsUnseen) {
  // "cur" is listed before "new" whatever order the folders come in, with names sorted inside
  // each; "tmp" and names starting with a dot are left out.
  const auto entries = list_maildir_entries({
      {"new", {"2:2,FRS", "1"}},
      {"cur", {"b:2,S", ".hidden:2,S", "a"}},
      {"tmp", {"x"}},
  });
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].first, "cur/a");
  EXPECT_EQ(entries[1].first, "cur/b:2,S");
  EXPECT_TRUE(entries[1].second.seen);
  EXPECT_EQ(entries[2].first, "new/1");
  EXPECT_EQ(entries[3].first, "new/2:2,FRS");
  // The S in the name is not taken over: a message in "new" counts as unseen, while its other
  // flags stay.
  EXPECT_EQ(entries[3].second, (ImportFlags{.flagged = true, .replied = true}));
}

TEST(EmlListing, SortedEmlOnly) {
  // Unlike in a Maildir, a name starting with a dot is kept, and it sorts first. "eml" without a
  // dot is no match.
  const auto paths = list_eml_paths("/r", {"b.eml", "a.EML", "c.txt", ".d.eml", "eml"});
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[0], fs::path("/r/.d.eml"));
  EXPECT_EQ(paths[1], fs::path("/r/a.EML"));
  EXPECT_EQ(paths[2], fs::path("/r/b.eml"));
}

TEST(MessageIdHeader, Table) {
  struct Case {
    const char* name;
    std::string raw;
    std::optional<std::string> want;
  };
  // The search ends at the first empty line, follows a folded value onto the next line and goes on
  // past an empty value to a later header. A space before the colon makes it another header. One
  // byte of invalid UTF-8, even in the body, leaves the message without an id.
  const Case cases[] = {
      {"plain", "Subject: x\nMessage-ID: <a@b>\n\nbody", "<a@b>"},
      {"folded", "Message-ID:\n <a@b>\nSubject: x\n\n", "<a@b>"},
      {"capitals, crlf", "MESSAGE-ID: <c@d>\r\n\r\n", "<c@d>"},
      {"space before colon", "Message-ID : <a@b>\n\n", std::nullopt},
      {"after the header block", "Subject: x\n\nMessage-ID: <a@b>\n", std::nullopt},
      {"empty value then a real one", "Message-ID:  \nMessage-Id: <z@y>\n\n", "<z@y>"},
      {"last header without body", "Message-Id: <e@f>", "<e@f>"},
      {"latin-1 in the body", "Message-ID: <a@b>\n\ncaf\xe9", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(extract_message_id_header(c.raw), c.want);
  }
}

TEST(ContentHash, GoldensAndKeys) {
  // Fixed results, because ids of stored messages are built from this hash: if it changed, a
  // repeated import would no longer recognise them and would store them again.
  EXPECT_EQ(content_hash("abc"), "e71fa2190541574b91b850faa665f702");
  EXPECT_EQ(content_hash(""), "cbf29ce48422232584222225cbf29d57");
  // The spaces around the value are trimmed, so spacing does not change the key. The prefix keeps
  // ids and hashes apart.
  EXPECT_EQ(idempotency_key("Message-ID:  <a@b> \n\nx"), "mid:<a@b>");
  EXPECT_EQ(idempotency_key("Message-ID: <a@b>\n\ncaf\xe9"),
            "hash:" + content_hash("Message-ID: <a@b>\n\ncaf\xe9"));
  EXPECT_EQ(idempotency_key("no id"), "hash:" + content_hash("no id"));
}

}  // namespace
}  // namespace orlin::transfer
