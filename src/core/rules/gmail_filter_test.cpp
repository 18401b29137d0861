/*
 * Runs rules through the Gmail translation from JSON text to JSON text. The helper parses the
 * condition and action fragments, rule_to_gmail_json translates them, and the output is compared
 * as one string, so key order, list order and duplicates all count. Warnings are compared as full
 * texts in their order. Separate tests cover the label names of folder roles and the refusal of a
 * rule without conditions.
 */
#include "core/rules/gmail_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace orlin::core {
namespace {

using Kind = FolderRole::Kind;

// The translator keeps its warning texts in an unnamed namespace, so they are spelled out again
// here. A wording changed there must be changed here too.
constexpr std::string_view kW1 =
    "Gmail importance is ML-derived; the importance condition is approximated with "
    "`is:important` (heuristic, not an exact match) \u2014 lossy.";
constexpr std::string_view kW2 =
    "Gmail has no folders; 'move to folder' is expressed as add-label + remove-INBOX \u2014 "
    "lossy (the message stays in All Mail under the label).";
constexpr std::string_view kW3 =
    "Gmail forwarding requires a PRE-VERIFIED forwarding address; the filter create fails at "
    "the API if this address is not already verified (ADR \u00a73.3).";

// Wraps the two fragments, each a complete JSON object, in a rule with a fixed id, name, enabled
// flag and sequence. None of those four appears in the expected Gmail documents. A parse error is
// recorded as a test failure and a default rule is returned, so the caller still runs on.
MailRule rule(std::string_view conditions, std::string_view actions) {
  const std::string text = std::string(R"({"id":"r9","name":"N","enabled":false,"sequence":4,)") +
                           R"("conditions":)" + std::string(conditions) + R"(,"actions":)" +
                           std::string(actions) + "}";
  auto r = read_json_text(text, read_mail_rule);
  // The streamed message is evaluated only when the check fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(r) << text << ": " << r.error().text();
  return r ? *r : MailRule{};
}

TEST(GmailFilter, RolesNameGmailLabels) {
  // The custom name ends in a blank to show that it passes through untrimmed, slash included.
  const std::pair<FolderRole, std::string_view> cases[] = {
      {Kind::Inbox, "INBOX"},  {Kind::Sent, "SENT"},
      {Kind::Drafts, "DRAFT"}, {Kind::Spam, "SPAM"},
      {Kind::Trash, "TRASH"},  {Kind::Archive, "ARCHIVE"},
      {Kind::All, "ALL"},      {FolderRole::custom("Work/2024 "), "Work/2024 "},
  };
  for (const auto& [role, ref] : cases) EXPECT_EQ(role_to_provider_ref(role), ref) << role.text();
}

TEST(GmailFilter, TranslatesRulesByteForByteWithTheirWarnings) {
  struct Case {
    std::string_view name;
    std::string_view conditions;
    std::string_view actions;
    std::string_view document;
    std::vector<std::string_view> warnings;
  };
  // The output order comes from the translator, not from the rule text. In the last case the
  // actions are listed in another order, yet the added labels are SPAM from the move, ARCHIVE from
  // the label, then STARRED and TRASH; the removals are INBOX, UNREAD and INBOX again from the
  // delete. The row with several subjects uses the raw string delimiter j because its text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  const Case cases[] = {
      {"sender domain loses every leading at sign",
       R"({"sender_domain":["@@d.example"]})",
       R"({"star":true})",
       R"({"action":{"addLabelIds":["STARRED"]},"criteria":{"from":"*@d.example"}})",
       {}},
      {"a lone at sign is an empty domain",
       R"({"sender_domain":["@"]})",
       R"({"star":true})",
       R"({"action":{"addLabelIds":["STARRED"]},"criteria":{"from":"*@"}})",
       {}},
      {"senders then domains, recipients, joined with OR",
       R"({"from":["a@x.example"],"sender_domain":["d.example"],"to":["t1","t2"]})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"from":"a@x.example OR *@d.example",)"
       R"("to":"t1 OR t2"}})",
       {}},
      {"one subject is Gmail's own criterion, untouched",
       R"({"subject_contains":["Re: (x) \"y\""]})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"subject":"Re: (x) \"y\""}})",
       {}},
      {"several subjects become query terms",
       R"({"subject_contains":["a)b","c"]})",
       R"({"mark_read":true})",
       R"j({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"query":"subject:(a)b) subject:(c)"}})j",
       {}},
      {"body texts lose their quotes and are quoted again",
       R"({"body_contains":["say \"hi\"","\"\""]})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"query":"\"say hi\" \"\""}})",
       {}},
      {"no attachment and low importance",
       R"({"has_attachment":false,"importance":"low"})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"query":"-has:attachment -is:important"}})",
       {kW1}},
      {"an attachment is Gmail's own criterion",
       R"({"has_attachment":true})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"hasAttachment":true}})",
       {}},
      {"query terms in the order subjects, bodies, attachment, importance",
       R"({"importance":"high","has_attachment":false,"body_contains":["c"],)"
       R"("subject_contains":["a","b"]})",
       R"({"mark_read":true})",
       R"({"action":{"removeLabelIds":["UNREAD"]},"criteria":{"query":)"
       R"("subject:(a) subject:(b) \"c\" -has:attachment is:important"}})",
       {kW1}},
      {"move to a custom folder and delete: lists are not de-duplicated",
       R"({"from":["a"]})",
       R"({"move_to_folder":{"custom":"N"},"delete":true})",
       R"({"action":{"addLabelIds":["N","TRASH"],"removeLabelIds":["INBOX","INBOX"]},)"
       R"("criteria":{"from":"a"}})",
       {kW2}},
      {"drafts is the singular system label",
       R"({"from":["a"]})",
       R"({"move_to_folder":"drafts"})",
       R"({"action":{"addLabelIds":["DRAFT"],"removeLabelIds":["INBOX"]},"criteria":{"from":"a"}})",
       {kW2}},
      {"forward alone",
       R"({"from":["a"]})",
       R"({"forward_to":"f@x.example"})",
       R"({"action":{"forward":"f@x.example"},"criteria":{"from":"a"}})",
       {kW3}},
      {"every action, warnings in their fixed order",
       R"({"importance":"normal"})",
       R"({"forward_to":"f@x","delete":true,"star":true,"mark_read":true,"add_label":"archive",)"
       R"("move_to_folder":"spam"})",
       R"({"action":{"addLabelIds":["SPAM","ARCHIVE","STARRED","TRASH"],"forward":"f@x",)"
       R"("removeLabelIds":["INBOX","UNREAD","INBOX"]},"criteria":{"query":"-is:important"}})",
       {kW1, kW2, kW3}},
  };
  for (const auto& c : cases) {
    // Adds the case name to failures inside the loop, including those recorded by the rule helper.
    SCOPED_TRACE(c.name);
    auto out = rule_to_gmail_json(rule(c.conditions, c.actions));
    // An assertion rather than an expectation, because the lines below dereference the result. A
    // refusal here ends the whole test, so later cases do not run.
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(json::to_text(out->json), c.document);
    EXPECT_EQ(out->warnings, std::vector<std::string>(c.warnings.begin(), c.warnings.end()));
    // The lossy flag must agree with the list: set with one or more warnings, clear with none.
    EXPECT_EQ(out->lossy, !c.warnings.empty());
  }
}

TEST(GmailFilter, RefusesOnlyWhatTheGuardRefuses) {
  // Both actions can be expressed for Gmail, so the empty conditions are the one reason left for a
  // refusal.
  auto out = rule_to_gmail_json(rule("{}", R"({"star":true,"move_to_folder":"spam"})"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ProviderError::Kind::Unsupported);
  // The text carries the prefix "unsupported by this provider: " before the guard's own reason.
  EXPECT_EQ(out.error().text(),
            "unsupported by this provider: rule has no conditions \u2014 it would match EVERY "
            "message; refusing to create (fail-closed)");
}

}  // namespace
}  // namespace orlin::core
