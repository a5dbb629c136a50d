#include "tests/support/program.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

#include "tests/support/folder.h"

ProgramUnderTest& Program() {
  static ProgramUnderTest program;
  return program;
}

void ParseProgramArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      Program().path = argv[++i];
    } else if (arg == "--launcher" && i + 1 < argc) {
      Program().launcher.push_back(argv[++i]);
    } else if (arg == "--windows") {
      Program().windows = true;
    } else if (arg == "--reads" && i + 1 < argc && std::strcmp(argv[i + 1], "ring") == 0) {
      Program().reads = ProgramUnderTest::Reads::Ring;
      ++i;
    } else if (arg == "--reads" && i + 1 < argc && std::strcmp(argv[i + 1], "sequential") == 0) {
      Program().reads = ProgramUnderTest::Reads::Sequential;
      ++i;
    } else {
      throw std::invalid_argument("unknown argument " + arg);
    }
  }
  if (Program().path.empty()) throw std::invalid_argument("--program PATH is required");
  // Started in another folder, and through a launcher that looks for it
  // there: a relative path would name nothing.
  Program().path = std::filesystem::absolute(Program().path).string();
}

bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string WithLineEnds(const std::string& text) {
  std::string result;
  for (char c : text) {
    if (c == '\n') {
      result += Program().windows ? "\r\n" : "\n";
    } else {
      result += c;
    }
  }
  return result;
}

namespace {

// Fills the pipe so that exactly `room` more bytes fit; false where the pipe
// cannot be made that small.
std::size_t LeaveRoomInPipe(int write_end, std::size_t room) {
  const int size = fcntl(write_end, F_SETPIPE_SZ, 4096);
  if (size < 0 || static_cast<std::size_t>(size) < room) return 0;
  const std::string filler(static_cast<std::size_t>(size) - room, '#');
  return write(write_end, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())
             ? filler.size()
             : 0;
}

// Waits until `count` events of the watched folder with `mask` have come,
// on files or on the folder itself as `on_folder` says, or the deadline has
// passed.
bool AwaitEvents(int watch, std::uint32_t mask, bool on_folder, int count,
                 std::chrono::steady_clock::time_point deadline) {
  alignas(inotify_event) char buffer[4096];
  while (count > 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd fd = {watch, POLLIN, 0};
    if (poll(&fd, 1, 200) <= 0) continue;
    const ssize_t got = read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if ((event->mask & mask) != 0 && ((event->mask & IN_ISDIR) != 0) == on_folder &&
          (event->len == 0) == on_folder) {
        --count;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return true;
}

void Drain(int fd, std::string& into) {
  char buffer[4096];
  const ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) into.append(buffer, static_cast<std::size_t>(got));
}

// Another user may not reach the program where it was built: a clone in a
// folder of mode 0700 (a home directory, or one that mktemp -d made) keeps
// everyone else out. That user runs a copy in a folder anyone may enter.
class CopyForEveryone {
 public:
  explicit CopyForEveryone(const std::string& program) {
    const std::filesystem::path name = std::filesystem::path(program).filename();
    path_ = folder_ / name.string();  // the same name: Wine goes by the .exe
    std::filesystem::copy_file(program, path_);
    if (chmod(folder_.Path().c_str(), 0711) != 0 || chmod(path_.c_str(), 0755) != 0) {
      throw std::runtime_error("chmod " + path_);
    }
  }
  const std::string& Path() const { return path_; }

 private:
  TempFolder folder_;  // removed with the copy at the end
  std::string path_;
};

// What the child could not do before the program started, sent through a
// pipe that closes by itself when the program starts: such a run is
// reported as that, not as a program that printed nothing.
[[noreturn]] void ReportAndExit(int report_fd, const std::string& what) {
  const int error = errno;
  const std::string message = what + ": " + std::strerror(error);
  const ssize_t ignored = write(report_fd, message.data(), message.size());
  (void)ignored;
  _exit(127);
}

}  // namespace

ProgramRun RunProgramIn(const std::string& folder, const RunOptions& options) {
  // A launcher, if any, is a command of the system's and is started where it
  // is; one that keeps state of its own (Wine's prefix) must let the user in.
  std::unique_ptr<CopyForEveryone> copy;
  if (options.as_nobody) copy = std::make_unique<CopyForEveryone>(Program().path);
  std::vector<std::string> command = options.wrapper;
  command.insert(command.end(), Program().launcher.begin(), Program().launcher.end());
  command.push_back(copy ? copy->Path() : Program().path);
  command.insert(command.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  for (std::string& word : command) argv.push_back(word.data());
  argv.push_back(nullptr);
  const std::string who = options.as_nobody ? " as the user nobody" : "";
  const std::string cannot_enter = "cannot enter " + folder + who;
  const std::string cannot_remove = "cannot remove " + folder;
  const std::string cannot_start = "cannot start " + command.front() + who;

  int out_pipe[2], err_pipe[2], report_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0 ||
      pipe2(report_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  const bool hold_before_scan = static_cast<bool>(options.before_scan);
  const bool hold = hold_before_scan || static_cast<bool>(options.between_scan_and_renames);
  int watch = -1;
  std::size_t filler = 0;
  if (hold) {
    watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    const std::size_t banner =
        hold_before_scan ? 0 : WithLineEnds("TIKOLA v0.9 by OXT/VARDELO\n\nScanning...").size();
    if (watch < 0 ||
        inotify_add_watch(watch, folder.c_str(), hold_before_scan ? IN_ACCESS : IN_CLOSE_NOWRITE) < 0 ||
        (filler = LeaveRoomInPipe(out_pipe[1], banner)) == 0) {
      throw std::runtime_error("cannot hold the run between scan and renames");
    }
  }
  const pid_t child = fork();
  if (child < 0) throw std::runtime_error("fork");
  if (child == 0) {
    const int report = report_pipe[1];
    const int null_in = open("/dev/null", O_RDONLY);
    if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0) ReportAndExit(report, "cannot open /dev/null");
    if (options.close_stdout_pipe) close(out_pipe[0]);
    if (dup2(out_pipe[1], STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0) {
      ReportAndExit(report, "cannot redirect the output");
    }
    if (options.as_nobody) {
      errno = ENOENT;  // what getpwnam leaves when there is no such user
      const passwd* nobody = getpwnam("nobody");
      if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
          setuid(nobody->pw_uid) != 0) {
        ReportAndExit(report, "cannot become the user nobody");
      }
    }
    if (chdir(folder.c_str()) != 0) ReportAndExit(report, cannot_enter);
    if (options.remove_folder_first && rmdir(folder.c_str()) != 0) {
      ReportAndExit(report, cannot_remove);
    }
    signal(SIGPIPE, SIG_DFL);
    if (options.sigsys_ignored) signal(SIGSYS, SIG_IGN);
    execvp(argv[0], argv.data());
    ReportAndExit(report, cannot_start);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  close(report_pipe[1]);
  if (options.close_stdout_pipe) close(out_pipe[0]);
  ProgramRun run;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
  if (hold) {
    // Before the scan, the banner waits on the full pipe once the listing
    // has read the folder; after it, the second message does.
    const bool held = hold_before_scan
                          ? AwaitEvents(watch, IN_ACCESS, true, 1, deadline)
                          : AwaitEvents(watch, IN_CLOSE_NOWRITE, false, options.files_scanned, deadline);
    if (held) {
      (hold_before_scan ? options.before_scan : options.between_scan_and_renames)();
      if (options.signal_while_held != 0) kill(child, options.signal_while_held);
    } else {
      kill(child, SIGKILL);
      run.timed_out = true;
    }
    close(watch);
  }
  pollfd fds[2] = {{options.close_stdout_pipe ? -1 : out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_pipes = options.close_stdout_pipe ? 1 : 2;
  while (open_pipes > 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      run.timed_out = true;
      break;
    }
    if (poll(fds, 2, 200) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      std::string& into = i == 0 ? run.out : run.err;
      const std::size_t before = into.size();
      Drain(fds[i].fd, into);
      if (into.size() == before) {  // end of that stream
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  for (pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  run.out.erase(0, std::min(filler, run.out.size()));
  int status = 0;
  if (waitpid(child, &status, 0) == child && WIFEXITED(status) && !run.timed_out) {
    run.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status) && !run.timed_out) {
    run.signal = WTERMSIG(status);
  }
  std::string report;
  Drain(report_pipe[0], report);
  close(report_pipe[0]);
  if (!report.empty()) throw std::runtime_error("the program did not run: " + report);
  return run;
}
