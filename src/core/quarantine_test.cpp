/*
 * Checks which folders count as junk or trash, and the exact refusal for tasks, server rules and
 * local rules. Tasks and rules are read from JSON by the real readers before they are judged, so a
 * table row looks like the stored form. Each expected refusal is a specific beginning joined to
 * one shared sentence, and a row without a refusal expects the action to be let through.
 */
#include "core/quarantine.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orlin::core {
namespace {

using Kind = FolderRole::Kind;

// Spelled out in full, folder name included, instead of being built from kQuarantineFolder, so
// that a change to the name or the wording shows up as a failure.
constexpr std::string_view kSentence =
    "automated actions never delete or junk mail \u2014 quarantine it instead (moves it to the "
    "'Orlin Quarantine' folder, where it stays recoverable); nothing was changed";

TEST(Quarantine, SentenceNamesTheQuarantineFolder) { EXPECT_EQ(quarantine_sentence(), kSentence); }

// Besides the fixed roles, this covers how custom names are compared. Non-ASCII blanks such as
// U+00A0 and U+3000 are trimmed as well. The match is on the whole segment, so "Spamfilter" is not
// a target. The last "/" or "." decides: "Clients.2024/Lixeira" is judged as "lixeira",
// "Trash.old" as "old", and "Junk.E-mail" as "e-mail", which is not a listed name.
TEST(Quarantine, SuppressionTargets) {
  struct Case {
    FolderRole role;
    bool target;
  };
  const Case cases[] = {
      {Kind::Spam, true},
      {Kind::Trash, true},
      {Kind::Inbox, false},
      {Kind::Sent, false},
      {Kind::Drafts, false},
      {Kind::Archive, false},
      {Kind::All, false},
      // Names in any case and spacing.
      {FolderRole::custom("  SPAM \t"), true},
      {FolderRole::custom("\u00a0Trash\u3000"), true},
      {FolderRole::custom("Deleted Items"), true},
      {FolderRole::custom("Junk E-mail"), true},
      {FolderRole::custom("JUNK EMAIL"), true},
      {FolderRole::custom("Bulk Mail"), true},
      {FolderRole::custom("Deleted Messages"), true},
      {FolderRole::custom("Correo no deseado"), true},
      {FolderRole::custom("Posta Indesiderata"), true},
      {FolderRole::custom("Papierkorb"), true},
      {FolderRole::custom("PRULLENBAK"), true},
      {FolderRole::custom("\u041a\u041e\u0420\u0417\u0418\u041d\u0410"), true},  // КОРЗИНА
      {FolderRole::custom("Spamfilter"), false},
      {FolderRole::custom("Spam Reports"), false},
      {FolderRole::custom("Junk Email Archive"), false},
      {FolderRole::custom("inbox"), false},
      {FolderRole::custom(""), false},
      // Nested names are judged by their last segment.
      {FolderRole::custom("Work/Bin"), true},
      {FolderRole::custom("Bin/Work"), false},
      {FolderRole::custom("INBOX.Junk"), true},
      {FolderRole::custom("[Gmail]/Trash"), true},
      {FolderRole::custom("Archive/ Deleted Items "), true},
      {FolderRole::custom("Clients.2024/Lixeira"), true},
      {FolderRole::custom("Trash.old"), false},
      {FolderRole::custom("Junk/"), false},
      {FolderRole::custom("Junk.E-mail"), false},
  };
  for (const auto& c : cases) {
    // The role's text is added to the message because these rows have no name of their own.
    EXPECT_EQ(is_suppression_target(c.role), c.target) << c.role.text();
  }
}

// Only the destination counts for a move: trash to inbox may run, inbox to "INBOX.Trash" may not.
// Creating a folder called "Trash" or renaming one to "Junk" is let through, because the check
// doesn't look at those names.
TEST(Quarantine, AutomatedTasks) {
  const std::string s(kSentence);
  struct Case {
    std::string_view task;
    std::string refusal;  // empty: may run
  };
  const Case cases[] = {
      {R"({"op":"add_label","message_id":"m","label":{"custom":"Junk"}})",
       "label Custom(\"Junk\") refused: " + s},
      {R"({"op":"add_label","message_id":"m","label":"spam"})", "label Spam refused: " + s},
      {R"({"op":"add_label","message_id":"m","label":{"custom":"Work"}})", ""},
      {R"({"op":"move","message_id":"m","to":{"custom":"INBOX.Trash"},"from":"inbox"})",
       "move to Custom(\"INBOX.Trash\") refused: " + s},
      {R"({"op":"move","message_id":"m","to":"trash"})", "move to Trash refused: " + s},
      {R"({"op":"move","message_id":"m","to":"inbox","from":"trash"})", ""},
      {R"({"op":"discard_draft","draft_id":"d"})", "discard draft refused: " + s},
      {R"({"op":"empty_trash"})", "empty trash refused: " + s},
      {R"({"op":"delete_folder","key":"Work"})", "delete folder refused: " + s},
      {R"({"op":"remove_label","message_id":"m","label":"spam"})", ""},
      {R"({"op":"archive","message_id":"m"})", ""},
      {R"({"op":"set_unread","message_id":"m","unread":true})", ""},
      {R"({"op":"set_starred","message_id":"m","starred":false})", ""},
      {R"({"op":"create_folder","name":"Trash"})", ""},
      {R"({"op":"rename_folder","key":"a","new_name":"Junk"})", ""},
      {R"({"op":"save_draft","draft_id":"d","rfc822":"x","from_identity":null})", ""},
      {R"({"op":"set_focused_override","sender_address":"a@x","focused":false})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.task);
    auto task = parse_mail_task(c.task);
    // Has to be an ASSERT: the task is dereferenced next, which is not allowed on a failed result.
    // It also ends the test, so later rows don't run.
    ASSERT_TRUE(task) << task.error().text();
    auto refusal = automated_task_refusal(*task);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      // Compares the optional itself with the text, so a missing refusal fails the check without
      // being dereferenced.
      EXPECT_EQ(refusal, c.refusal);
    }
  }
}

// The order of the checks shows in the text. A rule that both deletes and moves to spam is refused
// for deleting. When move and label are both targets the move is named, and a harmless move to the
// archive doesn't hide a label of trash.
TEST(Quarantine, ServerRules) {
  const std::string s(kSentence);
  struct Case {
    std::string_view actions;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"delete":true,"move_to_folder":"spam"})", "rule 'R' would delete mail: " + s},
      {R"({"move_to_folder":"archive","add_label":"trash"})",
       "rule 'R' would send mail to Trash: " + s},
      {R"({"move_to_folder":{"custom":"INBOX.Junk"},"add_label":"trash"})",
       "rule 'R' would send mail to Custom(\"INBOX.Junk\"): " + s},
      {R"({"move_to_folder":{"custom":"Work"},"add_label":{"custom":"Receipts"},"star":true})", ""},
      {R"({"mark_read":true,"forward_to":"f@x"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    // Wraps the row's actions into a full rule, {"name":"R","actions":{...}}; the name R is what
    // the expected texts quote.
    auto r = read_json_text(std::string(R"({"name":"R","actions":)") + std::string(c.actions) + "}",
                            read_mail_rule);
    ASSERT_TRUE(r) << r.error().text();
    auto refusal = provider_rule_refusal(*r);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
}

// The folder is quoted as the rule gives it, while the match ignores case and outer blanks: ' Junk
// E-mail' keeps its leading space in the text. The move is checked before the label, so "Junk"
// with a spam label is refused for the move. A folder of blanks only trims to nothing and matches
// no name.
TEST(Quarantine, LocalRules) {
  const std::string s(kSentence);
  struct Case {
    std::string_view actions;
    std::string refusal;
  };
  const Case cases[] = {
      {R"({"move_to_folder":" Junk E-mail"})",
       "local rule would move mail to ' Junk E-mail': " + s},
      {R"({"move_to_folder":"Junk","add_label":"spam"})",
       "local rule would move mail to 'Junk': " + s},
      {R"({"move_to_folder":"Work","add_label":"spam"})", "local rule would label mail Spam: " + s},
      {R"({"add_label":{"custom":"Deleted"}})",
       "local rule would label mail Custom(\"Deleted\"): " + s},
      {R"({"move_to_folder":"   "})", ""},
      {R"({"move_to_folder":"Work","add_label":"archive","archive":true})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actions);
    // The reader requires this outer shape too, but unlike a server rule's refusal, the local one
    // doesn't mention the rule's name.
    auto r = read_json_text(std::string(R"({"name":"R","actions":)") + std::string(c.actions) + "}",
                            read_local_rule);
    ASSERT_TRUE(r) << r.error().text();
    auto refusal = local_rule_refusal(*r);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal) << *refusal;
    } else {
      EXPECT_EQ(refusal, c.refusal);
    }
  }
}

}  // namespace
}  // namespace orlin::core
