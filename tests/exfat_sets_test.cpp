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
  bool names_in_utf8 = false;  // the card mounted with iocharset=utf8
};

// Names beyond ASCII, in UTF-8: "スペースレース.gb" is 10 UTF-16 units in 24
// bytes (3 entries, where its bytes would make 4); each "🎮" is 4 bytes and
// two units, a surrogate pair.
#define KATAKANA "\xE3\x82\xB9\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB9\xE3\x83\xAC\xE3\x83\xBC\xE3\x82\xB9"
#define PAD "\xF0\x9F\x8E\xAE"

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
    // With names in UTF-8, a name's entries are those of its UTF-16 units.
    {"old_name_beyond_ascii_in_utf8", {{"g\xC3\xA9.gb", 192}}, "g\xC3\xA9.gb", "game.gb", true, true, true},
    {"new_name_beyond_ascii_in_utf8", {{"g1.gb", 192}}, "g1.gb", "g\xC3\xA9.gb", true, true, true},
    {"old_name_of_fewer_units_than_bytes", {{KATAKANA ".gb", 192}}, KATAKANA ".gb", "space race 0001.gb", false,
     false, true},
    {"old_name_of_surrogate_pairs", {{PAD PAD PAD PAD PAD PAD PAD ".gb", 192}}, PAD PAD PAD PAD PAD PAD PAD ".gb",
     "space race 0001.gb", true, true, true},
    {"new_name_of_surrogate_pairs", {{"g1.gb", 192}}, "g1.gb", PAD PAD PAD PAD PAD PAD PAD PAD ".gb", false, false,
     true},
    {"overlong_form", {{"g\xC0\xAF.gb", 192}}, "g\xC0\xAF.gb", "game.gb", false, false, true},
    {"surrogate_in_utf8", {{"g\xED\xA0\x80.gb", 192}}, "g\xED\xA0\x80.gb", "game.gb", false, false, true},
    {"cut_short_character", {{"g\xE3\x82", 192}}, "g\xE3\x82", "game.gb", false, false, true},
    {"new_name_ending_in_a_dot", {{"g1.gb", 192}}, "g1.gb", "game.", false, false},
    // A card written elsewhere may hold two sets the driver takes for one
    // name; a rename by it may rewrite the other, which may need to move.
    {"name_listed_twice", {{"g1.gb", 544}, {"g1.gb", 192}}, "g1.gb", "game one.gb", false, false},
    {"name_listed_in_two_cases", {{"G1.GB", 544}, {"g1.gb", 192}}, "g1.gb", "game one.gb", false, false},
    {"name_listed_in_two_cases_first", {{"g1.gb", 192}, {"G1.GB", 544}}, "g1.gb", "game one.gb", false, false},
    {"name_listed_in_two_cases_beyond_ascii", {{"P\xC3\x89.GB", 544}, {"p\xC3\xA9.gb", 192}}, "p\xC3\xA9.gb",
     "game one.gb", false, false, true},
    {"dotless_i_beside_i", {{"PIKACHU.GB", 544}, {"p\xC4\xB1kachu.gb", 192}}, "p\xC4\xB1kachu.gb", "game one.gb",
     false, false, true},
    {"i_beside_dotless_i", {{"p\xC4\xB1kachu.gb", 544}, {"PIKACHU.GB", 192}}, "PIKACHU.GB", "game one.gb", false,
     false, true},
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
  ListedExfatSets sets(c.names_in_utf8);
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

// A renamed set holds the entries the driver wrote for its new name.
// Rewritten in place within one sector, it stays in that sector: a case-only
// rename's second step, from the temporary name, is judged as the first was.
// Moved, or across two sectors, its place is not known.
TEST(ExfatInPlaceAfterRename, JudgedByTheSetTheDriverWrote) {
  ListedExfatSets sets;
  sets.Listed("Space Race 0004.gb", 128);           // 4 entries
  sets.Listed("OTHER.GB", 224);                     // 3
  sets.Listed("Space Race 0005 (World).gb", 544);   // 4, across two sectors
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  ASSERT_TRUE(sets.RewrittenInOneSector("Space Race 0004.gb", "space race 0004.gb.tikola-tmp"));
  sets.Renamed("Space Race 0004.gb", "space race 0004.gb.tikola-tmp");  // still 4 entries
  EXPECT_FALSE(sets.RewrittenInPlace("Space Race 0004.gb", "x.gb"));
  EXPECT_TRUE(sets.RewrittenInOneSector("space race 0004.gb.tikola-tmp", "space race 0004.gb"));
  sets.Renamed("space race 0004.gb.tikola-tmp", "space race 0004.gb");
  sets.Renamed("space race 0004.gb", "sr4.gb");  // now 3 entries
  EXPECT_FALSE(sets.RewrittenInPlace("sr4.gb", "a name of more than 15.gb"));
  EXPECT_TRUE(sets.RewrittenInOneSector("sr4.gb", "x.gb"));

  ASSERT_FALSE(sets.RewrittenInPlace("OTHER.GB", "other.gb.tikola-tmp"));  // 3 entries to 4: the set moves
  sets.Renamed("OTHER.GB", "other.gb.tikola-tmp");
  EXPECT_TRUE(sets.RewrittenInPlace("other.gb.tikola-tmp", "other.gb"));
  EXPECT_FALSE(sets.RewrittenInOneSector("other.gb.tikola-tmp", "other.gb"));

  ASSERT_TRUE(sets.RewrittenInPlace("Space Race 0005 (World).gb", "s5.gb"));
  sets.Renamed("Space Race 0005 (World).gb", "s5.gb");  // 3 entries of 4, which lay across two sectors
  EXPECT_TRUE(sets.RewrittenInPlace("s5.gb", "x.gb"));
  EXPECT_FALSE(sets.RewrittenInOneSector("s5.gb", "x.gb"));
}

// Two listed sets whose names may be one to the driver ("pi.gb" and
// "ps.gb": an up-case table may fold a dotless i or a long s to them) stay
// unjudged when one of them is renamed away and another file is renamed to
// its name: the other set lies where the listing put it, here across two
// sectors, not where the set renamed to that name lies.
TEST(ExfatInPlaceAfterRename, TwoSetsOfOneKeyStayUnjudged) {
  ListedExfatSets sets;
  sets.Listed("pi.gb", 96);   // 3 entries, sector 0
  sets.Listed("r.gb", 192);   // 3, sector 0
  sets.Listed("ps.gb", 544);  // 3, from 448 on: across sectors 0 and 1
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  ASSERT_FALSE(sets.RewrittenInPlace("pi.gb", "zz.gb"));
  sets.Renamed("pi.gb", "zz.gb");
  ASSERT_TRUE(sets.RewrittenInOneSector("r.gb", "pi.gb"));
  sets.Renamed("r.gb", "pi.gb");
  EXPECT_FALSE(sets.RewrittenInPlace("ps.gb", "qq.gb"));
  EXPECT_FALSE(sets.RewrittenInOneSector("ps.gb", "qq.gb"));
}

// The names the driver may find taken without a lookup of its own: those of
// the listed files and folders, in any letter case (and with a dotless i or
// a long s for i and s), and those of files renamed since, but not the names
// they were renamed from.
struct MayBeListedCase {
  const char* name;
  bool may_be_listed;
};
constexpr MayBeListedCase kMayBeListedCases[] = {
    {"GAME.GB", true},          // a listed file, in another case
    {"saves", true},            // a listed folder
    {"SAVES", true},            // in another case
    {"sav\xC4\xB1ng.gb", false},  // nothing listed of that key
    {"Renamed.gb", true},       // a file renamed to it
    {"old.gb", false},          // the name it was renamed from
    {"PICS", true},             // a folder spelled with a dotless i
    {"new.gb", false},
};

TEST(ExfatNames, MayBeListed) {
  ListedExfatSets sets(true);
  sets.Skipped(".", 1);
  sets.Skipped("..", 2);
  sets.Listed("game.gb", 96);
  sets.Skipped("Saves", 192);
  sets.Skipped("P\xC4\xB1" "CS", 288);  // "PıCS"
  sets.Listed("old.gb", 384);
  sets.Listed("last.gb", 4096);
  sets.ListingEnded();
  sets.Renamed("old.gb", "renamed.gb");
  for (const MayBeListedCase& test : kMayBeListedCases) {
    EXPECT_EQ(sets.MayBeListed(test.name), test.may_be_listed) << test.name;
  }
}

// The name that makes a rename in place a move: longer than the old set has
// entries for, so that the driver must give it a new set.
TEST(ExfatMove, ThroughANameLongerThanTheSet) {
  ListedExfatSets sets;
  const std::string long_name = std::string(200, 'x').append(".gb");  // 16 entries
  sets.Listed("a.gb", 416);
  sets.Listed("Space Race 0001 (World).gb", 544);  // 4 entries
  sets.Listed(long_name, 1056);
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

// A set may hold more entries than its name needs (vendor entries), up to all
// that lie between the entry listed before it and its end: the longer name
// has more than those, where a name can be so long, or else one more than
// the name needs.
TEST(ExfatMove, ThroughANameLongerThanAllTheSetMayHold) {
  ListedExfatSets sets;
  sets.Listed("a.gb", 480);
  sets.Listed("Space Race 0001 (World).gb", 672);  // 4 entries for its name, in 6
  sets.Listed("b.gb", 1056);
  sets.Listed("Space Race 0002 (World).gb", 4096);  // 4, in 95
  sets.Listed("last.gb", 8192);
  sets.ListingEnded();
  const std::string longer = sets.LongerName("Space Race 0001 (World).gb", "space race 1.gb", ".tikola-tmp");
  EXPECT_EQ(longer.size(), 61u) << longer;  // 7 entries
  EXPECT_EQ(sets.LongerName("Space Race 0002 (World).gb", "space race 2.gb", ".tikola-tmp").size(), 31u);
}

// Beyond ASCII the longer name is counted in UTF-16 units: "スペース.gb" is 7
// units in 15 bytes, so that 13 dashes make 31 units with the suffix, one
// name entry more than a set of 4 entries has.
TEST(ExfatMove, ThroughANameLongerInUtf16) {
  const auto listed = [](bool names_in_utf8) {
    ListedExfatSets sets(names_in_utf8);
    sets.Listed("a.gb", 416);
    sets.Listed("Space Race 0001 (World).gb", 544);  // 4 entries
    sets.Listed("last.gb", 4096);
    sets.ListingEnded();
    return sets;
  };
  const std::string new_name = "\xE3\x82\xB9\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB9.gb";
  const ListedExfatSets sets = listed(true);
  const std::string longer = sets.LongerName("Space Race 0001 (World).gb", new_name, ".tikola-tmp");
  EXPECT_EQ(longer, new_name + std::string(13, '-') + ".tikola-tmp");
  EXPECT_FALSE(sets.RewrittenInPlace("Space Race 0001 (World).gb", longer));
  EXPECT_EQ(listed(false).LongerName("Space Race 0001 (World).gb", new_name, ".tikola-tmp"), "");
}

}  // namespace
