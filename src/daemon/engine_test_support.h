/*
 * Drives a real Engine against fakes for its store, calendar, probe and trust reader, on one
 * io_context and a manual clock. A test calls open() first, which sets the account list and builds
 * the engine, then run() for a command, which dispatches it, settles the loop and leaves the
 * emitted events in events_. The fixture keeps handles to the fakes it gave the engine, so a test
 * can change an answer between commands and read recorded inputs afterwards. Small builders make
 * the expected events, with kReq as the request id of the results.
 */
#pragma once
// The engine test fixture and its fakes, shared by the engine tests of each command family.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/quarantine.h"
#include "daemon/engine.h"
#include "testing/async.h"
#include "testing/fake_mail_store.h"

namespace orlin::daemon::engine_testing {

namespace asio = boost::asio;
namespace cc = core::client_command;
namespace ev = core::engine_event;
using namespace std::chrono_literals;
using store::StoreError;
using store::StoreResult;
using testing::FakeMailStore;

// What the fake calendar features prepare. The real prepared writes belong to the calendar
// features; the engine only carries the box, so the fake hands out its own records in it.
struct Prepared {
  std::string account_id;
  std::string event_id;
  bool is_update = false;
};

// The aliasing constructor shares ownership with `owner` while storing an address typed as Box.
// The control block still destroys a Prepared, so Box may stay an incomplete type, but the pointer
// must never be dereferenced as a Box.
template <class Box>
inline std::shared_ptr<Box> box(Prepared p) {
  auto owner = std::make_shared<Prepared>(std::move(p));
  return std::shared_ptr<Box>(owner, reinterpret_cast<Box*>(owner.get()));
}

// Valid only for a pointer made by box(), since the cast back is unchecked. The reference lives as
// long as the box does.
template <class Box>
inline const Prepared& unbox(const std::shared_ptr<Box>& b) {
  return *reinterpret_cast<const Prepared*>(b.get());
}

// A command under test must carry this id, or its result will not equal what the builders below
// produce.
constexpr std::uint64_t kReq = 7;
constexpr std::int64_t kNowMs = 1'700'000'000'000;  // the manual clock's wall time

inline core::CalendarEventWire wire(std::string event_id, std::string account_id) {
  core::CalendarEventWire w;
  w.event_id = std::move(event_id);
  w.account_id = std::move(account_id);
  return w;
}

// With no arguments this gives an empty vector, the expectation for a command that emits nothing.
template <class... E>
std::vector<core::EngineEvent> evs(E... e) {
  return {core::EngineEvent(std::move(e))...};
}

inline core::EngineEvent refusal(std::string text) {
  return ev::TaskResult{kReq, false, std::move(text)};
}
inline core::EngineEvent success() { return ev::TaskResult{kReq, true, std::nullopt}; }
inline core::EngineEvent unknown(std::string id) {
  return ev::TaskResult{kReq, false, "unknown account: " + id};
}

// Calendar features that answer from what the test set and record what they were given.
struct FakeCalendar final : CalendarFeatures {
  std::optional<std::int64_t> parse_rfc3339_ms(std::string_view text) const override {
    // The one text that parses, given as Unix milliseconds, about 47 days after kNowMs. Other
    // texts take the unparsable path.
    if (text == "2024-01-01T00:00:00Z") return 1'704'067'200'000;
    return std::nullopt;
  }
  Result<std::vector<core::CalendarEventWire>, std::string> expand_calendar_rows(
      const std::vector<store::CalendarEventRecord>& rows, std::optional<std::int64_t> since,
      std::optional<std::int64_t> until, std::uint32_t limit) const override {
    // Recorded before the refusal check, so the window can be examined even when the expansion is
    // refused. The window and limit are not applied: each row yields one wire event.
    expanded = {since, until, limit};
    if (expand_refusal) return fail(*expand_refusal);
    std::vector<core::CalendarEventWire> out;
    for (const auto& r : rows) out.push_back(wire(r.event_id, r.account_id));
    return out;
  }
  Result<core::CalendarEventWire, std::string> cal_row_to_wire(
      const store::CalendarEventRecord& row) const override {
    if (row.attendees_json == "bad") return fail(std::string("unreadable attendees"));
    return wire(row.event_id, row.account_id);
  }
  Result<core::MeetingBriefWire, std::string> build_meeting_brief(
      store::MailStore&, const std::optional<std::string>&, const std::optional<std::string>&,
      const std::optional<std::string>& query) const override {
    // Only an absent query is refused; an empty string counts as present and comes back as the
    // note.
    if (!query) return fail(std::string("meeting_brief: nothing to look for"));
    core::MeetingBriefWire brief;
    brief.note = *query;
    return brief;
  }
  Result<std::shared_ptr<PreparedCalendarWrite>, std::string> calendar_write_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, core::CalendarEventWire event, const std::string& intent,
      bool is_update) const override {
    // The credential is checked before the intent, so a call lacking both reports the credential.
    // written_event changes only when both checks pass.
    if (!credential) return fail("calendar write: no in-band credential for account " + account_id);
    if (intent.empty()) return fail(std::string("intent required"));
    written_event = event;
    return box<PreparedCalendarWrite>(Prepared{account_id, event.event_id, is_update});
  }
  Result<std::shared_ptr<PreparedCalendarDelete>, std::string> calendar_delete_prepare(
      store::MailStore&, const std::optional<core::CalendarCredential>& credential,
      const std::string& account_id, const std::string& event_id, const std::optional<std::string>&,
      const std::string&) const override {
    if (!credential)
      return fail("calendar delete: no in-band credential for account " + account_id);
    // is_update is left out and keeps its default of false.
    return box<PreparedCalendarDelete>(Prepared{account_id, event_id});
  }
  Result<void, std::string> overlay_notes(store::CalendarRecurrence&,
                                          const std::string&) const override {
    return {};
  }

  struct Window {
    std::optional<std::int64_t> since, until;
    std::uint32_t limit = 0;
    bool operator==(const Window&) const = default;
  };
  // Mutable because the interface's methods are const yet must record what they were given.
  mutable Window expanded;
  mutable std::optional<core::CalendarEventWire> written_event;
  std::optional<std::string> expand_refusal;
};

// A probe that answers with a fixed outcome, or never (sleeping on the manual clock).
struct FakeProbe final : CalendarAccountProbe {
  explicit FakeProbe(core::Clock& c) : clock(c) {}
  asio::awaitable<Result<void, std::string>> probe(store::CalendarAccountRecord record,
                                                   core::CalendarCredential) override {
    // Noted before the first suspension, so a test can see that a probe began even if it never
    // answers.
    probed.push_back(record.account_id);
    // The wait is on the manual clock, so it takes no real time; advancing that clock by 8,760
    // hours would let the probe go on to answer.
    if (never_answers) co_await clock.sleep_for(std::chrono::hours(24 * 365));
    if (failure) co_return fail(*failure);
    co_return Result<void, std::string>();
  }
  core::Clock& clock;
  bool never_answers = false;
  std::optional<std::string> failure;
  std::vector<std::string> probed;
};

// The credentials layer's trust reading: strings are malformed, objects with "bad" invalid.
struct FakeTrust final : AccountTrustReader {
  AccountTrustPtr default_trust() const override { return nullptr; }
  Result<AccountTrustPtr, TrustRefusal> read(const core::json::Value& v) const override {
    // The refusal text is fixed and does not quote the string actually passed.
    if (v.as_string()) {
      return fail(TrustRefusal{TrustRefusal::Kind::Malformed,
                               "invalid type: string \"x'secret'\", expected struct "
                               "AccountTrustWire"});
    }
    // Only the first key is looked at: an object holding "a" and then "bad" is accepted. The empty
    // check must come before front(). Values matching neither case succeed with a null trust
    // pointer.
    if (const auto* o = v.as_object(); o && !o->empty() && o->front().key == "bad") {
      return fail(TrustRefusal{TrustRefusal::Kind::Invalid,
                               "imap_loopback_cert_sha256 is not a SHA-256 fingerprint"});
    }
    return AccountTrustPtr{};
  }
};

inline store::AccountRecord account_row(std::string id) {
  return store::AccountRecord{id, id + "@example.com", std::nullopt, 1};
}

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() {
    set_log_sink_for_testing([this](std::string_view line) { log_.emplace_back(line); });
  }
  // The sink captures `this`, so it has to be replaced before log_ is destroyed.
  ~EngineTest() override { set_log_sink_for_testing({}); }

  // An engine over a fresh fake that knows the given accounts.
  void open(std::vector<std::string> accounts = {"a"}, bool with_calendar = true) {
    auto owned = std::make_unique<FakeMailStore>();
    // Borrowed pointer, taken before the move hands ownership to the engine.
    fake_ = owned.get();
    std::vector<store::AccountRecord> rows;
    for (auto& id : accounts) rows.push_back(account_row(id));
    fake_->answer("list_accounts", StoreResult<std::vector<store::AccountRecord>>(rows));
    EngineServices services{core::BlockingPool(ctx_.get_executor()), &clock_, probe_,
                            with_calendar ? calendar_ : nullptr, trust_};
    auto opened = testing::run_now(ctx_, Engine::open(std::move(owned), std::move(services)));
    // Three layers are checked from the outside in: whether the loop finished the task, whether
    // the task yielded a value, and whether Engine::open itself succeeded. ASSERT_TRUE returns
    // from open() alone, not from the test that called it.
    ASSERT_TRUE(opened && opened->has_value() && (*opened)->has_value());
    engine_ = std::move(***opened);
  }

  // Runs one command through the engine's entry and returns its effect; the events it
  // emitted are in `events_`.
  DispatchEffect run(core::ClientCommand command) {
    auto task = core::spawn(ctx_.get_executor(),
                            engine_->dispatch_async(std::move(command), channel_.sink));
    auto out = testing::settle(ctx_, task);
    if (!out) {
      // ADD_FAILURE is used because the ASSERT macros need a void function; a placeholder effect
      // is returned and events_ keeps its earlier contents.
      ADD_FAILURE() << "the dispatch did not finish";
      return dispatch_effect::Handled{};
    }
    if (!out->has_value()) {
      ADD_FAILURE() << "the dispatch failed: " << out->error().message;
      return dispatch_effect::Handled{};
    }
    // Replaces the events of the previous run, so a test must check them before running the next
    // command.
    events_ = writer::take_queued(channel_.receiver);
    return std::move(**out);
  }

  // Needs open() first, as fake_ is null until then. The other settings keep their defaults.
  void grant_rules_scope() {
    core::AccountSettings s;
    s.rules_scope_granted = true;
    fake_->answer("get_settings", StoreResult<core::AccountSettings>(s));
  }

  // Members are destroyed in reverse order, so the engine goes before the channel, the io_context
  // and the clock it was given. clock_ must also precede probe_, and ctx_ must precede channel_,
  // whose initializers use them.
  core::ManualClock clock_;
  asio::io_context ctx_;
  writer::EventChannel channel_ = writer::channel(ctx_.get_executor());
  std::shared_ptr<FakeProbe> probe_ = std::make_shared<FakeProbe>(clock_);
  std::shared_ptr<FakeCalendar> calendar_ = std::make_shared<FakeCalendar>();
  std::shared_ptr<FakeTrust> trust_ = std::make_shared<FakeTrust>();
  FakeMailStore* fake_ = nullptr;
  std::unique_ptr<Engine> engine_;
  std::vector<core::EngineEvent> events_;
  std::vector<std::string> log_;
};

}  // namespace orlin::daemon::engine_testing
