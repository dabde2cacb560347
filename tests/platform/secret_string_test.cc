// The owner of secrets: whatever ends a text's life in it, the storage that
// held the text reads zeros afterwards (looked at while the storage is still
// the object's own, so the reads are sound).
#include "platform/secret_string.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace vt {
namespace {

bool Zeroed(const char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SecretStringTest, EveryWayOutWipesTheStorage) {
  for (const std::string& text : {std::string("short-pw"), std::string(100, 's')}) {
    SCOPED_TRACE(text.size());
    {
      SecretString s(text);
      const char* p = s.str().data();
      s.clear();
      EXPECT_TRUE(s.empty());
      EXPECT_TRUE(Zeroed(p, text.size()));  // clear keeps the block: still ours
    }
    {
      SecretString from(text);
      const char* p = from.str().data();
      SecretString to(std::move(from));
      EXPECT_EQ(to.view(), text);
      EXPECT_TRUE(from.empty());  // NOLINT(bugprone-use-after-move)
      // A short text is copied out of the inline buffer, a long one's block
      // changes hands; either way nothing is left where it was.
      if (p != to.str().data()) {
        EXPECT_TRUE(Zeroed(p, text.size()));
      }
    }
    {
      SecretString target("an-older-secret");
      SecretString source(text);
      const char* p = source.str().data();
      target = std::move(source);
      EXPECT_EQ(target.view(), text);
      if (p != target.str().data()) {
        EXPECT_TRUE(Zeroed(p, text.size()));
      }
    }
    {
      std::string plain = text;
      const char* p = plain.data();
      SecretString adopted(std::move(plain));
      EXPECT_EQ(adopted.view(), text);
      EXPECT_TRUE(plain.empty());  // NOLINT(bugprone-use-after-move)
      if (p != adopted.str().data()) {
        EXPECT_TRUE(Zeroed(p, text.size()));
      }
    }
  }
}

TEST(SecretStringTest, CopiesAndAssignmentsAreIndependentAndExact) {
  SecretString a("first");
  SecretString b = a;
  const std::string_view longer = "a much longer second secret than the first one was";
  b.Assign(longer);
  EXPECT_EQ(a.view(), "first");
  EXPECT_EQ(b.view(), longer);
  EXPECT_EQ(b.str().capacity(), b.size());  // grown to size, never in steps
  a = b;
  EXPECT_TRUE(a == b);
  // Assigning a part of itself keeps the text (it is not wiped first).
  a.Assign(a.view().substr(2, 4));
  EXPECT_EQ(a.view(), "much");
  a.Assign(a.str());
  EXPECT_EQ(a.view(), "much");
  a = a;  // NOLINT(clang-diagnostic-self-assign-overloaded)
  EXPECT_EQ(a.view(), "much");
  a.Assign("");
  EXPECT_TRUE(a.empty());
}

}  // namespace
}  // namespace vt
