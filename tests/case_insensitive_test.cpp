// Renames on the file systems of flash cartridges' SD cards, exFAT and FAT32
// (and FAT16): they ignore letter case and, through FUSE, cannot refuse a
// replacing rename by themselves. After every run each file is still there,
// with its bytes. With --kernel-cards the same runs on the kernel's own
// exfat and vfat too, with their default options and a desktop's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tests/support/card_mount.h"
#include "tests/support/folder.h"
#include "tests/support/images.h"
#include "tests/support/program.h"
#include "tests/support/scan.h"

namespace {

// One mount of each file system for the whole run, made when first needed.
std::map<Card, std::unique_ptr<CardMount>>& Mounts() {
  static std::map<Card, std::unique_ptr<CardMount>> mounts;
  return mounts;
}

class UnmountAtTheEnd : public testing::Environment {
 public:
  void TearDown() override { Mounts().clear(); }
};

class OnCard : public testing::TestWithParam<Card> {
 protected:
  void SetUp() override {
    std::unique_ptr<CardMount>& mount = Mounts()[GetParam()];
    if (!mount) mount = std::make_unique<CardMount>(GetParam());
    if (!mount->Mounted()) {
      const std::string why = NameOf(GetParam()) + " could not be mounted: " + mount->Why();
      if (UnderCi()) FAIL() << why;
      GTEST_SKIP() << why;
    }
    folder_ = std::make_unique<TempFolder>(mount->Path());
  }
  void TearDown() override { folder_.reset(); }

  void Put(const std::string& name, const std::string& bytes) { WriteFile(*folder_ / name, bytes); }
  // The exact spellings the directory holds, with each file's bytes.
  FolderFiles Files() const { return FilesIn(folder_->Path()); }
  void Apply(const std::vector<std::pair<std::string, std::string>>& renames) {
    ApplyRenamesIn(folder_->Path(), renames);
  }
  void ExpectCompleteRun() {
    const ProgramRun run = RunProgramIn(folder_->Path());
    EXPECT_EQ(run.out, WithLineEnds(kCompleteRun));
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.exit_status, 0);
  }

  std::unique_ptr<TempFolder> folder_;
};

// Plans carried out in this process, by the Linux platform layer.
class PlanOnCard : public OnCard {
 protected:
  void SetUp() override {
    if (Program().windows) GTEST_SKIP() << "in-process: the Linux layer, not the program under test";
    OnCard::SetUp();
  }
};

TEST_P(OnCard, CaseOnlyRenamesTakeEffect) {
  const std::string upper = MakeImage("SPACE RACER", {});
  const std::string short_name = MakeImage("GAME", {});
  const std::string mixed = MakeImage("PUZZLE", {.colour_flag = 0xC0});
  const std::string tidy = MakeImage("TIDY", {});
  Put("SPACE RACER.GB", upper);
  Put("GAME.GB", short_name);  // an 8.3 name: FAT stores it without a long name
  Put("Puzzle.GBC", mixed);
  Put("tidy.gb", tidy);

  ExpectCompleteRun();
  EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", upper},
                                  {"game.gb", short_name},
                                  {"puzzle.gbc", mixed},
                                  {"tidy.gb", tidy}}));
}

// An image already holding its title in another letter case is respelled,
// whether another image of that title comes before it in the listing or
// after: the other one's look at the name leaves nothing that takes the name
// from the image itself.
TEST_P(OnCard, CaseOnlyRenameAfterAnotherImageOfThatTitle) {
  if (Program().windows) {
    // Wine looks the names up through the Linux kernel, whose cache of the
    // FUSE driver's answers (the other spelling of the name, the file itself)
    // outlives the file's move to the temporary name; Windows keeps no such
    // cache of a card, and Wine asks for no fresh answer.
    GTEST_SKIP() << "Wine on a Linux FUSE mount answers from the kernel's cache of names";
  }
  const std::string held = MakeImage("MY GAME", {.fill = '1'});
  const std::string other = MakeImage("MY GAME", {.fill = '2'});
  for (const bool other_first : {true, false}) {
    SCOPED_TRACE(other_first ? "the other image listed first" : "the other image listed second");
    folder_ = std::make_unique<TempFolder>(Mounts()[GetParam()]->Path());
    if (other_first) Put("a-copy.gb", other);
    Put("MY GAME.GB", held);
    if (!other_first) Put("a-copy.gb", other);

    ExpectCompleteRun();
    EXPECT_EQ(Files(), (FolderFiles{{"a-copy.gb", other}, {"my game.gb", held}}));
  }
}

// Every spelling of a taken name is taken: nothing is replaced.
TEST_P(OnCard, NameTakenInAnotherCaseIsACollision) {
  const std::string image = MakeImage("OTHER", {});
  Put("x.gb", image);
  Put("OTHER.GB", "someone else's file");
  const std::string first = MakeImage("SAME", {.fill = '1'});
  const std::string second = MakeImage("SAME", {.fill = '2'});
  Put("a.gb", first);
  Put("b.gb", second);

  ExpectCompleteRun();
  FolderFiles files = Files();
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["x.gb"], image);
  EXPECT_EQ(files["OTHER.GB"], "someone else's file");
  ExpectOneTookTheName(files, "same.gb", {{"a.gb", first}, {"b.gb", second}});
}

TEST_P(OnCard, LongNamesAreRenamed) {
  const std::string racer = MakeImage("SPACE RACER", {});
  const std::string puzzle = MakeImage("PUZZLE", {.colour_flag = 0x80});
  Put("Space Racer (USA, Europe) [!].gb", racer);
  Put(std::string(200, 'p') + ".GBC", puzzle);
  ExpectCompleteRun();
  EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", racer}, {"puzzle.gbc", puzzle}}));
}

// More files than the program reads at once: every image is renamed, however
// the card's driver answers the first reads.
TEST_P(OnCard, EveryImageOfALargeFolderIsRenamed) {
  FolderFiles expected;
  for (int i = 0; i < 100; ++i) {
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03d", i);
    const std::string image = MakeImage(std::string("GAME ") + digits, {.fill = static_cast<char>('a' + i % 26)});
    Put(std::string("rom") + digits + ".gb", image);
    expected[std::string("game ") + digits + ".gb"] = image;
  }
  ExpectCompleteRun();
  EXPECT_EQ(Files(), expected);
}

// A title the card cannot hold in a name keeps the file under its old name:
// fusefat drops a file whose rename it refuses. The printable ASCII that
// every card holds is applied.
TEST_P(OnCard, TitlesTheCardCannotHoldKeepTheirNames) {
  struct Title {
    const char* title;
    const char* new_name;  // nullptr: not applied
  };
  const Title titles[] = {
      {"WHAT?", nullptr},          {"STAR*", nullptr},         {"SAY \"HI\"", nullptr},
      {"<LESS", nullptr},          {"MORE>", nullptr},         {"PIPE|", nullptr},
      {"TAB\tX", nullptr},         {"BELL\x07", nullptr},      {"DEL\x7f", nullptr},
      {"CAF\xc3\x89", nullptr},    {"\xe9T\xe9", nullptr},     {"\xc9\xff", nullptr},
      {"+&[];~'^@!#%=,", "+&[];~'^@!#%=,.gb"}, {"A B  C", "a b  c.gb"},
  };
  FolderFiles expected;
  int i = 0;
  for (const Title& t : titles) {
    const bool high = std::any_of(t.title, t.title + std::char_traits<char>::length(t.title),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (high && Program().windows) {
      // Windows applies these as its code page spells them; Wine hands them to
      // the driver in UTF-8, which fusefat refuses and loses the file: Wine on
      // a Linux FUSE driver is no Windows FAT driver.
      continue;
    }
    const std::string name = std::string("t").append(std::to_string(i++)).append(".bin");
    const std::string image = MakeImage(t.title, {});
    Put(name, image);
    expected[t.new_name != nullptr ? t.new_name : name] = image;
  }
  ExpectCompleteRun();
  EXPECT_EQ(Files(), expected);
}

// Once the program has ended, nothing of it holds a file on the card: it can
// be unmounted and taken out at once. (Through io_uring, Linux before 6.4
// lets go of the files only a second or so after the program closed them,
// unless the program waits for it.)
TEST_P(OnCard, CardCanBeUnmountedAsSoonAsTheRunEnds) {
  if (Program().windows) GTEST_SKIP() << "wineserver outlives the program and may hold its folder a while";
  CardMount card(GetParam());
  ASSERT_TRUE(card.Mounted()) << card.Why();
  for (int i = 0; i < 40; ++i) {
    WriteFile(card.Path() + "/game" + std::to_string(i) + ".gb", MakeImage("GAME " + std::to_string(i), {}));
    WriteFile(card.Path() + "/save" + std::to_string(i) + ".sav", "progress");
  }
  const ProgramRun run = RunProgramIn(card.Path());
  EXPECT_EQ(run.out, WithLineEnds(kCompleteRun));
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(card.Unmount(), "") << "the card could not be unmounted right after the run";
}

std::string LowerCase(std::string name) {
  for (char& byte : name) byte = LowerAscii(byte);
  return name;
}

// What a run asked of the card to keep its renames through a power cut, as
// strace saw it.
struct CardFlushes {
  int renames = 0;                // that succeeded
  int renamed_before_flush = 0;   // renames made while the one before was not yet flushed
  int left_unflushed = 0;         // renames whose file was not flushed before the next rename or the end
  int flushed_with_folder = 0;    // renames whose file's fsync was followed by the folder's
  int folder_flushes = 0;         // fsync of the listed folder
  int file_system_flushes = 0;    // syncfs, or any other flush of the whole card
  int other_flushes = 0;          // of anything else
  int file_system_questions = 0;  // statfs of the folder
  int ring_setups = 0;            // io_uring_setup, refused or not
  bool done_after_all = false;    // "Done!" once every rename was flushed, the card synced and its cache flushed
  std::set<std::string> with_folder;  // new names whose file's fsync the folder's followed
  // New names whose rename another listed file's fsync followed, before the
  // renamed file's fsync or after it, before the next rename: on vfat the
  // neighbours whose entries' sectors hold the rest of a rename.
  std::set<std::string> with_neighbour_before, with_neighbour_after;
  int passed_through = 0;  // renames to a name renamed on at once, with no flush between (exfat's moves)
};

CardFlushes FlushesIn(const std::string& trace) {
  const std::regex rename_call(
      R"re(^(?:rename|renameat|renameat2)\((?:AT_FDCWD, )?"([^"]*)", (?:AT_FDCWD, )?"([^"]*)".*\)\s+=\s+(-?\d+))re");
  const std::regex open_call(R"re(^openat\(AT_FDCWD, "([^"]*)", ([A-Z_|]*).*\)\s+=\s+(\d+))re");
  const std::regex flush_call(R"re(^(fsync|fdatasync|syncfs|sync_file_range)\((\d+)\b.*\)\s+=\s+0)re");
  const std::regex last_message(R"re(^write\(1, "Done!\\n", 6\))re");
  CardFlushes flushes;
  std::map<int, std::string> opened;
  int folder = -1;  // the listed folder, opened without O_NONBLOCK (the listing has it)
  std::string unflushed;  // the new name of the last rename, until its file is flushed
  std::string renamed;    // the new name of the last rename
  bool file_flushed = false;  // the last rename's file, since it was made
  bool synced = false;
  bool cache_flushed = false;  // by the folder's fsync after the syncfs, which vfat's syncfs does not flush
  std::ifstream lines(trace);
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, rename_call)) {
      if (m[3] != "0") continue;
      if (!unflushed.empty() && m[1] == unflushed) {  // on from the name just given, unflushed
        ++flushes.passed_through;
        unflushed = m[2];
        renamed = m[2];
        continue;
      }
      ++flushes.renames;
      if (!unflushed.empty()) {
        ++flushes.renamed_before_flush;
        ++flushes.left_unflushed;
      }
      unflushed = m[2];
      renamed = m[2];
      file_flushed = false;
      synced = false;
    } else if (std::regex_search(line, m, open_call)) {
      opened[std::stoi(m[3])] = m[1];
      if (m[1] == "." && m[2].str().find("O_NONBLOCK") == std::string::npos) folder = std::stoi(m[3]);
    } else if (std::regex_search(line, m, flush_call)) {
      const int fd = std::stoi(m[2]);
      if (m[1] == "syncfs") {
        ++flushes.file_system_flushes;
        synced = true;
        cache_flushed = false;
      } else if (fd == folder && synced) {
        cache_flushed = true;  // part of the flush at the end, not a rename's
      } else if (fd == folder) {
        ++flushes.folder_flushes;
        if (file_flushed) {
          ++flushes.flushed_with_folder;
          flushes.with_folder.insert(renamed);
        }
        file_flushed = false;
      } else if (m[1] == "fsync" && !unflushed.empty() && opened[fd] == unflushed) {
        unflushed.clear();
        file_flushed = true;
      } else if (m[1] == "fsync" && !unflushed.empty() && opened.contains(fd)) {
        flushes.with_neighbour_before.insert(unflushed);
      } else if (m[1] == "fsync" && !renamed.empty() && opened.contains(fd)) {
        flushes.with_neighbour_after.insert(renamed);
      } else {
        ++flushes.other_flushes;
      }
    } else if (line.starts_with("sync(")) {
      ++flushes.file_system_flushes;
    } else if (line.starts_with("statfs(\".\"")) {
      ++flushes.file_system_questions;
    } else if (line.starts_with("io_uring_setup(")) {
      ++flushes.ring_setups;
    } else if (std::regex_search(line, last_message)) {
      flushes.done_after_all = synced && cache_flushed;
      if (!unflushed.empty()) ++flushes.left_unflushed;
    }
  }
  return flushes;
}

// A run under strace, its renames, opens, flushes, statfs, writes and ring
// set-ups into `trace`, for FlushesIn.
RunOptions TracingFlushes(const std::string& trace) {
  return RunOptions{.wrapper = {"strace", "-qq", "-o", trace, "-e",
                                "trace=rename,renameat,renameat2,openat,fsync,fdatasync,syncfs,sync,"
                                "sync_file_range,statfs,write,io_uring_setup"}};
}

// Where each entry of a folder on vfat begins, as its listing says: the
// d_off of the entry listed before it.
std::map<std::string, std::int64_t> VfatEntryStarts(const std::string& path) {
  std::map<std::string, std::int64_t> starts;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return starts;
  std::int64_t previous = -1;
  while (const dirent* entry = readdir(dir)) {
    if (previous >= 0) starts[entry->d_name] = previous < 32 ? 0 : previous;
    previous = entry->d_off;
  }
  closedir(dir);
  return starts;
}

// A rename on a card is flushed before the next is made (the renamed file's
// fsync writes its entry whole; on vfat the folder's fsync then writes its
// long-name slots and the old entries' removal where they lie outside the
// new short entry's sector; elsewhere the folder's fsync where the new names
// grew it), and the card synced before "Done!": cut off at any moment, it
// holds each image under its old name or its new one. The kernel's exfat
// rewrites a set in place where the new name needs no more entries, and that
// goes unflushed until the end. The file
// system is asked what it is once. A run that renames nothing flushes nothing.
// The kernel's own FAT and exFAT drivers refuse reads that must not wait: a
// folder there is read without io_uring.
TEST_P(OnCard, EachRenameReachesTheCardBeforeTheNextAndAllBeforeDone) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  FolderFiles expected;
  // `count` images, the i-th titled and named by the formats (each of i),
  // each expected under its title's name.
  const auto put_images = [&](int count, const char* title_format, const char* name_format) {
    for (int i = 0; i < count; ++i) {
      char title[16], name[32];
      std::snprintf(title, sizeof title, title_format, i);
      std::snprintf(name, sizeof name, name_format, i);
      const std::string image = MakeImage(title, {});
      Put(name, image);
      expected[LowerCase(title) + ".gb"] = image;
    }
  };
  // Short names whose titles need longer ones: the folder grows by clusters.
  put_images(120, "LONG TITLE %03d", "g%d.gb");
  // Long names whose new ones take as many exFAT entries (2 names): exfat
  // rewrites these sets in place. After a set of 3 entries, the sets of 4 lie
  // across two sectors one time in four (6 of them), and those renames are
  // made moves.
  Put("pad.bin", "not an image");
  expected["pad.bin"] = "not an image";
  put_images(24, "SPACE RACE %03d", "Space Race %03d (World).gb");
  const std::string upper = MakeImage("SPACE RACER", {});  // case only: two steps
  Put("SPACE RACER.GB", upper);
  expected["space racer.gb"] = upper;
  const std::string taken = MakeImage("TAKEN", {});  // its rename fails
  Put("x.gb", taken);
  Put("TAKEN.GB", "someone else's file");
  expected["x.gb"] = taken;
  expected["TAKEN.GB"] = "someone else's file";
  struct stat before;
  ASSERT_EQ(stat(folder_->Path().c_str(), &before), 0);
  // On vfat a case-only rename whose old entry (3 slots) lies in one sector
  // goes on from its temporary name with no flush between.
  const std::map<std::string, std::int64_t> starts_before = VfatEntryStarts(folder_->Path());
  const bool upper_in_one_sector =
      starts_before.contains("SPACE RACER.GB") &&
      starts_before.at("SPACE RACER.GB") / 512 == (starts_before.at("SPACE RACER.GB") + 3 * 32 - 1) / 512;

  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const RunOptions traced = TracingFlushes(trace);
  // (No exit status: a sanitized build's leak check fails under strace.)
  ProgramRun run = RunProgramIn(folder_->Path(), traced);
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), expected);
  struct stat after;
  ASSERT_EQ(stat(folder_->Path().c_str(), &after), 0);
  // fusefat gives a folder's size as 0; the others give its clusters.
  if (GetParam().driver != CardDriver::Fuse || GetParam().file_system == CardFileSystem::Exfat) {
    ASSERT_GT(after.st_size, before.st_size) << "the new names should have grown the folder";
  }

  CardFlushes flushes = FlushesIn(trace);
  // 146 renames, the case-only one in two steps; a rename passed on at once
  // (the next step from the name just given, no flush between) counts once.
  EXPECT_EQ(flushes.renames + flushes.passed_through,
            146 + (GetParam().file_system == CardFileSystem::Exfat && GetParam().driver != CardDriver::Fuse ? 7 : 0));
  EXPECT_EQ(flushes.other_flushes, 0);
  EXPECT_EQ(flushes.file_system_questions, 1);
  const bool kernel_card =
      GetParam().driver != CardDriver::Fuse && GetParam().file_system != CardFileSystem::Ext4Casefold;
  if (kernel_card) {
    EXPECT_EQ(flushes.ring_setups, 0);
  }
  if (GetParam().file_system == CardFileSystem::Ext4Casefold) {
    // Android's shared storage: ext4 journals each rename whole, case folded
    // or not, so nothing is flushed there.
    EXPECT_EQ(flushes.renamed_before_flush + flushes.passed_through, 145);
    EXPECT_EQ(flushes.folder_flushes + flushes.file_system_flushes, 0);
  } else {
    const bool kernel = GetParam().driver != CardDriver::Fuse;
    if (kernel && GetParam().file_system == CardFileSystem::Exfat) {
      // The sets rewritten in place within one sector, and those alone: 18
      // of the long names. The 6 across two sectors, and the case-only
      // rename's second step (from the temporary name's set, whose place is
      // not known) go through a longer name first, which moves the set, and
      // are flushed as moves.
      EXPECT_EQ(flushes.left_unflushed, 18);
      EXPECT_EQ(flushes.passed_through, 7);
    } else if (kernel) {
      EXPECT_EQ(flushes.left_unflushed, 0);
      EXPECT_EQ(flushes.passed_through, upper_in_one_sector ? 1 : 0);
    } else {
      EXPECT_EQ(flushes.left_unflushed, 0);
      EXPECT_EQ(flushes.passed_through, 0);
    }
    if (kernel && GetParam().file_system != CardFileSystem::Exfat) {
      // The folder's fsync follows the file's wherever that one write does not
      // hold the new entry whole: each new entry that lies across two
      // sectors (here each takes 3 slots, 32 bytes each), and those that grew
      // the folder; most of the others go with the file's alone.
      int across_sectors = 0;
      for (const auto& [name, start] : VfatEntryStarts(folder_->Path())) {
        if (name == "." || name == ".." || !expected.contains(name) || name == "x.gb" || name == "TAKEN.GB" ||
            name == "pad.bin") {
          continue;
        }
        const std::int64_t end = start + 32 * (1 + (static_cast<std::int64_t>(name.size()) + 12) / 13);
        if (start / 512 == (end - 1) / 512) continue;
        ++across_sectors;
        EXPECT_TRUE(flushes.with_folder.contains(name) || flushes.with_neighbour_before.contains(name) ||
                    flushes.with_neighbour_after.contains(name))
            << name << " lies across two sectors, at " << start;
      }
      EXPECT_GT(across_sectors, 0);
      EXPECT_LT(flushes.flushed_with_folder, flushes.renames / 2);
    } else {
      EXPECT_EQ(flushes.folder_flushes > 0, after.st_size > before.st_size);
    }
    EXPECT_EQ(flushes.file_system_flushes, 1);
    EXPECT_TRUE(flushes.done_after_all);
  }

  // Again on the tidy folder: only the taken name is tried, and fails.
  run = RunProgramIn(folder_->Path(), traced);
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), expected);
  flushes = FlushesIn(trace);
  EXPECT_EQ(flushes.renames, 0);
  EXPECT_EQ(flushes.folder_flushes + flushes.file_system_flushes + flushes.other_flushes, 0);
  EXPECT_LE(flushes.file_system_questions, 1);  // for the reads, where they may go through io_uring
  if (kernel_card) {
    EXPECT_EQ(flushes.ring_setups, 0);
  }
}

// A folder under an image's new name, in either spelling, takes the name as
// a file does: the image keeps its name and its entry where it stands, and
// the run asks nothing of the card. The image is the folder's last entry,
// whose set's place readdir does not tell (on the kernel's exfat such a
// rename would be made a move).
TEST_P(OnCard, FolderUnderTheNewNameLeavesTheCardAlone) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  const std::string image = MakeImage("TAKEN", {});
  for (const char* folder_name : {"taken.gb", "TAKEN.GB"}) {
    SCOPED_TRACE(folder_name);
    folder_ = std::make_unique<TempFolder>(Mounts()[GetParam()]->Path());
    ASSERT_EQ(mkdir((*folder_ / folder_name).c_str(), 0755), 0);
    Put("x.gb", image);

    TempFolder trace_folder;
    const std::string trace = trace_folder / "trace";
    const ProgramRun run = RunProgramIn(folder_->Path(), TracingFlushes(trace));
    EXPECT_EQ(run.out, kCompleteRun);
    EXPECT_EQ(Files(), (FolderFiles{{"x.gb", image}}));
    const CardFlushes flushes = FlushesIn(trace);
    EXPECT_EQ(flushes.renames, 0);
    EXPECT_EQ(flushes.folder_flushes + flushes.file_system_flushes + flushes.other_flushes, 0);
  }
}

// A flush that the card fails (EIO: a write it could not make) leaves what
// the kernel held for it in no order the run chose: no rename follows. strace
// fails the first fsync, the first rename's: the other images keep their
// names, every image keeps its bytes, and the run ends as always.
TEST_P(OnCard, NoRenameFollowsAFlushTheCardFailed) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  if (GetParam().file_system == CardFileSystem::Ext4Casefold) GTEST_SKIP() << "nothing is flushed there";
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  std::map<std::string, std::string> images;  // old name -> bytes
  for (int i = 0; i < 5; ++i) {
    // Longer new names: a rename flushed at once on every card (on exfat a move).
    const std::string image = MakeImage("LONG TITLE 00" + std::to_string(i), {});
    Put("g" + std::to_string(i) + ".gb", image);
    images["g" + std::to_string(i) + ".gb"] = image;
  }
  const ProgramRun run = RunProgramIn(
      folder_->Path(), {.wrapper = {"strace", "-qq", "-o", "/dev/null", "-e", "inject=fsync:error=EIO:when=1"}});
  EXPECT_EQ(run.out, kCompleteRun);
  int renamed = 0, kept = 0;
  for (const auto& [name, bytes] : Files()) {
    const bool old_name = images.contains(name);
    EXPECT_TRUE(old_name || name.starts_with("long title 00")) << name;
    const std::string& expected = old_name ? images[name] : images["g" + name.substr(13, 1) + ".gb"];
    EXPECT_EQ(bytes, expected) << name;
    ++(old_name ? kept : renamed);
  }
  EXPECT_EQ(renamed, 1);
  EXPECT_EQ(kept, 4);
}

// On the kernel's exfat a move whose second step and way back both fail (an
// I/O error, or another program's files under both names) leaves the image
// under the longer name of its first step, flushed like any moved set, and
// the card synced before "Done!". strace makes every rename after the first
// fail.
TEST_P(OnCard, MoveLeftHalfWayIsFlushed) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  if (GetParam().driver == CardDriver::Fuse || GetParam().file_system != CardFileSystem::Exfat) {
    GTEST_SKIP() << "where the kernel's exfat moves sets";
  }
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  // The folder's only entry, whose set's place readdir does not tell: its
  // rename to a name of as many entries is made a move.
  const std::string image = MakeImage("TAKEN", {});
  Put("x.gb", image);
  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  RunOptions traced = TracingFlushes(trace);
  traced.wrapper.insert(traced.wrapper.begin() + 1, {"-e", "inject=renameat2:error=EIO:when=2+"});
  const ProgramRun run = RunProgramIn(folder_->Path(), traced);
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), (FolderFiles{{"taken.gb.tikola-tmp", image}}));
  const CardFlushes flushes = FlushesIn(trace);
  EXPECT_EQ(flushes.renames, 1);
  EXPECT_EQ(flushes.left_unflushed, 0);
  EXPECT_EQ(flushes.file_system_flushes, 1);
  EXPECT_TRUE(flushes.done_after_all);
}

// A case-only rename of an 8.3 name in capitals waits for no flush of its
// first step on the kernel's drivers. On exfat it goes through "<new>.tmp",
// which fits the set's one name entry as "<new>.tikola-tmp" does not: both
// steps rewrite the set in place, within one sector, and go unflushed until
// the end, where through the longer name the set would move twice, each move
// a moment that no flush orders. On vfat, where the old entry lies in one
// sector, its first step is left in memory, and its second, with the old
// entry's removal and the temporary name's slots taken and freed, is put on
// the card as one rename from the old name. Old entries of one slot each (the
// sets of 3 entries all in the folder's first sector), from the folder's
// start.
TEST_P(OnCard, ShortCaseOnlyRenamesWaitForNoFlushOfTheirFirstSteps) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  const CardFileSystem file_system = GetParam().file_system;
  if (GetParam().driver == CardDriver::Fuse ||
      (file_system != CardFileSystem::Exfat && file_system != CardFileSystem::Fat32)) {
    GTEST_SKIP() << "where the kernel's exfat and vfat put the entries";
  }
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  const bool exfat = file_system == CardFileSystem::Exfat;
  FolderFiles expected;
  for (int i = 0; i < 4; ++i) {
    const std::string title = "GAME000" + std::to_string(i);
    const std::string image = MakeImage(title, {});
    Put(title + ".GB", image);
    expected[LowerCase(title) + ".gb"] = image;
  }
  if (exfat) {
    Put("pad.bin", "not an image");  // the last entry, whose set's place readdir does not tell
    expected["pad.bin"] = "not an image";
  }

  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const ProgramRun run = RunProgramIn(folder_->Path(), TracingFlushes(trace));
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), expected);
  const CardFlushes flushes = FlushesIn(trace);
  EXPECT_EQ(flushes.renames, 4);
  EXPECT_EQ(flushes.passed_through, 4);  // the second steps, from "game000i.gb.tmp" or ".tikola-tmp"
  EXPECT_EQ(flushes.left_unflushed, exfat ? 4 : 0);
  EXPECT_EQ(flushes.other_flushes, 0);
  EXPECT_TRUE(flushes.done_after_all);
  if (exfat) {
    std::ifstream lines(trace);
    std::string line;
    int through_tmp = 0;
    while (std::getline(lines, line)) {
      if (line.starts_with("renameat2(") && line.find(".gb.tmp\"") != std::string::npos) ++through_tmp;
    }
    EXPECT_EQ(through_tmp, 8);
  }
}

// The same where a step fails: a second step that fails (EIO from the
// rename) has the first flushed alone before the way back, as the first
// step always was; a joined rename whose one flush fails keeps its new name,
// and no rename follows it. A hole before the images (a file removed) takes
// the temporary name, so that the first step does not grow the folder.
TEST_P(OnCard, JoinedCaseOnlyRenameWhoseSecondStepOrFlushFailsOnVfat) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  if (GetParam().driver == CardDriver::Fuse || GetParam().file_system != CardFileSystem::Fat32) {
    GTEST_SKIP() << "where the kernel's vfat joins the steps";
  }
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  const struct {
    const char* label;
    const char* inject;
    const char* kept_name;
    int renames, passed_through, left_unflushed;
  } cases[] = {
      {"second step fails", "inject=renameat2:error=EIO:when=2", "GAME0000.GB", 3, 0, 0},
      {"joined flush fails", "inject=fsync:error=EIO:when=1", "game0000.gb", 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempFolder folder(folder_->Path());
    const std::string filler = folder / "a filler whose long name takes five slots.txt";
    WriteFile(filler, "x");
    const std::string first = MakeImage("GAME0000", {}), second = MakeImage("GAME0001", {});
    WriteFile(folder / "GAME0000.GB", first);
    WriteFile(folder / "GAME0001.GB", second);
    ASSERT_EQ(unlink(filler.c_str()), 0);
    TempFolder trace_folder;
    const std::string trace = trace_folder / "trace";
    RunOptions traced = TracingFlushes(trace);
    traced.wrapper.insert(traced.wrapper.begin() + 1, {"-e", c.inject});
    const ProgramRun run = RunProgramIn(folder.Path(), traced);
    EXPECT_EQ(run.out, kCompleteRun);
    EXPECT_EQ(run.exit_status, 0);
    const bool second_renamed = c.renames == 3;
    EXPECT_EQ(FilesIn(folder.Path()),
              (FolderFiles{{c.kept_name, first}, {second_renamed ? "game0001.gb" : "GAME0001.GB", second}}));
    const CardFlushes flushes = FlushesIn(trace);
    EXPECT_EQ(flushes.renames, c.renames);
    EXPECT_EQ(flushes.passed_through, c.passed_through + (second_renamed ? 1 : 0));
    EXPECT_EQ(flushes.left_unflushed, c.left_unflushed);
    EXPECT_TRUE(flushes.done_after_all);
  }
}

// On the kernel's exfat, with names in UTF-8 (its default), a name beyond
// ASCII takes the entries of its UTF-16 units, and a case-only rename's
// second step is rewritten in the set its first step rewrote: such renames
// within one sector go unflushed until the end, like any set rewritten in
// place. A set whose new name needs more entries than its old name's units
// give (though not more than its bytes would) moves, and is flushed.
TEST_P(OnCard, NamesBeyondAsciiAndCaseOnlyRenamesAreJudgedByTheirSetsOnExfat) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  if (GetParam().driver == CardDriver::Fuse || GetParam().file_system != CardFileSystem::Exfat) {
    GTEST_SKIP() << "where the kernel's exfat puts the sets";
  }
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  FolderFiles expected;
  const auto put_image = [&](const std::string& name, const std::string& title) {
    const std::string image = MakeImage(title, {});
    Put(name, image);
    expected[LowerCase(title) + ".gb"] = image;
  };
  // From the folder's start, sets of 4 entries (2 name entries of 15 UTF-16
  // units each), four to a 512-byte sector: none lies across two.
  for (int i = 0; i < 8; ++i) {
    put_image("Pok\xC3\xA9mon Course " + std::to_string(i) + " (France).gb", "POKEMON C " + std::to_string(i));
    put_image("SPACE RACER 00" + std::to_string(i) + ".GB", "SPACE RACER 00" + std::to_string(i));  // case only
  }
  // Then sets of 3 in one sector: "スペースn.gb" is 8 units in 16 bytes, and
  // "space odyssey n.gb" needs 4 entries.
  for (int i = 0; i < 4; ++i) {
    put_image("\xE3\x82\xB9\xE3\x83\x9A\xE3\x83\xBC\xE3\x82\xB9" + std::to_string(i) + ".gb",
              "SPACE ODYSSEY " + std::to_string(i));
  }

  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const ProgramRun run = RunProgramIn(folder_->Path(), TracingFlushes(trace));
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), expected);
  const CardFlushes flushes = FlushesIn(trace);
  EXPECT_EQ(flushes.renames, 20);        // the second steps pass through
  EXPECT_EQ(flushes.passed_through, 8);  // from the temporary name, unflushed
  EXPECT_EQ(flushes.left_unflushed, 16);
  EXPECT_EQ(flushes.other_flushes, 0);
  EXPECT_EQ(flushes.file_system_flushes, 1);
  EXPECT_TRUE(flushes.done_after_all);
}

// The same on vfat in a folder with holes: files deleted before the run leave
// runs of free slots between the entries, so that readdir's d_offs leap over
// them and the driver puts new entries into them. Each rename whose new entry
// lies across two sectors, or whose old entry did, has the folder's fsync
// after its file's; the others may go with the file's alone.
TEST_P(OnCard, RenamesIntoHolesAreFlushedWithTheFolderWhereAnEntryLiesAcrossTwoSectors) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  if (GetParam().driver == CardDriver::Fuse || GetParam().file_system != CardFileSystem::Fat32) {
    GTEST_SKIP() << "where the kernel's vfat puts the entries";
  }
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  // The slots of a name: a long-name slot for each 13 characters, and the
  // short entry (a lower-case name that fits 8.3 has a long name too, with
  // both mounts' shortname=mixed; the program asks the driver which it gave).
  const auto end_of = [](std::int64_t start, const std::string& name) {
    return start + 32 * (1 + (static_cast<std::int64_t>(name.size()) + 12) / 13);
  };
  FolderFiles expected;
  std::map<std::string, std::string> new_names;  // old name to new
  std::vector<std::string> pads;
  for (int i = 0; i < 72; ++i) {
    // Old entries of 3 to 5 slots, new ones of 2 or 3, a third of them 8.3
    // names ("h103xxx.gb").
    const std::string old_name =
        "Holey Game " + std::to_string(100 + i) + std::string(static_cast<std::size_t>(i % 3) * 13, '-') + ".gb";
    const std::string title =
        (i % 3 == 0 ? "H" : "HOLE ") + std::to_string(100 + i) + std::string(static_cast<std::size_t>(i % 5), 'X');
    const std::string image = MakeImage(title, {});
    Put(old_name, image);
    new_names[old_name] = LowerCase(title) + ".gb";
    expected[LowerCase(title) + ".gb"] = image;
    if (i % 2 == 0) {  // holes of 2 to 5 slots once deleted
      pads.push_back("pad " + std::to_string(100 + i) + std::string(static_cast<std::size_t>(i % 8) * 6, '-') + ".bin");
      Put(pads.back(), "padding");
    }
  }
  const std::map<std::string, std::int64_t> with_pads = VfatEntryStarts(folder_->Path());
  for (const std::string& pad : pads) ASSERT_EQ(unlink((*folder_ / pad).c_str()), 0) << pad;
  const std::map<std::string, std::int64_t> before = VfatEntryStarts(folder_->Path());

  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const RunOptions traced = TracingFlushes(trace);
  const ProgramRun run = RunProgramIn(folder_->Path(), traced);
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files(), expected);
  const CardFlushes flushes = FlushesIn(trace);
  const std::map<std::string, std::int64_t> after = VfatEntryStarts(folder_->Path());

  bool into_a_hole = false, alone = false, split_after_neighbour = false;
  for (const auto& [old_name, new_name] : new_names) {
    ASSERT_TRUE(before.contains(old_name)) << old_name;
    ASSERT_TRUE(after.contains(new_name)) << new_name;
    const std::int64_t old_start = before.at(old_name), new_start = after.at(new_name);
    const bool old_across = old_start / 512 != (end_of(old_start, old_name) - 1) / 512;
    const bool new_across = new_start / 512 != (end_of(new_start, new_name) - 1) / 512;
    if (old_across || new_across) {
      // The sectors its file's fsync left: written by a neighbour's fsync, or with the folder after.
      EXPECT_TRUE(flushes.with_folder.contains(new_name) || flushes.with_neighbour_before.contains(new_name) ||
                  flushes.with_neighbour_after.contains(new_name))
          << old_name << " (at " << old_start << ") to " << new_name << " (at " << new_start << ")";
      // Before it, only the new entry's first sector, which must hold nothing of the old entry.
      if (flushes.with_neighbour_before.contains(new_name)) {
        EXPECT_TRUE(new_across) << new_name;
        EXPECT_TRUE(old_start / 512 != new_start / 512 && (end_of(old_start, old_name) - 1) / 512 != new_start / 512)
            << new_name << ": the neighbour's write would remove " << old_name;
        split_after_neighbour = true;
      }
    } else if (!flushes.with_folder.contains(new_name)) {
      alone = true;
    }
    for (const std::string& pad : pads) {
      const std::int64_t pad_start = with_pads.at(pad);
      if (new_start >= pad_start && new_start < end_of(pad_start, pad)) into_a_hole = true;
    }
  }
  EXPECT_TRUE(into_a_hole) << "no new entry went where a deleted file was";
  EXPECT_TRUE(alone) << "no rename went with its file's fsync alone";
  EXPECT_TRUE(split_after_neighbour) << "no new entry across two sectors went after a neighbour's fsync";
  EXPECT_EQ(flushes.file_system_flushes, 1);
  EXPECT_TRUE(flushes.done_after_all);
}

// A card's syncfs that reports a write error (EIO, as syncfs reports any
// writeback error of the card's since the folder was opened) has written out
// what it could: a sync() of every file system on top adds nothing for the
// card and waits for every other disk of the machine. Only where there is no
// syncfs (ENOSYS) does sync() stand in for it.
TEST_P(OnCard, FailedSyncOfTheCardSyncsNothingElse) {
  if (Program().windows) GTEST_SKIP() << "the Linux program's system calls";
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  const std::string image = MakeImage("LONG TITLE", {});
  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  for (const char* error : {"EIO", "ENOSYS"}) {
    SCOPED_TRACE(error);
    Put("g.gb", image);
    const RunOptions traced{.wrapper = {"strace", "-qq", "-o", trace, "-e", "trace=syncfs,sync", "-e",
                                        std::string("inject=syncfs:error=") + error}};
    const ProgramRun run = RunProgramIn(folder_->Path(), traced);
    EXPECT_EQ(run.out, kCompleteRun);
    EXPECT_EQ(Files(), (FolderFiles{{"long title.gb", image}}));
    std::ifstream lines(trace);
    int syncs = 0;
    for (std::string line; std::getline(lines, line);) syncs += line.starts_with("sync(") ? 1 : 0;
    // ext4 with casefold (Android's shared storage) is no card: nothing is synced there.
    const bool card = GetParam().file_system != CardFileSystem::Ext4Casefold;
    EXPECT_EQ(syncs, card && std::string(error) == "ENOSYS" ? 1 : 0);
    unlink((*folder_ / "long title.gb").c_str());
  }
}

TEST_P(PlanOnCard, ChainInBothOrders) {
  Put("one.gb", "1");
  Put("two.gb", "2");
  Apply({{"one.gb", "two.gb"}, {"two.gb", "three.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"one.gb", "1"}, {"three.gb", "2"}}));
  Apply({{"three.gb", "four.gb"}, {"one.gb", "three.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"three.gb", "1"}, {"four.gb", "2"}}));
}

// (Both temporary names: on the kernel's exfat the shorter one is taken,
// which keeps the set of GAME.GB where it stands.)
TEST_P(PlanOnCard, CaseOnlyRenameWhoseTemporaryNameIsTakenChangesNothing) {
  Put("GAME.GB", "image");
  Put("game.gb.tikola-tmp", "in the way");
  Put("game.gb.tmp", "in the way too");
  Apply({{"GAME.GB", "game.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"GAME.GB", "image"},
                                  {"game.gb.tikola-tmp", "in the way"},
                                  {"game.gb.tmp", "in the way too"}}));
}

// Another program's file under the shorter temporary name alone leaves the
// longer one, and the image is renamed all the same.
TEST_P(PlanOnCard, CaseOnlyRenameWhoseShorterTemporaryNameIsTakenGoesThroughTheLongerOne) {
  Put("GAME.GB", "image");
  Put("game.gb.tmp", "in the way");
  Apply({{"GAME.GB", "game.gb"}});
  EXPECT_EQ(Files(), (FolderFiles{{"game.gb", "image"}, {"game.gb.tmp", "in the way"}}));
}

// Another program may make a file under an image's new name after the
// listing: the rename is refused, and both files keep their names and bytes.
// On the kernel's exfat the image's set is moved through a longer name first
// (the folder's last entry, whose place readdir does not tell), and back.
TEST_P(PlanOnCard, NewNameMadeSinceTheListingIsLeftAlone) {
  Put("first.gb", "1");
  Put("last.gb", "2");
  {
    InFolder inside(folder_->Path());
    platform::DirectoryEntry entry;
    platform::Listing* listing = platform::StartListing(entry);
    ASSERT_NE(listing, nullptr);
    while (platform::ContinueListing(*listing, entry)) {
    }
    platform::EndListing(listing);
    Put("new.gb", "another program's");
    EXPECT_EQ(platform::RenameWithoutReplacing("last.gb", "new.gb"), platform::RenameResult::TargetExists);
    platform::EndRenames();
  }
  EXPECT_EQ(Files(), (FolderFiles{{"first.gb", "1"}, {"last.gb", "2"}, {"new.gb", "another program's"}}));
}

// A full card: each image's new name needs more room in the folder than its
// old one, and the card has none to give, so renames fail once the folder's
// last cluster is used up. fusefat drops the old name of a file whose rename
// fails: a run may lose the file of that first failure, and then asks the
// card for no other rename. exfat-fuse and the kernel's own drivers fail
// such a rename safely: there nothing is lost. The root folder of a FAT16
// card is full the same way with room left on the card: it holds 512
// entries and never grows.
struct FullCardCase {
  const char* label;
  CardFileSystem file_system;
  int images;
  // Image i is written as stem, four digits, extension, and titled
  // title_stem and the same digits.
  const char* name_stem;
  const char* name_extension;
  const char* title_stem;
  std::size_t most_lost;  // through FUSE; the kernel's drivers lose none
  std::size_t image_size = 0x8000;
  // The kernel's vfat lists the names in the case the entries' flags keep:
  // each image has its new name already, and nothing is renamed.
  bool tidy_to_the_kernel = false;
  // The kernel's exfat rewrites each set in place, the case-only renames'
  // temporary names ("<new>.tmp") fitting it: nothing needs room.
  bool in_place_on_the_kernel = false;
  CardDriver driver = CardDriver::Fuse;
};

const FullCardCase kFullCards[] = {
    // 8.3 names; titles of 15 bytes give names of 18, which need long-name entries.
    {"FAT32_short_names", CardFileSystem::Fat32, 200, "R", ".BIN", "SPACE RACE ", 1},
    // Already tidy: mtools keeps the lower case of a short name in the entry's
    // flags, which fusefat ignores, so GAME0000.GB is listed and renamed
    // through its temporary name, whose long name needs room.
    {"FAT32_tidy", CardFileSystem::Fat32, 200, "game", ".gb", "GAME", 1, 0x8000, true},
    // In the root of a 9 MiB card, an entry each: 500 leave 12 of its 512
    // entries free, and take 4 MB of the card.
    {"FAT16_root", CardFileSystem::Fat16, 500, "R", ".BIN", "SPACE RACE ", 1, 0x2000},
    {"exFAT_short_names", CardFileSystem::Exfat, 200, "R", ".BIN", "SPACE RACE ", 0},
    // Each name takes three entries of the folder, its temporary name four
    // through FUSE ("game0000.gb.tikola-tmp"): 213 images leave one entry
    // free in the folder's five clusters of 4 KiB.
    {"exFAT_upper_case", CardFileSystem::Exfat, 213, "GAME", ".GB", "GAME", 0, 0x8000, false, true},
};

void PrintTo(const FullCardCase& card, std::ostream* out) { *out << card.label; }

class OnFullCard : public testing::TestWithParam<FullCardCase> {};

TEST_P(OnFullCard, LosesAtMostTheFileOfTheFirstFailedRename) {
  const FullCardCase& card = GetParam();
  if (Program().windows && card.file_system != CardFileSystem::Exfat) {
    // The Windows program relies on the system's rename failing safely, as
    // Windows' own FAT driver does; Wine on fusefat is no such driver.
    GTEST_SKIP() << "Wine on fusefat: a failed rename loses the file, which no Windows FAT driver does";
  }
  struct Image {
    std::string old_name, new_name, bytes;
  };
  std::vector<Image> images;
  // A FAT16 card's images are in its root.
  FullCard contents{card.file_system == CardFileSystem::Fat16 ? "" : "roms", {}};
  std::map<std::string, std::size_t> by_name;  // either name, in lower case -> image
  for (int i = 0; i < card.images; ++i) {
    char digits[12];
    std::snprintf(digits, sizeof digits, "%04d", i);
    const std::string title = std::string(card.title_stem) + digits;
    Image image{std::string(card.name_stem) + digits + card.name_extension, LowerCase(title) + ".gb",
                MakeImage(title, {.size = card.image_size, .fill = static_cast<char>('a' + i % 26)})};
    contents.files.emplace_back(image.old_name, image.bytes);
    by_name[LowerCase(image.old_name)] = by_name[image.new_name] = images.size();
    images.push_back(std::move(image));
  }
  CardMount mount({card.file_system, card.driver}, contents);
  if (!mount.Mounted()) {
    const std::string why = NameOf({card.file_system, card.driver}) + " card: " + mount.Why();
    if (UnderCi()) FAIL() << why;
    GTEST_SKIP() << why;
  }
  const std::string folder = mount.Path() + "/" + contents.folder;

  const ProgramRun run = RunProgramIn(folder);
  EXPECT_EQ(run.out, WithLineEnds(kCompleteRun));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);

  // Every file is one of the images, under its old name (in the spelling the
  // driver lists) or its new one, with its bytes: no temporary name is left.
  std::vector<bool> found(images.size());
  std::size_t kept = 0;
  for (const auto& [name, file] : FilesIn(folder)) {
    const auto image = by_name.find(LowerCase(name));
    if (image == by_name.end() || found[image->second] || file.bytes != images[image->second].bytes) {
      ADD_FAILURE() << "unexpected file " << name << " (" << file.bytes.size() << " bytes)";
      continue;
    }
    found[image->second] = true;
    if (name != images[image->second].new_name) ++kept;
  }
  const auto lost = static_cast<std::size_t>(std::count(found.begin(), found.end(), false));
  EXPECT_LE(lost, card.driver == CardDriver::Fuse ? card.most_lost : 0) << "images lost";
  if ((card.tidy_to_the_kernel || card.in_place_on_the_kernel) && card.driver != CardDriver::Fuse) {
    EXPECT_EQ(kept, 0u) << "images kept a name other than their own";
  } else {
    // The card was full enough to refuse a rename.
    EXPECT_GT(kept, 0u) << "every image was renamed";
  }
}

const char* DriverSuffix(CardDriver driver) { return driver == CardDriver::KernelDesktop ? "_desktop" : ""; }

std::string FullCardName(const testing::TestParamInfo<FullCardCase>& info) {
  return info.param.label + std::string(DriverSuffix(info.param.driver));
}

INSTANTIATE_TEST_SUITE_P(Card, OnFullCard, testing::ValuesIn(kFullCards), FullCardName);

std::string FileSystemName(const testing::TestParamInfo<Card>& info) {
  return NameOf(info.param.file_system) + std::string(DriverSuffix(info.param.driver));
}

// ext4 with casefold only where asked for (--ext4-casefold): a kernel with
// Unicode tables, as the check on Debian 12's kernel boots.
bool ext4_casefold = false;

std::vector<Card> Cards() {
  std::vector<Card> cards = {CardFileSystem::Exfat, CardFileSystem::Fat32};
  if (ext4_casefold) cards.push_back(CardFileSystem::Ext4Casefold);
  return cards;
}

INSTANTIATE_TEST_SUITE_P(Card, OnCard, testing::ValuesIn(Cards()), FileSystemName);
INSTANTIATE_TEST_SUITE_P(Card, PlanOnCard, testing::ValuesIn(Cards()), FileSystemName);

// The kernel's own drivers, where the suite is told that the kernel has them
// (--kernel-cards, taken before the tests are registered): this machine may
// have none, and the rows are then not there at all.
bool kernel_cards = false;

std::vector<Card> KernelCards() {
  std::vector<Card> cards;
  if (!kernel_cards) return cards;
  for (const CardDriver driver : {CardDriver::Kernel, CardDriver::KernelDesktop}) {
    cards.emplace_back(CardFileSystem::Exfat, driver);
    cards.emplace_back(CardFileSystem::Fat32, driver);
  }
  return cards;
}

std::vector<FullCardCase> KernelFullCards() {
  std::vector<FullCardCase> cards;
  if (!kernel_cards) return cards;
  for (const CardDriver driver : {CardDriver::Kernel, CardDriver::KernelDesktop}) {
    for (FullCardCase card : kFullCards) {
      card.driver = driver;
      cards.push_back(card);
    }
  }
  return cards;
}

INSTANTIATE_TEST_SUITE_P(KernelCard, OnCard, testing::ValuesIn(KernelCards()), FileSystemName);
INSTANTIATE_TEST_SUITE_P(KernelCard, PlanOnCard, testing::ValuesIn(KernelCards()), FileSystemName);
INSTANTIATE_TEST_SUITE_P(KernelCard, OnFullCard, testing::ValuesIn(KernelFullCards()), FullCardName);

}  // namespace

int main(int argc, char** argv) {
  // Taken out before GoogleTest lists the cases, which Cards(), KernelCards()
  // and KernelFullCards() give.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--ext4-casefold") {
      ext4_casefold = true;
    } else if (argument == "--kernel-cards") {
      kernel_cards = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  testing::InitGoogleTest(&argc, argv);
  ParseProgramArguments(argc, argv);
  testing::AddGlobalTestEnvironment(new UnmountAtTheEnd);
  return RUN_ALL_TESTS();
}
