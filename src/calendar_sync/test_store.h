#pragma once
// A real encrypted store in a temporary directory, behind the daemon's guard, with its
// blocking jobs run on the test's own context.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "calendar_sync/records.h"
#include "store/sqlite_store.h"
#include "store/store_key.h"
#include "testing/async.h"
#include "testing/net_peers.h"

namespace orlin::calendar_sync::testsupport {

inline std::unique_ptr<store::SqliteMailStore> open_store(const testing::TempDir& dir) {
  auto key = store::StoreKey::from_hex(std::string(64, 'a'));
  EXPECT_TRUE(key);
  auto s = store::SqliteMailStore::open_with_key(dir.path() / "mail.db", &*key);
  EXPECT_TRUE(s) << s.error().display();
  return std::move(*s);
}

struct StoreFixture {
  testing::TempDir dir;
  boost::asio::io_context ctx;
  writer::SharedStore shared = std::make_shared<writer::GuardedStore>(open_store(dir));
  LockingCalPersist persist{shared, core::BlockingPool(ctx.get_executor())};

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto h = core::spawn(ctx.get_executor(), std::move(task));
    auto out = testing::drive(ctx, h);
    EXPECT_TRUE(out && *out) << "the task did not finish";
    return std::move(**out);
  }
  // Direct store access for setting up and checking (no task in flight).
  template <class F>
  auto with(F f) {
    return shared->with_lock(f);
  }
};

}  // namespace orlin::calendar_sync::testsupport
