#include "daemon/startup.h"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "auth/host_token_store.h"
#include "auth/keychain.h"
#include "auth/tls_roots.h"
#include "auth/token_broker.h"
#include "core/json.h"
#include "core/log.h"
#include "daemon/serve.h"
#include "store/sqlite_store.h"

namespace orlin::daemon {
namespace asio = boost::asio;

fs::path token_file_path(const fs::path& db_path) {
  const fs::path dir = db_path.has_filename() ? db_path.parent_path() : fs::path(".");
  return dir / std::string(kTokenFileName);
}

TokenStoreOpeners credential_token_store_openers(core::BlockingPool pool) {
  auto openers =
      auth::device_store_openers(std::make_shared<auth::SecretToolBackend>(), std::move(pool));
  return TokenStoreOpeners{std::move(openers.open_device), std::move(openers.open_file)};
}

namespace {

using OpenResult = Result<TokenStorePtr, std::string>;

// The opener as a task of its own, so that start-up can stop waiting for it.
asio::awaitable<OpenResult> open_device_on_pool(core::BlockingPool pool, TokenStoreOpeners openers,
                                                fs::path token_file, bool force_file) {
  co_return co_await core::run_blocking(
      pool, [openers = std::move(openers), token_file = std::move(token_file), force_file] {
        return openers.open_device(token_file, force_file);
      });
}

}  // namespace

asio::awaitable<TokenStores> choose_token_stores(fs::path db_path, bool allow_device,
                                                 bool force_file, TokenStoreOpeners openers,
                                                 core::BlockingPool pool, core::Clock& clock) {
  auto broker = auth::TokenBrokerRegistry::make(clock);
  if (!allow_device) {
    co_return TokenStores{true, nullptr, auth::OAuthTokenStoreRegistry::make(clock),
                          std::move(broker)};
  }

  const fs::path token_file = token_file_path(db_path);
  auto open_file = [&]() -> asio::awaitable<OpenResult> {
    co_return co_await core::run_blocking(
        pool, [open = openers.open_file, token_file] { return open(token_file); });
  };

  const auto ex = co_await asio::this_coro::executor;
  auto opener = core::spawn(ex, open_device_on_pool(pool, openers, token_file, force_file));
  auto waited = co_await core::with_timeout(clock, kDeviceTokenStoreOpenLimit, opener.join());
  OpenResult opened = fail(std::string());
  if (!waited) {
    // The abandoned opener is not waited for; whatever it returns later is dropped.
    log_line(LogComponent::Auth,
             "device token-store open exceeded 10s (locked keychain dialog?) \u2014 degrading to "
             "the plaintext file store (tokens preserved on disk; a later start re-runs "
             "migration)");
    opened = co_await open_file();
  } else if (!*waited) {
    log_line(LogComponent::Auth,
             "device token-store open task panicked: " + waited->error().message +
                 " \u2014 degrading to the plaintext file store (tokens "
                 "preserved on disk)");
    opened = co_await open_file();
  } else {
    opened = std::move(**waited);
  }

  const std::string quoted = core::json::quote_debug(token_file.string());
  if (!opened) {
    log_line(LogComponent::Engined, "device-local token store unavailable at " + quoted + ": " +
                                        opened.error() +
                                        " (standalone accounts will poll offline; brokered + "
                                        "IMAP unaffected)");
    co_return TokenStores{false, nullptr, nullptr, std::move(broker)};
  }
  log_line(LogComponent::Engined,
           "ORLIN_ALLOW_PLAINTEXT_TOKEN_STORE set \u2014 using a device-local token store "
           "at/near " +
               quoted +
               " (keychain-backed on macOS unless ORLIN_FORCE_FILE_TOKEN_STORE; plaintext-file "
               "fallback otherwise)" +
               (force_file ? " [FORCE-FILE]" : "") +
               ". Production uses the host-backed encrypted store.");
  co_return TokenStores{false, std::move(*opened), nullptr, std::move(broker)};
}

std::string store_open_failure_text(const fs::path& db_path, const store::StoreError& e) {
  return "failed to open store at " + core::json::quote_debug(db_path.string()) + ": " +
         e.display();
}

int store_open_failure_status(const store::StoreError& e) {
  switch (e.kind) {
    case store::StoreError::Kind::SchemaTooNew:
      return 78;
    case store::StoreError::Kind::KeyUnavailable:
      return 77;
    default:
      return 1;
  }
}

asio::awaitable<int> run_daemon(fs::path db_path, DaemonRuntime runtime) {
  // The public TLS roots are parsed once a process, from the system's whole certificate
  // bundle (40-70 ms here), on first use: by the first account's connection, which waits
  // for the store's open and its integrity check. Parsed beside the open instead, on another
  // thread of the pool; a connection that comes first waits for the one parse.
  asio::post(runtime.pool.executor(), [] { (void)auth::RootStore::public_roots(); });
  // Opening may retry and sleep between attempts: it runs on the blocking pool.
  auto opened = co_await core::run_blocking(runtime.pool,
                                            [db_path] { return store::MailStore::open(db_path); });
  if (!opened) {
    log_line(LogComponent::Engined, store_open_failure_text(db_path, opened.error()));
    co_return store_open_failure_status(opened.error());
  }
  co_return co_await serve_store(std::move(*opened), std::move(db_path), runtime);
}

}  // namespace orlin::daemon
