#include "writer/store_delta.h"

#include <map>
#include <set>
#include <string_view>

#include "core/provider/headers.h"
#include "core/text.h"
#include "writer/store_writer.h"

namespace orlin::writer {

namespace asio = boost::asio;

namespace store_writer {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // truncated sequence
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// The decoded text when every '%' starts a two-digit hex escape and the bytes are UTF-8.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]);
    const int lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!is_valid_utf8(out)) return std::nullopt;
  return out;
}

constexpr std::string_view kBeforeReference = "\t\n\r \"'(,=";
constexpr std::string_view kNotAfterColon = "\t\n\f\r ";
constexpr std::string_view kEndOfReference = "\t\n\f\r \"&'(),;<>\\";

bool in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }

bool is_cid_at(std::string_view body, std::size_t i) {
  return core::equals_ascii_ci(body.substr(i, 4), "cid:");
}

// The normalized "cid:" references of an HTML body, in order.
std::vector<std::string> cid_references(std::string_view body) {
  std::vector<std::string> refs;
  std::size_t i = 0;
  while (i < body.size()) {
    // Most of a body holds no reference: hop to the next 'c' or 'C' before testing more.
    const std::size_t next = body.find_first_of("cC", i);
    if (next == std::string_view::npos) break;
    i = next;
    const bool boundary = i == 0 || in(kBeforeReference, body[i - 1]);
    const std::size_t start = i + 4;
    if (!boundary || !is_cid_at(body, i) || start >= body.size() ||
        in(kNotAfterColon, body[start])) {
      ++i;
      continue;
    }
    std::size_t end = start;
    while (end < body.size() && !in(kEndOfReference, body[end])) ++end;
    refs.push_back(normalize_content_id(body.substr(start, end - start)));
    i = end;
  }
  return refs;
}

bool is_delivery_status_notice(const core::Message& m) {
  for (const auto& label : m.labels) {
    if (label.is_custom() && label.name() == core::kDeliveryStatusLabel) return true;
  }
  return false;
}

}  // namespace

store::ThreadRow thread_row(const core::ThreadHeader& header) {
  // A thread without labels has no folder: no primary folder key either (the store's own
  // helper would call it the inbox).
  std::string primary =
      header.labels.empty() ? std::string() : store::primary_folder_of(header.labels);
  return store::ThreadRow{header, std::move(primary)};
}

store::StoreDelta build_store_delta(const core::AccountId& account_id, const std::string& mailbox,
                                    const std::optional<core::FolderRole>& scope_role,
                                    const core::SyncBatch& batch,
                                    std::vector<core::Message> messages) {
  store::StoreDelta delta;
  delta.account_id = account_id.text;
  delta.mailbox = mailbox;
  delta.threads.reserve(batch.added.size() + batch.updated.size());
  for (const auto& h : batch.added) delta.threads.push_back(thread_row(h));
  for (const auto& h : batch.updated) delta.threads.push_back(thread_row(h));
  delta.messages.reserve(messages.size());
  for (auto& m : messages) {
    // The header values first: the message itself is moved into the row.
    auto unsubscribe = m.list_unsubscribe;
    auto unsubscribe_post = m.list_unsubscribe_post;
    auto authentication = m.authentication_results;
    delta.messages.push_back(store::MessageRow{std::move(m), std::move(unsubscribe),
                                               std::move(unsubscribe_post),
                                               std::move(authentication)});
  }
  delta.removed_thread_ids = batch.removed;
  // Messages deleted on the server (a Gmail history window reports them) leave the store
  // with the batch.
  delta.removed_message_ids = batch.removed_messages;
  delta.label_role = scope_role;
  delta.cursor = batch.cursor;
  delta.imap_index = batch.index_rows;
  delta.whole_threads = batch.whole_threads;
  delta.whole_labels = batch.whole_labels;
  delta.message_states = batch.message_states;
  return delta;
}

std::vector<std::pair<core::ThreadId, store::FtsDoc>> build_fts_docs(const core::SyncBatch& batch) {
  std::vector<std::pair<core::ThreadId, store::FtsDoc>> docs;
  docs.reserve(batch.added.size() + batch.updated.size());
  auto add = [&](const core::ThreadHeader& h) {
    store::FtsDoc doc;
    doc.subject = h.subject.value_or("");
    doc.participants = participants_text(h.participants);
    docs.emplace_back(h.thread_id, std::move(doc));
  };
  for (const auto& h : batch.added) add(h);
  for (const auto& h : batch.updated) add(h);
  return docs;
}

std::string participants_text(const std::vector<core::EmailAddress>& participants) {
  std::string out;
  for (const auto& a : participants) {
    if (a.display_name) {
      out += *a.display_name;
      out.push_back(' ');
    }
    out += a.email;
    out.push_back(' ');
  }
  const std::string_view trimmed = core::trim_white_space(out);
  if (trimmed.empty()) return {};
  // Only the end is trimmed: a display name may start with white space of its own.
  out.resize(static_cast<std::size_t>(trimmed.data() - out.data()) + trimmed.size());
  return out;
}

std::string normalize_content_id(std::string_view id) {
  std::string text(core::trim_white_space(id));
  if (text.find('%') != std::string::npos) {
    if (auto decoded = percent_decode(text)) text = std::move(*decoded);
  }
  std::string_view v = text;
  if (v.starts_with('<')) v.remove_prefix(1);
  if (v.ends_with('>')) v.remove_suffix(1);
  return core::unicode_lower(core::trim_white_space(v));
}

std::optional<AttachMetaGap> attach_meta_gap(const core::ThreadHeader& header,
                                             const std::vector<core::Message>& messages) {
  std::vector<const core::Message*> thread;
  for (const auto& m : messages) {
    if (m.thread_id == header.thread_id) thread.push_back(&m);
  }
  std::set<std::string> known;
  for (const auto* m : thread) {
    for (const auto& a : m->inline_attachments) {
      if (!a.content_id) continue;
      auto id = normalize_content_id(*a.content_id);
      if (!id.empty()) known.insert(std::move(id));
    }
  }
  for (const auto* m : thread) {
    if (is_delivery_status_notice(*m) || !m->body_html) continue;
    const auto refs = cid_references(*m->body_html);
    if (refs.empty()) continue;
    for (const auto& r : refs) {
      if (known.empty() || !known.contains(r)) return AttachMetaGap::InlineImagesMissing;
    }
  }
  if (header.has_attachment && !thread.empty()) {
    for (const auto* m : thread) {
      if (!m->attachments.empty() || !m->inline_attachments.empty()) return std::nullopt;
    }
    return AttachMetaGap::FlaggedWithoutList;
  }
  return std::nullopt;
}

}  // namespace store_writer

asio::awaitable<store::StoreResult<std::vector<core::AccountId>>> StoreWriter::persist_batch(
    std::optional<core::FolderRole> scope_role, core::AccountId account_id, std::string mailbox,
    const core::SyncBatch& batch, std::vector<core::Message> messages,
    std::vector<core::ThreadId>* emptied) const {
  // Built here, on the caller's task and at the call (not at the first resume): the batch
  // is not read again, and the lock is held only for the store calls. The messages move into
  // the delta, so that a chunk's bodies are held once while the store writes them.
  auto docs = store_writer::build_fts_docs(batch);
  auto delta =
      store_writer::build_store_delta(account_id, mailbox, scope_role, batch, std::move(messages));
  return with_store([delta = std::move(delta), docs = std::move(docs), emptied](
                        store::MailStore& s) -> store::StoreResult<std::vector<core::AccountId>> {
    auto applied = s.apply_delta(delta, docs);
    // A failed batch stored nothing and marked nothing; whatever another writer marked
    // stays in the set for the one who reports it.
    if (!applied) return fail(std::move(applied).error());
    // Read in the job that stored the batch: no other batch's can come in between.
    if (emptied) *emptied = s.take_emptied_threads();
    std::vector<core::AccountId> changed;
    for (auto& id : s.drain_contacts_changed()) changed.push_back({std::move(id)});
    return changed;
  });
}

}  // namespace orlin::writer
