#include "platform/posix/vfat_entries.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using platform::posix::VfatEntries;

struct Slots {
  std::string name;
  std::int64_t fewest, most;
};

const Slots kSlotCases[] = {
    {"Tetris (World) (Rev 1).gb", 3, 3},  // 25 characters: two long-name slots and the short entry
    {"tetris.gb", 1, 2},                  // fits 8.3: perhaps no long name at all
    {"TETRIS.GB", 1, 2},
    {"super marioland.gb", 3, 3},
    {"a.b.gb", 2, 2},                          // two dots: a long name
    {"thirteen char", 2, 2},                   // a space: a long name
    {"\xE3\x83\x86\xE3\x83\x88\xE3\x83\xAA\xE3\x82\xB9.gb", 2, 3},  // katakana: 7 characters, 15 bytes
    {std::string(255, 'x'), 21, 21},
};

TEST(VfatSlots, FromTheNamesLengthAndWhetherItFits83) {
  for (const Slots& c : kSlotCases) {
    const VfatEntries::Slots slots = VfatEntries::SlotsOf(c.name);
    EXPECT_EQ(slots.fewest, c.fewest) << c.name;
    EXPECT_EQ(slots.most, c.most) << c.name;
  }
}

// A folder as vfat lists it: each entry's d_off is where the next begins,
// the last one's the folder's end; the root's "." and ".." first (d_offs 1,
// and 2 for an entry at the folder's start).
struct Entry {
  std::string name;
  std::int64_t start;  // in slots
};
VfatEntries Listing(const std::vector<Entry>& entries, std::int64_t folder_slots) {
  VfatEntries listing;
  listing.Listed(".", 1);
  std::string previous_name = "..";
  for (const Entry& entry : entries) {
    listing.Listed(previous_name, entry.start == 0 ? 2 : entry.start * 32);
    previous_name = entry.name;
  }
  listing.Listed(previous_name, folder_slots * 32);
  listing.ListingEnded();
  listing.FolderSize(folder_slots * 32);
  return listing;
}

// Three-slot names packed from the folder's start; the folder of 64 slots
// (two KiB, four sectors) ends in free slots.
std::vector<Entry> Packed(int count) {
  std::vector<Entry> entries;
  for (int i = 0; i < count; ++i) entries.push_back({"Space Race " + std::to_string(10 + i) + " (W).gb", 3 * i});
  return entries;
}

struct RenameCase {
  const char* label;
  std::vector<Entry> listed;
  std::string old_name, new_name;
  std::int64_t start, next;  // where the folder's read found the new entry, in bytes
  VfatEntries::Judgement judgement;
};
constexpr auto kOneWrite = VfatEntries::Judgement::OneWrite;
constexpr auto kSplit = VfatEntries::Judgement::Split;
constexpr auto kFlush = VfatEntries::Judgement::Flush;

const RenameCase kRenameCases[] = {
    // Space Race 10..N take 3 slots each from 0 on; the new entry in the free slots after.
    {"new_entry_inside_a_sector", Packed(6), "Space Race 10 (W).gb", "space race 10.gb", 18 * 32, 2048, kOneWrite},
    {"new_entry_across_two_sectors", Packed(5), "Space Race 11 (W).gb", "space race 11.gb", 15 * 32, 2048, kSplit},
    {"new_entry_ending_at_a_sector", Packed(5), "Space Race 11 (W).gb", "space race 11.gb", 13 * 32, 16 * 32,
     kOneWrite},
    // Space Race 15 lies in slots 15-17: across the first sector's end.
    {"old_entry_across_two_sectors", Packed(7), "Space Race 15 (W).gb", "space race 15.gb", 21 * 32, 2048, kFlush},
    {"new_entry_beyond_the_folders_end", Packed(7), "Space Race 10 (W).gb", "space race 10.gb", 64 * 32,
     67 * 32, kFlush},
    {"old_name_not_listed", Packed(7), "Space Race 99 (W).gb", "space race 99.gb", 21 * 32, 2048, kFlush},
    {"old_name_listed_in_two_cases", {{"Tetris.gb", 0}, {"TETRIS.GB", 2}}, "Tetris.gb", "tetris 2.gb", 4 * 32,
     2048, kFlush},
    // An 8.3 name's entry may take one slot or two: the next entry bounds it.
    {"short_name_bounded_by_the_next_entry", {{"A.GB", 0}, {"B.GB", 15}, {"C.GB", 16}}, "A.GB", "tetris.gb",
     15 * 32, 16 * 32, kOneWrite},
    {"short_name_perhaps_across", {{"A.GB", 0}, {"B.GB", 15}, {"C.GB", 17}}, "A.GB", "tetris.gb", 15 * 32,
     17 * 32, kSplit},
    {"found_closer_than_its_slots", Packed(5), "Space Race 10 (W).gb", "space race 10.gb", 15 * 32, 16 * 32,
     kFlush},
    {"found_at_no_slot", Packed(5), "Space Race 10 (W).gb", "space race 10.gb", 15 * 32 + 8, 2048, kFlush},
};

void PrintTo(const RenameCase& c, std::ostream* out) { *out << c.label; }

class VfatRename : public testing::TestWithParam<RenameCase> {};

TEST_P(VfatRename, InOneWriteOnlyWhereBothEntriesLieInASectorEach) {
  const RenameCase& c = GetParam();
  VfatEntries listing = Listing(c.listed, 64);
  EXPECT_EQ(listing.Judge(c.old_name, c.new_name, {c.start, c.next}), c.judgement);
}

INSTANTIATE_TEST_SUITE_P(Cases, VfatRename, testing::ValuesIn(kRenameCases),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(VfatListing, NothingJudgedWhereTheFolderIsNotAsListed) {
  VfatEntries grown = Listing(Packed(6), 64);
  grown.FolderSize(128 * 32);  // grew: its new slots are free
  EXPECT_EQ(grown.Judge("Space Race 10 (W).gb", "space race 10.gb", {80 * 32, 128 * 32}), kOneWrite);

  // Nor is the folder read after such a folder's renames (a read of up to
  // thousands of entries each time, for nothing).
  VfatEntries other_size = Listing(Packed(6), 64);
  other_size.FolderSize(32 * 32);  // smaller than the listing said
  EXPECT_LT(other_size.ReadFrom("space race 10.gb", "Space Race 10 (W).gb"), 0);
  EXPECT_EQ(other_size.Judge("Space Race 10 (W).gb", "space race 10.gb", {18 * 32, 2048}), kFlush);

  VfatEntries failed = VfatEntries::Unknown();
  failed.FolderSize(2048);
  EXPECT_LT(failed.ReadFrom("space race 10.gb", "Space Race 10 (W).gb"), 0);
  EXPECT_EQ(failed.Judge("Space Race 10 (W).gb", "space race 10.gb", {18 * 32, 2048}), kFlush);

  // An entry's d_off nearer than its name's slots: not vfat's places.
  VfatEntries overlapping;
  overlapping.Listed(".", 1);
  overlapping.Listed("..", 2);
  overlapping.Listed("Space Race 10 (W).gb", 64);
  overlapping.Listed("x.gb", 2048);
  overlapping.ListingEnded();
  overlapping.FolderSize(2048);
  EXPECT_EQ(overlapping.Judge("x.gb", "y.gb", {192, 2048}), kFlush);
}

// Read for a new entry from the entry before the first free slots it may
// take.
TEST(VfatListing, ReadFromBeforeTheFreeSlots) {
  VfatEntries listing = Listing(Packed(6), 64);  // slots 0-17 taken, 3 each
  EXPECT_EQ(listing.ReadFrom("space race 10.gb", "Space Race 10 (W).gb"), 15 * 32);
  listing.Renamed("Space Race 12 (W).gb", "space race 12.gb", {18 * 32, 2048});  // slots 6-8 free
  EXPECT_EQ(listing.ReadFrom("space race 10.gb", "Space Race 10 (W).gb"), 3 * 32);
  // Not from the old entry of this very rename, which is gone: read from
  // there, the new entry could come first, with nothing to say where it begins.
  EXPECT_EQ(listing.ReadFrom("space race 11.gb", "Space Race 11 (W).gb"), 0);
  EXPECT_EQ(listing.ReadFrom("space race 15.gb", "Space Race 15 (W).gb"), 3 * 32);
}

// Whether an 8.3 name takes one slot or two is the mount's shortname option's
// and the name's letter cases': once the driver gave a lower-case one a long
// name, the next is looked for where two slots are free, past a one-slot
// hole that only a name of one slot would fill.
TEST(VfatListing, ReadFromLearnsWhetherNamesThatFit83GetLongNames) {
  VfatEntries listing = Listing(
      {{"Space Race 10 (W).gb", 0}, {"A.GB", 3}, {"Space Race 11 (W).gb", 4}, {"Space Race 12 (W).gb", 7}}, 64);
  const std::string_view unlisted = "Space Race 13 (W).gb";
  listing.Renamed("A.GB", "space race 20.gb", {10 * 32, 2048});  // slot 3 free
  EXPECT_EQ(listing.ReadFrom("sr0013.gb", unlisted), 0);         // one slot, perhaps: the hole
  listing.Renamed("Space Race 12 (W).gb", "sr0012.gb", {13 * 32, 2048, 1});  // slots 7-9 free
  EXPECT_EQ(listing.ReadFrom("sr0013.gb", unlisted), 4 * 32);  // two slots: 7-8, after the entry at 4
  EXPECT_EQ(listing.ReadFrom("SR0013.GB", unlisted), 0);       // upper case: not known
  listing.Renamed("Space Race 11 (W).gb", "SR0011.GB", {3 * 32, 4 * 32, 0});  // no long name: into the hole
  EXPECT_EQ(listing.ReadFrom("SR0014.GB", unlisted), 3 * 32);  // slots 4-9 free, after the entry at 3
  EXPECT_EQ(listing.ReadFrom("sr0014.gb", unlisted), 3 * 32);
}

// The root's ".." is made up by the driver: its d_off is where the first
// entry read begins, past any free slots at the folder's start, which the
// driver fills first. Those slots are free, not the "..".
TEST(VfatListing, RootsFreeSlotsBeforeItsFirstEntryAreFree) {
  VfatEntries listing = Listing({{"Space Race 10 (W).gb", 3}, {"Space Race 11 (W).gb", 6}}, 64);  // slots 0-2 free
  EXPECT_EQ(listing.ReadFrom("space race 12.gb", "Space Race 10 (W).gb"), 0);  // three slots: the driver puts it in 0-2
}

// An old entry's removal is left in memory until a write of its sector: the
// file's fsync of a later rename whose new entry lies there, or the folder's.
TEST(VfatListing, RemovalsLeftUntilAWriteOfTheirSector) {
  VfatEntries listing = Listing(Packed(6), 64);  // 10 to 14 in sector 0, 15 across sectors 0 and 1
  const auto renamed = [&](int number, std::int64_t slot, std::int64_t next_slot) {
    const std::string digits = std::to_string(number);
    const auto judgement =
        listing.Renamed("Space Race " + digits + " (W).gb", "space race " + digits + ".gb", {slot * 32, next_slot * 32});
    if (judgement == kOneWrite) listing.FileFlushed();
    return judgement;
  };
  ASSERT_EQ(renamed(10, 18, 64), kOneWrite);  // into sector 1: 10's removal left in sector 0
  ASSERT_EQ(renamed(12, 21, 64), kOneWrite);
  EXPECT_EQ(listing.RemovalsLeft(), 2u);
  ASSERT_EQ(renamed(11, 0, 6), kOneWrite);  // into 10's slots: sector 0 written, with 11's removal in it
  EXPECT_EQ(listing.RemovalsLeft(), 0u);
  ASSERT_EQ(renamed(13, 24, 64), kOneWrite);
  ASSERT_EQ(renamed(15, 27, 64), kFlush);  // its old entry across two sectors: the folder's fsync follows
  EXPECT_EQ(listing.RemovalsLeft(), 1u);
  listing.FolderFlushed();
  EXPECT_EQ(listing.RemovalsLeft(), 0u);
}

// The temporary name of a case-only rename is the run's own: where it was
// found is known, and its rename on judged as any other.
TEST(VfatListing, ANameRenamedToIsKnownWhereItWasFound) {
  VfatEntries listing = Listing(Packed(6), 64);
  ASSERT_EQ(listing.Judge("Space Race 12 (W).gb", "SR.gb.tikola-tmp", {18 * 32, 2048}), kOneWrite);
  listing.Renamed("Space Race 12 (W).gb", "SR.gb.tikola-tmp", {18 * 32, 2048});
  EXPECT_EQ(listing.Judge("SR.gb.tikola-tmp", "sr.gb", {21 * 32, 2048}), kOneWrite);
  // An 8.3 name the driver gave no long name takes one slot: in the last of a sector.
  EXPECT_EQ(listing.Judge("SR.gb.tikola-tmp", "sr.gb", {15 * 32, 2048}), kSplit);
  EXPECT_EQ(listing.Judge("SR.gb.tikola-tmp", "sr.gb", {15 * 32, 2048, 0}), kOneWrite);
  EXPECT_EQ(listing.Judge("SR.gb.tikola-tmp", "sr.gb", {15 * 32, 2048, 1}), kSplit);
}

// The order of a rename's sectors where the file's fsync alone does not hold
// it: a new entry across two sectors has its first written by a neighbour
// (a new entry of the run's whose short entry lies there: Space Race 14 and
// 98 renamed in place before), before the file's fsync where that
// sector holds none of the old entry and the folder did not grow, else after
// it; an old entry across two has its short entry's sector written by a
// neighbour once the new entry is whole, unless the new entry's writes write
// it. Nothing is judged where an entry may reach a third sector.
struct OrderCase {
  const char* label;
  std::vector<Entry> listed;
  std::string old_name, new_name;
  std::int64_t start, next;  // where the new entry was found, in slots
  bool judged;
  std::int64_t new_first;       // -1: the new entry in one sector
  std::string new_first_by;     // "" for none
  bool new_first_before;
  std::int64_t old_short;       // -1: the old entry in one sector
  std::string old_short_by;
  bool old_short_with_new;
  bool grown;
};

// Five entries of 3 slots in sector 0 (slots 0-14), and one after them at
// `slot`.
std::vector<Entry> FirstSectorFullAnd(std::int64_t slot) {
  std::vector<Entry> entries = Packed(5);
  entries.push_back({"Space Race 99 (W).gb", slot});
  return entries;
}

// Space Race 99 across sectors 1 and 2 (slots 30-32), and 98 after it in 2.
std::vector<Entry> OldAcrossAndOneAfter() {
  std::vector<Entry> entries = FirstSectorFullAnd(30);
  entries.push_back({"Space Race 98 (W).gb", 36});
  return entries;
}

const OrderCase kOrderCases[] = {
    {"new_across_old_in_the_second", FirstSectorFullAnd(18), "Space Race 99 (W).gb", "space race 99.gb", 15, 64, true,
     0, "space race 14.gb", true, -1, "", false, false},
    {"new_across_old_in_the_first", Packed(5), "Space Race 11 (W).gb", "space race 11.gb", 15, 64, true, 0,
     "space race 14.gb", false, -1, "", false, false},
    {"new_short_perhaps_in_the_first", FirstSectorFullAnd(18), "Space Race 99 (W).gb", "sr.gb", 15, 17, true, 0,
     "space race 14.gb", false, -1, "", false, false},
    {"new_reaching_a_third_sector", FirstSectorFullAnd(18), "Space Race 99 (W).gb", std::string(230, 'x') + ".gb", 15,
     64, false, -1, "", false, -1, "", false, false},
    {"nothing_else_in_the_first", {{"Space Race 10 (W).gb", 18}, {"Space Race 11 (W).gb", 21}},
     "Space Race 11 (W).gb", "space race 11.gb", 15, 64, true, 0, "", false, -1, "", false, false},
    // Space Race 10 to 13 lie in sector 0 too, but as another system wrote them.
    {"listed_entries_are_no_neighbours", {{"Space Race 10 (W).gb", 0}, {"Space Race 99 (W).gb", 18}},
     "Space Race 99 (W).gb", "space race 99.gb", 15, 64, true, 0, "", false, -1, "", false, false},
    {"new_in_one_sector", FirstSectorFullAnd(18), "Space Race 99 (W).gb", "space race 99.gb", 21, 64, true, -1, "",
     false, -1, "", false, false},
    // Space Race 99 across sectors 1 and 2 (slots 30-32), its short entry in 2.
    {"old_across_new_across_apart", FirstSectorFullAnd(30), "Space Race 99 (W).gb", "space race 99.gb", 15, 64, true,
     0, "space race 14.gb", true, 2, "", false, false},
    {"old_across_its_short_entry_with_a_neighbour", OldAcrossAndOneAfter(), "Space Race 99 (W).gb",
     "space race 99.gb", 18, 64, true, -1, "", false, 2, "space race 98.gb", false, false},
    // Space Race 15 across sectors 0 and 1 (slots 15-17), its short entry in 1.
    {"old_across_its_short_entry_written_with_the_new", Packed(6), "Space Race 15 (W).gb", "space race 15.gb", 18,
     64, true, -1, "", false, 1, "", true, false},
    {"old_across_the_new_first_sector", Packed(6), "Space Race 15 (W).gb", "space race 15.gb", 31, 64, true, 1, "",
     false, 1, "", true, false},
    {"grown", FirstSectorFullAnd(18), "Space Race 99 (W).gb", "space race 99.gb", 63, 66, true, 3, "", false, -1, "",
     false, true},
};

void PrintTo(const OrderCase& c, std::ostream* out) { *out << c.label; }

class VfatOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(VfatOrder, EachSectorBeforeTheOneItMustPrecede) {
  const OrderCase& c = GetParam();
  VfatEntries listing = Listing(c.listed, 64);
  for (const Entry& entry : c.listed) {
    if (entry.name == "Space Race 14 (W).gb" || entry.name == "Space Race 98 (W).gb") {
      const std::string digits = entry.name.substr(11, 2);
      listing.Renamed(entry.name, "space race " + digits + ".gb", {entry.start * 32, (entry.start + 3) * 32});
    }
  }
  const VfatEntries::Order order = listing.OrderOf(c.old_name, c.new_name, {c.start * 32, c.next * 32});
  EXPECT_EQ(order.judged, c.judged);
  if (!order.judged) return;
  EXPECT_EQ(order.new_first, c.new_first);
  EXPECT_EQ(order.new_first_by ? order.new_first_by->name : "", c.new_first_by);
  EXPECT_EQ(order.new_first_before, c.new_first_before);
  EXPECT_EQ(order.old_short, c.old_short);
  EXPECT_EQ(order.old_short_by ? order.old_short_by->name : "", c.old_short_by);
  EXPECT_EQ(order.old_short_with_new, c.old_short_with_new);
  EXPECT_EQ(order.grown, c.grown);
  for (const auto& by : {order.new_first_by, order.old_short_by}) {
    if (by) {
      EXPECT_LE(by->read_from, 12 * 32) << "the read must begin before " << by->name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, VfatOrder, testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The removals left in memory by renames put on the card in their order:
// each until a write of its sector.
TEST(VfatListing, RemovalsLeftInOrderUntilAWriteOfTheirSector) {
  VfatEntries listing = Listing(FirstSectorFullAnd(40), 64);  // Space Race 99 in sector 2
  listing.RemovalLeft(2);
  listing.RemovalLeft(0);
  EXPECT_EQ(listing.RemovalsLeft(), 2u);
  listing.Written(2);
  EXPECT_EQ(listing.RemovalsLeft(), 1u);
  listing.FolderFlushed();
  EXPECT_EQ(listing.RemovalsLeft(), 0u);
}

// A folder where the driver puts each new entry in the first free run of
// slots that holds it, as vfat does: the place to read from is never past the
// new entry, so that the read finds it, and never far before it. A subfolder
// begins with its "." and ".." entries, one slot each, which the root has not.
class VfatFirstFit : public testing::TestWithParam<bool> {};

TEST_P(VfatFirstFit, ReadFromLiesBeforeWhereTheDriverPutsTheEntry) {
  const bool subfolder = GetParam();
  struct Folder {
    std::vector<std::string> slots;  // "" free, else the name whose entry holds the slot
    std::int64_t Place(const std::string& name, std::int64_t taken) {
      std::int64_t run = 0;
      for (std::int64_t i = 0;; ++i) {
        if (i == static_cast<std::int64_t>(slots.size())) slots.resize(slots.size() + 32);  // a cluster more
        run = slots[static_cast<std::size_t>(i)].empty() ? run + 1 : 0;
        if (run == taken) {
          for (std::int64_t j = i + 1 - taken; j <= i; ++j) slots[static_cast<std::size_t>(j)] = name;
          return i + 1 - taken;
        }
      }
    }
    void Remove(const std::string& name) {
      for (auto& slot : slots) {
        if (slot == name) slot.clear();
      }
    }
    std::int64_t NextStart(std::int64_t after) const {
      for (std::size_t i = static_cast<std::size_t>(after) + 1; i < slots.size(); ++i) {
        if (!slots[i].empty() && slots[i] != slots[i - 1]) return static_cast<std::int64_t>(i) * 32;
      }
      return static_cast<std::int64_t>(slots.size()) * 32;
    }
  };
  // Old names of two to four slots, packed, then 10 free slots; new names of
  // one to three, so that they fill the holes the old ones leave.
  Folder folder;
  std::vector<std::string> old_names;
  VfatEntries listing;
  if (subfolder) {
    folder.slots = {".", ".."};
    listing.Listed(".", 32);
  } else {
    listing.Listed(".", 1);
  }
  std::string previous = "..";
  for (int i = 0; i < 60; ++i) {
    const std::string name = "Game " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 3) * 13, '-');
    const std::int64_t start = folder.Place(name, VfatEntries::SlotsOf(name).most);
    listing.Listed(previous, start == 0 ? 2 : start * 32);
    previous = name;
    old_names.push_back(name);
  }
  folder.slots.resize(folder.slots.size() + 10);
  listing.Listed(previous, static_cast<std::int64_t>(folder.slots.size()) * 32);
  listing.ListingEnded();
  listing.FolderSize(static_cast<std::int64_t>(folder.slots.size()) * 32);

  int far_reads = 0;
  for (int i = 0; i < 60; ++i) {
    std::string new_name = "g";
    new_name.append(std::to_string(i)).append(static_cast<std::size_t>(i % 4) * 7, 'x');
    const std::int64_t from = listing.ReadFrom(new_name, old_names[static_cast<std::size_t>(i)]);
    const std::size_t size_before = folder.slots.size();
    const std::int64_t start = folder.Place(new_name, VfatEntries::SlotsOf(new_name).most);
    folder.Remove(old_names[static_cast<std::size_t>(i)]);
    ASSERT_LE(from, start * 32) << new_name;
    // From where an entry begins, one before the new one: the read needs its d_off.
    if (from > 0) {
      const std::size_t slot = static_cast<std::size_t>(from / 32);
      ASSERT_FALSE(folder.slots[slot].empty() || folder.slots[slot] == new_name) << new_name << " read from " << from;
    }
    if (start * 32 - from > 8 * 32) ++far_reads;
    listing.Renamed(old_names[static_cast<std::size_t>(i)], new_name,
                    {start * 32, folder.NextStart(start), VfatEntries::MayBeShortOnly(new_name) ? 1 : -1});
    if (folder.slots.size() != size_before) listing.FolderSize(static_cast<std::int64_t>(folder.slots.size()) * 32);
  }
  EXPECT_LE(far_reads, 6);
}

INSTANTIATE_TEST_SUITE_P(Folders, VfatFirstFit, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& folder) { return folder.param ? "Subfolder" : "Root"; });

}  // namespace
