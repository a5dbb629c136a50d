// Renames on exFAT, the file system of most flash cartridges' SD cards: it
// ignores letter case and, through FUSE, cannot refuse a replacing rename
// by itself.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tests/support/exfat.h"
#include "tests/support/folder.h"
#include "tests/support/images.h"
#include "tests/support/program.h"
#include "tests/support/scan.h"

namespace {

using Names = std::map<std::string, char>;

class OnExfat : public testing::Test {
 protected:
  static void SetUpTestSuite() { mount_ = std::make_unique<ExfatMount>(); }
  static void TearDownTestSuite() { mount_.reset(); }

  void SetUp() override {
    if (!mount_->Mounted()) {
      if (UnderCi()) {
        FAIL() << "exFAT could not be mounted: " << mount_->Why();
      }
      GTEST_SKIP() << "exFAT could not be mounted: " << mount_->Why();
    }
    folder_ = std::make_unique<TempFolder>(mount_->Path());
  }
  void TearDown() override { folder_.reset(); }

  void Put(const std::string& name, const std::string& bytes) { WriteFile(*folder_ / name, bytes); }
  // The exact spellings the directory holds, with each file's bytes.
  FolderFiles Files() const { return FilesIn(folder_->Path()); }
  void Apply(const std::vector<std::pair<std::string, std::string>>& renames) {
    ApplyRenamesIn(folder_->Path(), renames);
  }

  static std::unique_ptr<ExfatMount> mount_;
  std::unique_ptr<TempFolder> folder_;
};

std::unique_ptr<ExfatMount> OnExfat::mount_;

// Plans carried out in this process, by the Linux platform layer.
class PlanOnExfat : public OnExfat {
 protected:
  void SetUp() override {
    if (Program().windows) GTEST_SKIP() << "in-process: the Linux layer, not the program under test";
    OnExfat::SetUp();
  }
};

TEST_F(OnExfat, CaseOnlyRenamesTakeEffect) {
  const std::string upper = MakeImage("SPACE RACER", {});
  const std::string mixed = MakeImage("PUZZLE", {.colour_flag = 0xC0});
  const std::string tidy = MakeImage("TIDY", {});
  Put("SPACE RACER.GB", upper);
  Put("Puzzle.GBC", mixed);
  Put("tidy.gb", tidy);

  const ProgramRun run = RunProgramIn(folder_->Path());
  EXPECT_EQ(run.out, WithLineEnds(kCompleteRun));
  EXPECT_EQ(run.exit_status, 0);
  if (Program().windows) {
    // Wine, unlike Windows, reports a move that changes letter case alone as
    // done and leaves the stored spelling: Wine cannot show this change.
    EXPECT_EQ(Files(), (FolderFiles{{"SPACE RACER.GB", upper}, {"Puzzle.GBC", mixed}, {"tidy.gb", tidy}}));
    return;
  }
  EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", upper}, {"puzzle.gbc", mixed}, {"tidy.gb", tidy}}));
}

// Every spelling of a taken name is taken: nothing is replaced.
TEST_F(OnExfat, NameTakenInAnotherCaseIsACollision) {
  const std::string image = MakeImage("OTHER", {});
  Put("x.gb", image);
  Put("OTHER.GB", "someone else's file");
  const std::string first = MakeImage("SAME", {.fill = '1'});
  const std::string second = MakeImage("SAME", {.fill = '2'});
  Put("a.gb", first);
  Put("b.gb", second);

  ASSERT_EQ(RunProgramIn(folder_->Path()).exit_status, 0);
  FolderFiles files = Files();
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["x.gb"], image);
  EXPECT_EQ(files["OTHER.GB"], "someone else's file");
  ExpectOneTookTheName(files, "same.gb", {{"a.gb", first}, {"b.gb", second}});
}

TEST_F(PlanOnExfat, ChainInBothOrders) {
  Put("one.gb", "1");
  Put("two.gb", "2");
  Apply({{"one.gb", "two.gb"}, {"two.gb", "three.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"one.gb", "1"}, {"three.gb", "2"}}));
  Apply({{"three.gb", "four.gb"}, {"one.gb", "three.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"three.gb", "1"}, {"four.gb", "2"}}));
}

TEST_F(PlanOnExfat, CaseOnlyRenameWhoseTemporaryNameIsTakenChangesNothing) {
  Put("GAME.GB", "image");
  Put("game.gb.tikola-tmp", "in the way");
  Apply({{"GAME.GB", "game.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"GAME.GB", "image"}, {"game.gb.tikola-tmp", "in the way"}}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ParseProgramArguments(argc, argv);
  return RUN_ALL_TESTS();
}
