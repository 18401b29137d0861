// Server-side settings of a Gmail account: filters as server rules, the vacation responder
// as the out-of-office reply, and send-as signatures. They need the opt-in settings scope;
// the scoped request path turns every 403 into the refusal that says so.

#include <string>

#include "core/rules/gmail_filter.h"
#include "core/settings/ooo_provider.h"
#include "gmail/backend.h"
#include "gmail/codecs.h"
#include "gmail/labels.h"
#include "mime/utf8.h"

namespace orlin::gmail {

using core::ProviderError;
using core::json::Value;
using rest::gmail::HttpRequest;

namespace {

// Limits how much of an unexpected answer ends up in an error text; the unit is bytes, not
// characters.
constexpr std::size_t kSnippetBytes = 200;

// Whether both objects hold the member `key` and it reads the same.
bool same_member(const Value& a, const Value& b, std::string_view key) {
  // A key missing from either side, or from both, counts as a mismatch. A listed filter without
  // criteria or without an action therefore cannot pass for the one create_rule posted.
  const Value* x = member(a, key);
  const Value* y = member(b, key);
  return x && y && *x == *y;
}

// The cut goes through utf8_prefix because byte 200 may fall inside a multi-byte character. The
// number in the suffix is the size of the whole text: 1000 bytes of JSON give at most 200 of them,
// then "… (1000 bytes)".
std::string shape_snippet(const Value& v) {
  const std::string text = core::json::to_text(v);
  if (text.size() <= kSnippetBytes) return text;
  return std::string(mime::utf8_prefix(text, kSnippetBytes)) + "\u2026 (" +
         std::to_string(text.size()) + " bytes)";
}

// A null list counts as empty, so callers can hand over the result of array_member unchecked.
// Entries that are not strings are passed over.
bool holds(const core::json::Value::Array* list, std::string_view id) {
  if (!list) return false;
  for (const auto& v : *list) {
    if (const std::string* s = v.as_string(); s && *s == id) return true;
  }
  return false;
}

// Folds a missing object, a missing or non-string member and an empty string into one "not set",
// so that an empty criterion never turns into a condition on empty text.
std::optional<std::string> non_empty_string(const Value* v, std::string_view key) {
  if (!v) return std::nullopt;
  const std::string* s = string_member(*v, key);
  if (!s || s->empty()) return std::nullopt;
  return *s;
}

// The result points into `object` itself, so writes through it change the JSON that will be
// posted. Null means that there is no such key or that its value is not an array.
core::json::Value::Array* array_mut(Value& object, std::string_view key) {
  auto* members = std::get_if<Value::Object>(&object.v);
  if (!members) return nullptr;
  for (auto& m : *members) {
    if (m.key == key) return std::get_if<Value::Array>(&m.value.v);
  }
  return nullptr;
}

}  // namespace

Result<std::vector<core::MailRule>, ProviderError> parse_gmail_filters(Value listing) {
  if (!listing.as_object()) {
    return fail(ProviderError::remote(
        "unexpected filters.list response shape (not a JSON object): " + shape_snippet(listing)));
  }
  std::vector<core::MailRule> rules;
  // An object without a "filter" array is the answer for an account with no filters, so it yields
  // an empty list. An answer that is not an object at all is the error case above.
  const auto* filters = array_member(listing, "filter");
  if (!filters) return rules;
  for (const auto& f : *filters) {
    core::MailRule rule;
    if (const std::string* id = string_member(f, "id")) rule.id = *id;
    // Gmail's filter resource has neither a name nor an on/off switch, so both fields get fixed
    // values.
    rule.name = "Gmail filter";
    rule.enabled = true;
    const Value* criteria = member(f, "criteria");
    // The criterion is taken over as one entry, whatever it contains: "a OR b" becomes a single
    // condition and is not split in two.
    if (auto from = non_empty_string(criteria, "from")) rule.conditions.from = {*from};
    if (auto to = non_empty_string(criteria, "to")) rule.conditions.to = {*to};
    if (auto subject = non_empty_string(criteria, "subject")) {
      rule.conditions.subject_contains = {*subject};
    }
    if (const Value* attachment = criteria ? member(*criteria, "hasAttachment") : nullptr) {
      if (const bool* b = std::get_if<bool>(&attachment->v)) rule.conditions.has_attachment = *b;
    }
    const Value* action = member(f, "action");
    const auto* add = action ? array_member(*action, "addLabelIds") : nullptr;
    const auto* remove = action ? array_member(*action, "removeLabelIds") : nullptr;
    if (action) {
      if (const std::string* forward = string_member(*action, "forward")) {
        rule.actions.forward_to = *forward;
      }
    }
    // The rule has room for one label, so the first one that is not a system label wins and later
    // ones are dropped. ["STARRED", "Label_7", "Label_9"] gives add_label Label_7, while STARRED
    // is picked up by the star flag below. What is stored is the label id, not its display name.
    if (add) {
      for (const auto& l : *add) {
        const std::string* id = l.as_string();
        if (id && !is_gmail_system_label_id(*id)) {
          rule.actions.add_label = core::FolderRole::custom(*id);
          break;
        }
      }
    }
    rule.actions.mark_read = holds(remove, "UNREAD");
    rule.actions.star = holds(add, "STARRED");
    // Both halves are required: a filter that takes mail out of the inbox without adding TRASH
    // archives it, and must not be shown as deleting.
    rule.actions.delete_mail = holds(remove, "INBOX") && holds(add, "TRASH");
    rules.push_back(std::move(rule));
  }
  return rules;
}

core::ProviderOp<std::vector<core::MailRule>> GmailBackend::list_rules() {
  CO_TRY(auto listing, co_await get_scoped("/settings/filters"));
  co_return parse_gmail_filters(std::move(listing));
}

core::ProviderOp<core::CreatedRule> GmailBackend::create_rule(core::MailRule rule) {
  // Translating comes first, so a rule that cannot be expressed as a Gmail filter fails before any
  // request is sent.
  CO_TRY(auto translated, core::rule_to_gmail_json(rule));
  Value filter = std::move(translated.json);
  // Label names become ids from a listing taken for this one call; the backend's own label
  // cache is left alone.
  Value* action = pointer_mut(filter, "/action");
  // Spares the label listing when the filter uses system ids alone, which are already what Gmail
  // expects. An entry that is not a string also asks for the lookup.
  const auto needs_lookup = [](const core::json::Value::Array* list) {
    if (!list) return false;
    for (const auto& v : *list) {
      const std::string* s = v.as_string();
      if (!s || !is_gmail_system_label_id(*s)) return true;
    }
    return false;
  };
  if (action && (needs_lookup(array_mut(*action, "addLabelIds")) ||
                 needs_lookup(array_mut(*action, "removeLabelIds")))) {
    CO_TRY(auto listing, co_await get_json("/labels"));
    const LabelCache labels = LabelCache::from_labels(listing);
    for (std::string_view key : {"addLabelIds", "removeLabelIds"}) {
      auto* list = array_mut(*action, key);
      if (!list) continue;
      for (auto& v : *list) {
        const std::string* s = v.as_string();
        const std::string text = s ? *s : std::string();
        if (s && is_gmail_system_label_id(text)) continue;
        auto id = labels.resolve(text);
        // Nothing has been posted yet at this point, so an unknown label leaves the account
        // unchanged.
        if (!id) {
          co_return fail(ProviderError::not_found(
              "Gmail label '" + text +
              "' not found \u2014 cannot create a filter referencing an unknown label "
              "(fail-closed)"));
        }
        v = Value(std::move(*id));
      }
    }
  }
  // A filter has no name: one listed with the very criteria and action posted, after an
  // answer that leaves the creation open, is the one this call made.
  auto made = co_await create_resource(
      "/settings/filters", filter,
      [this, filter]() -> FoundResource {
        // `filter` was captured after its label names were replaced by ids, so it is compared with
        // the listing in the same form. An empty optional means "not there"; a failed listing is
        // passed on as an error instead.
        CO_TRY(auto listing, co_await get_scoped("/settings/filters"));
        const auto* filters = array_member(listing, "filter");
        if (!filters) co_return std::optional<Value>();
        for (const auto& f : *filters) {
          if (same_member(f, filter, "criteria") && same_member(f, filter, "action")) {
            co_return std::optional<Value>(f);
          }
        }
        co_return std::optional<Value>();
      },
      Scope::Settings);
  CO_TRY(auto created, std::move(made));
  core::CreatedRule out;
  // The caller gets its own rule back, with label names as given, rather than one parsed from the
  // answer. The id is overwritten in either case, so an id the caller had set does not survive.
  out.rule = std::move(rule);
  const std::string* id = string_member(created, "id");
  out.rule.id = id ? std::optional<std::string>(*id) : std::nullopt;
  out.warnings = std::move(translated.warnings);
  out.lossy = !out.warnings.empty();
  co_return out;
}

core::ProviderOp<void> GmailBackend::delete_rule(std::string rule_id) {
  CO_TRY(auto answer, co_await send_scoped(HttpRequest::del(api_base_ + "/settings/filters/" +
                                                            url_encode(rule_id))));
  (void)answer;
  co_return Result<void, ProviderError>();
}

core::ProviderOp<core::OutOfOffice> GmailBackend::get_out_of_office() {
  CO_TRY(auto document, co_await get_scoped("/settings/vacation"));
  co_return core::ooo_from_gmail_json(document);
}

core::ProviderOp<void> GmailBackend::set_out_of_office(core::OutOfOffice out_of_office) {
  // As in create_rule, settings that do not translate fail before the request. The PUT replaces
  // the vacation settings as a whole, unlike the PATCH used for signatures.
  CO_TRY(auto translated, core::ooo_to_gmail_json(out_of_office));
  CO_TRY(auto answer,
         co_await send_scoped(HttpRequest::with_body(
             rest::HttpMethod::Put, api_base_ + "/settings/vacation", std::move(translated.json))));
  (void)answer;
  co_return Result<void, ProviderError>();
}

core::ProviderOp<void> GmailBackend::set_signature(std::string identity,
                                                   std::string signature_html) {
  Value::Object body;
  // The body holds this one field, and PATCH leaves the other send-as settings as they are. An
  // empty signature is sent as an empty string, not left out.
  body.push_back({"signature", Value(std::move(signature_html))});
  CO_TRY(auto answer,
         co_await send_scoped(HttpRequest::with_body(
             rest::HttpMethod::Patch, api_base_ + "/settings/sendAs/" + url_encode(identity),
             Value(std::move(body)))));
  (void)answer;
  co_return Result<void, ProviderError>();
}

}  // namespace orlin::gmail
