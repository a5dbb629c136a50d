// Makes a benchmark folder: images with distinct titles, other files of
// about 2 KB (saves and notes), and a few subfolders.
//   make_folder DIR IMAGES OTHERS SUBFOLDERS tidy|fresh|upper [RENAME_LIST]
// "tidy" names every image after its title already; "fresh" names them
// rom00001.gb and so on; "upper" names them after their title in upper case,
// "GAME 00001.GB", so that every rename changes letter case alone. For fresh
// and upper the renames a run makes go to RENAME_LIST as "old\0new\0" pairs.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "cartridge/header_reader.h"

namespace {

std::string Numbered(const char* prefix, int i, const char* suffix) {
  char name[64];
  std::snprintf(name, sizeof name, "%s%05d%s", prefix, i, suffix);
  return name;
}

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) {
    std::perror(path.c_str());
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: %s DIR IMAGES OTHERS SUBFOLDERS tidy|fresh|upper [RENAME_LIST]\n",
                 argv[0]);
    return 2;
  }
  const std::string naming = argv[5];
  if (naming != "tidy" && naming != "fresh" && naming != "upper") {
    std::fprintf(stderr, "unknown naming %s\n", argv[5]);
    return 2;
  }
  const std::string dir = argv[1];
  const int images = std::atoi(argv[2]);
  const int others = std::atoi(argv[3]);
  const int subfolders = std::atoi(argv[4]);
  const bool tidy = naming == "tidy";
  std::ofstream renames;
  if (argc > 6) renames.open(argv[6], std::ios::binary);

  std::string image(4096, '\x5a');
  std::copy(kReferenceLogo.begin(), kReferenceLogo.end(), image.begin() + kLogoOffset);
  for (int i = 0; i < images; ++i) {
    const std::string title = Numbered("GAME ", i, "");  // 10 bytes
    std::fill_n(image.begin() + kTitleOffset, kTitleSize, '\0');
    std::copy(title.begin(), title.end(), image.begin() + kTitleOffset);
    const std::string new_name = Numbered("game ", i, ".gb");
    std::string name = new_name;
    if (naming == "fresh") name = Numbered("rom", i, ".gb");
    if (naming == "upper") name = Numbered("GAME ", i, ".GB");
    Write(dir + "/" + name, image);
    if (!tidy && renames) renames << name << '\0' << new_name << '\0';
  }
  const std::string other(2000, '\x01');
  for (int i = 0; i < others; ++i) {
    Write(dir + "/" + Numbered(i % 2 == 0 ? "save" : "note", i, i % 2 == 0 ? ".sav" : ".txt"), other);
  }
  for (int i = 0; i < subfolders; ++i) mkdir((dir + "/" + Numbered("folder", i, "")).c_str(), 0755);
  return 0;
}
