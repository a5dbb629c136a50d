#include "cartridge/header_reader.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/images.h"

namespace {

struct NamingCase {
  const char* what;
  std::string file;
  std::string expected_name;
};

void PrintTo(const NamingCase& c, std::ostream* out) { *out << c.what; }

std::string Bytes(std::initializer_list<unsigned char> bytes) {
  return std::string(bytes.begin(), bytes.end());
}

class Naming : public testing::TestWithParam<NamingCase> {};

TEST_P(Naming, RecognisesAndNames) {
  HeaderBlock block = BlockOf(GetParam().file);
  ASSERT_TRUE(RecognizeImage(block));
  const NewName name = DeriveNewName(block);
  EXPECT_EQ(name.View(), GetParam().expected_name);
  EXPECT_EQ(name.CString()[name.length], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    HeaderReader, Naming,
    testing::Values(
        NamingCase{"plain", MakeImage("SPACE RACER", {.colour_flag = 0x00}), "space racer.gb"},
        NamingCase{"colour 0x80", MakeImage("SPACE RACER", {.colour_flag = 0x80}), "space racer.gbc"},
        NamingCase{"colour 0xC0", MakeImage("SPACE RACER", {.colour_flag = 0xC0}), "space racer.gbc"},
        NamingCase{"sixteen letters, the last one in the flag byte",
                   MakeImage("ABCDEFGHIJKLMNOP", {.colour_flag = 'P'}), "abcdefghijklmnop.gb"},
        NamingCase{"fifteen letters, colour", MakeImage("ABCDEFGHIJKLMNO", {.colour_flag = 0xC0}),
                   "abcdefghijklmno.gbc"},
        NamingCase{"colour image drops a non-zero 16th byte",
                   MakeImage("ABCDEFGHIJKLMNOP", {.colour_flag = 0x80}), "abcdefghijklmno.gbc"},
        NamingCase{"empty title", MakeImage("", {.colour_flag = 0x00}), ".gb"},
        NamingCase{"flag 0x40 is plain", MakeImage("CGB", {.colour_flag = 0x40}), "cgb.gb"},
        NamingCase{"flag 0x88 is plain", MakeImage("CGB", {.colour_flag = 0x88}), "cgb.gb"},
        NamingCase{"flag 0xC1 is plain and the 16th title byte",
                   MakeImage("ABCDEFGHIJKLMNO", {.colour_flag = 0xC1}), "abcdefghijklmno\xc1.gb"},
        NamingCase{"flag 0xFF is plain and the 16th title byte",
                   MakeImage("ABCDEFGHIJKLMNO", {.colour_flag = 0xFF}), "abcdefghijklmno\xff.gb"},
        NamingCase{"title ends at the first zero byte",
                   MakeImage(std::string("AB\0CD", 5), {.colour_flag = 0x00}), "ab.gb"},
        NamingCase{"lower case, digits, high bytes and controls pass as they are",
                   MakeImage("lower 123\xc9\xff\x01Z", {}), "lower 123\xc9\xff\x01z.gb"},
        NamingCase{"letters beyond ASCII are not lowered",
                   MakeImage("\xc0\xc9\xdd", {}), "\xc0\xc9\xdd.gb"},
        NamingCase{"separators pass through", MakeImage("AC/DC:A\\B", {}), "ac/dc:a\\b.gb"},
        NamingCase{"the bytes after '@' and before '[' are no letters",
                   MakeImage("@[`{", {}), "@[`{.gb"},
        NamingCase{"prefixed image: title and flag from 0x334 and 0x343",
                   MakeImage("SPACE RACER", {.colour_flag = 0xC0, .prefixed = true}),
                   "space racer.gbc"},
        NamingCase{"short file: title and flag past the end read as zero",
                   MakeImage("SPACE RACER", {.size = kTitleOffset}), ".gb"},
        NamingCase{"short file: title cut by the file's end",
                   MakeImage("SPACE RACER", {.size = kTitleOffset + 5}), "space.gb"}));

// Code page 932's lead bytes, as Windows gives them: 0x81 to 0x9F and 0xE0 to
// 0xFC.
LeadBytes CodePage932() {
  LeadBytes lead{};
  for (int byte = 0x81; byte <= 0xFC; ++byte) lead[byte] = byte <= 0x9F || byte >= 0xE0;
  return lead;
}

struct DoubleByteCase {
  const char* what;
  std::string title;
  std::uint8_t colour_flag;
  std::string expected_name;
};

// Under a double-byte code page only single-byte letters are lowered, and a
// lead byte that ends the title is dropped; without lead bytes every byte
// is what it always was.
TEST(HeaderReader, DoubleByteTitles) {
  const DoubleByteCase cases[] = {
      {"GE-e-MU: the second byte of GE is Q", "\x83\x51\x81\x5B\x83\x80", 0, "\x83\x51\x81\x5B\x83\x80.gb"},
      {"A-KU-SHO-N: second bytes A, N, V, X", "\x83\x41\x83\x4E\x83\x56\x83\x87\x83\x93", 0,
       "\x83\x41\x83\x4E\x83\x56\x83\x87\x83\x93.gb"},
      {"single-byte letters around them", "AB\x83\x51" "CD", 0, "ab\x83\x51" "cd.gb"},
      {"half-width katakana are single bytes", "\xB1\xB2ZZ", 0, "\xB1\xB2zz.gb"},
      {"a lead byte before the zero byte", "ABC\x82", 0, "abc.gb"},
      {"a lead byte as the 16th byte", "ABCDEFGHIJKLMNO\x82", 0, "abcdefghijklmno.gb"},
      {"a lead byte before the colour flag", "ABCDEFGHIJKLMN\x83", 0x80, "abcdefghijklmn.gbc"},
      {"a pair that ends the title is kept", "ABCDEFGHIJKLMN\x83", 'A', "abcdefghijklmn\x83\x41.gb"},
  };
  for (const DoubleByteCase& c : cases) {
    HeaderBlock block = BlockOf(MakeImage(c.title, {.colour_flag = c.colour_flag}));
    ASSERT_TRUE(RecognizeImage(block));
    const NewName name = DeriveNewName(block, CodePage932());
    EXPECT_EQ(name.View(), c.expected_name) << c.what;
    EXPECT_EQ(name.CString()[name.length], '\0') << c.what;
  }
  HeaderBlock block = BlockOf(MakeImage("\x83\x51\x83\x41" "ABC\x82", {}));
  ASSERT_TRUE(RecognizeImage(block));
  EXPECT_EQ(DeriveNewName(block).View(), "\x83\x71\x83\x61" "abc\x82.gb") << "a single-byte code page";
}

// A block with a logo at both places is an image without prefix.
TEST(HeaderReader, LogoAtBothPlacesReadsTheUnprefixedHeader) {
  std::string file = MakeImage("FIRST", {.size = 0x1000});
  const std::string second = MakeImage("SECOND", {.colour_flag = 0x80, .prefixed = true});
  file.replace(kPrefixSize, kPrefixSize, second, kPrefixSize, kPrefixSize);

  HeaderBlock block = BlockOf(file);
  const HeaderBlock before = block;
  ASSERT_TRUE(RecognizeImage(block));
  EXPECT_EQ(block, before);
  EXPECT_EQ(DeriveNewName(block).View(), "first.gb");
}

TEST(HeaderReader, PrefixedImageIsMovedIntoPlaceInTheBlockOnly) {
  std::string file = MakeImage("SPACE RACER", {.prefixed = true, .size = 0x1000});
  for (std::size_t i = 0; i < kPrefixSize; ++i) file[i] = static_cast<char>(i * 7);
  HeaderBlock block = BlockOf(file);
  const HeaderBlock before = block;

  ASSERT_TRUE(RecognizeImage(block));
  for (std::size_t i = 0; i < kPrefixSize; ++i) {
    ASSERT_EQ(block[i], before[kPrefixSize + i]) << "byte " << i;
    ASSERT_EQ(block[kPrefixSize + i], before[kPrefixSize + i]) << "byte " << kPrefixSize + i;
  }
}

TEST(HeaderReader, OneDifferingLogoByteFailsThatPlace) {
  for (bool prefixed : {false, true}) {
    const std::size_t logo = (prefixed ? kPrefixSize : 0) + kLogoOffset;
    const std::string image = MakeImage("SPACE RACER", {.prefixed = prefixed});
    for (std::size_t i = 0; i < kLogoSize; ++i) {
      for (std::uint8_t flip : {0x01, 0x80}) {
        std::string damaged = image;
        damaged[logo + i] = static_cast<char>(damaged[logo + i] ^ flip);
        HeaderBlock block = BlockOf(damaged);
        const HeaderBlock before = block;
        EXPECT_FALSE(RecognizeImage(block)) << "prefixed " << prefixed << " logo byte " << i;
        EXPECT_EQ(block, before) << "a block that is no image is left unchanged";
      }
    }
  }
}

// The block is zero beyond the file's end, and the logo is not all zero.
TEST(HeaderReader, ShortFileLimits) {
  struct Case {
    bool prefixed;
    std::size_t size;
    bool image;
  };
  for (const Case& c : {Case{false, kTitleOffset - 1, false}, Case{false, kTitleOffset, true},
                        Case{true, kPrefixSize + kTitleOffset - 1, false},
                        Case{true, kPrefixSize + kTitleOffset, true}, Case{false, 0, false}}) {
    HeaderBlock block = BlockOf(MakeImage("X", {.prefixed = c.prefixed, .size = c.size}));
    EXPECT_EQ(RecognizeImage(block), c.image) << "prefixed " << c.prefixed << " size " << c.size;
  }
}

TEST(HeaderReader, NoImageWithoutLogo) {
  for (const std::string& file :
       {std::string(1024, '\0'), std::string(1024, '\xff'), std::string("GB file named .gb"),
        Bytes({0xCE, 0xED, 0x66, 0x66})}) {
    HeaderBlock block = BlockOf(file);
    const HeaderBlock before = block;
    EXPECT_FALSE(RecognizeImage(block));
    EXPECT_EQ(block, before);
  }
}

}  // namespace
