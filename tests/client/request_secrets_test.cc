// What counts as secret in a request, how parameters show in diagnostics,
// and how quoted secrets are taken out of a server's texts.
#include "client/request_secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/client_errors.h"
#include "packets/packet.h"

namespace vt {
namespace {

// A fixed interface id placed in every call packet built below; it comes back in the secret-text
// and diagnostic results.
constexpr char kGuid[] = "{3A4FA2E1-2E9A-4B2C-BB2D-571E087C3AE2}";

// Parameters as one flat packet of values, the form of login-style requests.
PacketPtr Flat(const TVariantArray& values) { return NewPacketOfVars(values, true); }

// An interface call as the client sends it: the call tag, the guid, then the method and its
// arguments nested as one value.
PacketPtr Call(const std::string& method, const TVariantArray& args) {
  PacketPtr p = NewPacket();
  p->Put(Variant(kInterfaceCallTag));
  p->Put(Variant(std::string(kGuid)));
  PacketPtr call = NewPacketOfVars(method, args, true);
  p->Put(PacketAsValue(call.get()));
  return p;
}

// As the client wraps a request for an object: handle, code, parameters flat.
PacketPtr ForObject(int32_t handle, uint32_t code, const PacketPtr& params) {
  // The code goes in as int32 here but as uint16 in ForProxy; the cases below check that the inner
  // login is found in both forms.
  PacketPtr p = NewPacket();
  p->Put(Variant(handle));
  p->Put(Variant(static_cast<int32_t>(code)));
  // Copies each value out of params, so they sit beside the handle and code instead of nested.
  for (int i = 0; i < params->GetCount(); ++i) p->Put(params->GetVar(i));
  return p;
}

// As the client wraps a request for its proxy: the parameters stay nested.
PacketPtr ForProxy(int32_t proxy, uint32_t code, const PacketPtr& params) {
  PacketPtr p = NewPacket();
  p->Put(Variant(proxy));
  p->Put(Variant(static_cast<uint16_t>(code)));
  p->Put(PacketAsValue(params.get()));
  return p;
}

// Copies each secret's view into a string so the vectors can be compared with EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<SecretString>& secrets) {
  std::vector<std::string> out;
  for (const SecretString& s : secrets) out.emplace_back(s.view());
  return out;
}

// Each case checks both whether the request counts as secret and which texts are stripped. A login
// with null params is still secret but yields no texts, while a wrapped request that does not
// parse is neither.
TEST(RequestSecretsTest, WhatIsSecretAndWhichTextsAreStripped) {
  const PacketPtr login = Flat({Variant("admin"), Variant("Pw~7\"secret")});
  const PacketPtr change = Call("ChangeCurrentUserPassword", {Variant("N3w-Passw0rd!")});
  const PacketPtr option = Call("GetOption", {Variant("WebAccess")});
  const struct {
    const char* name;
    uint32_t code;
    PacketPtr params;
    bool secret;
    std::vector<std::string> stripped;
  } cases[] = {
      {"login", kRqLogin, login, true, {"Pw~7\"secret"}},
      {"login ex",
       kRqLoginEx,
       Flat({Variant("admin"), Variant("digest"), Variant("key")}),
       true,
       {"digest", "key"}},
      {"token", kRqAuthenticate, Flat({Variant("tok-123")}), true, {"tok-123"}},
      {"login for an object", kRqObjRequest, ForObject(7, kRqLogin, login), true, {"Pw~7\"secret"}},
      {"login through the proxy",
       kRqObjRequest,
       ForProxy(3, kRqLogin, login),
       true,
       {"Pw~7\"secret"}},
      {"proxied object login",
       kRqObjRequest,
       ForProxy(3, kRqObjRequest, ForObject(7, kRqLogin, login)),
       true,
       {"Pw~7\"secret"}},
      {"new password", kRqInvoke, change, true, {"N3w-Passw0rd!"}},
      {"new password for an object",
       kRqObjRequest,
       ForObject(9, kRqInvoke, change),
       true,
       {"N3w-Passw0rd!"}},
      {"mfa secret",
       kRqInvoke,
       Call("SaveCurrentUserMfaSecret", {Variant("JBSWY3DP")}),
       true,
       {"JBSWY3DP"}},
      {"ordinary call", kRqInvoke, option, false, {}},
      {"lock name", kRqAcquireLock, Flat({Variant("lock")}), false, {}},
      {"no parameters", kRqLogin, nullptr, true, {}},
      {"malformed wrapping", kRqObjRequest, Flat({Variant("x")}), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsSecretRequest(c.code, c.params), c.secret);
    EXPECT_EQ(Texts(SecretTextsOf(c.code, c.params)), c.stripped);
  }
  // Every text, at any depth, when the caller says the whole request is.
  EXPECT_EQ(
      Texts(SecretTextsOf(kRqAcquireLock, Flat({Variant("a"), Variant(5), Variant("a")}), true)),
      std::vector<std::string>{"a"});
  // With the flag set, the call yields the guid and its argument but not the method name; the case
  // above shows a repeated text listed once and the integer skipped.
  EXPECT_EQ(Texts(SecretTextsOf(kRqInvoke, option, true)),
            (std::vector<std::string>{kGuid, "WebAccess"}));
}

// A login is hidden by its code alone, and any request once the caller marks it secret; a secret
// method shows only its argument types, other strings only their byte counts, so café counts 5
// bytes.
TEST(RequestSecretsTest, DiagnosticsNeverShowSecretsOrCallArguments) {
  // 8 << 20 gives 8 MB of 'x'.
  const std::string big(8 << 20, 'x');
  const struct {
    const char* name;
    uint32_t code;
    PacketPtr params;
    bool secret;
    std::string expected;
  } cases[] = {
      {"nothing", kRqServerInfo, nullptr, false, "<none>"},
      {"empty", kRqServerInfo, NewPacket(), false, "<none>"},
      {"login", kRqLogin, Flat({Variant("admin"), Variant("pw")}), false, "<hidden>"},
      {"wrapped login", kRqObjRequest,
       ForProxy(3, kRqLogin, Flat({Variant("admin"), Variant("pw")})), false, "<hidden>"},
      {"told secret", kRqAcquireLock, Flat({Variant("lock")}), true, "<hidden>"},
      // Not even the size of a secret argument.
      {"new password", kRqInvoke, Call("ChangeCurrentUserPassword", {Variant("N3w-Passw0rd!")}),
       false, std::string("interface ") + kGuid + " ChangeCurrentUserPassword(UString)"},
      {"ordinary call", kRqInvoke,
       Call("IsPortAvailable", {Variant(int32_t{80}), Variant("http"), Variant("caf\xC3\xA9")}),
       false,
       std::string("interface ") + kGuid + " IsPortAvailable(Integer, " +
           "UString (4 bytes), UString (5 bytes))"},
      {"call for an object", kRqObjRequest,
       ForObject(9, kRqInvoke, Call("GetOption", {Variant("W")})), false,
       std::string("object 9: interface ") + kGuid + " GetOption(UString (1 bytes))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DescribeRequestParams(c.code, c.params, c.secret), c.expected);
  }
  // An 8 MB parameter gives a line of a few hundred bytes, cut on a whole
  // character, with the real size.
  const std::string cut = DescribeRequestParams(kRqAcquireLock, Flat({Variant(big)}));
  EXPECT_LT(cut.size(), kMaxShownParamBytes + 40);
  EXPECT_NE(cut.find("bytes)"), std::string::npos) << cut;
  // The string is kMaxShownParamBytes + 1 bytes ending in é, so the limit falls between that
  // character's two bytes; the result must still stay short.
  const std::string wide = DescribeRequestParams(
      kRqAcquireLock, Flat({Variant(std::string(kMaxShownParamBytes, '\xC3') + "\xA9")}));
  EXPECT_LT(wide.size(), kMaxShownParamBytes + 40);
  // An 8 MB argument of an interface call is described, not shown.
  const std::string call = DescribeRequestParams(kRqInvoke, Call("SetHalvoraNode", {Variant(big)}));
  EXPECT_LT(call.size(), 200u);
  EXPECT_NE(call.find(std::to_string(big.size()) + " bytes"), std::string::npos) << call;
}

// Every occurrence is replaced, adjacent or overlapping matches merge into one marker, and an
// empty secret is ignored; in the last case the e inside the inserted marker is left alone, so
// replaced text is not searched again.
TEST(RequestSecretsTest, HideSecretsReplacesEveryOccurrence) {
  const struct {
    std::string text;
    std::vector<std::string_view> secrets;
    std::string expected;
  } cases[] = {
      {"Login failed for admin with password Pw~7\"secret",
       {"Pw~7\"secret"},
       "Login failed for admin with password <hidden>"},
      {"pw pw pw", {"pw"}, "<hidden> <hidden> <hidden>"},
      {"pwpw", {"pw"}, "<hidden>"},          // adjacent: one marker
      {"abcd", {"abc", "bcd"}, "<hidden>"},  // overlapping
      {"xsecretx", {"secret", "ecr"}, "x<hidden>x"},
      {"nothing here", {"pw", ""}, "nothing here"},
      {"", {"pw"}, ""},
      {"hidden: e", {"e"}, "hidd<hidden>n: <hidden>"},
  };
  for (const auto& c : cases) EXPECT_EQ(HideSecrets(c.text, c.secrets), c.expected) << c.text;
}

// Only these method names count as secret; ordinary methods and the empty name do not.
TEST(RequestSecretsTest, MethodsThatCarrySecrets) {
  for (const char* method : {"ChangeCurrentUserPassword", "GenerateCurrentUserMfaSecret",
                             "SaveCurrentUserMfaSecret", "SetCredential", "RefreshToken"})
    EXPECT_TRUE(IsSecretMethod(method)) << method;
  for (const char* method : {"GetOption", "GetCurrentUserInfo", "StartService", ""})
    EXPECT_FALSE(IsSecretMethod(method)) << method;
}

}  // namespace
}  // namespace vt
