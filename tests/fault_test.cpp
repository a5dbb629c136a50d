// What the run does when the folder is hostile or changes under it: it ends,
// says what it always says, and no file's contents or existence is lost.
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/folder.h"
#include "tests/support/images.h"
#include "tests/support/program.h"
#include "tests/support/scan.h"

namespace {

std::multiset<std::string> AllContents(const FolderFiles& files) {
  std::multiset<std::string> contents;
  for (const auto& [name, file] : files) contents.insert(file.bytes);
  return contents;
}

class Faults : public testing::Test {
 protected:
  void Put(const std::string& name, const std::string& bytes) { WriteFile(folder_ / name, bytes); }
  FolderFiles Files() const { return FilesIn(folder_.Path()); }

  TempFolder folder_;
};

// Another program changes the folder after the scan has decided and before
// the renames are made.
struct Interference {
  const char* what;
  std::function<void(const TempFolder&)> act;
  FolderFiles expected;  // the regular files afterwards
  std::map<std::string, char> others = {};  // every other entry afterwards, by type
};

void PrintTo(const Interference& i, std::ostream* out) { *out << i.what; }

class ChangedBetweenScanAndRename : public Faults,
                                    public testing::WithParamInterface<Interference> {};

TEST_P(ChangedBetweenScanAndRename, NothingIsLostOrReplaced) {
  Put("A.GB", MakeImage("ALPHA", {.fill = 'a'}));
  Put("B.GB", MakeImage("BETA", {.fill = 'b'}));
  InFolder inside(folder_.Path());
  const RenamePlan plan = ScanWorkingDirectory();
  ASSERT_EQ(plan.entries.size(), 2u);
  GetParam().act(folder_);
  ApplyPlan(plan);
  EXPECT_EQ(Files(), GetParam().expected);
  std::map<std::string, char> names = GetParam().others;
  for (const auto& [name, contents] : GetParam().expected) names[name] = 'f';
  EXPECT_EQ(NamesIn(folder_.Path()), names);
  for (const auto& [name, type] : GetParam().others) {
    if (type == 'd') {
      EXPECT_EQ(FilesIn(folder_ / name), (FolderFiles{{"inside", "theirs"}})) << name;
    }
  }
}

// The entry that took the image's place since the scan, made by `make`.
Interference Swapped(const char* what, std::function<void(const std::string&)> make, char type) {
  return {what,
          [make](const TempFolder& f) {
            std::filesystem::remove(f / "B.GB");
            make(f / "B.GB");
          },
          {{"alpha.gb", MakeImage("ALPHA", {.fill = 'a'})}},
          {{"B.GB", type}}};
}

const std::string kAlpha = MakeImage("ALPHA", {.fill = 'a'});
const std::string kBeta = MakeImage("BETA", {.fill = 'b'});

INSTANTIATE_TEST_SUITE_P(
    Faults, ChangedBetweenScanAndRename,
    testing::Values(
        Interference{"image removed",
                     [](const TempFolder& f) { std::filesystem::remove(f / "B.GB"); },
                     {{"alpha.gb", kAlpha}}},
        Interference{"image renamed away",
                     [](const TempFolder& f) { std::filesystem::rename(f / "B.GB", f / "elsewhere"); },
                     {{"alpha.gb", kAlpha}, {"elsewhere", kBeta}}},
        // The file now under the old name is renamed in its place: it keeps
        // its contents, and nothing is lost.
        Interference{"image replaced by another file",
                     [](const TempFolder& f) {
                       WriteFile(f / "new", "a save file");
                       std::filesystem::rename(f / "new", f / "B.GB");
                     },
                     {{"alpha.gb", kAlpha}, {"beta.gb", "a save file"}}},
        Interference{"new name taken by a file",
                     [](const TempFolder& f) { WriteFile(f / "beta.gb", "theirs"); },
                     {{"alpha.gb", kAlpha}, {"B.GB", kBeta}, {"beta.gb", "theirs"}}},
        Interference{"new name taken by a directory",
                     [](const TempFolder& f) {
                       std::filesystem::create_directory(f / "beta.gb");
                       WriteFile(f / "beta.gb/inside", "theirs");
                     },
                     {{"alpha.gb", kAlpha}, {"B.GB", kBeta}},
                     {{"beta.gb", 'd'}}},
        Interference{"new name taken by a dangling link",
                     [](const TempFolder& f) {
                       std::filesystem::create_symlink("nowhere", f / "beta.gb");
                     },
                     {{"alpha.gb", kAlpha}, {"B.GB", kBeta}},
                     {{"beta.gb", 'l'}}},
        // Neither renamed nor followed: only the regular file the scan read
        // is ever renamed.
        Swapped("image replaced by a directory",
                [](const std::string& path) {
                  std::filesystem::create_directory(path);
                  WriteFile(path + "/inside", "theirs");
                },
                'd'),
        Swapped("image replaced by a link to a file outside",
                [](const std::string& path) {
                  static const TempFolder outside;
                  WriteFile(outside / "target.gb", MakeImage("OUTSIDE", {}));
                  std::filesystem::create_symlink(outside / "target.gb", path);
                },
                'l'),
        Swapped("image replaced by a FIFO",
                [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0); }, 'o')));

// Every file descriptor the run opens is closed again, on every path.
TEST_F(Faults, NoDescriptorIsLeftOpen) {
  const auto open_descriptors = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                         std::filesystem::directory_iterator{});
  };
  Put("A.GB", kAlpha);
  Put("B.GB", MakeImage("ALPHA", {}));  // a collision
  Put("C.GB", MakeImage("AC/DC", {}));  // a title that is not applied
  Put("empty", "");
  Put("DELTA.GB", MakeImage("DELTA", {}));
  Put("delta.gb", "another file");  // a case-only rename onto a file of that exact name
  std::filesystem::create_directory(folder_ / "sub");
  std::filesystem::create_symlink("A.GB", folder_ / "link");
  ASSERT_EQ(mkfifo((folder_ / "fifo").c_str(), 0644), 0);

  InFolder inside(folder_.Path());
  const auto before = open_descriptors();
  ApplyPlan(ScanWorkingDirectory());
  EXPECT_EQ(open_descriptors(), before);
  EXPECT_EQ(ScanWorkingDirectory().entries.size(), 4u);  // and the scan can run again
  EXPECT_EQ(open_descriptors(), before);
}

// Permissions, as an unprivileged user: root reads and lists everything.
class AsUnprivilegedUser : public Faults {
 protected:
  void SetUp() override {
    REQUIRE_OR_SKIP(geteuid() == 0, "switching to the user nobody needs root");
    ASSERT_EQ(chmod(folder_.Path().c_str(), 0777), 0);
  }
};

TEST_F(AsUnprivilegedUser, UnreadableImageIsPassedOver) {
  Put("LOCKED.GB", MakeImage("LOCKED", {}));
  Put("OPEN.GB", MakeImage("OPEN", {}));  // root's: nobody may read it, though not without its access time
  ASSERT_EQ(chmod((folder_ / "LOCKED.GB").c_str(), 0), 0);
  const ProgramRun run = RunProgramIn(folder_.Path(), {.as_nobody = true});
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(NamesIn(folder_.Path()),
            (std::map<std::string, char>{{"LOCKED.GB", 'f'}, {"open.gb", 'f'}}));
}

TEST_F(AsUnprivilegedUser, FolderThatCannotBeListedGivesTheErrorMessage) {
  Put("X.GB", MakeImage("GAME", {}));
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0311), 0);  // enter, but not list
  const ProgramRun run = RunProgramIn(folder_.Path(), {.as_nobody = true});
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  EXPECT_EQ(run.out, "ERROR: Can't find any files\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Files(), (FolderFiles{{"X.GB", MakeImage("GAME", {})}}));
}

TEST_F(AsUnprivilegedUser, ReadOnlyFolderRenamesNothingAndSaysNothing) {
  Put("X.GB", MakeImage("GAME", {}));
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0555), 0);
  const ProgramRun run = RunProgramIn(folder_.Path(), {.as_nobody = true});
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Files(), (FolderFiles{{"X.GB", MakeImage("GAME", {})}}));
}

// The user's own files keep their access time; root's, which nobody may read
// but not without setting it, are read all the same, also when the read has
// to wait for the disk.
TEST_F(AsUnprivilegedUser, OwnFilesKeepTheirAccessTimeAndOthersAreReadAllTheSame) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* name;
    const char* title;
    bool nobodys;
    mode_t mode;
    bool out_of_memory;  // dropped from the page cache before the run
    const char* after;
  };
  const Case cases[] = {
      {"MINE.GB", "MINE", true, 0644, false, "mine.gb"},
      {"MINE TOO.GB", "MINE TOO", true, 0600, true, "mine too.gb"},
      {"ROOTS.GB", "ROOTS", false, 0644, false, "roots.gb"},
      {"ROOTS COLD.GB", "ROOTS COLD", false, 0644, true, "roots cold.gb"},
      {"LOCKED.GB", "LOCKED", false, 0600, false, "LOCKED.GB"},
  };
  FolderFiles expected;
  for (const Case& c : cases) {
    const std::string image = MakeImage(c.title, {});
    const std::string path = folder_ / c.name;
    Put(c.name, image);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    if (c.nobodys) {
      ASSERT_EQ(chown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    if (c.out_of_memory) {
      ASSERT_TRUE(DropFromPageCache(path)) << c.name;
    }
    ASSERT_TRUE(SetAccessTimeLongAgo(path)) << c.name;
    expected[c.after] = image;
  }
  const ProgramRun run = RunProgramIn(folder_.Path(), {.as_nobody = true});
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.exit_status, 0);
  for (const Case& c : cases) {  // before the contents are read below
    struct stat status;
    ASSERT_EQ(stat((folder_ / c.after).c_str(), &status), 0) << c.after;
    if (c.nobodys) {
      EXPECT_EQ(status.st_atim.tv_sec, kLongAgo) << c.after;
    }
  }
  EXPECT_EQ(Files(), expected);
}

// Names and titles of any bytes: an old name passes through unconverted, a
// title no card could hold leaves its file alone, and nothing of either
// reaches the output.
TEST_F(Faults, OddNamesAndTitles) {
  const std::string bad_utf8 = MakeImage("BAD NAME", {});
  const std::string longest = MakeImage("LONGEST", {});
  const std::string controls = MakeImage("\x01\x1b[2J\x7f\x08", {});
  const std::string high = MakeImage("\x80\xff\xc3\x28\xa0", {});
  Put("\xff\xfe\xc3.gb", bad_utf8);
  Put(std::string(251, 'n') + ".gb", longest);
  Put("controls.gb", controls);
  Put("high.gb", high);
  const ProgramRun run = RunProgramIn(folder_.Path());
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(Files(), (FolderFiles{{"bad name.gb", bad_utf8},
                                  {"longest.gb", longest},
                                  {"controls.gb", controls},
                                  {"high.gb", high}}));
}

TEST_F(Faults, TwentyThousandImagesOfOneTitle) {
  constexpr int kImages = 20000;
  std::multiset<std::string> contents;
  for (int i = 0; i < kImages; ++i) {
    std::string image = MakeImage("SAME", {.size = 0x150});
    image.append(std::to_string(i));  // each file its own contents
    Put(std::to_string(i), image);
    contents.insert(image);
  }
  const ProgramRun run = RunProgramIn(folder_.Path());
  EXPECT_EQ(run.out, kCompleteRun);
  const FolderFiles files = Files();
  EXPECT_EQ(files.size(), static_cast<std::size_t>(kImages));
  EXPECT_EQ(files.count("same.gb"), 1u);
  EXPECT_EQ(AllContents(files), contents);
}

// A huge sparse image, a short file, an empty one, and entries that are
// never opened: the folder that the two tests below watch the run in.
void PutWatchedFolder(const TempFolder& folder) {
  WriteFile(folder / "HUGE.GB", MakeImage("HUGE", {.size = 0x400}));
  ASSERT_EQ(truncate((folder / "HUGE.GB").c_str(), 4ll << 30), 0);
  WriteFile(folder / "SMALL.GB", MakeImage("SMALL", {.size = 0x200}));
  WriteFile(folder / "notes.txt", std::string(5000, 'x'));
  WriteFile(folder / "empty", "");
  ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0644), 0);
  ASSERT_EQ(symlink("HUGE.GB", (folder / "LINK.GB").c_str()), 0);
  ASSERT_EQ(mkdir((folder / "sub").c_str(), 0755), 0);
}

const std::map<std::string, char> kWatchedFolderAfterwards = {
    {"huge.gb", 'f'}, {"small.gb", 'f'}, {"notes.txt", 'f'}, {"empty", 'f'},
    {"pipe", 'o'},    {"LINK.GB", 'l'},  {"sub", 'd'}};

// The system calls of a run. Reading one file at a time, a huge sparse image
// costs one read of a kilobyte, like any other file: each regular file is
// opened once, read for at most 1024 bytes in all, and closed before the next
// is opened; nothing else is opened at all. Through io_uring the files are
// opened, read and closed by the ring, with no system call of their own (the
// test below watches those).
TEST_F(Faults, EveryFileIsReadOnceAndOnlyItsFirstKilobyte) {
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  PutWatchedFolder(folder_);
  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const ProgramRun run = RunProgramIn(
      folder_.Path(), {.wrapper = {"strace", "-f", "-qq", "-o", trace, "-e",
                                   "trace=open,openat,read,close,io_uring_setup"}});
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(NamesIn(folder_.Path()), kWatchedFolderAfterwards);
  EXPECT_EQ(std::filesystem::file_size(folder_ / "huge.gb"), 4ull << 30);

  // Follow the descriptors of the files opened by a relative name ("." is
  // the listing, open throughout the scan).
  const std::regex open_call(R"re(open(?:at)?\((?:AT_FDCWD, )?"([^/."][^"]*)".*\)\s+=\s+(\d+))re");
  const std::regex read_call(R"re(read\((\d+), .*, (\d+)\)\s+=\s+(-?\d+))re");
  const std::regex close_call(R"re(close\((\d+)\))re");
  const std::regex ring_setup(R"re(io_uring_setup\(.*\)\s+=\s+(-?\d+))re");
  std::ifstream lines(trace);
  std::map<std::string, int> opens;
  std::map<std::string, long> bytes_read;
  std::map<std::string, int> reads;
  std::map<int, std::string> open_files;
  bool ring = false;
  std::string line;
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, open_call)) {
      EXPECT_TRUE(open_files.empty()) << "opened while another file is open: " << line;
      ++opens[m[1]];
      open_files[std::stoi(m[2])] = m[1];
    } else if (std::regex_search(line, m, read_call) && open_files.count(std::stoi(m[1])) != 0) {
      EXPECT_LE(std::stol(m[2]), 1024) << line;
      bytes_read[open_files[std::stoi(m[1])]] += std::max(0l, std::stol(m[3]));
      ++reads[open_files[std::stoi(m[1])]];
    } else if (std::regex_search(line, m, close_call)) {
      open_files.erase(std::stoi(m[1]));
    } else if (std::regex_search(line, m, ring_setup)) {
      ring = ring || std::stoi(m[1]) >= 0;
    }
  }
  EXPECT_TRUE(open_files.empty());
  if (Program().reads == ProgramUnderTest::Reads::Ring) {
    REQUIRE_OR_SKIP(ring, "this kernel refuses io_uring: the run read one file at a time");
    EXPECT_EQ(opens, (std::map<std::string, int>{}));
    return;
  }
  EXPECT_FALSE(ring) << "io_uring was set up where it should be missing";
  EXPECT_EQ(opens, (std::map<std::string, int>{{"HUGE.GB", 1}, {"SMALL.GB", 1}, {"notes.txt", 1}, {"empty", 1}}));
  EXPECT_EQ(bytes_read, (std::map<std::string, long>{
                            {"HUGE.GB", 1024}, {"SMALL.GB", 0x200}, {"notes.txt", 1024}, {"empty", 0}}));
  // A file of a kilobyte or more takes one read; a shorter one a second,
  // which finds its end.
  EXPECT_EQ(reads, (std::map<std::string, int>{{"HUGE.GB", 1}, {"SMALL.GB", 2}, {"notes.txt", 1}, {"empty", 1}}));
}

// Off a card (the test's folder is on ext4 here, or another journalling or
// memory file system) the renames are left to the file system: a run asks
// what it is once (at the scan's start where it reads through io_uring, else
// at its first rename), opens the folder only to list it, and flushes
// nothing, neither a file nor the folder nor the file system, which would
// wait for every other program's writes.
TEST_F(Faults, RenamesOffACardFlushNothing) {
  REQUIRE_OR_SKIP(std::system("strace -V >/dev/null 2>&1") == 0, "strace is not installed");
  for (int i = 0; i < 20; ++i) {
    char name[12], title[12];
    std::snprintf(name, sizeof name, "g%d.gb", i);
    std::snprintf(title, sizeof title, "TITLE %d", i);
    Put(name, MakeImage(title));
  }
  Put("SPACE RACER.GB", MakeImage("SPACE RACER"));
  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const ProgramRun run = RunProgramIn(
      folder_.Path(), {.wrapper = {"strace", "-qq", "-o", trace, "-e",
                                   "trace=rename,renameat2,fsync,fdatasync,syncfs,sync,sync_file_range,statfs,"
                                   "openat"}});
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(Files().count("space racer.gb"), 1u);
  std::map<std::string, int> calls;
  std::ifstream lines(trace);
  std::string line;
  const std::regex call(R"re(^(\w+)\()re");
  const std::regex folder_open(R"re(^openat\(AT_FDCWD, "\.")re");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, folder_open)) {
      ++calls["open of the folder"];
    } else if (std::regex_search(line, m, call) && m[1] != "openat") {
      ++calls[m[1]];
    }
  }
  EXPECT_EQ(calls, (std::map<std::string, int>{{"renameat2", 22}, {"statfs", 1}, {"open of the folder", 1}}));
}

// Where the suite is told that this kernel has a UDF driver (--udf, taken
// before the tests run; mkudffs and losetup come along, and the suite runs as
// root): the check on Debian 12's kernel.
bool udf = false;

// Runs a shell command, its output to `output`; false when it failed.
bool Shell(const std::string& command, std::string& output) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[256];
  output.clear();
  while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  return pclose(pipe) == 0;
}

// A UDF image mounted by the kernel on a loop device, as optical discs and
// some USB sticks carry it; unmounted and detached at the end.
class UdfMount {
 public:
  UdfMount() {
    std::string output;
    if (!Shell("truncate -s 64M " + image_ + " && mkudffs --media-type=hd --blocksize=512 " + image_, output) ||
        !Shell("losetup --find --show " + image_, device_)) {
      why_ = output + device_;
      device_.clear();
      return;
    }
    while (!device_.empty() && device_.back() == '\n') device_.pop_back();
    std::filesystem::create_directory(mount_point_);
    if (!Shell("mount -t udf " + device_ + " " + mount_point_, output)) why_ = "mount -t udf: " + output;
    mounted_ = why_.empty();
  }
  ~UdfMount() {
    std::string output;
    if (mounted_) Shell("umount " + mount_point_, output);
    if (!device_.empty()) Shell("losetup -d " + device_, output);
  }
  UdfMount(const UdfMount&) = delete;
  UdfMount& operator=(const UdfMount&) = delete;

  const std::string& Why() const { return why_; }
  const std::string& Path() const { return mount_point_; }

 private:
  TempFolder work_;
  std::string image_ = work_ / "udf.img";
  std::string mount_point_ = work_ / "mnt";
  std::string device_;
  std::string why_;
  bool mounted_ = false;
};

// A file system outside those that keep a rename whole by themselves (ext4,
// XFS, Btrfs, F2FS, tmpfs and the like) gets a card's flushes: each renamed
// file's fsync before the next rename, and the file system's syncfs before
// "Done!". UDF's rename writes the new entry and the old one's removal as
// the folder's blocks happen to go out, as FAT does.
TEST(OtherFileSystem, RenamesOnUdfAreFlushedAsOnACard) {
  if (!udf) GTEST_SKIP() << "no --udf: this kernel may have no UDF driver";
  ASSERT_EQ(std::system("strace -V >/dev/null 2>&1"), 0) << "strace is not installed";
  UdfMount card;
  ASSERT_EQ(card.Why(), "");
  FolderFiles expected;
  for (int i = 0; i < 20; ++i) {
    char name[12], title[12], new_name[16];
    std::snprintf(name, sizeof name, "g%d.gb", i);
    std::snprintf(title, sizeof title, "TITLE %d", i);
    std::snprintf(new_name, sizeof new_name, "title %d.gb", i);
    const std::string image = MakeImage(title);
    WriteFile(card.Path() + "/" + name, image);
    expected[new_name] = image;
  }
  TempFolder trace_folder;
  const std::string trace = trace_folder / "trace";
  const ProgramRun run = RunProgramIn(
      card.Path(), {.wrapper = {"strace", "-qq", "-o", trace, "-e",
                                "trace=rename,renameat,renameat2,fsync,fdatasync,syncfs,sync,statfs,write"}});
  EXPECT_EQ(run.out, kCompleteRun);
  EXPECT_EQ(FilesIn(card.Path()), expected);
  int renames = 0, renamed_before_flush = 0, file_system_flushes = 0, questions = 0;
  bool unflushed = false, done_after_all = false;
  std::ifstream lines(trace);
  std::string line;
  const std::regex rename_call(R"re(^rename\w*\(.*\)\s+=\s+0$)re");
  const std::regex file_flush(R"re(^f(data)?sync\(.*\)\s+=\s+0$)re");
  while (std::getline(lines, line)) {
    if (std::regex_search(line, rename_call)) {
      ++renames;
      if (unflushed) ++renamed_before_flush;
      unflushed = true;
    } else if (std::regex_search(line, file_flush)) {
      unflushed = false;
    } else if (line.starts_with("syncfs(")) {
      ++file_system_flushes;
    } else if (line.starts_with("statfs(\".\"")) {
      ++questions;
    } else if (line.starts_with("write(1, \"Done!")) {
      done_after_all = !unflushed && file_system_flushes == 1;
    }
  }
  EXPECT_EQ(renames, 20);
  EXPECT_EQ(renamed_before_flush, 0);
  EXPECT_EQ(file_system_flushes, 1);
  EXPECT_EQ(questions, 1);
  EXPECT_TRUE(done_after_all);
}

// What other processes open, read and close in some folders, as the kernel
// sees it (fanotify), the ring's work included. Each open waits for this
// watcher's leave, so that no two opens of one file are ever reported as one.
class FileEvents {
 public:
  struct Event {
    std::string path;
    std::uint64_t mask;
  };

  explicit FileEvents(const std::vector<std::string>& folders) {
    group_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY | O_LARGEFILE);
    if (group_ < 0) throw std::runtime_error(std::string("fanotify_init: ") + std::strerror(errno));
    for (const std::string& folder : folders) {
      if (fanotify_mark(group_, FAN_MARK_ADD,
                        FAN_OPEN_PERM | FAN_ACCESS | FAN_CLOSE_NOWRITE | FAN_EVENT_ON_CHILD | FAN_ONDIR,
                        AT_FDCWD, folder.c_str()) != 0) {
        throw std::runtime_error("fanotify_mark " + folder + ": " + std::strerror(errno));
      }
    }
    watcher_ = std::thread([this] { Watch(); });
  }
  ~FileEvents() {
    stop_ = true;
    watcher_.join();
    close(group_);
  }
  FileEvents(const FileEvents&) = delete;
  FileEvents& operator=(const FileEvents&) = delete;

  // Every event so far, in order; when `last_path` is given, once it has
  // been closed and every file opened before that has been closed too, or
  // after 20 seconds.
  std::vector<Event> Take(const std::string& last_path = "") {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::unique_lock<std::mutex> lock(mutex_);
    arrived_.wait_until(lock, deadline, [&] {
      if (last_path.empty()) return true;
      std::map<std::string, int> open;
      for (const Event& event : events_) {
        if ((event.mask & FAN_OPEN_PERM) != 0) ++open[event.path];
        if ((event.mask & FAN_CLOSE_NOWRITE) != 0) --open[event.path];
      }
      return open.count(last_path) == 1 &&
             std::all_of(open.begin(), open.end(), [](const auto& path) { return path.second <= 0; });
    });
    std::vector<Event> taken;
    taken.swap(events_);
    return taken;
  }

 private:
  void Watch() {
    alignas(fanotify_event_metadata) char buffer[8192];
    while (!stop_) {
      pollfd fd = {group_, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      const ssize_t got = read(group_, buffer, sizeof buffer);
      auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
      for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
        if (event->fd < 0) continue;
        char path[4096];
        const std::string link = "/proc/self/fd/" + std::to_string(event->fd);
        const ssize_t length = readlink(link.c_str(), path, sizeof path);
        if ((event->mask & FAN_OPEN_PERM) != 0) {
          const fanotify_response allow = {event->fd, FAN_ALLOW};
          if (write(group_, &allow, sizeof allow) != sizeof allow) std::abort();
        }
        close(event->fd);
        if (static_cast<pid_t>(event->pid) == getpid() || length <= 0) continue;
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back({std::string(path, static_cast<std::size_t>(length)), event->mask});
        arrived_.notify_all();
      }
    }
  }

  int group_ = -1;
  std::atomic<bool> stop_ = false;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Event> events_;
  std::thread watcher_;
};

// The kernel's view, on both ways of reading: during the scan each regular
// file is opened once, read only while open, and closed before the renames
// begin (the run is held there until the kernel has closed all it opened:
// Linux before 6.4 closes a file that io_uring's table let go of a moment
// later, from a worker of its own); nothing else is opened, not even through
// a link to a file outside, and the renames open nothing.
TEST_F(Faults, KernelSeesEachFileOpenedOnceAndClosedBeforeTheRenames) {
  REQUIRE_OR_SKIP(geteuid() == 0, "watching other programs' opens (fanotify) needs root");
  PutWatchedFolder(folder_);
  TempFolder outside;
  WriteFile(outside / "target.gb", MakeImage("OUTSIDE", {}));
  ASSERT_EQ(symlink((outside / "target.gb").c_str(), (folder_ / "OUT.GB").c_str()), 0);

  FileEvents events({folder_.Path(), outside.Path()});
  std::vector<FileEvents::Event> scan;
  const ProgramRun run = RunProgramIn(
      folder_.Path(), {.files_scanned = 4, .between_scan_and_renames = [&] { scan = events.Take(folder_.Path()); }});
  const std::vector<FileEvents::Event> renames = events.Take();
  EXPECT_EQ(run.out, kCompleteRun);
  std::map<std::string, char> afterwards = kWatchedFolderAfterwards;
  afterwards["OUT.GB"] = 'l';
  EXPECT_EQ(NamesIn(folder_.Path()), afterwards);

  const auto name_of = [&](const std::string& path) {
    if (path == folder_.Path()) return std::string(".");
    if (path.starts_with(folder_.Path() + "/")) return path.substr(folder_.Path().size() + 1);
    return path;
  };
  std::map<std::string, int> opens;
  std::set<std::string> open_now;
  std::set<std::string> read;
  for (const FileEvents::Event& event : scan) {
    const std::string name = name_of(event.path);
    if ((event.mask & FAN_OPEN_PERM) != 0) {
      ++opens[name];
      open_now.insert(name);
    }
    if ((event.mask & FAN_ACCESS) != 0) {
      EXPECT_EQ(open_now.count(name), 1u) << name << " read while not open";
      read.insert(name);
    }
    if ((event.mask & FAN_CLOSE_NOWRITE) != 0) open_now.erase(name);
  }
  EXPECT_EQ(opens, (std::map<std::string, int>{
                       {".", 1}, {"HUGE.GB", 1}, {"SMALL.GB", 1}, {"notes.txt", 1}, {"empty", 1}}));
  EXPECT_EQ(open_now, (std::set<std::string>{})) << "left open when the renames began";
  read.erase("empty");  // whether reading nothing counts as access is the kernel's to say
  EXPECT_EQ(read, (std::set<std::string>{".", "HUGE.GB", "SMALL.GB", "notes.txt"}));  // "." listed
  for (const FileEvents::Event& event : renames) {
    EXPECT_EQ(event.mask & FAN_OPEN_PERM, 0u) << name_of(event.path) << " opened after the scan";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Taken out before GoogleTest sees the arguments.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--udf") {
      udf = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  testing::InitGoogleTest(&argc, argv);
  ParseProgramArguments(argc, argv);
  return RUN_ALL_TESTS();
}
