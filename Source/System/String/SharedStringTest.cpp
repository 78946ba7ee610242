/*
 * Exercises shared text references, the comparators and hashers built on them, and the two buffer
 * types. Ownership is checked mainly through addresses: equal pointers show that a block or a
 * borrowed text is shared, differing ones that storage has moved. The container tests search with
 * key types other than the stored one, which drives the transparent comparators and the common
 * text access behind them. The buffer tests write contents first and then resize, to see what
 * survives.
 */
#include "Source/System/String/internal/SharedString.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "Source/System/String/Buffers.h"

namespace {

using namespace Kestrune::String;

TEST(SharedStringTest, OwningCopiesShareOneBlock) {
  char source[] = "original";
  SharedString owner(source);
  // Overwrites the source in place to show that the owner has its own copy; the new text fills the
  // 9 bytes of the array exactly.
  std::strcpy(source, "changed!");
  EXPECT_STREQ(owner.GetText(), "original");
  EXPECT_TRUE(owner.Owns());

  SharedString copy = owner;
  EXPECT_EQ(copy.GetText(), owner.GetText());
  owner.Release();
  EXPECT_EQ(owner.GetText(), nullptr);
  EXPECT_STREQ(copy.GetText(), "original");  // the block lives while a copy holds it

  SharedString moved = std::move(copy);
  EXPECT_EQ(copy.GetText(), nullptr);
  EXPECT_STREQ(moved.GetText(), "original");
  // Going through a reference makes the next line a self-assignment, which must leave the text
  // intact.
  SharedString& alias = moved;
  moved = alias;
  EXPECT_STREQ(moved.GetText(), "original");
  EXPECT_EQ(SharedString(nullptr).GetText(), nullptr);
}

TEST(SharedStringTest, BorrowedTextIsNotCopied) {
  std::string text = "foreign";
  SharedString borrowed = SharedString::BorrowStdString(text);
  EXPECT_EQ(borrowed.GetText(), text.c_str());
  EXPECT_FALSE(borrowed.Owns());
  SharedString copy = borrowed;
  EXPECT_EQ(copy.GetText(), text.c_str());
  const char* literal = "literal";
  EXPECT_EQ(SharedString::Borrow(literal).GetText(), literal);
}

TEST(SharedStringTest, CopiesMayBeReleasedOnManyThreads) {
  SharedString shared("shared text");
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // Each closure captures its own SharedString, so threads share the count but no SharedString
    // object.
    threads.emplace_back([copy = shared] {
      for (int j = 0; j < 1000; ++j) {
        SharedString another = copy;
        EXPECT_STREQ(another.GetText(), "shared text");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_STREQ(shared.GetText(), "shared text");
}

TEST(SharedStringTest, ContainersKeyedByText) {
  std::map<SharedString, int, TextLess> byText;
  byText.emplace(SharedString("beta"), 2);
  byText.emplace(SharedString("Alpha"), 1);
  byText.emplace(SharedString(nullptr), 0);
  EXPECT_EQ(byText.begin()->second, 0);  // a null text sorts first
  // The literal is compared directly, without building a SharedString for the lookup.
  EXPECT_EQ(byText.find("beta")->second, 2);
  EXPECT_EQ(byText.find("BETA"), byText.end());

  std::map<std::string, int, TextLessNoCase> noCase{{"Data", 1}};
  EXPECT_EQ(noCase.find("DATA")->second, 1);
  EXPECT_EQ(noCase.count(SharedString::Borrow("data")), 1u);

  std::unordered_set<std::string, TextHashNoCase, TextEqualNoCase> files{"Patch.VDA"};
  EXPECT_EQ(files.count("patch.vda"), 1u);

  // FNV-1a: the offset basis for empty and null texts, 0xE40C292C for "a".
  EXPECT_EQ(HashText(""), 0x811C9DC5u);
  EXPECT_EQ(HashText(nullptr), 0x811C9DC5u);
  EXPECT_EQ(TextHash{}(std::string("a")), 0xE40C292Cu);
  // The case-insensitive hash works on upper-cased bytes, so it equals the plain hash of "ABC",
  // not that of "abc".
  EXPECT_EQ(HashTextNoCase("abc"), HashText("ABC"));
  EXPECT_EQ(TextHashNoCase{}(SharedString("aBc")), HashText("ABC"));
}

TEST(BuffersTest, StackBufferMovesToTheHeapKeepingItsContents) {
  StackBuffer<4> buffer;
  EXPECT_EQ(buffer.Size(), 4u);
  // Four bytes include the terminator and fill the inline storage completely.
  std::memcpy(buffer.Data(), "abc", 4);
  const char* inlineData = buffer.Data();
  // A request below the inline size keeps the data where it is; only the later 1000 forces a move.
  EXPECT_TRUE(buffer.Resize(3));
  EXPECT_EQ(buffer.Data(), inlineData);
  EXPECT_TRUE(buffer.Resize(1000));
  EXPECT_NE(buffer.Data(), inlineData);
  EXPECT_EQ(buffer.Size(), 1000u);
  EXPECT_STREQ(buffer.Data(), "abc");

  StackBuffer<2, char16_t> wide;
  wide.Data()[0] = u'x';
  EXPECT_TRUE(wide.Resize(64));
  EXPECT_EQ(wide.Data()[0], u'x');
}

TEST(BuffersTest, DynamicBufferSetCapacity) {
  DynamicBuffer buffer;
  EXPECT_EQ(buffer.Data(), nullptr);
  ASSERT_TRUE(buffer.SetCapacity(8));
  std::memcpy(buffer.Data(), "abcdefgh", 8);
  const std::uint8_t* block = buffer.Data();
  EXPECT_TRUE(buffer.SetCapacity(8));
  EXPECT_EQ(buffer.Data(), block);  // the same capacity changes nothing
  // Shrinking to 4 gives up "efgh", so after growing to 16 only the first 4 bytes are still known
  // and compared.
  ASSERT_TRUE(buffer.SetCapacity(4));
  EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);
  ASSERT_TRUE(buffer.SetCapacity(16));
  EXPECT_EQ(buffer.Capacity(), 16u);
  EXPECT_EQ(std::memcmp(buffer.Data(), "abcd", 4), 0);
  // Capacity 0 returns the buffer to its initial state, with a null data pointer.
  EXPECT_TRUE(buffer.SetCapacity(0));
  EXPECT_EQ(buffer.Data(), nullptr);
  EXPECT_EQ(buffer.Capacity(), 0u);
}

}  // namespace
