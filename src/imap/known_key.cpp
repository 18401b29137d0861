#include "imap/known_key.h"

#include <optional>

#include "core/text.h"
#include "imap/ids.h"
#include "mime/message.h"

namespace orlin::imap {
namespace {

const MsgMeta* find_known(const MessageIndex& index,
                          std::span<const std::pair<std::string, MsgMeta>> batch,
                          std::string_view key) {
  for (auto it = batch.rbegin(); it != batch.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return index.live(key);
}

std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

// Both absent is equal, one absent is different, else the folded texts compare.
template <class Fold>
bool same_text(const std::optional<std::string>& a, const std::optional<std::string>& b,
               Fold fold) {
  if (!a || !b) return a.has_value() == b.has_value();
  return fold(*a) == fold(*b);
}

// An earlier reading against a known text: "" stands for none (GMime read none).
template <class Fold>
bool same_read(const std::string& earlier, const OptionalText& known, Fold fold) {
  if (!known) return earlier.empty();
  return fold(earlier) == fold(*known);
}

}  // namespace

std::string known_key_for_raw(const MessageIndex& index,
                              std::span<const std::pair<std::string, MsgMeta>> batch,
                              std::string_view mailbox, const RawMessage& raw) {
  const std::string& mid = raw.message_id;
  const MsgMeta* known = find_known(index, batch, mid);
  if (known == nullptr) return mid;
  if (known->mailbox == mailbox && known->uid == raw.uid) return mid;

  // Sibling keys keep GMime's own reading of the sender and subject, which every key made
  // before names and subjects were read whole was made of.
  const auto& earlier_from = raw.earlier_from ? raw.earlier_from : raw.from;
  const auto& earlier_subject = raw.earlier_subject ? raw.earlier_subject : raw.subject;
  std::string sibling =
      ids::sibling_key(mid, opt_view(earlier_from), opt_view(earlier_subject), opt_view(raw.date));
  if (find_known(index, batch, sibling) != nullptr) return sibling;

  // A known copy registered before then holds that reading: it is this message too.
  auto fold_sender = [](std::string_view s) {
    return core::ascii_lower(core::trim_white_space(s));
  };
  auto fold_subject = [](std::string_view s) { return std::string(core::trim_white_space(s)); };
  const bool same_sender =
      same_text(raw.from, known->headers.from, fold_sender) ||
      (raw.earlier_from && same_read(*raw.earlier_from, known->headers.from, fold_sender));
  const bool same_subject = same_text(raw.subject, known->headers.subject, fold_subject) ||
                            (raw.earlier_subject &&
                             same_read(*raw.earlier_subject, known->headers.subject, fold_subject));
  const std::optional<core::Instant> date =
      raw.date ? mime::parse_rfc2822_date(*raw.date) : std::nullopt;
  const bool same_date = date == known->headers.date;
  if (same_sender && same_subject && same_date) return mid;
  return sibling;
}

}  // namespace orlin::imap
