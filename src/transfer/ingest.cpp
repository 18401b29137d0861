#include "transfer/ingest.h"

#include "mime/message.h"

namespace orlin::transfer {

namespace {

// The first `n` Unicode scalar values of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

core::FolderRole imported_role() { return core::FolderRole::custom(std::string(kImportedFolder)); }

bool has_imported_label(const std::vector<core::FolderRole>& labels) {
  const core::FolderRole role = imported_role();
  for (const auto& l : labels) {
    if (l == role) return true;
  }
  return false;
}

void finish_message(IngestContext& ctx, ImportReporter& reporter) {
  update_eta(ctx.progress, ctx.started);
  reporter.report(ctx.progress);
}

void count_skipped(IngestContext& ctx) {
  ++ctx.progress.skipped;
  ctx.checkpoint.skipped = ctx.progress.skipped;
}

}  // namespace

bool MutexImportStore::with_lock(const std::function<void(store::MailStore&)>& job) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return false;
  job(*store_);
  return true;
}

void MutexImportStore::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

Result<std::vector<std::string>, std::string> SharedStoreImportSink::drain_contacts_changed() {
  std::vector<std::string> ids;
  if (!store_->with_lock([&](store::MailStore& s) { ids = s.drain_contacts_changed(); })) {
    return fail(std::string(kDrainPoisoned));
  }
  return ids;
}

std::string import_message_id(std::string_view account_id, std::string_view key) {
  std::string material(account_id);
  material += '\0';
  material += key;
  return "import/" + content_hash(material);
}

std::uint32_t stable_uid(std::string_view key) {
  const std::string hash = content_hash(key);
  std::uint32_t u = 0;
  for (std::size_t i = 0; i < 8; ++i) u = u * 31u + static_cast<unsigned char>(hash[i]);
  return u == 0 ? 1 : u;
}

std::vector<std::string> flags_to_imap_strings(const ImportFlags& flags) {
  std::vector<std::string> out;
  if (flags.seen) out.emplace_back("\\Seen");
  if (flags.flagged) out.emplace_back("\\Flagged");
  if (flags.replied) out.emplace_back("\\Answered");
  if (flags.draft) out.emplace_back("\\Draft");
  if (flags.trashed) out.emplace_back("\\Deleted");
  return out;
}

ImportDelta import_delta(std::string_view account_id, const core::Message& m) {
  std::optional<std::string> snippet;
  if (m.body_text) {
    snippet = first_chars(*m.body_text, 160);
  } else if (m.body_html) {
    snippet = first_chars(*m.body_html, 160);
  }
  core::ThreadHeader h;
  h.thread_id = core::ThreadId{m.message_id.text};
  h.account_id = core::AccountId{std::string(account_id)};
  h.subject = m.subject;
  h.snippet = std::move(snippet);
  h.participants.push_back(m.from);
  h.participants.insert(h.participants.end(), m.to.begin(), m.to.end());
  h.message_count = 1;
  h.unread_count = m.is_read ? 0 : 1;
  h.has_attachment = !m.attachments.empty();
  h.labels = m.labels;
  h.last_message_at = m.date;
  h.importance = m.importance;
  h.starred = m.is_starred;

  ImportDelta out;
  store::StoreDelta& d = out.delta;
  d.account_id = std::string(account_id);
  d.mailbox = std::string(kImportScope);
  d.threads.push_back(store::ThreadRow{std::move(h), std::string(kImportedFolder)});
  store::MessageRow row;
  row.message = m;
  d.messages.push_back(std::move(row));
  d.label_role = imported_role();
  d.cursor = core::sync_cursor::Imap{std::string(kImportScope), 1, 1, std::nullopt, std::nullopt};

  store::FtsDoc doc;
  doc.subject = m.subject.value_or("");
  doc.body = m.body_text ? *m.body_text : m.body_html.value_or("");
  doc.participants = m.from.email;
  out.fts_docs.emplace_back(core::ThreadId{m.message_id.text}, std::move(doc));
  return out;
}

void record_failed_message(IngestContext& ctx, std::string text, ImportReporter& reporter) {
  ++ctx.progress.messages_done;
  ctx.checkpoint.messages_done = ctx.progress.messages_done;
  ++ctx.progress.failed;
  ctx.checkpoint.failed = ctx.progress.failed;
  ctx.progress.error = std::move(text);
  finish_message(ctx, reporter);
}

void ingest_one(const RawImportMessage& raw, SharedStoreImportSink& sink, IngestContext& ctx,
                ImportReporter& reporter) {
  ++ctx.progress.messages_done;
  ctx.checkpoint.messages_done = ctx.progress.messages_done;
  std::string key = idempotency_key(raw.bytes);
  if (ctx.committed_keys.contains(key) || sink.stored_keys().contains(key)) {
    count_skipped(ctx);
    finish_message(ctx, reporter);
    return;
  }

  const std::vector<std::string> flags = flags_to_imap_strings(raw.flags);
  mime::MessageParseInput in;
  in.account_id = sink.account_id();
  in.uid = stable_uid(key);
  in.flags = flags;
  in.labels = {imported_role()};
  in.raw = raw.bytes;
  core::Message m = std::move(mime::parse_message(in).message);
  const std::string id = import_message_id(sink.account_id(), key);
  m.message_id = core::MessageId{id};
  m.thread_id = core::ThreadId{id};
  m.account_id = core::AccountId{sink.account_id()};
  m.is_read = raw.flags.seen;
  m.is_starred = raw.flags.flagged;
  if (!m.message_id_header) m.message_id_header = extract_message_id_header(raw.bytes);
  if (!has_imported_label(m.labels)) m.labels.push_back(imported_role());

  const ImportDelta built = import_delta(sink.account_id(), m);
  enum class Outcome { Imported, AlreadyStored, Failed } outcome = Outcome::Failed;
  std::string failure;
  const bool locked = sink.store().with_lock([&](store::MailStore& s) {
    auto existing = s.stored_message(m.message_id);
    if (!existing) {
      failure = existing.error().display();
      return;
    }
    if (*existing) {
      outcome = Outcome::AlreadyStored;
      return;
    }
    if (auto applied = s.apply_delta(built.delta, built.fts_docs); !applied) {
      failure = applied.error().display();
      return;
    }
    outcome = Outcome::Imported;
  });
  if (!locked) failure = std::string(kStorePoisoned);

  if (locked && outcome != Outcome::Failed) {
    sink.stored_keys().insert(key);
    ctx.committed_keys.insert(std::move(key));
    if (outcome == Outcome::Imported) {
      ++ctx.progress.imported;
      ctx.checkpoint.imported = ctx.progress.imported;
    } else {
      count_skipped(ctx);
    }
  } else {
    ++ctx.progress.failed;
    ctx.checkpoint.failed = ctx.progress.failed;
    ctx.progress.error = ImportError::store(std::move(failure)).text;
  }
  finish_message(ctx, reporter);
}

}  // namespace orlin::transfer
