#pragma once
// A wake-up signal one task raises and another waits on, such as the interrupt that ends an
// IDLE wait early. notify() may be called from any thread and never blocks; a notification
// given while nobody waits stays pending (one at most) and ends the next wait at once.
// One waiter at a time.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/runtime.h"

namespace orlin::imap {

class WakeSignal {
 public:
  explicit WakeSignal(const boost::asio::any_io_executor& ex)
      : channel_(core::make_channel<bool>(ex, 1)) {}

  void notify() { (void)channel_.sender.try_send(true); }

  // Consumes one notification, waiting for it. Cancelling the wait consumes nothing.
  boost::asio::awaitable<void> wait() { (void)co_await channel_.receiver.recv(); }

  // Consumes a pending notification without waiting; true when there was one.
  bool take_pending() { return channel_.receiver.try_recv().has_value(); }

 private:
  core::Channel<bool> channel_;
};

}  // namespace orlin::imap
