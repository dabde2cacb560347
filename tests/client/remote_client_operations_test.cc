// Operations of the client and the remote client beyond the everyday
// requests: request 4328, asynchronous requests of the client itself, the
// typed reply readers, interface calls built for sending later, the
// remembered proxy, the event manager's release, the busy and object
// counts, and the main thread's wait through a host program's dialog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "client/async_request.h"
#include "client/client_events.h"
#include "client/remote_client.h"
#include "client/remote_object.h"
#include "client/wait_handler.h"
#include "platform/thread.h"
#include "tests/client/client_fixture.h"
#include "tools/hvpeer/peer_objects.h"
#include "tools/hvpeer/peer_requests.h"

namespace vt::testing {
namespace {

// Opens a remote client on the given port, by default the shared peer. It uses EXPECT rather than
// ASSERT, so it returns the client even when the connect failed.
RefPtr<TCustomRemoteClient> OpenRemote(const std::string& port = SharedPeerPort()) {
  RefPtr<TCustomRemoteClient> remote(new TCustomRemoteClient("127.0.0.1", port, kHello));
  remote->Open();
  EXPECT_TRUE(remote->Connected());
  return remote;
}

TEST(RemoteClientOperations, TextPairAndRequestsMadeThroughTheRemoteClient) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote();
  std::string text = "unchanged";
  int32_t number = -9;
  // TextPair joins the two texts and also returns the length of the result: "ab" + "cde" gives
  // "abcde" and 5.
  ASSERT_TRUE(remote->TextPair("ab", "cde", text, number));
  EXPECT_EQ(text, "abcde");
  EXPECT_EQ(number, 5);

  // The client's own asynchronous request runs to completion inside Execute. Finished is already
  // true and the reply holds the string "result".
  RefPtr<IAsyncRemoteRequest> job = remote->NewAsyncRequest(0, 9, 0);
  ASSERT_TRUE(job);
  ASSERT_TRUE(job->Execute());
  EXPECT_TRUE(job->Finished());
  ASSERT_TRUE(job->GetReply());
  EXPECT_EQ(job->GetReply()->GetAsStr(), "result");

  // InvokeRequest only builds the request for sending later, with code kRqInvoke and one expected
  // reply value. Once closed with auto-reconnect off, it builds one with code 0. TextPair then
  // fails and leaves its outputs untouched.
  const TClientRequest call = remote->InvokeRequest("{GUID}", "Method", {Variant(1)});
  EXPECT_EQ(call.Code, kRqInvoke);
  EXPECT_EQ(call.ReplyLen, 1);
  remote->SetAutoReconnect(false);
  remote->Close();
  EXPECT_EQ(remote->InvokeRequest("{GUID}", "Method", {Variant(1)}).Code, 0u);
  EXPECT_FALSE(remote->TextPair("a", "b", text, number));
  EXPECT_EQ(text, "abcde");
}

TEST(RemoteRequestReaders, TypedFormsWithAndWithoutParameters) {
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  auto echo = [&] { return client->NewRequest(0, hvpeer::kEcho, 0); };
  // A fresh echo request serves each reader. The typed readers return the first value echoed back,
  // so "x" wins over "y". AsIs keeps a nested packet as a value that unpacks back to its 2 items.
  EXPECT_DOUBLE_EQ(echo()->AsDateTime({Variant(45000.5)}, -1), 45000.5);
  EXPECT_EQ(echo()->AsString({Variant("x"), Variant("y")}, "none"), "x");
  EXPECT_EQ(echo()->AsInteger({Variant(int32_t{12})}, -1), 12);
  EXPECT_TRUE(echo()->AsBoolean({Variant(true)}, false));
  PacketPtr nested = Params({Variant(int32_t{1}), Variant("two")});
  const Variant as_is = echo()->AsIs({PacketAsValue(nested.get())});
  PacketPtr back;
  ASSERT_TRUE(TryVarAsPacket(as_is, back));
  EXPECT_EQ(back->GetCount(), 2);
  // A request that cannot run: the defaults, 0 for a variant with
  // parameters and empty without.
  RefPtr<IRemoteRequest> failing = client->NewRequest(0, -1, 0);
  // The forms without parameters take only the default and return it unchanged when the request
  // fails.
  EXPECT_DOUBLE_EQ(failing->AsDateTime(7.25), 7.25);
  EXPECT_TRUE(failing->AsVariant().IsEmpty());
  EXPECT_EQ(client->NewRequest(0, -1, 0)->AsVariant({Variant(1)}).ToInt32(), 0);
  EXPECT_TRUE(client->NewRequest(0, -1, 0)->AsIs().IsEmpty());
}

// Proxying is read from the first value of ServerInformation, a packet whose "Proxied" property
// reads "True". After Close and Open(true) the proxy is still in use, so its settings are kept.
// After CloseProxy the next connect is direct again.
TEST(RemoteClientOperations, ProxySettingsAreKeptAcrossReconnects) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote();
  auto proxied = [&] {
    PacketPtr info = remote->ServerInformation();
    PacketPtr values = info && info->GetCount() > 0 ? info->GetAsPacket() : nullptr;
    return values && values->GetPropValue("Proxied").ToString() == "True";
  };
  EXPECT_FALSE(proxied());
  ASSERT_EQ(remote->OpenProxy("127.0.0.3", "12009", kHello, hvpeer::kProxyClass), 0);
  EXPECT_TRUE(proxied());
  remote->Close();
  remote->Open(true);
  ASSERT_TRUE(remote->Connected());
  EXPECT_TRUE(remote->Client()->ProxyEnabled());
  EXPECT_TRUE(proxied());
  EXPECT_EQ(remote->CloseProxy(), 0);
  remote->Close();
  remote->Open(true);
  EXPECT_FALSE(remote->Client()->ProxyEnabled());
  EXPECT_FALSE(proxied());
}

TEST(RemoteClientOperations, CountsBusyAndEventRelease) {
  RefPtr<TCustomRemoteClient> remote = OpenRemote();
  // Each TCustomRemoteObj counts while it exists: constructing two gives 2, and releasing one
  // drops the count to 1.
  EXPECT_EQ(remote->GetRemoteObjectsCount(), 0u);
  RefPtr<TCustomRemoteObj> a(new TCustomRemoteObj(remote, 51));
  RefPtr<TCustomRemoteObj> b(new TCustomRemoteObj(remote, 52));
  EXPECT_EQ(remote->GetRemoteObjectsCount(), 2u);
  a = nullptr;
  EXPECT_EQ(remote->GetRemoteObjectsCount(), 1u);
  b = nullptr;

  EXPECT_FALSE(remote->Busy());
  remote->Client()->SetTimeOut(10000);
  // A held request on another thread with a 10 s time-out. Busy is polled for up to about 10 s,
  // until the request is waiting in the table.
  std::future<int32_t> held = std::async(std::launch::async, [&] {
    return remote->Client()->DoRequest(hvpeer::kHold, nullptr, NewPacket());
  });
  for (int i = 0; i < 2000 && !remote->Busy(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(remote->Busy());
  // With auto-reconnect off, Close ends the held request instead of retrying it. The request must
  // come back within 10 s.
  remote->SetAutoReconnect(false);
  remote->Close();
  ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // Busy from the moment the request waits in the table: the close may
  // still meet its frame on the way out, and then the send is what failed.
  const int32_t held_code = held.get();
  EXPECT_TRUE(held_code == kCcNotConnected || held_code == kCcSendFailed) << held_code;
  EXPECT_FALSE(remote->Busy());

  remote->Open(true);
  // Subscribing makes the event manager exist. CloseEvents releases it, and Unsubscribe still runs
  // afterwards without one.
  RefPtr<TSimpleClientEventSubscriber> subscriber = TSimpleClientEventSubscriber::Create(
      remote.get(), 77, [](TCustomRemoteClient*, int32_t, const PacketPtr&) {}, false);
  EXPECT_TRUE(remote->EventManager());
  remote->CloseEvents();
  EXPECT_FALSE(remote->EventManager());
  subscriber->Unsubscribe();
}

class CountingDialog : public WaitDialog {
 public:
  explicit CountingDialog(bool give_up) : give_up_(give_up) {}
  bool Waiting(uint32_t, uint32_t max_wait_ms) override {
    ++waiting;
    max_wait = max_wait_ms;
    return give_up_;
  }
  void WaitEnded() override { ++ended; }
  std::atomic<int> waiting{0}, ended{0};
  std::atomic<uint32_t> max_wait{0};

 private:
  const bool give_up_;
};

TEST(ClientWaitHandler, TheHostsDialogSeesLongMainThreadWaits) {
  // With no dialog service set, constructing a TClientWaitHandler throws the exception checked
  // below.
  SetWaitDialogService(nullptr);
  RefPtr<TCustomClient> client = OpenClient(SharedPeerPort());
  try {
    TClientWaitHandler handler(client);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Missing WaitDialogHandler.");
  }
  ASSERT_TRUE(IsMainThread());

  auto patient = std::make_shared<CountingDialog>(false);
  SetWaitDialogService(patient);
  {
    // Waits longer than the handler's 50 ms reach the dialog. A 300 ms sleep shows it and ends it
    // exactly once. A quick server-info request afterwards leaves ended at 1.
    TClientWaitHandler handler(client, 50);
    PacketPtr reply = NewPacket();
    EXPECT_EQ(client->DoRequest(hvpeer::kSleep, Params({Variant(int32_t{300})}), reply), 0);
    EXPECT_EQ(reply->GetAsInt(), 300);
    EXPECT_GT(patient->waiting.load(), 0);
    EXPECT_EQ(patient->ended.load(), 1);
    EXPECT_GT(patient->max_wait.load(), 0u);
    // A short wait shows nothing.
    EXPECT_EQ(client->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
    EXPECT_EQ(patient->ended.load(), 1);
  }

  // The user gives up: the request ends failed, as after a time-out.
  auto impatient = std::make_shared<CountingDialog>(true);
  SetWaitDialogService(impatient);
  {
    TClientWaitHandler handler(client, 50);
    // The impatient dialog answers true on its first call. The request then ends with
    // kCcNotConnected after a single Waiting and one WaitEnded.
    EXPECT_EQ(client->DoRequest(hvpeer::kSleep, Params({Variant(int32_t{2000})}), NewPacket()),
              kCcNotConnected);
    EXPECT_EQ(impatient->waiting.load(), 1);
    EXPECT_EQ(impatient->ended.load(), 1);
  }
  // The service is cleared so later tests wait without a dialog. A new client is opened because
  // the abandoned request broke the old connection.
  SetWaitDialogService(nullptr);
  // Without the handler the client waits as before (it was reconnected).
  RefPtr<TCustomClient> again = OpenClient(SharedPeerPort());
  EXPECT_EQ(again->DoRequest(hvpeer::kServerInfo, nullptr, NewPacket()), 0);
}

}  // namespace
}  // namespace vt::testing
