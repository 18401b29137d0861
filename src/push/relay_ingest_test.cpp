/*
 * Exercises `RelayIngest` through JSON text built by `Env`, whose defaults form a Graph trigger
 * that `graph_ingest` accepts. Each test changes a few fields and checks the exact reject reason,
 * so the order of the checks in `ingest` matters as well as their outcome. Time is passed in as an
 * offset from `kNow`, which lets expiry be tested without waiting.
 */
#include "push/relay_ingest.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace orlin::push {
namespace {

constexpr std::int64_t kNow = 1'700'000'000;

// The numeric fields are strings because `text` writes them without quotes, so a case can supply
// `1.0`, a quoted string or a number too big for any integer type. An empty optional leaves its
// key out altogether.
struct Env {
  std::string kind = "trigger";
  std::string session = "sess-1";
  std::string account = "acct-1";
  std::string provider = "graph";
  std::string sent_at = std::to_string(kNow);
  std::string seq = "1";
  std::string nonce = "0123456789abcdef0123456789ABCDEF";
  std::optional<std::string> subscription = "sub-1";
  std::optional<std::string> client_state = "secret-state";
  std::string version = "1";

  std::string text() const {
    // Doubled braces are fmt's escape for a single one. The object stays open here so that the
    // optional members can be appended before the closing brace.
    std::string out = fmt::format(
        R"({{"v":{},"kind":"{}","session_id":"{}","account_id":"{}","provider":"{}","sent_at":{},"seq":{},"nonce":"{}")",
        version, kind, session, account, provider, sent_at, seq, nonce);
    if (subscription) out += R"(,"subscription_id":")" + *subscription + "\"";
    if (client_state) out += R"(,"client_state":")" + *client_state + "\"";
    return out + "}";
  }
};

// The ids match the defaults in `Env`; changing one side alone makes the default envelope fail.
RelayIngest graph_ingest() {
  auto ingest = RelayIngest::make("acct-1", PushKind::Graph, "sess-1");
  EXPECT_TRUE(ingest);
  EXPECT_TRUE(ingest->bind_graph("sub-1", "secret-state"));
  return std::move(*ingest);
}

TEST(RelayIngest, RefusesEachBadEnvelopeWithItsReason) {
  struct Case {
    const char* name;
    std::function<void(Env&)> change;
    RelayReject reject;
  };
  // Each case breaks one field of a valid envelope, so the reason can come only from that field.
  // The two 64-bit extremes differ: 9223372036854775808 does not fit and is `Field`, while
  // -9223372036854775808 fits and gets as far as `Skew`. A `seq` of 0 is well formed but not above
  // the initial `last_seq_`, hence `Replay`.
  const std::vector<Case> kCases = {
      {"v fraction", [](Env& e) { e.version = "1.0"; }, RelayReject::Version},
      {"v string", [](Env& e) { e.version = "\"1\""; }, RelayReject::Version},
      {"v 2", [](Env& e) { e.version = "2"; }, RelayReject::Version},
      {"kind case", [](Env& e) { e.kind = "Trigger"; }, RelayReject::Field},
      {"other session", [](Env& e) { e.session = "sess-2"; }, RelayReject::Binding},
      {"other account", [](Env& e) { e.account = "acct-2"; }, RelayReject::Binding},
      {"other provider", [](Env& e) { e.provider = "gmail"; }, RelayReject::Binding},
      {"sent_at fraction", [](Env& e) { e.sent_at = "1.5"; }, RelayReject::Field},
      {"sent_at beyond i64", [](Env& e) { e.sent_at = "9223372036854775808"; }, RelayReject::Field},
      {"sent_at string", [](Env& e) { e.sent_at = "\"now\""; }, RelayReject::Field},
      {"301 s early", [](Env& e) { e.sent_at = std::to_string(kNow - 301); }, RelayReject::Skew},
      {"301 s late", [](Env& e) { e.sent_at = std::to_string(kNow + 301); }, RelayReject::Skew},
      {"far negative", [](Env& e) { e.sent_at = "-9223372036854775808"; }, RelayReject::Skew},
      {"seq negative", [](Env& e) { e.seq = "-1"; }, RelayReject::Field},
      {"seq 0", [](Env& e) { e.seq = "0"; }, RelayReject::Replay},
      {"nonce 31", [](Env& e) { e.nonce.pop_back(); }, RelayReject::Field},
      {"nonce 33", [](Env& e) { e.nonce += "a"; }, RelayReject::Field},
      {"nonce g", [](Env& e) { e.nonce[0] = 'g'; }, RelayReject::Field},
      {"other subscription", [](Env& e) { e.subscription = "sub-2"; }, RelayReject::State},
      {"no subscription", [](Env& e) { e.subscription.reset(); }, RelayReject::State},
      {"state last byte", [](Env& e) { e.client_state = "secret-statf"; }, RelayReject::State},
      {"state missing", [](Env& e) { e.client_state.reset(); }, RelayReject::State},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A new validator for each case, because the accepted envelope at the end of the loop uses up
    // its `seq` and nonce.
    RelayIngest ingest = graph_ingest();
    Env env;
    c.change(env);
    auto got = ingest.ingest(env.text(), kNow);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.reject);
    // Nothing was taken from a refused envelope: the unchanged one is still accepted.
    EXPECT_TRUE(ingest.ingest(Env{}.text(), kNow));
  }
}

TEST(RelayIngest, RefusesWhatIsNotAnEnvelopeBeforeLookingInside) {
  RelayIngest ingest = graph_ingest();
  const std::string padded = Env{}.text();
  // Spaces before the closing brace are legal JSON, so only the length changes: (size - 1) +
  // (limit - size) + 1 gives exactly the limit.
  std::string exactly = padded.substr(0, padded.size() - 1) + std::string(kEnvelopeLimit - padded.size(), ' ') + "}";
  ASSERT_EQ(exactly.size(), kEnvelopeLimit);
  // One byte over the limit is refused for its size, though the text is otherwise valid JSON.
  EXPECT_EQ(ingest.ingest(exactly + " ", kNow).error(), RelayReject::Size);
  EXPECT_EQ(ingest.ingest("{\"v\":", kNow).error(), RelayReject::Malformed);
  EXPECT_EQ(ingest.ingest("[1]", kNow).error(), RelayReject::Version);
  EXPECT_EQ(ingest.ingest("{\"kind\":\"heartbeat\"}", kNow).error(), RelayReject::Version);
  EXPECT_EQ(reject_text(RelayReject::Skew), "relay envelope rejected: Skew");
  // Comes last on the same validator, so it also shows that the refusals above left `seq` 1 free.
  auto accepted = ingest.ingest(exactly, kNow);
  ASSERT_TRUE(accepted) << "exactly 16384 bytes are examined";
  EXPECT_EQ(*accepted, IngestDecision(ingest_decision::Trigger{"acct-1"}));
}

TEST(RelayIngest, OrderNoncesAndSkewEdges) {
  RelayIngest ingest = graph_ingest();
  Env first;
  first.sent_at = std::to_string(kNow - 300);
  ASSERT_TRUE(ingest.ingest(first.text(), kNow)) << "300 s early is fresh";
  Env same_seq;
  // A fresh nonce leaves the repeated `seq` as the only ground for `Replay`.
  same_seq.nonce = std::string(32, 'b');
  EXPECT_EQ(ingest.ingest(same_seq.text(), kNow).error(), RelayReject::Replay);
  Env repeat = first;
  // Here it is the other way round: `seq` moves on and the nonce stays.
  repeat.seq = "2";
  EXPECT_EQ(ingest.ingest(repeat.text(), kNow).error(), RelayReject::Replay) << "same nonce";
  Env upper = first;
  upper.seq = "2";
  // Differs from the first nonce only in the case of its first six letters; nonces are compared as
  // text, not as hex values.
  upper.nonce = "0123456789ABCDEF0123456789ABCDEF";
  upper.sent_at = std::to_string(kNow + 300);
  ASSERT_TRUE(ingest.ingest(upper.text(), kNow)) << "case makes another nonce; 300 s late is fresh";
  Env lower_seq;
  lower_seq.seq = "1";
  lower_seq.nonce = std::string(32, 'c');
  EXPECT_EQ(ingest.ingest(lower_seq.text(), kNow).error(), RelayReject::Replay);
  EXPECT_EQ(ingest.last_seq(), 2u);

  // Once now is more than 300 s past its sent_at, a nonce is forgotten and may return.
  Env again = upper;
  again.seq = "3";
  // The nonce was stored with `sent_at` kNow + 300, so it expires after kNow + 600. At 600 it is
  // still remembered; at 601 it is gone, and `seq` 3 is still free because the refusal did not use
  // it.
  again.sent_at = std::to_string(kNow + 600);
  EXPECT_EQ(ingest.ingest(again.text(), kNow + 600).error(), RelayReject::Replay);
  EXPECT_TRUE(ingest.ingest(again.text(), kNow + 601));
}

TEST(RelayIngest, NonceMemoryIsBoundedAndRefusesWhenFull) {
  // A Gmail validator needs no `bind_graph`, and heartbeats skip the Graph checks anyway.
  auto made = RelayIngest::make("acct-1", PushKind::Gmail, "sess-1");
  ASSERT_TRUE(made);
  RelayIngest& ingest = *made;
  Env env;
  env.provider = "gmail";
  env.kind = "heartbeat";
  for (std::size_t i = 1; i <= kNonceMemory; ++i) {
    env.seq = std::to_string(i);
    // Zero-padded to 32 hex digits, so each counter value gives a distinct, well-formed nonce.
    env.nonce = fmt::format("{:032x}", i);
    ASSERT_TRUE(ingest.ingest(env.text(), kNow)) << i;
  }
  env.seq = std::to_string(kNonceMemory + 1);
  env.nonce = fmt::format("{:032x}", kNonceMemory + 1);
  // `seq` and nonce are both new, so the full memory is what refuses it.
  EXPECT_EQ(ingest.ingest(env.text(), kNow).error(), RelayReject::Replay);
  // The stored nonces reach their limit at kNow + 300, so one second later all 4096 are dropped.
  // `sent_at` moves too, or this envelope would fail the skew check.
  env.sent_at = std::to_string(kNow + 301);
  auto later = ingest.ingest(env.text(), kNow + 301);
  ASSERT_TRUE(later) << "the old nonces expired";
  EXPECT_EQ(*later, IngestDecision(ingest_decision::Heartbeat{}));
  // Only the nonce just accepted remains.
  EXPECT_EQ(ingest.remembered_nonces(), 1u);
}

TEST(RelayIngest, BindingRules) {
  EXPECT_EQ(RelayIngest::make("", PushKind::Gmail, "s1").error(), RelayReject::Binding);
  // The space makes the session id unacceptable to `safe_id`.
  EXPECT_EQ(RelayIngest::make("a", PushKind::Gmail, "s 1").error(), RelayReject::Binding);
  auto gmail = RelayIngest::make("acct-1", PushKind::Gmail, "sess-1");
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->bind_graph("sub-1", "state").error(), RelayReject::Binding);
  Env gmail_trigger;
  gmail_trigger.provider = "gmail";
  gmail_trigger.subscription.reset();
  gmail_trigger.client_state.reset();
  EXPECT_TRUE(gmail->ingest(gmail_trigger.text(), kNow)) << "Gmail triggers carry no state";

  auto graph = RelayIngest::make("acct-1", PushKind::Graph, "sess-1");
  ASSERT_TRUE(graph);
  EXPECT_EQ(graph->bind_graph("sub.1", "state").error(), RelayReject::Binding);
  EXPECT_EQ(graph->bind_graph("sub-1", "").error(), RelayReject::Binding);
  // Both failed `bind_graph` calls above left the validator unbound, so the trigger is `Binding`
  // rather than `State`.
  EXPECT_EQ(graph->ingest(Env{}.text(), kNow).error(), RelayReject::Binding)
      << "a Graph trigger before any binding";
  Env heartbeat;
  heartbeat.kind = "heartbeat";
  heartbeat.subscription.reset();
  heartbeat.client_state.reset();
  // Reuses `seq` 1 and the default nonce, which the refused trigger did not consume.
  EXPECT_TRUE(graph->ingest(heartbeat.text(), kNow)) << "Graph heartbeats carry no state";
}

}  // namespace
}  // namespace orlin::push
