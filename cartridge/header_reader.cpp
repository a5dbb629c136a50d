#include "cartridge/header_reader.h"

#include <algorithm>

const std::array<std::uint8_t, kLogoSize> kReferenceLogo = {
    0xCE, 0xED, 0x66, 0x66, 0xCC, 0x0D, 0x00, 0x0B, 0x03, 0x73, 0x00, 0x83,
    0x00, 0x0C, 0x00, 0x0D, 0x00, 0x08, 0x11, 0x1F, 0x88, 0x89, 0x00, 0x0E,
    0xDC, 0xCC, 0x6E, 0xE6, 0xDD, 0xDD, 0xD9, 0x99, 0xBB, 0xBB, 0x67, 0x63,
    0x6E, 0x0E, 0xEC, 0xCC, 0xDD, 0xDC, 0x99, 0x9F, 0xBB, 0xB9, 0x33, 0x3E,
};

namespace {

static_assert(kPrefixSize + kLogoOffset + kLogoSize <= kHeaderBlockSize);
static_assert(kTitleOffset + kTitleSize == kColourFlagOffset + 1);

bool HoldsLogoAt(const HeaderBlock& block, std::size_t offset) {
  return std::equal(kReferenceLogo.begin(), kReferenceLogo.end(),
                    block.begin() + offset);
}

bool IsColourFlag(std::uint8_t flag) { return flag == 0x80 || flag == 0xC0; }

}  // namespace

bool RecognizeImage(HeaderBlock& block) {
  if (HoldsLogoAt(block, kLogoOffset)) return true;
  if (!HoldsLogoAt(block, kPrefixSize + kLogoOffset)) return false;
  std::copy_n(block.begin() + kPrefixSize, kPrefixSize, block.begin());
  return true;
}

NewName DeriveNewName(const HeaderBlock& block, const LeadBytes& lead_bytes) {
  const bool colour = IsColourFlag(block[kColourFlagOffset]);
  const std::size_t title_room = colour ? kTitleSize - 1 : kTitleSize;
  const std::string_view extension = colour ? ".gbc" : ".gb";
  std::size_t title_length = 0;
  while (title_length < title_room && block[kTitleOffset + title_length] != 0) ++title_length;

  NewName name;
  std::size_t length = 0;
  for (std::size_t i = 0; i < title_length; ++i) {
    const std::uint8_t byte = block[kTitleOffset + i];
    if (!lead_bytes[byte]) {
      name.bytes[length++] = LowerAscii(static_cast<char>(byte));
      continue;
    }
    // A two-byte character is copied whole. Lowering its second byte, as a
    // byte-wise lowering does, makes another character where that byte lies
    // in A to Z (under code page 932, 0x83 0x51 is the katakana GE and
    // 0x83 0x71 is HI). A lead byte that ends the title would take the
    // extension's dot as its second byte, and the name would lose its
    // extension: it is dropped.
    if (i + 1 == title_length) break;
    name.bytes[length++] = static_cast<char>(byte);
    name.bytes[length++] = static_cast<char>(block[kTitleOffset + ++i]);
  }
  for (char byte : extension) name.bytes[length++] = byte;
  name.bytes[length] = '\0';
  name.length = static_cast<std::uint8_t>(length);
  return name;
}
