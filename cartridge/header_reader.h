// Recognises a Game Boy / Game Boy Color cartridge image by the logo in its
// header and derives the name it is to bear. Works on bytes in memory only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

// The first kilobyte of a file, zero from the file's end onward.
inline constexpr std::size_t kHeaderBlockSize = 1024;
using HeaderBlock = std::array<std::uint8_t, kHeaderBlockSize>;

// Header areas, at their offsets within an image without prefix.
inline constexpr std::size_t kLogoOffset = 0x104;
inline constexpr std::size_t kLogoSize = 48;
inline constexpr std::size_t kTitleOffset = 0x134;
inline constexpr std::size_t kTitleSize = 16;
inline constexpr std::size_t kColourFlagOffset = 0x143;  // also the 16th title byte
// A copier prefix: 512 bytes ahead of the image proper.
inline constexpr std::size_t kPrefixSize = 0x200;

// The logo bitmap every cartridge header carries at kLogoOffset.
extern const std::array<std::uint8_t, kLogoSize> kReferenceLogo;

// The lower-casing of new names: the ASCII letters A to Z only, whatever the
// locale or code page.
inline char LowerAscii(char byte) {
  return (byte >= 'A' && byte <= 'Z') ? static_cast<char>(byte + 0x20) : byte;
}

// Which bytes begin a two-byte character in the code page that spells the
// titles: the ANSI code page on Windows, where it may be a double-byte one
// (932, 936, 949, 950). Filled by the run from what the platform says; no
// byte does elsewhere.
using LeadBytes = std::array<bool, 256>;
inline constexpr LeadBytes kNoLeadBytes{};

// 16 title bytes and ".gb", or 15 title bytes and ".gbc".
inline constexpr std::size_t kMaxNewNameLength = 20;

struct NewName {
  std::array<char, kMaxNewNameLength + 1> bytes{};  // zero-terminated
  std::uint8_t length = 0;

  std::string_view View() const { return {bytes.data(), length}; }
  const char* CString() const { return bytes.data(); }
};

// True when the block holds a cartridge header at its usual place or behind a
// copier prefix; in the second case the block's first half is overwritten with
// its second so that every header area stands at its usual offset. A block
// that is no image is left unchanged.
bool RecognizeImage(HeaderBlock& block);

// The title up to its first zero byte, with ".gb" or, for a colour image,
// ".gbc", lower-cased in ASCII only. Where `lead_bytes` marks two-byte
// characters, only single-byte letters are lowered, and a lead byte that ends
// the title is dropped. Call only on a recognised block.
NewName DeriveNewName(const HeaderBlock& block, const LeadBytes& lead_bytes = kNoLeadBytes);
