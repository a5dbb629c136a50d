// The real program, started in temporary folders.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/folder.h"
#include "tests/support/images.h"
#include "tests/support/program.h"

namespace {

// A normal run: the four lines, nothing on standard error, exit status 0.
void ExpectCompleteRun(const ProgramRun& run) {
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, WithLineEnds(kCompleteRun));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
}

class EndToEnd : public testing::Test {
 protected:
  void Put(const std::string& name, const std::string& bytes) { WriteFile(folder_ / name, bytes); }
  FolderFiles Files() const { return FilesIn(folder_.Path()); }

  TempFolder folder_;
};

TEST_F(EndToEnd, TidiesAMixedFolder) {
  const std::string plain = MakeImage("SPACE RACER", {.size = 0x8000});
  const std::string colour = MakeImage("PUZZLE", {.colour_flag = 0xC0});
  const std::string compatible = MakeImage("ABCDEFGHIJKLMNOP", {.colour_flag = 0x80});
  const std::string prefixed = MakeImage("COPIED", {.prefixed = true});
  const std::string in_bin = MakeImage("BINARY", {});
  const std::string hidden = MakeImage("HIDDEN", {});
  const std::string tidy = MakeImage("TIDY", {});
  const std::string save(2048, '\x01');
  const std::string no_logo = std::string(0x8000, '\0');
  Put("Space Racer (USA, Europe) [!].gb", plain);
  Put("puzzle", colour);
  Put("compat.gbc", compatible);
  Put("copier.gb", prefixed);
  Put("game.bin", in_bin);
  Put(".hidden.gb", hidden);
  Put("tidy.gb", tidy);
  Put("space racer.sav", save);
  Put("not an image.gb", no_logo);
  Put("empty.gb", "");
  ASSERT_EQ(mkdir((folder_ / "sub").c_str(), 0755), 0);
  WriteFile(folder_ / "sub/INNER.GB", plain);

  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", plain},
                                  {"puzzle.gbc", colour},
                                  {"abcdefghijklmno.gbc", compatible},
                                  {"copied.gb", prefixed},
                                  {"binary.gb", in_bin},
                                  {"hidden.gb", hidden},
                                  {"tidy.gb", tidy},
                                  {"space racer.sav", save},
                                  {"not an image.gb", no_logo},
                                  {"empty.gb", ""}}));
  EXPECT_EQ(FilesIn(folder_ / "sub"), (FolderFiles{{"INNER.GB", plain}}));
}

TEST_F(EndToEnd, CollisionsKeepEveryFile) {
  const std::string first = MakeImage("SAME", {.fill = '1'});
  const std::string second = MakeImage("SAME", {.fill = '2'});
  const std::string taken = MakeImage("TAKEN", {});
  Put("a.gb", first);
  Put("b.gb", second);
  Put("x.gb", taken);
  Put("taken.gb", "someone else's file");

  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  FolderFiles files = Files();
  EXPECT_EQ(files.size(), 4u);
  EXPECT_EQ(files["x.gb"], taken);
  EXPECT_EQ(files["taken.gb"], "someone else's file");
  // Whichever the listing gave first bears the name; the other keeps its own.
  ExpectOneTookTheName(files, "same.gb", {{"a.gb", first}, {"b.gb", second}});
}

TEST_F(EndToEnd, TitlesWithSeparatorsAreNotApplied) {
  const std::string slash = MakeImage("AC/DC", {});
  const std::string colon = MakeImage("C:GAME", {});
  const std::string backslash = MakeImage("A\\B", {});
  Put("slash.gb", slash);
  Put("colon.gb", colon);
  Put("backslash.gb", backslash);
  ASSERT_EQ(mkdir((folder_ / "ac").c_str(), 0755), 0);

  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(Files(), (FolderFiles{{"slash.gb", slash}, {"colon.gb", colon}, {"backslash.gb", backslash}}));
  EXPECT_TRUE(FilesIn(folder_ / "ac").empty());
}

// A title that names a Windows device is not applied, on any platform: the
// file could not be opened there afterwards, or would vanish into the device.
TEST_F(EndToEnd, TitlesThatNameADeviceAreNotApplied) {
  FolderFiles expected;
  int i = 0;
  for (const char* title : {"CON", "nul", "Aux", "PRN", "COM1", "lpt9", "NUL.X", "CON  "}) {
    const std::string name = std::string("device").append(std::to_string(i++)).append(".gb");
    expected[name] = MakeImage(title, {});
    Put(name, expected[name].bytes);
  }
  const std::string console = MakeImage("CONSOLE", {});
  const std::string com10 = MakeImage("COM10", {});
  Put("a.gb", console);
  Put("b.gb", com10);
  expected["console.gb"] = console;
  expected["com10.gb"] = com10;

  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(Files(), expected);
}

// Titles that some system a card meets cannot hold in a name keep the old
// name: a FAT driver may drop a file whose rename it refuses. Bytes from 0x80
// up are applied on Windows only, where the ANSI code page spells them.
TEST_F(EndToEnd, TitlesNoCardCanHoldAreNotApplied) {
  FolderFiles kept;
  FolderFiles spelled_by_code_page;
  int i = 0;
  for (const char* title : {"WHAT?", "STAR*", "SAY \"HI\"", "<LESS", "MORE>", "PIPE|", "TAB\tX",
                            "BELL\x07", "DEL\x7f", "CAF\xc3\x89", "\xe9T\xe9"}) {
    const std::string name = std::string("title").append(std::to_string(i++)).append(".gb");
    const std::string image = MakeImage(title, {});
    Put(name, image);
    const bool high = static_cast<unsigned char>(std::string(title).back()) >= 0x80;
    (high && Program().windows ? spelled_by_code_page : kept)[name] = image;
  }
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  FolderFiles files = Files();
  EXPECT_EQ(files.size(), kept.size() + spelled_by_code_page.size());
  for (const auto& [name, image] : kept) EXPECT_EQ(files[name], image) << name;
  // Wine stores the code page's characters in UTF-8: the file has a new name
  // that ends in .gb, and keeps its contents.
  for (const auto& original : spelled_by_code_page) {
    EXPECT_EQ(files.count(original.first), 0u) << original.first << " was not renamed";
    const auto renamed = std::find_if(files.begin(), files.end(), [&](const auto& file) {
      return file.second == original.second && file.first.ends_with(".gb") &&
             !file.first.starts_with("title");
    });
    EXPECT_NE(renamed, files.end()) << original.first;
  }
}

TEST_F(EndToEnd, CaseOnlyRenameOnACaseSensitiveFileSystem) {
  const std::string image = MakeImage("SPACE RACER", {});
  Put("SPACE RACER.GB", image);
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", image}}));
}

// More images than a fixed table of 2000 would hold: every one is renamed.
TEST_F(EndToEnd, ThousandsOfImagesAreRenamedWhole) {
  constexpr int kImages = 5000;
  FolderFiles expected;
  for (int i = 0; i < kImages; ++i) {
    const std::string number = std::to_string(i);
    const std::string image = MakeImage(std::string("T").append(number), {.size = 0x150});
    Put(std::string("ROM").append(number).append(".GB"), image);
    expected[std::string("t").append(number).append(".gb")] = image;
  }
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(Files(), expected);
}

TEST_F(EndToEnd, EmptyFolderIsANormalRun) {
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_TRUE(NamesIn(folder_.Path()).empty());
}

TEST_F(EndToEnd, FolderOfSubfoldersOnly) {
  for (const char* name : {"a", "B.GB", ".c"}) ASSERT_EQ(mkdir((folder_ / name).c_str(), 0755), 0);
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(NamesIn(folder_.Path()), (std::map<std::string, char>{{"a", 'd'}, {"B.GB", 'd'}, {".c", 'd'}}));
}

TEST_F(EndToEnd, ArgumentsChangeNothing) {
  const std::string image = MakeImage("GAME", {});
  Put("X.GB", image);
  ExpectCompleteRun(RunProgramIn(folder_.Path(), {.arguments = {"--help", "-n", "/", "*.gb"}}));
  EXPECT_EQ(Files(), (FolderFiles{{"game.gb", image}}));
}

TEST_F(EndToEnd, ClosedStandardOutputStillRunsToTheEnd) {
  const std::string image = MakeImage("GAME", {});
  Put("X.GB", image);
  const ProgramRun run = RunProgramIn(folder_.Path(), {.close_stdout_pipe = true});
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(Files(), (FolderFiles{{"game.gb", image}}));
}

// A directory that lists no entry at all, not even "." and "..": on Linux
// one that was removed while the program stood in it, on Windows the root of
// an empty drive (a Wine drive letter here).
TEST_F(EndToEnd, ListingWithoutAnyEntryGivesTheErrorMessage) {
  ProgramRun run;
  if (Program().windows) {
    const char* prefix = std::getenv("WINEPREFIX");
    ASSERT_NE(prefix, nullptr) << "the Windows run needs WINEPREFIX";
    const std::string drive = std::string(prefix) + "/dosdevices/q:";
    unlink(drive.c_str());  // left by a run that was cut off
    ASSERT_EQ(symlink(folder_.Path().c_str(), drive.c_str()), 0) << drive;
    run = RunProgramIn(folder_.Path());
    unlink(drive.c_str());
  } else {
    TempFolder gone;
    run = RunProgramIn(gone.Path(), {.remove_folder_first = true});
  }
  EXPECT_EQ(run.out, WithLineEnds("ERROR: Can't find any files\n"));
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
}

// Another program replaces images by other entries after the scan has read
// them and before the renames: those entries are neither renamed nor
// followed, and the image beside them is renamed as usual.
TEST_F(EndToEnd, EntriesSwappedAfterTheScanAreLeftAlone) {
  TempFolder outside;
  const std::string alpha = MakeImage("ALPHA", {});
  Put("A.GB", alpha);
  Put("B.GB", MakeImage("BETA", {}));
  Put("C.GB", MakeImage("GAMMA", {}));
  Put("D.GB", MakeImage("DELTA", {}));
  const std::string outside_image = MakeImage("OUTSIDE", {});
  WriteFile(outside / "target.gb", outside_image);
  const auto swap = [&] {
    unlink((folder_ / "B.GB").c_str());
    ASSERT_EQ(mkdir((folder_ / "B.GB").c_str(), 0755), 0);
    WriteFile(folder_ / "B.GB/inside", "theirs");
    if (Program().windows) return;  // Wine shows links and FIFOs as the files behind them
    unlink((folder_ / "C.GB").c_str());
    ASSERT_EQ(symlink((outside / "target.gb").c_str(), (folder_ / "C.GB").c_str()), 0);
    unlink((folder_ / "D.GB").c_str());
    ASSERT_EQ(mkfifo((folder_ / "D.GB").c_str(), 0644), 0);
  };
  ExpectCompleteRun(RunProgramIn(folder_.Path(), {.files_scanned = 4, .between_scan_and_renames = swap}));
  std::map<std::string, char> expected = {{"alpha.gb", 'f'}, {"B.GB", 'd'}};
  if (Program().windows) {
    expected.merge(std::map<std::string, char>{{"gamma.gb", 'f'}, {"delta.gb", 'f'}});
  } else {
    expected.merge(std::map<std::string, char>{{"C.GB", 'l'}, {"D.GB", 'o'}});
  }
  EXPECT_EQ(NamesIn(folder_.Path()), expected);
  EXPECT_EQ(ReadFile(folder_ / "alpha.gb"), alpha);
  EXPECT_EQ(FilesIn(folder_ / "B.GB"), (FolderFiles{{"inside", "theirs"}}));
  EXPECT_EQ(FilesIn(outside.Path()), (FolderFiles{{"target.gb", outside_image}}));
}

// Reads may end in any order, yet images reach the plan in the listing's
// order: the first image the listing gives takes a shared name. Every other
// file, the first among them, is put out of the page cache, so that where
// many reads are under way at once, theirs end after the others'.
TEST_F(EndToEnd, FirstImageInListingOrderTakesASharedName) {
  if (Program().windows) GTEST_SKIP() << "Wine lists a folder in an order of its own";
  constexpr int kImages = 300;
  FolderFiles images;
  for (int i = 0; i < kImages; ++i) {
    const std::string name = std::string("rom").append(std::to_string(i));
    images[name] = MakeImage("SAME", {.fill = static_cast<char>('a' + i % 26)}).append(name);
    Put(name, images[name].bytes);
  }
  std::vector<std::string> listed;
  DIR* dir = opendir(folder_.Path().c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* entry = readdir(dir)) {
    if (images.count(entry->d_name) != 0) listed.push_back(entry->d_name);
  }
  closedir(dir);
  ASSERT_EQ(listed.size(), static_cast<std::size_t>(kImages));
  for (std::size_t i = 0; i < listed.size(); i += 2) {
    ASSERT_TRUE(DropFromPageCache(folder_ / listed[i])) << listed[i];
  }

  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  FolderFiles expected = images;
  expected.erase(listed.front());
  expected["same.gb"] = images[listed.front()];
  EXPECT_EQ(Files(), expected) << listed.front() << " is first in listing order";
}

// Another program swaps a listed image for a FIFO after the listing and
// before the scan opens it, and holds the FIFO open for writing without ever
// writing: the scan does not wait on it.
TEST_F(EndToEnd, FifoSwappedInBeforeTheScanDoesNotHoldTheRunUp) {
  if (Program().windows) GTEST_SKIP() << "FIFOs of a POSIX file system";
  const std::string alpha = MakeImage("ALPHA", {});
  Put("A.GB", alpha);
  Put("F.GB", MakeImage("FIFO", {}));
  int writer = -1;
  const auto swap = [&] {
    unlink((folder_ / "F.GB").c_str());
    mkfifo((folder_ / "F.GB").c_str(), 0644);
    writer = open((folder_ / "F.GB").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  };
  ExpectCompleteRun(RunProgramIn(folder_.Path(), {.timeout_seconds = 20, .before_scan = swap}));
  EXPECT_GE(writer, 0);
  close(writer);
  EXPECT_EQ(NamesIn(folder_.Path()), (std::map<std::string, char>{{"alpha.gb", 'f'}, {"F.GB", 'o'}}));
}

// The static program answers the system calls that a seccomp filter traps
// (as Android's app sandbox does) and nothing else: a SIGSYS that another
// process sends ends the run, as it ends any program, before any rename; and
// where the program was started with SIGSYS ignored, it is ignored, as by any
// program, and the run goes on to its end.
TEST_F(EndToEnd, SigsysSentByAnotherProcessActsAsOnAnyProgram) {
  if (Program().windows) GTEST_SKIP() << "POSIX signals";
  const std::string image = MakeImage("SPACE RACER", {});
  for (const bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "SIGSYS ignored" : "SIGSYS at its default");
    Put("SPACE RACER.GB", image);
    const ProgramRun run = RunProgramIn(
        folder_.Path(), {.before_scan = [] {}, .signal_while_held = SIGSYS, .sigsys_ignored = ignored});
    if (ignored) {
      ExpectCompleteRun(run);
      EXPECT_EQ(Files(), (FolderFiles{{"space racer.gb", image}}));
      unlink((folder_ / "space racer.gb").c_str());
    } else {
      EXPECT_EQ(run.signal, SIGSYS);
      EXPECT_EQ(run.exit_status, -1);
      EXPECT_EQ(Files(), (FolderFiles{{"SPACE RACER.GB", image}}));
      unlink((folder_ / "SPACE RACER.GB").c_str());
    }
  }
}

// Reading a header is no access of the user's: the access times of the
// files read stay as they were (a run would otherwise update them, since
// they lie before the last change).
TEST_F(EndToEnd, AccessTimesOfTheFilesReadStayAsTheyWere) {
  if (Program().windows) GTEST_SKIP() << "access times as Linux keeps them";
  Put("X.GB", MakeImage("GAME", {}));
  Put("tidy.gb", MakeImage("TIDY", {}));
  Put("notes.txt", std::string(2000, 'n'));
  for (const char* name : {"X.GB", "tidy.gb", "notes.txt"}) {
    ASSERT_TRUE(SetAccessTimeLongAgo(folder_ / name)) << name;
  }
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  for (const char* name : {"game.gb", "tidy.gb", "notes.txt"}) {
    struct stat status;
    ASSERT_EQ(stat((folder_ / name).c_str(), &status), 0) << name;
    EXPECT_EQ(status.st_atim.tv_sec, kLongAgo) << name;
  }
}

// A card's clock may be anything, and FAT dates run to 2107: a file dated
// after 2038 is looked at and renamed like any other. (A 32-bit build whose
// time_t is 32 bits could not stat it: EOVERFLOW.)
TEST_F(EndToEnd, FilesDatedAfter2038AreRenamed) {
  const std::string image = MakeImage("FUTURE", {});
  Put("FUTURE.GB", image);
  Put("tidy.gb", MakeImage("TIDY", {}));
  constexpr std::time_t k2100 = 4102444800;  // 2100-01-01
  const timespec times[2] = {{k2100, 0}, {k2100, 0}};
  for (const char* name : {"FUTURE.GB", "tidy.gb"}) {
    ASSERT_EQ(utimensat(AT_FDCWD, (folder_ / name).c_str(), times, 0), 0) << name;
  }
  ExpectCompleteRun(RunProgramIn(folder_.Path()));
  EXPECT_EQ(NamesIn(folder_.Path()), (std::map<std::string, char>{{"future.gb", 'f'}, {"tidy.gb", 'f'}}));
  EXPECT_EQ(ReadFile(folder_ / "future.gb"), image);
}

// Links are neither read through nor renamed; a FIFO or socket never holds
// the run up; the image beside them is renamed as usual.
TEST_F(EndToEnd, SpecialEntriesAreLeftAlone) {
  if (Program().windows) GTEST_SKIP() << "links, FIFOs and sockets of a POSIX file system";
  TempFolder outside;
  const std::string image = MakeImage("GAME", {});
  const std::string target = MakeImage("OUTSIDE", {});
  Put("X.GB", image);
  WriteFile(outside / "target.gb", target);
  ASSERT_EQ(symlink((outside / "target.gb").c_str(), (folder_ / "LINK.GB").c_str()), 0);
  ASSERT_EQ(symlink("X.GB", (folder_ / "LOCAL LINK.GB").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.gb", (folder_ / "dangling.gb").c_str()), 0);
  ASSERT_EQ(symlink("loop.gb", (folder_ / "loop.gb").c_str()), 0);
  ASSERT_EQ(mkfifo((folder_ / "fifo.gb").c_str(), 0644), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string socket_path = folder_ / "socket.gb";
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  socket_path.copy(address.sun_path, socket_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  ExpectCompleteRun(RunProgramIn(folder_.Path(), {.timeout_seconds = 20}));
  close(sock);
  EXPECT_EQ(NamesIn(folder_.Path()), (std::map<std::string, char>{{"game.gb", 'f'},
                                                                    {"LINK.GB", 'l'},
                                                                    {"LOCAL LINK.GB", 'l'},
                                                                    {"dangling.gb", 'l'},
                                                                    {"loop.gb", 'l'},
                                                                    {"fifo.gb", 'o'},
                                                                    {"socket.gb", 'o'}}));
  EXPECT_EQ(FilesIn(outside.Path()), (FolderFiles{{"target.gb", target}}));
  EXPECT_EQ(ReadFile(folder_ / "game.gb"), image);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ParseProgramArguments(argc, argv);
  return RUN_ALL_TESTS();
}
