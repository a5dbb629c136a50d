#include "tests/support/images.h"

#include <algorithm>
#include <stdexcept>

std::string MakeImage(std::string_view title, const ImageOptions& options) {
  if (title.size() > kTitleSize) throw std::invalid_argument("title longer than 16 bytes");
  const std::size_t start = options.prefixed ? kPrefixSize : 0;
  std::string image(std::max(options.size, start + kColourFlagOffset + 1), options.fill);
  std::fill_n(image.begin() + start + kTitleOffset, kTitleSize, '\0');
  std::copy(kReferenceLogo.begin(), kReferenceLogo.end(), image.begin() + start + kLogoOffset);
  std::copy(title.begin(), title.end(), image.begin() + start + kTitleOffset);
  image[start + kColourFlagOffset] = static_cast<char>(options.colour_flag);
  if (options.prefixed) std::fill_n(image.begin(), kPrefixSize, '\0');
  image.resize(options.size);
  return image;
}

HeaderBlock BlockOf(std::string_view file) {
  HeaderBlock block{};
  std::copy_n(file.begin(), std::min(file.size(), block.size()), block.begin());
  return block;
}
