// Makes a benchmark folder: images with distinct titles, other files of
// about 2 KB (saves and notes), and a few subfolders.
//   make_folder DIR IMAGES OTHERS SUBFOLDERS tidy|fresh|upper|dumps [RENAME_LIST]
// "tidy" names every image after its title already; "fresh" names them
// rom00001.gb and so on; "upper" names them after their title in upper case,
// "GAME 00001.GB", so that every rename changes letter case alone. "dumps"
// names and titles them as tests/release/power_cut.sh does, as cards' dumps
// are named, by i mod 10 (DumpName). For all but tidy the renames a run
// makes go to RENAME_LIST as "old\0new\0" pairs.
#include <sys/stat.h>

#include <cctype>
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

std::string FourDigits(int i) {  // at least four
  char digits[16];
  std::snprintf(digits, sizeof digits, "%04d", i);
  return digits;
}

// Image i named as a card's dump is, and its title ("SPACE RACE nnnn" unless
// set here): long names of 2 and 3 long-name slots, a 1-slot name with a
// longer new one, a new name of the same length, case-only renames of a long
// and of an 8.3 name, UTF-8 names beyond ASCII, an 8.3 name with a long new one.
std::string DumpName(int i, std::string& title) {
  const std::string n = FourDigits(i);
  switch (i % 10) {
    case 0: return "Space Race " + n + " (World).bin";
    case 1: return "Space Race " + n + " (World) (Rev 1) [!].gb";
    case 2: return "Race " + n + ".bin";
    case 3: return "Space_Race_" + n + ".gb";
    case 4: return "Space Race " + n + ".gb";
    case 5: return "\u30b9\u30da\u30fc\u30b9\u30ec\u30fc\u30b9 " + n + " (Japan).gb";  // katakana
    case 6: return "Pok\u00e9mon Course " + n + " (France) (Rev 2).gb";
    case 7: title = "SR" + n; return "Space Race " + n + " (World) (Rev 1).gb";
    case 8: return "R" + std::to_string(i) + ".BIN";
    default: title = "GAME" + n; return "GAME" + n + ".GB";
  }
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
    std::fprintf(stderr, "usage: %s DIR IMAGES OTHERS SUBFOLDERS tidy|fresh|upper|dumps [RENAME_LIST]\n",
                 argv[0]);
    return 2;
  }
  const std::string naming = argv[5];
  if (naming != "tidy" && naming != "fresh" && naming != "upper" && naming != "dumps") {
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
    std::string title = Numbered("GAME ", i, "");  // 10 bytes
    std::string new_name = Numbered("game ", i, ".gb");
    std::string name = new_name;
    if (naming == "fresh") name = Numbered("rom", i, ".gb");
    if (naming == "upper") name = Numbered("GAME ", i, ".GB");
    if (naming == "dumps") {
      title = "SPACE RACE " + FourDigits(i);
      name = DumpName(i, title);
      new_name = title + ".gb";
      for (char& c : new_name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::fill_n(image.begin() + kTitleOffset, kTitleSize, '\0');
    std::copy(title.begin(), title.end(), image.begin() + kTitleOffset);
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
