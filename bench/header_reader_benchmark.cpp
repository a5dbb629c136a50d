// Blocks per second through RecognizeImage and DeriveNewName, over a mix of
// plain images, prefixed images and files that are no image.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "cartridge/header_reader.h"

namespace {

HeaderBlock Image(const char* title, std::uint8_t flag, bool prefixed) {
  HeaderBlock block;
  block.fill(0x5a);
  const std::size_t start = prefixed ? kPrefixSize : 0;
  std::copy(kReferenceLogo.begin(), kReferenceLogo.end(), block.begin() + start + kLogoOffset);
  std::fill_n(block.begin() + start + kTitleOffset, kTitleSize, 0);
  std::copy(title, title + std::char_traits<char>::length(title), block.begin() + start + kTitleOffset);
  block[start + kColourFlagOffset] = flag;
  return block;
}

std::vector<HeaderBlock> Mix() {
  std::mt19937 random(7);
  std::vector<HeaderBlock> blocks;
  for (int i = 0; i < 64; ++i) {
    switch (i % 4) {
      case 0: blocks.push_back(Image("SPACE RACER", 0x00, false)); break;
      case 1: blocks.push_back(Image("PUZZLE DELUXE", 0xC0, false)); break;
      case 2: blocks.push_back(Image("COPIED", 0x80, true)); break;
      default: {  // a save or a text file: no logo anywhere
        HeaderBlock other;
        for (auto& byte : other) byte = static_cast<std::uint8_t>(random());
        blocks.push_back(other);
      }
    }
  }
  return blocks;
}

void RecognizeAndName(benchmark::State& state) {
  const std::vector<HeaderBlock> blocks = Mix();
  HeaderBlock block;
  std::size_t next = 0;
  for (auto _ : state) {
    block = blocks[next];  // as the run fills its block from each file
    next = (next + 1) % blocks.size();
    if (RecognizeImage(block)) {
      NewName name = DeriveNewName(block);
      benchmark::DoNotOptimize(name);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetLabel("blocks: 1/4 plain, 1/4 colour, 1/4 prefixed, 1/4 no image");
}
BENCHMARK(RecognizeAndName);

}  // namespace

BENCHMARK_MAIN();
