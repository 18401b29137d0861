/*
 * Checks what a mail backend answers when it overrides only the operations that MailProvider
 * leaves without a default. BareProvider is that minimal backend, and run_ready drives each
 * coroutine on a private io_context, giving an empty optional if it did not finish. The first test
 * walks a table of calls, reduces each outcome to a string and compares it with an exact literal,
 * then checks the synchronous defaults. The second test steers list_sync_scopes through `scopes`
 * and fail_next_scopes() and watches the result arrive through list_folder_tree.
 */
#include "core/provider/provider.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace orlin::core {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Implements only what has no default; everything else is the base class's answer.
// list_sync_scopes answers from `scopes`, or fails once after fail_next_scopes().
class BareProvider final : public MailProvider {
 public:
  std::vector<SyncScope> scopes;
  // Holds one pending failure, not a queue: a second call before the next list_sync_scopes()
  // replaces the first detail.
  void fail_next_scopes(std::string detail) { next_scope_error_ = std::move(detail); }

  const AccountId& account_id() const override { return id_; }
  ProviderOp<void> connect() override { co_return Result<void, ProviderError>{}; }
  ProviderOp<void> refresh_token() override { co_return Result<void, ProviderError>{}; }
  ProviderOp<void> disconnect() override { co_return Result<void, ProviderError>{}; }
  ProviderOp<std::vector<ProviderFolder>> list_folders() override {
    co_return std::vector<ProviderFolder>{};
  }
  ProviderOp<std::vector<SyncScope>> list_sync_scopes() override {
    if (next_scope_error_) {
      // The exchange empties the member as it takes the text. Moving from the optional alone would
      // leave it engaged, and every later call would fail too.
      auto detail = std::exchange(next_scope_error_, std::nullopt);
      co_return fail(ProviderError::network(std::move(*detail)));
    }
    // A member is copied here, not moved, so `scopes` stays filled for later calls and for the
    // comparison in the test.
    co_return scopes;
  }
  // Refuses whatever cursor it gets, an absent one included, because the parameter is not looked
  // at.
  ProviderOp<SyncBatch> sync(std::optional<SyncCursor>) override {
    co_return fail(ProviderError::cursor_invalid());
  }
  ProviderOp<std::vector<Message>> fetch_thread_messages(ThreadId) override {
    co_return std::vector<Message>{};
  }
  ProviderOp<std::vector<std::uint8_t>> fetch_attachment(MessageId, std::string) override {
    co_return std::vector<std::uint8_t>{};
  }
  ProviderOp<void> execute_task(MailTask) override { co_return Result<void, ProviderError>{}; }
  ProviderOp<std::vector<ThreadHeader>> search(std::string) override {
    co_return std::vector<ThreadHeader>{};
  }

 private:
  AccountId id_{"a1"};
  std::optional<std::string> next_scope_error_;
};

// Runs one coroutine to its end with only the handlers that are ready: an operation that
// had to wait for a timer or for I/O would not complete here and fails the test.
template <class T>
std::optional<T> run_ready(asio::awaitable<T> op) {
  // A fresh context for each call, so no handler left over from one operation can run during the
  // next.
  asio::io_context ctx;
  std::optional<T> out;
  // The completion handler runs inside poll() below, while `out` is still alive, so capturing it
  // by reference is enough.
  asio::co_spawn(ctx, std::move(op), [&out](std::exception_ptr e, T value) {
    // After an exception Asio passes a default-constructed value. Returning here keeps it out of
    // `out`, so the caller sees "not finished" and not a plausible result.
    if (e) {
      ADD_FAILURE() << "the operation threw";
      return;
    }
    out.emplace(std::move(value));
  });
  // poll() returns once nothing is ready, where run() would block until pending work finished. A
  // suspended operation therefore shows up as an empty `out` instead of a stalled test.
  ctx.poll();
  return out;
}

// "ok <JSON of the value>" / "ok" / "err <kind>: <rendered text>".
template <class T>
std::string render(const Result<T, ProviderError>& r) {
  // The kind name and the error's own text are both printed, so a refusal reads "err Unsupported:
  // unsupported by this provider: ...", and a change in either one fails the comparison.
  if (!r) return "err " + std::string(kind_name(r.error().kind())) + ": " + r.error().text();
  // Must be `if constexpr`: a Result<void> has no value to pass to to_json, so the other branch
  // may not be instantiated for it.
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "ok " + to_json(*r);
  }
}

SyncScope scope(std::string key) {
  SyncScope s;
  s.scope_key = std::move(key);
  // Copies from s.scope_key because `key` was moved from on the line before.
  s.display_name = s.scope_key;
  s.selectable = true;
  return s;
}

TEST(MailProviderDefaults, AnswerWithTheirExactTexts) {
  BareProvider p;
  struct Case {
    std::string_view name;
    // Every call is reduced to a string, so operations with different result types fit one table.
    // The lambdas capture nothing and take the provider as a parameter: a coroutine frame keeps
    // its parameters but not the closure's captures.
    std::function<asio::awaitable<std::string>(BareProvider&)> run;
    std::string_view expected;
  };
  const Case cases[] = {
      {"mailbox_quota succeeds with a reason",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.mailbox_quota());
       },
       R"(ok {"status":"unavailable","reason":"this backend does not implement a mailbox-quota read"})"},
      {"discard_draft names the draft",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.discard_draft("d1"));
       },
       "err Unsupported: unsupported by this provider: this mail backend cannot discard drafts "
       "\u2014 draft 'd1' was not deleted"},
      {"list_send_as_identities is empty",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.list_send_as_identities());
       },
       "ok []"},
      {"list_rules",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.list_rules());
       },
       "err Unsupported: unsupported by this provider: server rules are not supported by this "
       "provider (needs the opt-in mailbox-settings scope on Gmail/Graph)"},
      {"create_rule",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         MailRule rule;
         rule.name = "r";
         auto r = co_await q.create_rule(std::move(rule));
         // Only the error text is compared here. The kind that render() would add is left out,
         // which is why the expected text lacks the word "Unsupported:".
         co_return r ? std::string("ok") : "err " + r.error().text();
       },
       "err unsupported by this provider: creating server rules is not supported by this provider "
       "(needs the opt-in mailbox-settings scope on Gmail/Graph)"},
      {"delete_rule",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.delete_rule("r1"));
       },
       "err Unsupported: unsupported by this provider: deleting server rules is not supported by "
       "this provider (needs the opt-in mailbox-settings scope on Gmail/Graph)"},
      {"get_out_of_office",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.get_out_of_office());
       },
       "err Unsupported: unsupported by this provider: out-of-office is not supported by this "
       "provider (needs the opt-in mailbox-settings scope on Gmail/Graph)"},
      {"set_out_of_office",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.set_out_of_office(OutOfOffice{}));
       },
       "err Unsupported: unsupported by this provider: setting out-of-office is not supported by "
       "this provider (needs the opt-in mailbox-settings scope on Gmail/Graph)"},
      {"set_signature",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.set_signature("me@x", "<p>sig</p>"));
       },
       "err Unsupported: unsupported by this provider: server-side signatures are not supported "
       "by this provider (Gmail only, behind the opt-in gmail.settings.basic scope)"},
      {"fetch_raw_message names the message",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         // The apostrophe in the id shows that it is put between the quotes unescaped: m'1 comes
         // out as 'm'1'.
         auto r = co_await q.fetch_raw_message(MessageId{"m'1"});
         co_return r ? std::string("ok") : "err " + r.error().text();
       },
       "err unsupported by this provider: this mail backend cannot export the raw source of "
       "message 'm'1'"},
      {"list_label_catalog is empty of kind none",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         co_return render(co_await q.list_label_catalog());
       },
       R"(ok {"kind":"none","labels":[]})"},
      {"message_states refuses, so callers fall back to fetching",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         auto r = co_await q.message_states({ThreadId{"t1"}});
         co_return r ? std::string("ok") : "err " + r.error().text();
       },
       "err unsupported by this provider: this mail backend keeps no per-message state"},
      {"migrate_ids has no answer",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         auto r = co_await q.migrate_ids({MessageId{"m1"}});
         // The Result wraps an optional, so three outcomes are told apart: an error, success with
         // a value, and success without one. The default must give the last.
         co_return r ? (r->has_value() ? "ok some" : "ok none") : "err";
       },
       "ok none"},
      {"wait_for_push of two minutes completes at once",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         // A default that really waited would still be suspended when poll() returns, and the
         // empty optional would not equal the expected text.
         auto r = co_await q.wait_for_push(2min);
         co_return r&&* r == PushOutcome::Unsupported ? "ok unsupported" : "other";
       },
       "ok unsupported"},
      {"probe_submission is inconclusive",
       [](BareProvider& q) -> asio::awaitable<std::string> {
         auto probe = co_await q.probe_submission();
         // The answer is a variant and not a Result. get_if gives null for another alternative,
         // and its pointer refers into `probe`, which is why the answer is kept in a local.
         const auto* inconclusive = std::get_if<submission_probe::Inconclusive>(&probe);
         co_return inconclusive ? "inconclusive: " + inconclusive->detail : "other";
       },
       "inconclusive: this backend does not implement an outbound-submission probe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty optional never equals one that holds a string, so an operation that threw or did
    // not finish fails here too. All cases share `p`, and none of them changes its scripted state.
    EXPECT_EQ(run_ready(c.run(p)), std::optional<std::string>(c.expected));
  }

  // The synchronous defaults.
  p.interrupt_push();
  EXPECT_TRUE(p.take_send_warnings().empty());
  EXPECT_FALSE(p.raw_cancel_requires_reconnect());
}

TEST(MailProviderDefaults, FolderTreeIsWhatSyncScopesAnswer) {
  // Two pointers to one object: `p` scripts the fake, while `provider` makes the calls through the
  // base interface.
  auto p = std::make_shared<BareProvider>();
  p->scopes = {scope("INBOX"), scope("Archive")};
  MailProviderPtr provider = p;

  auto tree = run_ready(provider->list_folder_tree());
  ASSERT_TRUE(tree.has_value());
  // There are three layers: `tree` says whether the coroutine finished, `*tree` whether it
  // succeeded, and `**tree` is the list. The ASSERTs stop the test before an empty layer is
  // dereferenced.
  ASSERT_TRUE(*tree);
  EXPECT_EQ(**tree, p->scopes);

  // `scopes` is still filled, so an error here can only come from the scripted failure being
  // passed on by list_folder_tree.
  p->fail_next_scopes("connection reset");
  auto failed = run_ready(provider->list_folder_tree());
  ASSERT_TRUE(failed.has_value());
  ASSERT_FALSE(*failed);
  EXPECT_EQ(failed->error().kind(), ProviderError::Kind::Network);
  EXPECT_EQ(failed->error().text(), "network error: connection reset");
}

}  // namespace
}  // namespace orlin::core
