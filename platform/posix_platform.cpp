// The run's operating-system services on Linux and other POSIX systems.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace platform {

struct Listing {
  DIR* dir;
};

namespace {

EntryKind KindOf(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR: return EntryKind::Directory;
    case DT_REG: return EntryKind::File;
    case DT_UNKNOWN: break;  // some file systems (FUSE ones among them) leave the type to a stat
    default: return EntryKind::Other;
  }
  struct stat status;
  if (fstatat(dirfd(dir), entry.d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return EntryKind::Other;
  }
  if (S_ISDIR(status.st_mode)) return EntryKind::Directory;
  if (S_ISREG(status.st_mode)) return EntryKind::File;
  return EntryKind::Other;
}

bool ReadEntry(DIR* dir, DirectoryEntry& entry) {
  errno = 0;
  const dirent* found = readdir(dir);
  if (found == nullptr) return false;  // the end, or a failure: either ends the scan
  entry.name = found->d_name;
  entry.kind = KindOf(dir, *found);
  return true;
}

// Set when the working directory's file system refused RENAME_NOREPLACE.
bool no_replace_refused = false;

bool IsUnsupportedFlag(int error) {
  return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace

void BeginRun() {
  // A closed pipe on standard output must not end the run between its
  // messages: the write fails and the run goes on to its end.
  signal(SIGPIPE, SIG_IGN);
}

Listing* StartListing(DirectoryEntry& first) {
  no_replace_refused = false;  // a new listing, perhaps of another file system
  DIR* dir = opendir(".");
  if (dir == nullptr) return nullptr;
  auto* listing = new Listing{dir};
  if (!ReadEntry(dir, first)) {
    EndListing(listing);
    return nullptr;
  }
  return listing;
}

bool ContinueListing(Listing& listing, DirectoryEntry& next) {
  return ReadEntry(listing.dir, next);
}

void EndListing(Listing* listing) {
  closedir(listing->dir);
  delete listing;
}

bool ReadFileStart(const char* name, std::uint8_t* buffer, std::size_t size) {
  // The listing said this is a regular file. O_NOFOLLOW: a link is never
  // read through; O_NONBLOCK: should the entry have been swapped for a FIFO
  // since it was listed, neither the open nor the read can wait.
  int fd;
  do {
    fd = open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;

  std::size_t filled = 0;
  while (filled < size) {
    const ssize_t got = read(fd, buffer + filled, size - filled);
    if (got > 0) {
      filled += static_cast<std::size_t>(got);
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // end of file, or a failure: what arrived is kept
    }
  }
  close(fd);
  return true;
}

// A rename that refuses an existing target: atomic where the file system
// supports RENAME_NOREPLACE (FUSE file systems such as exFAT and FAT often do
// not), otherwise a rename only after the target was seen not to exist. A
// file system that refused the flag once is not asked again until another
// listing starts: a run renames within the one directory it listed.
RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name) {
  if (!no_replace_refused) {
    if (renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) {
      return RenameResult::Done;
    }
    if (errno == EEXIST) return RenameResult::TargetExists;
    if (!IsUnsupportedFlag(errno)) return RenameResult::Failed;
    no_replace_refused = true;
  }

  struct stat status;
  if (fstatat(AT_FDCWD, new_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    return RenameResult::TargetExists;
  }
  if (errno != ENOENT) return RenameResult::Failed;
  return rename(old_name, new_name) == 0 ? RenameResult::Done : RenameResult::Failed;
}

bool NamesRegularFile(const char* name) {
  struct stat status;
  return fstatat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool SpellsNamesInCodePage() { return false; }

void WriteText(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(STDOUT_FILENO, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;  // nowhere to write to: the run goes on without its messages
    }
  }
}

}  // namespace platform
