/*
 * Exercises the socket layer piece by piece. It covers the mapping of domain and type enumerations
 * to system numbers, host, port and protocol lookup, and building addresses from literals and
 * names. It also covers handle events, a failed socket call, and send, receive, line and select
 * behaviour over real loopback connections, as well as datagrams and IPv6. The connected cases
 * share a fixture that connects a client to a LoopbackListener and accepts the peer on the test
 * thread, so no server thread is involved.
 */
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/resolver.h"
#include "tests/transport/loopback.h"

namespace vt {
namespace {

using testing::LoopbackListener;

TEST(SocketTest, DomainAndTypeNumbers) {
  // Indexed by the domain value itself, from pfUnspec through pfMax. A repeated entry means two
  // enumerators map to the same system number.
  const int expected[] = {0,  1,  2,  3,  4,  5,  6,  6,  7,  7,  8,  9,  10,
                          11, 12, 13, 14, 15, 16, 18, 19, 20, 21, 22, 23, 32};
  for (int d = pfUnspec; d <= pfMax; ++d)
    EXPECT_EQ(MapDomain(static_cast<TSocketDomain>(d)), expected[d]) << d;
  EXPECT_EQ(MapSockType(stStream), 1);
  EXPECT_EQ(MapSockType(stSeqPacket), 5);
}

TEST(SocketTest, HostAddressResolution) {
  struct Case {
    TSocketDomain domain;
    std::string host;
    std::string text;
    int family;
  };
  // An empty host gives the wildcard address of the socket's own domain. Literals come back
  // unchanged with the family they imply, even an IPv6 literal on a pfInet socket. Only a name
  // goes through a lookup.
  const Case cases[] = {
      {pfInet, "", "0.0.0.0", kFamilyInet},
      {pfInet6, "", "0::", kFamilyInet6},
      {pfInet, "127.0.0.1", "127.0.0.1", kFamilyInet},  // literal, no lookup
      {pfInet, "127.1", "127.1", kFamilyInet},          // inet_addr's short form
      {pfInet, "::1", "::1", kFamilyInet6},
      {pfInet, "fe80::1%2", "fe80::1%2", kFamilyInet6},
      {pfInet, "localhost", "127.0.0.1", kFamilyInet},  // from the hosts file
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    TIpSocket socket;
    socket.SetDomain(c.domain);
    // Preset to -1 so that a call which never sets the family fails the check.
    int family = -1;
    EXPECT_EQ(socket.LookupHostAddr(c.host, family), c.text);
    EXPECT_EQ(family, c.family);
  }
}

TEST(SocketTest, SocketAddressOfLiterals) {
  TIpSocket socket;
  // The port text is parsed to a number, and the address bytes are stored in the order they are
  // written: 127 first, 2 last.
  SocketAddress v4 = socket.GetSocketAddr("127.0.0.2", "12009");
  EXPECT_EQ(v4.family, kFamilyInet);
  EXPECT_EQ(v4.port, 12009);
  EXPECT_EQ(v4.address[0], 127);
  EXPECT_EQ(v4.address[3], 2);
  // An empty port gives 0, and "::1" sets only the last of the 16 address bytes.
  SocketAddress v6 = socket.GetSocketAddr("::1", "");
  EXPECT_EQ(v6.family, kFamilyInet6);
  EXPECT_EQ(v6.port, 0);
  EXPECT_EQ(v6.address[15], 1);
}

TEST(ResolverTest, FirstAddressOrNothing) {
  struct Case {
    std::string host;
    AddressFamilies families;
    std::string text;  // empty: nothing
    int family;
  };
  const Case cases[] = {
      {"127.0.0.2", AddressFamilies::kAny, "127.0.0.2", kFamilyInet},
      {"127.1", AddressFamilies::kIpv4, "127.0.0.1", kFamilyInet},  // the resolver's parsing
      {"localhost", AddressFamilies::kIpv4, "127.0.0.1", kFamilyInet},
      {"::1", AddressFamilies::kAny, "::1", kFamilyInet6},
      {"::1", AddressFamilies::kIpv4, "", 0},
      {"", AddressFamilies::kAny, "", 0},
      {"no-such-host.invalid", AddressFamilies::kAny, "", 0},
      {std::string("127.0.0.2\0.invalid", 18), AddressFamilies::kAny, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    const std::optional<SocketAddress> found = ResolveHost(c.host, c.families);
    ASSERT_EQ(found.has_value(), !c.text.empty());
    if (!found) continue;
    EXPECT_EQ(AddressText(*found), c.text);
    EXPECT_EQ(found->family, c.family);
    // The resolver fills in the address only, never a port.
    EXPECT_EQ(found->port, 0);
  }
}

TEST(SocketTest, SocketAddressOfNames) {
  TIpSocket socket;
  SocketAddress named = socket.GetSocketAddr("localhost", "12009");
  EXPECT_EQ(named.port, 12009);
  // localhost may resolve to either family on a given system, so either loopback form is accepted.
  EXPECT_TRUE(named.family == kFamilyInet ? named.address[0] == 127 : named.address[15] == 1);
  // An unknown name is the "none" address, so that the connect fails.
  SocketAddress unknown = socket.GetSocketAddr("no-such-host.invalid", "1");
  EXPECT_EQ(unknown.family, kFamilyInet);
  // Every byte of the address is 0xFF, checked at the first and last byte.
  EXPECT_EQ(unknown.address[0], 0xFF);
  EXPECT_EQ(unknown.address[3], 0xFF);
  // The zone of a link-local literal stays with the address.
  EXPECT_EQ(socket.GetSocketAddr("fe80::1%2", "").scope_id, 2u);
}

TEST(SocketTest, PortLookup) {
  // Empty text gives 0 and digits are parsed. Anything else is looked up as a service name. Text
  // that is neither a number nor a known service throws, including digits mixed with letters and a
  // lone space.
  EXPECT_EQ(TIpSocket::LookupPort(""), 0);
  EXPECT_EQ(TIpSocket::LookupPort("8080"), 8080);
  EXPECT_EQ(TIpSocket::LookupPort("http"), 80);  // a registered service
  for (const char* bad : {"x8z", "80x", " "}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(TIpSocket::LookupPort(bad), std::invalid_argument);
  }
  EXPECT_EQ(TIpSocket::LookupProtocol("tcp"), 6);
  // Unlike ports, an unknown protocol name gives 0 instead of throwing.
  EXPECT_EQ(TIpSocket::LookupProtocol("no-such-protocol"), 0);
}

TEST(SocketTest, HandleEventsAndDomainChangeClose) {
  TCustomIpClient socket;
  std::vector<std::string> events;
  socket.SetOnCreateHandle([&](TBaseSocket&) { events.push_back("create"); });
  socket.SetOnDestroyHandle([&](TBaseSocket&) { events.push_back("destroy"); });
  // The qualified call runs the base-class Open, bypassing any override in the client class, so
  // only a bare handle is made.
  socket.TBaseSocket::Open();  // a handle without a connection
  ASSERT_TRUE(socket.Active());
  socket.SetDomain(pfInet);  // unchanged: stays open
  EXPECT_TRUE(socket.Active());
  // A change of domain on an open socket closes it and leaves no handle behind. The event list
  // shows exactly one create followed by one destroy.
  socket.SetDomain(pfInet6);  // changed: closes
  EXPECT_FALSE(socket.Active());
  EXPECT_EQ(socket.Handle(), kInvalidSocket);
  EXPECT_EQ(events, (std::vector<std::string>{"create", "destroy"}));
}

TEST(SocketTest, FailedSocketCallLeavesItInactive) {
  TBaseSocket socket;
  std::vector<int> errors;
  bool created = false;
  socket.SetOnError([&](TBaseSocket&, int code) { errors.push_back(code); });
  socket.SetOnCreateHandle([&](TBaseSocket&) { created = true; });
  socket.SetDomain(pfInet);
  socket.SetSockType(stStream);
  socket.SetProtocol(17);  // UDP with a stream socket: refused
  // Open is expected to report one error through OnError and never fire OnCreateHandle, leaving
  // the socket inactive.
  socket.Open();
  EXPECT_FALSE(socket.Active());
  EXPECT_FALSE(created);
  EXPECT_EQ(errors.size(), 1u);
  // Operations on it fail without raising.
  bool readable = false;
  // On the inactive socket, Select returns false and ReceiveBuf returns -1.
  EXPECT_FALSE(socket.Select(&readable, nullptr, nullptr, 0));
  char byte;
  EXPECT_EQ(socket.ReceiveBuf(&byte, 1), -1);
}

class ConnectedSockets : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(listener_.ok());
    client_.SetRemoteHost("127.0.0.1");
    client_.SetRemotePort(listener_.port());
    // Installed before Connect, so errors from any later call on the client are recorded for the
    // send-failure test.
    client_.SetOnError([this](TBaseSocket&, int code) { errors_.push_back(code); });
    ASSERT_TRUE(client_.Connect());
    // The connect has already completed, so the blocking Accept on this same thread returns with
    // the queued connection at once.
    ASSERT_TRUE(listener_.Accept(peer_));
  }
  // Loops because TCP may deliver the bytes in pieces. On close or error it stops early and
  // returns a shorter string.
  std::string PeerReceive(size_t count) {
    std::string out(count, '\0');
    size_t got = 0;
    while (got < count) {
      int n = peer_.ReceiveBuf(out.data() + got, static_cast<int>(count - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    out.resize(got);
    return out;
  }

  LoopbackListener listener_;
  TCustomIpClient client_;
  TCustomIpClient peer_;
  std::vector<int> errors_;
};

TEST_F(ConnectedSockets, AcceptedPeerKnowsTheRemoteEnd) {
  EXPECT_TRUE(peer_.Connected());
  EXPECT_EQ(peer_.RemoteHost(), "127.0.0.1");
  // The peer sees the client's port chosen by the system, so it is never "0".
  EXPECT_NE(peer_.RemotePort(), "0");
  EXPECT_EQ(peer_.Domain(), pfInet);
}

TEST_F(ConnectedSockets, SendHandlerMayLowerTheCount) {
  // The handler cuts len to 3, so SendBuf and the byte counter both report 3 of 6 bytes. "abc!" at
  // the peer shows that "def" never went out. Passing nullptr removes the handler.
  client_.SetOnSend([](TBaseSocket&, void*, int& len) { len = 3; });
  EXPECT_EQ(client_.SendBuf("abcdef", 6), 3);
  EXPECT_EQ(client_.BytesSent(), 3u);
  client_.SetOnSend(nullptr);
  EXPECT_EQ(client_.SendBuf("!", 1), 1);
  EXPECT_EQ(PeerReceive(4), "abc!");
}

TEST_F(ConnectedSockets, ReceiveHandlerChangesResultAndCounter) {
  ASSERT_EQ(client_.SendBuf("hello", 5), 5);
  // Five bytes arrived, yet the handler's len of 2 becomes both the result and the counter.
  peer_.SetOnReceive([](TBaseSocket&, void*, int& len) { len = 2; });
  ASSERT_TRUE(peer_.WaitForData(5000));
  char buf[16];
  EXPECT_EQ(peer_.ReceiveBuf(buf, sizeof(buf)), 2);
  EXPECT_EQ(peer_.BytesReceived(), 2u);
}

TEST_F(ConnectedSockets, LinesAcrossPeekBuffers) {
  std::string long_line(700, 'x');  // longer than one 511-byte peek
  std::string text = "first\r\n" + long_line + "\r\nlast";
  ASSERT_EQ(client_.SendBuf(text.data(), static_cast<int>(text.size())),
            static_cast<int>(text.size()));
  // Closing the client makes the end of stream visible. That lets the final "last", which has no
  // CR LF, come back as a line, and then an empty string once nothing remains.
  client_.Close();
  ASSERT_TRUE(peer_.WaitForData(5000));
  EXPECT_EQ(peer_.Receiveln(), "first");
  EXPECT_EQ(peer_.Receiveln(), long_line);
  EXPECT_EQ(peer_.Receiveln(), "last");  // the end of the stream ends a line
  EXPECT_EQ(peer_.Receiveln(), "");
}

TEST_F(ConnectedSockets, WaitForDataAndSelect) {
  // No data has been sent yet, so a zero wait returns false at once.
  EXPECT_FALSE(peer_.WaitForData(0));
  bool readable = true, writable = false;
  auto start = std::chrono::steady_clock::now();
  // readable is preset to true to show that a timed-out Select clears it. 150 ms instead of 200
  // leaves room for a coarse timer.
  EXPECT_FALSE(peer_.Select(&readable, nullptr, nullptr, 200));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  EXPECT_FALSE(readable);
  // A timeout of -1 waits without limit, and a fresh connection is writable at once, so this
  // returns.
  EXPECT_TRUE(peer_.Select(nullptr, &writable, nullptr, -1));
  EXPECT_TRUE(writable);
  client_.Close();  // readable, but nothing to peek
  // After the client's close, the peek finds 0 bytes, so WaitForData is false. Select still
  // reports the socket readable.
  EXPECT_FALSE(peer_.WaitForData(5000));
  EXPECT_TRUE(peer_.Select(&readable, nullptr, nullptr, 0));
  EXPECT_TRUE(readable);
}

TEST_F(ConnectedSockets, SendAfterThePeerWentFailsWithoutSignal) {
  peer_.Close();
  std::string block(65536, 'z');
  int rc = 0;
  // The first sends may still be taken by the local buffer.
  for (int i = 0; i < 100 && rc >= 0; ++i)
    rc = client_.SendBuf(block.data(), static_cast<int>(block.size()));
  EXPECT_EQ(rc, -1);
  EXPECT_FALSE(errors_.empty());
}

TEST(SocketTest, DatagramsOverLoopback) {
  TIpSocket receiver;
  receiver.SetSockType(stDgram);
  receiver.SetLocalHost("127.0.0.1");
  receiver.SetLocalPort("0");
  receiver.Open();
  // A datagram socket only binds, with no listen. Port "0" picks a free port, read back through
  // BoundPort.
  ASSERT_TRUE(receiver.BindLocal());
  TIpSocket sender;
  sender.SetSockType(stDgram);
  // The sender is never bound, so the system chooses its source address and port on the first
  // SendTo.
  sender.Open();
  ASSERT_TRUE(sender.Active());
  SocketAddress to = sender.GetSocketAddr("127.0.0.1", std::to_string(receiver.BoundPort()));
  EXPECT_EQ(sender.SendTo("datagram", 8, to), 8);
  EXPECT_EQ(sender.BytesSent(), 8u);
  // Not WaitForData: Windows refuses a one-byte peek of a longer datagram.
  bool readable = false;
  ASSERT_TRUE(receiver.Select(&readable, nullptr, nullptr, 5000));
  ASSERT_TRUE(readable);
  char buf[32];
  SocketAddress from;
  // ReceiveFrom fills from with the sender's address, here an IPv4 loopback address.
  EXPECT_EQ(receiver.ReceiveFrom(buf, sizeof buf, from), 8);
  EXPECT_EQ(std::string(buf, 8), "datagram");
  EXPECT_EQ(from.family, kFamilyInet);
  EXPECT_EQ(from.address[0], 127);
  EXPECT_EQ(receiver.BytesReceived(), 8u);
}

TEST(SocketTest, IpV6Loopback) {
  LoopbackListener listener("::1");
  // Without a usable ::1 the listener cannot open, so the test is skipped and not failed.
  if (!listener.ok()) GTEST_SKIP() << "no IPv6 loopback here";
  TCustomIpClient client;
  client.SetRemoteHost("::1");
  client.SetRemotePort(listener.port());
  ASSERT_TRUE(client.Connect());
  // The domain follows from the remote literal once connected, so it becomes pfInet6 although it
  // was never set.
  EXPECT_EQ(client.Domain(), pfInet6);
  TCustomIpClient peer;
  ASSERT_TRUE(listener.Accept(peer));
  EXPECT_EQ(peer.RemoteHost(), "::1");
  ASSERT_EQ(client.SendBuf("6", 1), 1);
  char byte = 0;
  ASSERT_TRUE(peer.WaitForData(5000));
  EXPECT_EQ(peer.ReceiveBuf(&byte, 1), 1);
  EXPECT_EQ(byte, '6');
}

}  // namespace
}  // namespace vt
