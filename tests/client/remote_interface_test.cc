/*
 * Tests how remote interfaces are named, cached and called through a client connected to a local
 * test peer. The id text of an interface is its guid where one is given, or its name, and its
 * display name is bracketed only in the guid case. The client's Get hands out one cached
 * implementation per interface until Close, Reconnect or Close(true) clears or replaces the cache.
 * Calls either return the peer's packet, raise the server's exception, or give a failure value
 * without sending when there is no connection.
 */
#include "client/remote_interface.h"

#include <gtest/gtest.h>

#include "client/remote_client.h"
#include "server_client/halvora_interfaces.h"
#include "tests/client/client_fixture.h"

namespace vt::testing {
namespace {

// Opens a client on the given port and checks that it connected; EXPECT only records a failure, so
// the caller keeps running with an unconnected client.
RefPtr<TCustomRemoteClient> OpenRemote(const std::string& port) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", port, kHello));
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  return remote;
}

// Addressed by its name: it has no GUID.
class NamedOnly : public RemoteInterface {
 public:
  static constexpr RemoteInterfaceId kId{"NamedOnly", "{00000000-0000-0000-0000-000000000000}"};
  using RemoteInterface::RemoteInterface;
  int32_t Answer() { return Call<int32_t>("Answer"); }
  bool Flag() { return Call<bool>("Flag"); }
};

// An interface whose guid is empty falls back to its name as id text, as the IEmpty case checks.
TEST(RemoteInterfaceIds, GuidOrNameInIdAndDisplayName) {
  EXPECT_EQ(InterfaceIdText(IGlobalOptions::kId), "{936781F5-D672-4113-8D7E-1A4CFF434122}");
  EXPECT_EQ(InterfaceDisplayName(IGlobalOptions::kId), "<IGlobalOptions>");
  EXPECT_EQ(InterfaceIdText(NamedOnly::kId), "NamedOnly");
  EXPECT_EQ(InterfaceDisplayName(NamedOnly::kId), "NamedOnly");
  RemoteInterfaceId empty{"IEmpty", ""};
  EXPECT_EQ(InterfaceIdText(empty), "IEmpty");
}

// Two Gets of one interface must give one object and another interface a different one, so the
// factory caches two entries; Close empties it and the next Get builds a new implementation.
TEST(RemoteInterfaceFactory, SameImplementationUntilTheClientCloses) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  RefPtr<IGlobalOptions> a = remote->Get<IGlobalOptions>();
  RefPtr<IGlobalOptions> b = remote->Get<IGlobalOptions>();
  EXPECT_EQ(a.get(), b.get());
  EXPECT_NE(static_cast<void*>(remote->Get<IHalvoraServer>().get()), static_cast<void*>(a.get()));
  RefPtr<TRemoteSingeltonInterfaceFactory> factory = remote->Singletons();
  EXPECT_EQ(factory->CachedCount(), 2u);
  remote->Close();
  EXPECT_EQ(factory->CachedCount(), 0u);
  remote->Open();
  RefPtr<IGlobalOptions> c = remote->Get<IGlobalOptions>();
  EXPECT_NE(c.get(), a.get());
  // Reconnect empties it too; the final close frees the factory.
  remote->Reconnect("127.0.0.1", SharedPeerPort());
  // Reconnect cleared the cache as well, so this Get does not return c.
  EXPECT_NE(remote->Get<IGlobalOptions>().get(), c.get());
  remote->Close(true);
  // Close(true) replaces the factory itself, so Singletons() now returns a different object than
  // the one saved before.
  EXPECT_NE(remote->Singletons().get(), factory.get());
  // An implementation kept past the close still works once connected.
  remote->Open();
  // a was made by the factory freed above, yet its call still reaches the peer through the
  // reopened client.
  EXPECT_NE(a->GetOption("WebAccess"), nullptr);
}

TEST(RemoteInterfaceCalls, GetOptionReturnsThePeersPacket) {
  hvpeer::PeerSettings settings = Peer::Defaults();
  settings.web_access.use_ssl = -1;
  settings.web_access.https_port = 8443;
  settings.web_access.http_port = 8080;
  Peer peer(settings);
  RefPtr<TCustomRemoteClient> remote = OpenRemote(peer.port());
  PacketPtr web = remote->Get<IGlobalOptions>()->GetOption("WebAccess");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->GetPropValue("UseSSL").ToInt32(), -1);
  EXPECT_EQ(web->GetPropValue("HttpsPort").ToInt32(), 8443);
  EXPECT_EQ(web->GetPropValue("HttpPort").ToInt32(), 8080);
  // The peer logs every call, and exactly one matching line shows GetOption went out once, not
  // repeated.
  EXPECT_EQ(peer.LinesWith("IGlobalOptions.GetOption(text(9))").size(), 1u);
}

// NamedOnly goes out by its name, which the peer does not serve, so the reply is a server
// exception whose what() begins with the class in parentheses followed by a CRLF.
TEST(RemoteInterfaceCalls, ServerExceptionCarriesClassAndMessage) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote(SharedPeerPort());
  RefPtr<NamedOnly> named = remote->Get<NamedOnly>();
  try {
    named->Answer();
    FAIL() << "no exception";
  } catch (const EServerException& e) {
    EXPECT_EQ(e.ServerClassName(), "EInterfaceNotSupported");
    // The name went out as the interface id.
    EXPECT_NE(std::string(e.what()).find("NamedOnly"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).rfind("Server Exception (EInterfaceNotSupported) \r\n", 0), 0u)
        << e.what();
  }
}

// With auto-reconnect off and no Open, each call gives its type's failure value: -1 for an
// integer, false for a Boolean, null for a packet; the peer logs no request of that code, so
// nothing was sent.
TEST(RemoteInterfaceCalls, NotConnectedReturnsMinusOneWithoutSending) {
  Peer peer;
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", peer.port(), kHello));
  remote->SetAutoReconnect(false);
  RefPtr<NamedOnly> named = remote->Get<NamedOnly>();
  EXPECT_EQ(named->Answer(), -1);
  // Never true from a call that did not happen.
  EXPECT_FALSE(named->Flag());
  EXPECT_EQ(remote->Get<IGlobalOptions>()->GetOption("WebAccess"), nullptr);
  EXPECT_TRUE(peer.LinesWith("request 4114").empty());
}

}  // namespace
}  // namespace vt::testing
