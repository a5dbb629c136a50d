#include "card_folder.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

std::uint32_t Little(const std::uint8_t* bytes, int size) {
  std::uint32_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

std::uint64_t Little64(const std::uint8_t* bytes) {
  return std::uint64_t{Little(bytes + 4, 4)} << 32 | Little(bytes, 4);
}

bool ReadAt(int fd, std::uint64_t offset, void* buffer, std::size_t size) {
  return pread(fd, buffer, size, static_cast<off_t>(offset)) == static_cast<ssize_t>(size);
}

// UTF-16 units to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf8(const std::vector<std::uint16_t>& units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    std::uint32_t c = units[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xD800 && c < 0xE000) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | c >> 18);
      out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool SameAscii(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// Code page 437's upper half, vfat's default code page for short names.
constexpr const char* kCodePage437[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0"};

// FAT32's short name as vfat shows it under shortname=mixed (its default):
// each half lower-cased where the entry's case byte says so (as Windows NT
// writes it; ASCII letters only here), trailing spaces dropped, the bytes
// beyond ASCII read in code page 437.
std::string ShortName(const std::uint8_t* entry) {
  std::string name;
  const auto half = [&](int from, int size, bool lower) {
    std::string text;
    for (int i = from; i < from + size && entry[i] != 0; ++i) {
      std::uint8_t c = entry[i];
      if (i == 0 && c == 0x05) c = 0xE5;
      if (lower && c >= 'A' && c <= 'Z') c += 32;
      text += c >= 0x80 ? std::string(kCodePage437[c - 0x80]) : std::string(1, static_cast<char>(c));
    }
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
  };
  name = half(0, 8, entry[12] & 0x08);
  const std::string extension = half(8, 3, entry[12] & 0x10);
  if (!extension.empty()) name += "." + extension;
  return name;
}

std::uint8_t ShortNameChecksum(const std::uint8_t* entry) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + entry[i]);
  return sum;
}

constexpr std::uint8_t kLongName = 0x0F, kVolume = 0x08, kDeleted = 0xE5;

}  // namespace

bool Card::Open(int fd, std::string& error) {
  fd_ = fd;
  std::uint8_t boot[512];
  if (!ReadAt(fd, 0, boot, sizeof boot)) {
    error = "no boot sector";
    return false;
  }
  if (std::memcmp(boot + 3, "EXFAT   ", 8) == 0) {
    kind_ = CardKind::Exfat;
    sector_size_ = std::uint64_t{1} << boot[108];
    cluster_size_ = sector_size_ << boot[109];
    fat_offset_ = Little(boot + 80, 4) * sector_size_;
    heap_offset_ = Little(boot + 88, 4) * sector_size_;
    cluster_count_ = Little(boot + 92, 4);
    root_cluster_ = Little(boot + 96, 4);
    return true;
  }
  if (std::memcmp(boot + 82, "FAT32   ", 8) == 0 && Little(boot + 22, 2) == 0) {
    kind_ = CardKind::Fat32;
    sector_size_ = Little(boot + 11, 2);
    cluster_size_ = sector_size_ * boot[13];
    fat_offset_ = Little(boot + 14, 2) * sector_size_;
    heap_offset_ = fat_offset_ + std::uint64_t{boot[16]} * Little(boot + 36, 4) * sector_size_;
    const std::uint64_t total = Little(boot + 32, 4) * sector_size_;
    cluster_count_ = cluster_size_ == 0 ? 0 : static_cast<std::uint32_t>((total - heap_offset_) / cluster_size_);
    root_cluster_ = Little(boot + 44, 4);
    if (cluster_size_ > 0) return true;
  }
  error = "neither FAT32 nor exFAT";
  return false;
}

// The next cluster in the FAT, or 0 at the chain's end or a cluster out of range.
std::uint32_t Card::NextCluster(std::uint32_t cluster) const {
  std::uint8_t bytes[4];
  if (!ReadAt(fd_, fat_offset_ + std::uint64_t{cluster} * 4, bytes, 4)) return 0;
  std::uint32_t next = Little(bytes, 4);
  if (kind_ == CardKind::Fat32) next &= 0x0FFFFFFF;
  return next >= 2 && next < cluster_count_ + 2 ? next : 0;
}

std::vector<std::uint8_t> Card::ReadChain(const Chain& chain) const {
  std::vector<std::uint8_t> bytes;
  std::uint32_t cluster = chain.first;
  for (std::uint64_t n = 0; cluster >= 2 && cluster < cluster_count_ + 2 && n < cluster_count_; ++n) {
    if (chain.contiguous && n >= chain.clusters) break;
    const std::size_t at = bytes.size();
    bytes.resize(at + cluster_size_);
    if (!ReadAt(fd_, heap_offset_ + (cluster - 2) * cluster_size_, bytes.data() + at, cluster_size_)) {
      bytes.resize(at);
      break;
    }
    cluster = chain.contiguous ? cluster + 1 : NextCluster(cluster);
  }
  return bytes;
}

Folder Card::ReadFolder(const std::string& name) const {
  const std::vector<std::uint8_t> root = ReadChain({root_cluster_, false, 0});
  const Folder top = kind_ == CardKind::Fat32 ? ReadFatEntries(root) : ReadExfatEntries(root);
  for (const FolderEntry& entry : top.entries) {
    if (!SameAscii(entry.name, name)) continue;
    Chain chain{entry.cluster, entry.no_fat_chain, 0};
    if (entry.no_fat_chain) chain.clusters = (entry.length + cluster_size_ - 1) / cluster_size_;
    const std::vector<std::uint8_t> bytes = ReadChain(chain);
    Folder folder = kind_ == CardKind::Fat32 ? ReadFatEntries(bytes) : ReadExfatEntries(bytes);
    folder.found = true;
    return folder;
  }
  return {};
}

// vfat's reading of a folder: a long name is a run of slots from one marked
// last, its ordinals counting down to 1, all with the checksum of the 8.3
// entry that follows; a run broken off is read again from the slot that broke
// it, and an 8.3 entry whose checksum differs is shown by its 8.3 name. Free
// entries, 0x00 ones too, are passed over: Linux reads the folder to the end
// of its clusters.
Folder Card::ReadFatEntries(const std::vector<std::uint8_t>& bytes) const {
  Folder folder;
  const std::size_t count = bytes.size() / 32;
  const auto at = [&](std::size_t i) { return bytes.data() + i * 32; };
  bool past_end = false;
  std::vector<std::uint16_t> units(20 * 13 + 1);
  std::size_t i = 0;
  while (i < count) {
    const std::uint8_t* entry = at(i);
    if (entry[0] == kDeleted || (entry[11] != kLongName && (entry[11] & kVolume))) {
      ++i;
      continue;
    }
    if (entry[11] != kLongName && entry[0] == 0) {
      past_end = true;
      ++i;
      continue;
    }
    bool long_name = false;
    std::size_t name_units = 0;
    if (entry[11] == kLongName) {
      // Returns with i at the 8.3 entry, or at the entry to read afresh.
      enum { kInvalid, kNotLongName, kRead, kEnd } result = kInvalid;
      for (bool again = true; again;) {
        again = false;
        result = kInvalid;
        const std::uint8_t* slot_entry = at(i);
        const int slots = slot_entry[0] & ~0x40;
        if (!(slot_entry[0] & 0x40) || slots > 20 || slots == 0) {
          result = kInvalid;
          break;
        }
        const std::uint8_t checksum = slot_entry[13];
        name_units = static_cast<std::size_t>(slots) * 13;
        for (int slot = slots; slot > 0;) {
          --slot;
          static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
          for (int k = 0; k < 13; ++k) {
            units[static_cast<std::size_t>(slot) * 13 + k] = static_cast<std::uint16_t>(Little(slot_entry + kOffsets[k], 2));
          }
          if (slot_entry[0] & 0x40) units[static_cast<std::size_t>(slot) * 13 + 13] = 0;
          if (++i >= count) {
            result = kEnd;
            break;
          }
          slot_entry = at(i);
          if (slot == 0) {
            result = kRead;
            break;
          }
          if (slot_entry[11] != kLongName) {
            result = kNotLongName;
            break;
          }
          if ((slot_entry[0] & ~0x40) != slot || slot_entry[13] != checksum) {
            again = true;
            break;
          }
        }
        if (result != kRead) continue;
        if (slot_entry[0] == kDeleted) {
          result = kInvalid;
        } else if (slot_entry[11] == kLongName) {
          again = true;
        } else if (slot_entry[0] == 0 || (slot_entry[11] & kVolume)) {
          result = kInvalid;
        } else {
          long_name = ShortNameChecksum(slot_entry) == checksum;
        }
      }
      if (result == kEnd) break;
      if (result == kInvalid) {
        ++i;
        continue;
      }
      if (result == kNotLongName) continue;  // the entry at i, read as any other
    }
    entry = at(i);
    ++i;
    FolderEntry found;
    if (long_name) {
      std::size_t length = 0;
      while (length < name_units && units[length] != 0) ++length;
      found.name = Utf8({units.begin(), units.begin() + static_cast<std::ptrdiff_t>(length)});
    } else {
      found.name = ShortName(entry);
    }
    if (found.name.empty() || found.name == "." || found.name == "..") continue;
    found.cluster = Little(entry + 20, 2) << 16 | Little(entry + 26, 2);
    found.size = Little(entry + 28, 4);
    if (past_end) ++folder.entries_after_end;
    folder.entries.push_back(found);
  }
  return folder;
}

// exFAT's entry sets: a file entry (0x85), its stream entry (0xC0) and as
// many name entries (0xC1) as the name's length asks, within the file entry's
// count of secondary entries, under the set's checksum. A set that fails any
// of that is unreadable, as fsck.exfat and Windows take it. The first unused
// entry (0x00) ends the folder.
Folder Card::ReadExfatEntries(const std::vector<std::uint8_t>& bytes) const {
  Folder folder;
  const std::size_t count = bytes.size() / 32;
  const auto at = [&](std::size_t i) { return bytes.data() + i * 32; };
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = at(i);
    if (entry[0] == 0x00) break;
    if (entry[0] == 0xC0 || entry[0] == 0xC1) ++folder.stray_entries;
    if (entry[0] != 0x85) continue;
    const std::size_t secondaries = entry[1];
    bool readable = secondaries >= 2 && secondaries <= 18 && i + secondaries < count && at(i + 1)[0] == 0xC0;
    const std::size_t length = readable ? at(i + 1)[3] : 0;
    const std::size_t name_entries = (length + 14) / 15;
    readable = readable && length > 0 && name_entries + 1 <= secondaries;
    for (std::size_t k = 2; readable && k <= secondaries; ++k) {
      const std::uint8_t type = at(i + k)[0];
      readable = k <= name_entries + 1 ? type == 0xC1 : type >= 0xC0;
    }
    if (readable) {
      std::uint16_t sum = 0;
      for (std::size_t b = 0; b < (secondaries + 1) * 32; ++b) {
        if (b == 2 || b == 3) continue;
        sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + entry[b]);
      }
      readable = sum == Little(entry + 2, 2);
    }
    if (!readable) {
      ++folder.unreadable_sets;
      continue;
    }
    std::vector<std::uint16_t> units;
    for (std::size_t k = 0; k < length; ++k) {
      units.push_back(static_cast<std::uint16_t>(Little(at(i + 2 + k / 15) + 2 + (k % 15) * 2, 2)));
    }
    const std::uint8_t* stream = at(i + 1);
    FolderEntry found;
    found.name = Utf8(units);
    found.cluster = Little(stream + 20, 4);
    found.size = Little64(stream + 8);
    found.length = Little64(stream + 24);
    found.no_fat_chain = stream[1] & 0x02;
    folder.entries.push_back(found);
    i += secondaries;
  }
  return folder;
}
