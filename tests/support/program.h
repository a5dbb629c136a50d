// Runs the real program in a folder and collects what it did.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct ProgramRun {
  std::string out;  // standard output, byte for byte
  std::string err;  // standard error
  int exit_status = -1;  // -1 when the program did not exit by itself
  int signal = 0;        // the signal that ended it, if one did
  bool timed_out = false;
};

struct RunOptions {
  std::vector<std::string> arguments{};
  std::vector<std::string> wrapper{};  // a command that runs the program, strace say
  bool as_nobody = false;              // drop root for the user "nobody", who runs a copy
  bool remove_folder_first = false;  // the program starts in a directory that is gone
  bool close_stdout_pipe = false;    // nobody reads standard output
  int timeout_seconds = 60;
  // Holds the run between its scan and its renames: once the program has
  // read and closed `files_scanned` files of the folder, it is left blocked
  // on writing its second message (standard output is a full pipe) while
  // `between_scan_and_renames` changes the folder, as another program might.
  int files_scanned = 0;
  std::function<void()> between_scan_and_renames{};
  // Holds the run once its listing has read the folder and before its scan
  // opens a file (the banner waits on a full pipe) while `before_scan`
  // changes the folder. Not together with the hold above.
  std::function<void()> before_scan{};
  int signal_while_held = 0;  // sent to the program while it is held, after the change
  bool sigsys_ignored = false;  // the program starts with SIGSYS ignored, as its parent left it
};

// How the program is started: its path, and an optional command that runs it
// (an emulator, say). Set once from the test executable's command line.
struct ProgramUnderTest {
  std::vector<std::string> launcher;  // the words of a command that starts it, if any
  std::string path;
  bool windows = false;  // a Windows build: CRLF line ends, Windows file names
  // How the program reads the files it scans: through io_uring (a Linux
  // build with liburing, where the kernel lets it) or one file at a time.
  enum class Reads { Ring, Sequential } reads = Reads::Sequential;
};
ProgramUnderTest& Program();

// Takes "--program PATH", "--launcher WORD" (once for each word),
// "--windows" and "--reads ring|sequential" from the command line.
void ParseProgramArguments(int argc, char** argv);

// Throws, saying why, when the program could not be started at all.
ProgramRun RunProgramIn(const std::string& folder, const RunOptions& options = {});

// What a complete run writes, with "\n" line ends.
inline const std::string kCompleteRun =
    "TIKOLA v0.9 by OXT/VARDELO\n\nScanning...Done!\nRenaming Files...Done!\n";

// Under CI (CI=true), tests that need root or a tool must run, not skip.
bool UnderCi();

// In a test: without `condition` (root, a tool) it skips, saying why, and
// fails under CI.
#define REQUIRE_OR_SKIP(condition, why) \
  do {                                  \
    if (!(condition)) {                 \
      if (UnderCi()) FAIL() << (why);   \
      GTEST_SKIP() << (why);            \
    }                                   \
  } while (false)

// A message as the program writes it on this platform.
std::string WithLineEnds(const std::string& text);
