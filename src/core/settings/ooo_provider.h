#pragma once
// The out-of-office record in the providers' own forms: Gmail's /settings/vacation
// document and Graph's automaticRepliesSetting mailbox setting.
//
// Reading fails closed: a Graph state or audience that cannot be understood, or a time
// whose zone cannot be resolved, is refused with a text that says why, never replaced by
// a default that could switch replies off, widen the audience or shift the window. Writing
// reports what the Gmail form cannot express as warnings. Errors are ProviderError Remote
// (the provider's document lacks or garbles what is needed) or Unsupported (a time that
// cannot be parsed or converted). Nothing is half-built: a failure returns no document and
// no record. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/provider/error.h"
#include "core/result.h"
#include "core/rules/mail_rule.h"
#include "core/settings/out_of_office.h"

namespace orlin::core {

// An RFC 3339 date-time with offset as Graph's local time: the instant in UTC,
// "YYYY-MM-DDTHH:MM:SS", fraction truncated.
Result<std::string, ProviderError> rfc3339_to_graph_datetime(std::string_view text);
// An RFC 3339 date-time as milliseconds since the Unix epoch (sub-millisecond digits
// dropped).
Result<std::int64_t, ProviderError> rfc3339_to_epoch_ms(std::string_view text);

// {"automaticRepliesSetting":{...}}; the window only for status "scheduled".
Result<json::Value, ProviderError> ooo_to_graph_json(const OutOfOffice& ooo);
// The vacation document itself (not wrapped), with startTime/endTime as decimal strings,
// and warnings for the single body and for an internal-only audience.
Result<ProviderJson, ProviderError> ooo_to_gmail_json(const OutOfOffice& ooo);

// The normalised RFC 3339 text ("YYYY-MM-DDTHH:MM:SSZ") of the window object under `key`
// of a Graph setting. Accepts a dateTime with its own offset, or one without in a zone
// that names UTC; every other zone is refused.
Result<std::string, ProviderError> graph_scheduled_window(const json::Value& setting,
                                                          std::string_view key);
// Accepts the whole mailbox-settings answer or the bare automaticRepliesSetting.
Result<OutOfOffice, ProviderError> ooo_from_graph_json(const json::Value& value);

// The bound under `key` of a Gmail vacation document as normalised RFC 3339; none when
// missing, null, blank or zero.
Result<std::optional<std::string>, ProviderError> gmail_vacation_window(const json::Value& document,
                                                                        std::string_view key);
Result<OutOfOffice, ProviderError> ooo_from_gmail_json(const json::Value& value);

}  // namespace orlin::core
