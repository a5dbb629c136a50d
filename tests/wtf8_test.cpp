// The spelling of Windows names in WTF-8, over 16-bit units as Windows
// stores them.
#include "platform/windows/wtf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Spelled(const std::u16string& units) {
  std::string bytes;
  AppendWtf8(std::u16string_view(units), bytes);
  return bytes;
}

TEST(Wtf8, EveryNameComesBackExactly) {
  struct Case {
    std::u16string units;
    std::string bytes;
  };
  for (const Case& c : {
           Case{u"game.gb", "game.gb"},
           Case{u"caf\u00e9.gb", "caf\xc3\xa9.gb"},
           Case{u"\u30dd\u30b1\u30e2\u30f3 \u91d1.gbc",
                "\xe3\x83\x9d\xe3\x82\xb1\xe3\x83\xa2\xe3\x83\xb3 \xe9\x87\x91.gbc"},
           Case{u"\U0001F3AE", "\xf0\x9f\x8e\xae"},  // a surrogate pair: one code point
           Case{u"a\xd800z", "a\xed\xa0\x80z"},      // unpaired lead surrogate
           Case{u"a\xdc00", "a\xed\xb0\x80"},        // unpaired trail surrogate
           Case{u"\xdc00\xd800", "\xed\xb0\x80\xed\xa0\x80"},  // the wrong order is no pair
           Case{u"\xd800\xd800\xdc00", "\xed\xa0\x80\xf0\x90\x80\x80"},
           Case{u"\uffff\u07ff\u0080", "\xef\xbf\xbf\xdf\xbf\xc2\x80"},
       }) {
    EXPECT_EQ(Spelled(c.units), c.bytes);
    std::u16string back;
    ASSERT_TRUE(DecodeWtf8(c.bytes, back)) << c.bytes;
    EXPECT_EQ(back, c.units) << c.bytes;
  }
}

// Bytes that no sequence of units spells are refused, so that no name is
// ever reached by a spelling of its own.
TEST(Wtf8, RefusesWhatNoNameSpells) {
  for (const std::string& bytes : {
           std::string("\x80"), std::string("a\xc3"), std::string("\xc0\xaf"),  // overlong '/'
           std::string("\xe0\x80\xaf"), std::string("\xf4\x90\x80\x80"),        // past U+10FFFF
           std::string("\xed\xa0\x80\xed\xb0\x80"),  // a pair spelled as two surrogates
           std::string("\xf8\x88\x80\x80\x80"), std::string("\xe3\x83"), std::string("\xc3\x28")}) {
    std::u16string units;
    EXPECT_FALSE(DecodeWtf8(bytes, units)) << testing::PrintToString(bytes);
  }
}

}  // namespace
