// Commands served by the read loop before the engine is asked, answered here only when one reaches
// it.
#include <utility>

#include "core/log.h"
#include "core/quarantine.h"
#include "core/rules/local_rule.h"
#include "daemon/engine_handler.h"

namespace orlin::daemon {

using namespace engine_detail;
using store::MailStore;
using store::StoreError;
using store::StoreResult;

// Answers commands that the daemon's read loop normally serves, so a command that gets this far is
// told where it belongs. None of these overloads reads the store or looks at the account. They
// build a reply that carries the request id, emit it to the sink and finish with Handled, which
// leaves the caller nothing to route. Push and export commands share served_elsewhere, while
// commands with a result event of their own get that event with its error or reason filled in.
Engine::Handler::Effect Engine::Handler::operator()(cc::SetPushRelayCredential c) {
  return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
}

Engine::Handler::Effect Engine::Handler::operator()(cc::StartCloudPush c) {
  return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
}

Engine::Handler::Effect Engine::Handler::operator()(cc::StopCloudPush c) {
  return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
}

Engine::Handler::Effect Engine::Handler::operator()(cc::CloudPushLifecycle c) {
  return served_elsewhere(c.request_id, "cloud push is handled by the daemon read loop");
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ExportMbox c) {
  return served_elsewhere(c.request_id, "export is served by the daemon read loop");
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListAttachments c) {
  // The explanation travels in a page event, so a client matching pages by request id still gets
  // an answer of the type it waits for.
  ev::AttachmentIndexPage page;
  page.request_id = c.request_id;
  page.reason = "the attachment index is served by the daemon read loop";
  sink.emit(std::move(page));
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListSnoozed c) {
  sink.emit(ev::Snoozed{c.request_id, {}, "list_snoozed is served by the daemon read loop"});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ListLabelCatalog c) {
  // The catalog is nullopt rather than empty, which keeps "not answered" apart from "no labels".
  sink.emit(ev::LabelCatalog{c.request_id, std::nullopt,
                             "list_label_catalog is served by the daemon read loop"});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::ProbeStoreWrite c) {
  sink.emit(ev::StoreWriteProbe{c.request_id, false, 0,
                                "the write probe is served by the daemon read loop"});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::SearchLocal c) {
  // Unavailable, and not the zero in hits, is what tells the client that no search ran. The query
  // is echoed and the time comes from the engine's clock.
  core::SearchMeta meta;
  meta.status = core::SearchStatus::Unavailable;
  meta.source = "local_fts";
  meta.query = std::move(c.query);
  meta.hits = 0;
  meta.answered_at_ms = e.now_ms();
  meta.error = "local search is served by the daemon read loop";
  sink.emit(ev::LocalSearchResults{c.request_id, std::move(meta), {}});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::QueryEvidence c) {
  sink.emit(ev::EvidenceResults{
      c.request_id, false, "evidence queries are served by the daemon read loop", std::nullopt});
  co_return fx::Handled{};
}

Engine::Handler::Effect Engine::Handler::operator()(cc::GetMessageTimeline c) {
  sink.emit(ev::MessageTimelineResult{
      c.request_id, false, "message timelines are served by the daemon read loop", std::nullopt});
  co_return fx::Handled{};
}

}  // namespace orlin::daemon
