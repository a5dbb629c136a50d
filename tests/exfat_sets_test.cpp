#include "platform/posix/exfat_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::posix::ListedExfatSets;

// A folder's files as readdir gave them on exfat (name, d_off: the byte
// after the set's last entry; a name ending in "/" for any other entry: ".",
// "..", a folder), and a rename whose judgements are checked. The listing
// ends with "last.gb", whose place is never known.
struct InPlaceCase {
  const char* label;
  std::vector<std::pair<std::string, std::int64_t>> listed;
  std::string old_name, new_name;
  bool in_place, in_one_sector;
};

// 2 entries and one per 15 characters, 32 bytes each: "g1.gb" takes 96.
const InPlaceCase kInPlaceCases[] = {
    {"same_entries_in_one_sector", {{"g1.gb", 192}}, "g1.gb", "game one.gb", true, true},
    {"fewer_entries", {{"thirty one characters long.gb12", 224}}, "thirty one characters long.gb12", "short.gb",
     true, true},
    {"set_across_two_sectors", {{"g1.gb", 544}}, "g1.gb", "game one.gb", true, false},
    {"set_ending_at_a_sector", {{"g1.gb", 512}}, "g1.gb", "game one.gb", true, true},
    {"fifteen_to_sixteen", {{"fifteen chars.g", 96}}, "fifteen chars.g", "sixteen chars.gb", false, false},
    {"thirty_to_thirty_one", {{"thirty characters in name.gb12", 128}}, "thirty characters in name.gb12",
     "thirty one characters in nam.gb", false, false},
    {"not_listed", {{"g1.gb", 192}}, "g2.gb", "game two.gb", false, false},
    {"last_entry", {{"g1.gb", 192}}, "last.gb", "game last.gb", true, false},
    {"old_name_beyond_ascii", {{"g\xC3\xA9.gb", 192}}, "g\xC3\xA9.gb", "game.gb", false, false},
    {"new_name_beyond_ascii", {{"g1.gb", 192}}, "g1.gb", "g\xC3\xA9.gb", false, false},
    // A card written elsewhere may hold two sets the driver takes for one
    // name; a rename by it may rewrite the other, which may need to move.
    {"name_listed_twice", {{"g1.gb", 544}, {"g1.gb", 192}}, "g1.gb", "game one.gb", false, false},
    {"name_listed_in_two_cases", {{"G1.GB", 544}, {"g1.gb", 192}}, "g1.gb", "game one.gb", false, false},
    {"name_listed_in_two_cases_first", {{"g1.gb", 192}, {"G1.GB", 544}}, "g1.gb", "game one.gb", false, false},
    // A set begins where the entry before it ends, or later: the driver may
    // have left a hole, or the set hold vendor entries beyond its name's.
    {"first_set_after_the_dots", {{"./", 1}, {"../", 2}, {"g1.gb", 96}}, "g1.gb", "game one.gb", true, true},
    {"after_a_folder_in_the_same_sector", {{"roms/", 544}, {"g1.gb", 640}}, "g1.gb", "game one.gb", true, true},
    {"more_entries_than_its_name_needs", {{"roms/", 480}, {"g1.gb", 640}}, "g1.gb", "game one.gb", true, false},
    {"after_a_hole_from_the_sector_before", {{"a.gb", 480}, {"g1.gb", 640}}, "g1.gb", "game one.gb", true,
     false},
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.label; }

class ExfatInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(ExfatInPlace, JudgedFromTheListing) {
  const InPlaceCase& c = GetParam();
  ListedExfatSets sets;
  for (const auto& [name, end] : c.listed) {
    if (name.ends_with('/')) {
      sets.Skipped(name.substr(0, name.size() - 1), end);
    } else {
      sets.Listed(name, end);
    }
  }
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  EXPECT_EQ(sets.RewrittenInPlace(c.old_name, c.new_name), c.in_place);
  EXPECT_EQ(sets.RewrittenInOneSector(c.old_name, c.new_name), c.in_one_sector);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExfatInPlace, testing::ValuesIn(kInPlaceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A renamed set holds the entries the driver wrote for its new name, at a
// place not known: a case-only rename's second step, from the temporary
// name, is judged in place by the temporary name's set, never in one sector.
TEST(ExfatInPlaceAfterRename, JudgedByTheSetTheDriverWrote) {
  ListedExfatSets sets;
  sets.Listed("Game (twenty-five chars).gb", 160);  // 4 entries
  sets.Listed("OTHER.GB", 256);                     // 3
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  ASSERT_TRUE(sets.RewrittenInOneSector("Game (twenty-five chars).gb", "game.gb"));
  sets.Renamed("Game (twenty-five chars).gb", "game.gb");  // now 3 entries
  EXPECT_FALSE(sets.RewrittenInPlace("Game (twenty-five chars).gb", "x.gb"));
  EXPECT_FALSE(sets.RewrittenInPlace("game.gb", "a name of more than 15.gb"));
  EXPECT_TRUE(sets.RewrittenInPlace("game.gb", "x.gb"));
  EXPECT_FALSE(sets.RewrittenInOneSector("game.gb", "x.gb"));

  ASSERT_FALSE(sets.RewrittenInPlace("OTHER.GB", "other.gb.tikola-tmp"));  // 3 entries to 4: the set moves
  sets.Renamed("OTHER.GB", "other.gb.tikola-tmp");
  EXPECT_TRUE(sets.RewrittenInPlace("other.gb.tikola-tmp", "other.gb"));
}

// The name that makes a rename in place a move: longer than the old set has
// entries for, so that the driver must give it a new set.
TEST(ExfatMove, ThroughANameLongerThanTheSet) {
  ListedExfatSets sets;
  const std::string long_name = std::string(200, 'x').append(".gb");  // 16 entries
  sets.Listed("Space Race 0001 (World).gb", 544);  // 4 entries
  sets.Listed(long_name, 1024);
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  const std::string longer = sets.LongerName("Space Race 0001 (World).gb", "space race 1.gb", ".tikola-tmp");
  EXPECT_TRUE(longer.ends_with(".tikola-tmp"));
  EXPECT_TRUE(longer.starts_with("space race 1.gb"));
  EXPECT_EQ((longer.size() + 14) / 15, 3u) << longer;  // 5 entries, one more than the set's
  EXPECT_EQ(sets.LongerName(long_name, "short.gb", ".tikola-tmp").size(), 211u);  // 17 entries
  EXPECT_EQ(sets.LongerName("not listed.gb", "short.gb", ".tikola-tmp"), "");
  sets.Listed(std::string(250, 'y'), 2048);  // 19 entries: no name of 255 characters has more
  EXPECT_EQ(sets.LongerName(std::string(250, 'y'), "short.gb", ".tikola-tmp"), "");
}

}  // namespace
