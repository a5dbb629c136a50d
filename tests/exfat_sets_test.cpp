#include "platform/posix/exfat_sets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

using platform::posix::ListedExfatSets;

// A folder's files as readdir gave them on exfat, and a rename whose
// in-place judgement is checked.
struct InPlaceCase {
  const char* label;
  std::vector<std::string> listed;
  std::string old_name, new_name;
  bool in_place;
};

// A set of 2 entries and one per 15 characters.
const InPlaceCase kInPlaceCases[] = {
    {"same_entries", {"g1.gb"}, "g1.gb", "game one.gb", true},
    {"fewer_entries", {"thirty one characters long.gb12"}, "thirty one characters long.gb12", "short.gb", true},
    {"fifteen_to_sixteen", {"fifteen chars.g"}, "fifteen chars.g", "sixteen chars.gb", false},
    {"thirty_to_thirty_one", {"thirty characters in name.gb12"}, "thirty characters in name.gb12",
     "thirty one characters in nam.gb", false},
    {"not_listed", {"g1.gb"}, "g2.gb", "game two.gb", false},
    {"old_name_beyond_ascii", {"g\xC3\xA9.gb"}, "g\xC3\xA9.gb", "game.gb", false},
    {"new_name_beyond_ascii", {"g1.gb"}, "g1.gb", "g\xC3\xA9.gb", false},
    // A card written elsewhere may hold two sets the driver takes for one
    // name; a rename by it may rewrite the other, which may need to move.
    {"name_listed_twice", {"g1.gb", "g1.gb"}, "g1.gb", "game one.gb", false},
    {"name_listed_in_two_cases", {"G1.GB", "g1.gb"}, "g1.gb", "game one.gb", false},
};

void PrintTo(const InPlaceCase& c, std::ostream* out) { *out << c.label; }

class ExfatInPlace : public testing::TestWithParam<InPlaceCase> {};

TEST_P(ExfatInPlace, JudgedFromTheNames) {
  const InPlaceCase& c = GetParam();
  ListedExfatSets sets;
  for (const std::string& name : c.listed) sets.Listed(name);
  EXPECT_EQ(sets.RewrittenInPlace(c.old_name, c.new_name), c.in_place);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExfatInPlace, testing::ValuesIn(kInPlaceCases),
                         [](const auto& info) { return std::string(info.param.label); });

// A renamed set holds the entries the driver wrote for its new name: a
// case-only rename's second step, from the temporary name, is judged by the
// temporary name's set, not the old one's.
TEST(ExfatInPlaceAfterRename, JudgedByTheSetTheDriverWrote) {
  ListedExfatSets sets;
  sets.Listed("Game (twenty-five chars).gb");  // 4 entries
  sets.Listed("OTHER.GB");                     // 3
  ASSERT_TRUE(sets.RewrittenInPlace("Game (twenty-five chars).gb", "game.gb"));
  sets.Renamed("Game (twenty-five chars).gb", "game.gb");  // now 3 entries
  EXPECT_FALSE(sets.RewrittenInPlace("Game (twenty-five chars).gb", "x.gb"));
  EXPECT_FALSE(sets.RewrittenInPlace("game.gb", "a name of more than 15.gb"));
  EXPECT_TRUE(sets.RewrittenInPlace("game.gb", "x.gb"));

  ASSERT_FALSE(sets.RewrittenInPlace("OTHER.GB", "other.gb.tikola-tmp"));  // 3 entries to 4: the set moves
  sets.Renamed("OTHER.GB", "other.gb.tikola-tmp");
  EXPECT_TRUE(sets.RewrittenInPlace("other.gb.tikola-tmp", "other.gb"));
}

}  // namespace
