// Names as Windows stores them, UTF-16 code units that need not pair up,
// spelled in WTF-8: UTF-8, with a surrogate that has no partner spelled as
// the three bytes its code point would take. Every sequence of units has one
// spelling and comes back from it exactly. Plain code over any 16-bit unit
// type (wchar_t on Windows), so that it is tested on every system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

template <typename Unit>
void AppendWtf8(std::basic_string_view<Unit> units, std::string& out) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t code = static_cast<std::uint16_t>(units[i]);
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < units.size()) {
      const std::uint32_t next = static_cast<std::uint16_t>(units[i + 1]);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        code = 0x10000 + ((code - 0xD800) << 10) + (next - 0xDC00);
        ++i;
      }
    }
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
}

// False for bytes that spell no sequence of units: broken UTF-8, an overlong
// form, a code point past U+10FFFF, or a lead surrogate followed by a trail
// one (that pair is spelled as the one code point it makes).
template <typename Unit>
bool DecodeWtf8(std::string_view bytes, std::basic_string<Unit>& units) {
  units.clear();
  bool after_lead_surrogate = false;
  for (std::size_t i = 0; i < bytes.size();) {
    const auto first = static_cast<unsigned char>(bytes[i]);
    std::size_t count = 1;
    std::uint32_t code = first;
    std::uint32_t smallest = 0;
    if (first >= 0x80) {
      if ((first & 0xE0) == 0xC0) {
        count = 2, code = first & 0x1F, smallest = 0x80;
      } else if ((first & 0xF0) == 0xE0) {
        count = 3, code = first & 0x0F, smallest = 0x800;
      } else if ((first & 0xF8) == 0xF0) {
        count = 4, code = first & 0x07, smallest = 0x10000;
      } else {
        return false;
      }
    }
    if (bytes.size() - i < count) return false;
    for (std::size_t k = 1; k < count; ++k) {
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    if (code < smallest || code > 0x10FFFF) return false;
    if (after_lead_surrogate && code >= 0xDC00 && code <= 0xDFFF) return false;
    after_lead_surrogate = code >= 0xD800 && code <= 0xDBFF;
    if (code >= 0x10000) {
      units.push_back(static_cast<Unit>(0xD800 + ((code - 0x10000) >> 10)));
      units.push_back(static_cast<Unit>(0xDC00 + ((code - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<Unit>(code));
    }
    i += count;
  }
  return true;
}
