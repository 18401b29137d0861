#pragma once
// What the push tests share: a loopback PKI whose root the relay transport trusts, and a
// loop that runs the test's io_context until a condition holds.

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "auth/account_trust.h"
#include "rest/https_client.h"
#include "testing/net_peers.h"

namespace orlin::push::test {

struct LoopbackPki {
  testing::TestPki pki = testing::TestPki::make("Push relay");
  testing::TestCert leaf() const {
    testing::CertSpec spec;
    spec.ip_addresses = {"127.0.0.1"};
    return pki.leaf(spec, true);
  }
  // The relay's HTTPS client with the test root as an extra authority.
  std::shared_ptr<rest::TlsHttpsTransport> tls() const {
    auth::AccountTrustWire wire;
    wire.custom_ca_pem = pki.root.pem();
    auto trust = std::make_shared<const auth::AccountTrust>(*auth::AccountTrust::from_wire(wire));
    auto transport = std::make_shared<rest::TlsHttpsTransport>();
    transport->with_trust(trust);
    return transport;
  }
};

// Runs handlers until `done()` holds; false when it still does not after a minute of wall
// time (only a broken test gets there: every wait it covers is a loopback exchange).
inline bool pump_until(boost::asio::io_context& ctx, const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    ctx.restart();
    ctx.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace orlin::push::test
