// card_folder on small cards made here byte by byte: what Linux shows of
// broken long names on FAT32, and which exFAT sets count as unreadable.
#include "card_folder.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Entry = std::vector<std::uint8_t>;

void Put(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint64_t value, int size) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A card image in a memory file, for Card to pread.
class MemoryCard {
 public:
  explicit MemoryCard(std::size_t size) : bytes(size) {}
  ~MemoryCard() {
    if (fd >= 0) close(fd);
  }
  int Open() {
    fd = memfd_create("card", 0);
    EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
  void PutEntries(std::size_t at, const std::vector<Entry>& entries) {
    for (const Entry& entry : entries) {
      std::memcpy(bytes.data() + at, entry.data(), 32);
      at += 32;
    }
  }
  std::vector<std::uint8_t> bytes;
  int fd = -1;
};

// FAT32: 512-byte sectors, clusters of two, 32 reserved sectors, one FAT of
// 16 sectors, so that cluster N starts at sector 48 + 2 (N - 2).
constexpr std::size_t kFatAt = 32 * 512, kHeap = 48 * 512;
std::size_t FatCluster(std::uint32_t n) { return kHeap + (n - 2) * 1024; }

MemoryCard Fat32Card() {
  MemoryCard card(2048 * 512);
  std::vector<std::uint8_t>& b = card.bytes;
  Put(b, 11, 512, 2);
  b[13] = 2;
  Put(b, 14, 32, 2);
  b[16] = 1;
  Put(b, 32, 2048, 4);
  Put(b, 36, 16, 4);
  Put(b, 44, 2, 4);
  std::memcpy(b.data() + 82, "FAT32   ", 8);
  return card;
}

Entry ShortEntry(const char* name11, std::uint32_t cluster, std::uint8_t attributes = 0x20, std::uint8_t lower = 0) {
  Entry entry(32);
  std::memcpy(entry.data(), name11, 11);
  entry[11] = attributes;
  entry[12] = lower;
  Put(entry, 20, cluster >> 16, 2);
  Put(entry, 26, cluster & 0xFFFF, 2);
  Put(entry, 28, 16384, 4);
  return entry;
}

std::uint8_t ShortChecksum(const char* name11) {
  std::uint8_t sum = 0;
  for (int i = 0; i < 11; ++i) sum = static_cast<std::uint8_t>(((sum & 1) << 7) + (sum >> 1) + name11[i]);
  return sum;
}

// A long name's slots as they lie before its 8.3 entry: the last one first.
std::vector<Entry> LongSlots(const std::string& name, std::uint8_t checksum) {
  std::vector<std::uint16_t> units(name.begin(), name.end());  // ASCII here
  units.push_back(0);
  while (units.size() % 13 != 0) units.push_back(0xFFFF);
  const int slots = static_cast<int>(units.size() / 13);
  static constexpr int kOffsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
  std::vector<Entry> entries;
  for (int slot = slots; slot >= 1; --slot) {
    Entry entry(32);
    entry[0] = static_cast<std::uint8_t>(slot | (slot == slots ? 0x40 : 0));
    entry[11] = 0x0F;
    entry[13] = checksum;
    for (int k = 0; k < 13; ++k) Put(entry, kOffsets[k], units[(slot - 1) * 13 + k], 2);
    entries.push_back(entry);
  }
  return entries;
}

std::vector<std::string> Names(const Folder& folder) {
  std::vector<std::string> names;
  for (const FolderEntry& entry : folder.entries) names.push_back(entry.name + "@" + std::to_string(entry.cluster));
  return names;
}

TEST(Fat32Folder, ReadsLongNamesAsLinuxDoesWhereTheirSlotsAreBroken) {
  MemoryCard card = Fat32Card();
  Put(card.bytes, kFatAt + 2 * 4, 0x0FFFFFFF, 4);  // the root: cluster 2
  Put(card.bytes, kFatAt + 3 * 4, 5, 4);           // roms: clusters 3, then 5
  Put(card.bytes, kFatAt + 5 * 4, 0x0FFFFFFF, 4);
  card.PutEntries(FatCluster(2), {ShortEntry("ROMS       ", 3, 0x10)});

  std::vector<Entry> roms;
  const auto add = [&](const std::vector<Entry>& entries) { roms.insert(roms.end(), entries.begin(), entries.end()); };
  add({ShortEntry(".          ", 3, 0x10), ShortEntry("..         ", 0, 0x10)});
  add(LongSlots("space race 0001.gb", ShortChecksum("SPACER~1GB ")));  // whole
  add({ShortEntry("SPACER~1GB ", 10)});
  add(LongSlots("space race 0002.gb", 0x55));  // of another 8.3 name: its own 8.3 name shows
  add({ShortEntry("SPACER~2GB ", 11)});
  std::vector<Entry> broken = LongSlots("space race 0003.gb", ShortChecksum("SPACER~3GB "));
  broken.erase(broken.begin());  // the slot marked last not on the card: the rest is passed over
  add(broken);
  add({ShortEntry("SPACER~3GB ", 12)});
  add({ShortEntry("GAME0009GB ", 13, 0x20, 0x18)});  // lower-case flags on both halves
  Entry deleted = ShortEntry("DELETED GB ", 14);
  deleted[0] = 0xE5;
  add({deleted});
  // A run whose second slot has another ordinal: read again from it, and it
  // is no first slot, so only the 8.3 name shows.
  std::vector<Entry> misnumbered = LongSlots("space race 0004 (world).gb", ShortChecksum("SPACER~4GB "));
  misnumbered[1][0] = 1;
  add(misnumbered);
  add({ShortEntry("SPACER~4GB ", 15)});
  add({Entry(32)});  // 0x00: mtools stops here, Linux reads on
  ASSERT_LE(roms.size(), 32u);
  card.PutEntries(FatCluster(3), roms);
  card.PutEntries(FatCluster(5), {ShortEntry("R8      BIN", 16), ShortEntry("X\x90      GB ", 17)});

  Card reader;
  std::string error;
  ASSERT_TRUE(reader.Open(card.Open(), error)) << error;
  EXPECT_EQ(reader.kind(), CardKind::Fat32);
  const Folder folder = reader.ReadFolder("roms");
  ASSERT_TRUE(folder.found);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"space race 0001.gb@10", "SPACER~2.GB@11", "SPACER~3.GB@12",
                                                     "game0009.gb@13", "SPACER~4.GB@15", "R8.BIN@16", "XÉ.GB@17"}));
  EXPECT_EQ(folder.entries_after_end, 2);
  EXPECT_FALSE(reader.ReadFolder("games").found);
}

// exFAT: 512-byte sectors and clusters, the FAT at sector 24, the heap at 32.
constexpr std::size_t kExfatFat = 24 * 512, kExfatHeap = 32 * 512;
std::size_t ExfatCluster(std::uint32_t n) { return kExfatHeap + (n - 2) * 512; }

// A file's or a folder's set: file, stream and name entries, its checksum set.
std::vector<Entry> Set(const std::string& name, std::uint32_t cluster, std::uint64_t length, bool folder = false,
                       bool contiguous = false) {
  const std::size_t name_entries = (name.size() + 14) / 15;
  std::vector<Entry> set(2 + name_entries, Entry(32));
  set[0][0] = 0x85;
  set[0][1] = static_cast<std::uint8_t>(1 + name_entries);
  Put(set[0], 4, folder ? 0x10 : 0x20, 2);
  set[1][0] = 0xC0;
  set[1][1] = static_cast<std::uint8_t>(0x01 | (contiguous ? 0x02 : 0));
  set[1][3] = static_cast<std::uint8_t>(name.size());
  Put(set[1], 8, length, 8);
  Put(set[1], 20, cluster, 4);
  Put(set[1], 24, length, 8);
  for (std::size_t k = 0; k < name.size(); ++k) Put(set[2 + k / 15], 2 + (k % 15) * 2, static_cast<std::uint8_t>(name[k]), 2);
  for (std::size_t k = 0; k < name_entries; ++k) set[2 + k][0] = 0xC1;
  std::uint16_t sum = 0;
  for (std::size_t b = 0; b < set.size() * 32; ++b) {
    if (b == 2 || b == 3) continue;
    sum = static_cast<std::uint16_t>(((sum & 1) ? 0x8000 : 0) + (sum >> 1) + set[b / 32][b % 32]);
  }
  Put(set[0], 2, sum, 2);
  return set;
}

TEST(ExfatFolder, ReadsWholeSetsOnlyAndEndsAtTheFirstUnusedEntry) {
  MemoryCard card(1100 * 512);
  std::vector<std::uint8_t>& b = card.bytes;
  std::memcpy(b.data() + 3, "EXFAT   ", 8);
  Put(b, 80, 24, 4);
  Put(b, 84, 8, 4);
  Put(b, 88, 32, 4);
  Put(b, 92, 1000, 4);
  Put(b, 96, 4, 4);
  b[108] = 9;
  b[109] = 0;
  Put(b, kExfatFat + 4 * 4, 0xFFFFFFFF, 4);  // the root: cluster 4, in the FAT
  card.PutEntries(ExfatCluster(4), Set("roms", 5, 1024, true, true));  // roms: clusters 5 and 6, unlisted

  std::vector<Entry> roms;
  const auto add = [&](const std::vector<Entry>& entries) { roms.insert(roms.end(), entries.begin(), entries.end()); };
  add(Set("space race 0002.gb", 10, 16384));
  std::vector<Entry> wrong_sum = Set("space race 0003.gb", 11, 16384);
  wrong_sum[2][2] ^= 1;  // a name written after its checksum, the set's checksum not yet
  add(wrong_sum);
  std::vector<Entry> wrong_type = Set("space race 0004.gb", 12, 16384);
  wrong_type[3][0] = 0x41;  // its last name entry removed: the set is short of its name
  add(wrong_type);
  std::vector<Entry> orphans = Set("Race 0005.bin", 13, 16384);
  orphans.erase(orphans.begin());  // a stream and a name with no file entry
  add(orphans);
  add(Set("Space Race 0006 (World) (Rev 1) [!].gb", 14, 16384));  // across the folder's two clusters
  ASSERT_GT(roms.size(), 16u);
  add({Entry(32)});  // the end
  add(Set("after.gb", 15, 16384));
  card.PutEntries(ExfatCluster(5), roms);

  Card reader;
  std::string error;
  ASSERT_TRUE(reader.Open(card.Open(), error)) << error;
  EXPECT_EQ(reader.kind(), CardKind::Exfat);
  const Folder folder = reader.ReadFolder("ROMS");
  ASSERT_TRUE(folder.found);
  EXPECT_EQ(Names(folder),
            (std::vector<std::string>{"space race 0002.gb@10", "Space Race 0006 (World) (Rev 1) [!].gb@14"}));
  EXPECT_EQ(folder.unreadable_sets, 2);
  EXPECT_GE(folder.stray_entries, 2);
}

}  // namespace
