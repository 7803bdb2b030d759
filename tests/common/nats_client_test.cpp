#include <nats/nats.h>

#include <gtest/gtest.h>

#include <string>

#include "support/listener.hpp"

namespace lumo {
namespace {

// The linked client is the version its header describes, and a connection to
// a loopback port where no server listens ends at once as "no server".
TEST(NatsClient, LinkedVersionRefusedConnectionIsNoServer) {
  EXPECT_STREQ(nats_GetVersion(), NATS_VERSION_STRING);
  EXPECT_EQ(nats_GetVersionNumber(), static_cast<uint32_t>(NATS_VERSION_NUMBER));
  EXPECT_TRUE(nats_CheckCompatibility());

  const std::string url = "nats://" + testing_support::refusing_address();
  natsConnection* connection = nullptr;
  const natsStatus status = natsConnection_ConnectTo(&connection, url.c_str());
  EXPECT_EQ(status, NATS_NO_SERVER) << url << ": " << natsStatus_GetText(status);
  EXPECT_EQ(connection, nullptr);
  natsConnection_Destroy(connection);
  nats_Close();
}

}  // namespace
}  // namespace lumo
