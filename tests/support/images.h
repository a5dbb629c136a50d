// Cartridge images made to measure: a header with the logo, a title and a
// colour flag, optionally behind a 512-byte copier prefix.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cartridge/header_reader.h"

struct ImageOptions {
  std::uint8_t colour_flag = 0x00;  // written after the title, over its 16th byte
  bool prefixed = false;
  std::size_t size = 0x800;
  char fill = '\x5a';  // the bytes around the header, so images differ from zeros
};

// `title` goes to the title area as it stands, at most 16 bytes.
std::string MakeImage(std::string_view title, const ImageOptions& options = {});

// The first kilobyte of `file`, zero beyond its end: what a run reads.
HeaderBlock BlockOf(std::string_view file);
