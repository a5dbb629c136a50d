// Any first kilobyte through the header reader, checking what it promises.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cartridge/header_reader.h"

namespace {

void Require(bool promise) {
  if (!promise) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  HeaderBlock block{};
  std::memcpy(block.data(), data, size < block.size() ? size : block.size());
  const HeaderBlock original = block;

  if (!RecognizeImage(block)) {
    Require(block == original);  // a block that is no image is left unchanged
    return 0;
  }
  // Recognising a recognised block again changes nothing.
  HeaderBlock again = block;
  Require(RecognizeImage(again));
  Require(again == block);

  const NewName name = DeriveNewName(block);
  const std::string_view text = name.View();
  Require(name.length <= kMaxNewNameLength);
  Require(name.bytes[name.length] == '\0');
  Require(std::strlen(name.CString()) == name.length);
  for (char byte : text) Require(byte < 'A' || byte > 'Z');
  Require(text.ends_with(".gb") || text.ends_with(".gbc"));
  const std::uint8_t flag = block[kColourFlagOffset];
  Require(text.ends_with(".gbc") == (flag == 0x80 || flag == 0xC0));

  // Under a double-byte code page (932's lead bytes): never longer, the same
  // extension, and every byte a lead byte or a lowered single byte, paired up.
  LeadBytes lead{};
  for (int byte = 0x81; byte <= 0xFC; ++byte) lead[byte] = byte <= 0x9F || byte >= 0xE0;
  const NewName double_byte = DeriveNewName(block, lead);
  const std::string_view stem = double_byte.View().substr(0, double_byte.length - (flag == 0x80 || flag == 0xC0 ? 4 : 3));
  Require(double_byte.length <= name.length);
  Require(double_byte.bytes[double_byte.length] == '\0');
  Require(double_byte.View().ends_with(text.substr(text.rfind('.'))));
  for (std::size_t i = 0; i < stem.size(); ++i) {
    if (lead[static_cast<std::uint8_t>(stem[i])]) {
      Require(++i < stem.size());  // a lead byte is never the last of the title
    } else {
      Require(stem[i] < 'A' || stem[i] > 'Z');
    }
  }
  return 0;
}
