// A plug-in client's readiness: asked after each connect and when managed
// interfaces are asked for while the plug-in is not ready, read from an
// integer ordinal, forgotten when the connection drops.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "client/remote_client.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_interfaces.h"
#include "tools/hvpeer/peer_objects.h"

namespace vt::testing {
namespace {

TEST(PluginClientReadiness, AskedAfterConnectAndForInterfacesUntilReady) {
  Peer peer;
  RefPtr<TCustomRemoteClient> parent(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  parent->Open();
  ASSERT_TRUE(parent->Connected());
  auto asked = [&] { return peer.LinesWith("IClientPlugin.WaitReady").size(); };

  // The server answers -1: an ordinal, not the text "True".
  RefPtr<TPluginClient> ready(new TPluginClient(parent, "one", hvpeer::kPluginStartMs));
  ready->Open();
  ASSERT_TRUE(ready->Connected());
  EXPECT_TRUE(ready->Ready());
  EXPECT_EQ(asked(), 1u);
  EXPECT_TRUE(ready->GetManagedInterfaces());
  EXPECT_TRUE(ready->GetManagedInterfaces());
  EXPECT_EQ(asked(), 1u);
  EXPECT_EQ(peer.LinesWith("managed interfaces").size(), 1u);

  // Not ready (answer 0): every question for the interfaces asks again and
  // fetches them anew.
  RefPtr<TPluginClient> starting(new TPluginClient(parent, "two", hvpeer::kPluginStartMs - 1));
  starting->Open();
  ASSERT_TRUE(starting->Connected());
  EXPECT_FALSE(starting->Ready());
  EXPECT_EQ(asked(), 2u);
  EXPECT_TRUE(starting->GetManagedInterfaces());
  EXPECT_TRUE(starting->GetManagedInterfaces());
  EXPECT_EQ(asked(), 4u);
  EXPECT_EQ(peer.LinesWith("managed interfaces").size(), 3u);

  // Without a wait time readiness is never asked.
  RefPtr<TPluginClient> unchecked(new TPluginClient(parent, "three", 0));
  unchecked->Open();
  ASSERT_TRUE(unchecked->Connected());
  EXPECT_TRUE(unchecked->GetManagedInterfaces());
  EXPECT_FALSE(unchecked->Ready());
  EXPECT_EQ(asked(), 4u);
}

TEST(PluginClientReadiness, ADroppedConnectionForgetsIt) {
  Peer peer;
  RefPtr<TCustomRemoteClient> parent(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  parent->Open();
  RefPtr<TPluginClient> plugin(new TPluginClient(parent, "one", hvpeer::kPluginStartMs));
  plugin->Open();
  ASSERT_TRUE(plugin->Ready());
  EXPECT_EQ(plugin->Client()->DoRequest(hvpeer::kDrop, Params({Variant(0)}), nullptr), 0);
  for (int i = 0; i < 1000 && plugin->Ready(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(plugin->Ready());
  // The next connect asks again.
  plugin->Open(true);
  EXPECT_TRUE(plugin->Ready());
  EXPECT_EQ(peer.LinesWith("IClientPlugin.WaitReady").size(), 2u);
}

}  // namespace
}  // namespace vt::testing
