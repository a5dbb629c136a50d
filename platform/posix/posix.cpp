// What every POSIX system gives the run: the listing, the plain read of a
// file's first bytes, the regular-file check, the rename that refuses an
// existing target, its flushes on a card, and console output.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/posix/card_order.h"
#include "platform/posix/system.h"

// A 32-bit build without 64-bit offsets, inode numbers and times (CMake sets
// _FILE_OFFSET_BITS=64 and _TIME_BITS=64) would lose whole folders: readdir
// fails on ext4's 64-bit directory offsets, and stat on a file dated after
// 2038.
static_assert(sizeof(off_t) == 8 && sizeof(ino_t) == 8,
              "build with -D_FILE_OFFSET_BITS=64: readdir and open fail on 64-bit offsets and inodes");
static_assert(sizeof(time_t) == 8, "build with -D_TIME_BITS=64 (glibc 2.34 or later): stat fails on dates after 2038");

namespace platform {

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

// Set when the working directory's file system refused an exclusive rename.
bool exclusive_rename_refused = false;

// The listed folder's file system, asked once a listing, at its start, for
// the reads and the renames alike. The renames of a file system that does not
// keep them whole by itself are flushed as they are made; only such a folder
// is opened, at the first rename, and kept open until the renames end.
struct CardRenames {
  posix::FolderFileSystem file_system = posix::FolderFileSystem::KeepsRenamesWhole;
  bool opened = false;
  posix::CardFolder folder;  // the listed folder, open where it is on a card
  bool renamed = false;
  bool write_failed = false;  // a flush failed with EIO: no rename follows
  // A two-step rename's first step on vfat, left for the second's writes
  // (RenameFirstStep): its names until the next rename.
  struct FirstStep {
    std::string old_name, temporary;
  };
  std::optional<FirstStep> first_step;
};
CardRenames card;

// The listing, kept as it comes (names and d_offs in one buffer) on the
// kernel's vfat and exfat, and gone through for their judgements only once a
// rename is made: a tidy folder costs no more than its listing.
struct KeptListing {
  struct Entry {
    std::size_t name_end;  // in names, where the entry's name ends
    std::int64_t d_off;
    bool file;
  };
  std::string names;
  std::vector<Entry> entries;
  bool complete = false;  // readdir came to the folder's end without a failure
};
KeptListing kept_listing;

bool ReadEntry(DIR* dir, DirectoryEntry& entry) {
  errno = 0;
  const dirent* found = readdir(dir);
  if (found == nullptr) {  // the end, or a failure: either ends the scan
    kept_listing.complete = errno == 0;
    return false;
  }
  entry.name = found->d_name;
  entry.kind = KindOf(dir, *found);
  if (card.file_system == posix::FolderFileSystem::Exfat || card.file_system == posix::FolderFileSystem::Vfat) {
    kept_listing.names.append(found->d_name);
    kept_listing.entries.push_back({kept_listing.names.size(), found->d_off, entry.kind == EntryKind::File});
  }
  return true;
}

// The kept listing, gone through for the card driver's judgements.
void JudgeFromListing() {
  const bool exfat = card.file_system == posix::FolderFileSystem::Exfat;
  std::size_t name_start = 0;
  for (const KeptListing::Entry& entry : kept_listing.entries) {
    const std::string_view name(kept_listing.names.data() + name_start, entry.name_end - name_start);
    name_start = entry.name_end;
    if (exfat) {
      posix::exfat::Listed(name, entry.d_off, entry.file);
    } else {
      posix::vfat::Listed(name, entry.d_off);
    }
  }
  if (exfat) {
    posix::exfat::ListingEnded();
  } else {
    posix::vfat::ListingEnded(kept_listing.complete);
  }
  kept_listing = KeptListing{};
}

void ForgetCard() {
  if (card.folder.fd >= 0) close(card.folder.fd);
  card = CardRenames{};
  posix::vfat::Forget();
  posix::exfat::Forget();
  kept_listing = KeptListing{};
}

void OpenCardFolder() {
  card.opened = true;
  if (card.file_system == posix::FolderFileSystem::KeepsRenamesWhole) return;
  const int folder = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;  // nothing to flush through; the renames go on unflushed
  struct stat status;
  if (fstat(folder, &status) != 0) {
    close(folder);
    return;
  }
  card.folder = {folder, status.st_size};
  switch (card.file_system) {
    case posix::FolderFileSystem::Exfat:
      posix::exfat::Opened(card.folder);
      JudgeFromListing();
      break;
    case posix::FolderFileSystem::Vfat:
      JudgeFromListing();
      posix::vfat::Opened(card.folder);
      break;
    default: break;
  }
}

// After each rename on a card, what puts it there: on the kernel's vfat and
// exfat, their own orders (vfat.cpp, exfat.cpp); elsewhere (FUSE, whose
// driver says nothing of its format, and every other file system that does
// not keep a rename whole) the file's fsync and the folder's, the folder's
// through FUSE only where it grew.
void FlushRename(const char* old_name, const char* new_name, bool joined = false) {
  if (card.folder.fd < 0) return;
  card.renamed = true;
  switch (card.file_system) {
    case posix::FolderFileSystem::Vfat: posix::vfat::FlushRename(card.folder, old_name, new_name, joined); return;
    case posix::FolderFileSystem::Exfat: posix::exfat::FlushRename(card.folder, old_name, new_name); return;
    case posix::FolderFileSystem::Other:
      if (posix::FlushFile(new_name)) posix::Flush(card.folder.fd);
      return;
    default:
      if (posix::FlushFile(new_name) && card.folder.Grew()) posix::Flush(card.folder.fd);
      return;
  }
}

// A first step that vfat can put on the card with its second is left for it:
// in memory the two are one rename from the old name to the new one, the
// temporary name's slots taken and freed again, and the second is flushed as
// that rename.
RenameResult Renamed(const char* old_name, const char* new_name, bool first_of_two) {
  if (first_of_two && card.file_system == posix::FolderFileSystem::Vfat && card.folder.fd >= 0 &&
      posix::vfat::StepsJoin(card.folder, old_name)) {
    card.renamed = true;
    card.first_step = CardRenames::FirstStep{old_name, new_name};
  } else if (card.first_step && card.first_step->temporary == old_name) {
    FlushRename(card.first_step->old_name.c_str(), new_name, true);
  } else {
    FlushRename(old_name, new_name);
  }
  return RenameResult::Done;
}

// The first step left for this rename, or put on the card alone before it.
void FlushFirstStep() {
  if (!card.first_step) return;
  const CardRenames::FirstStep first = *std::exchange(card.first_step, std::nullopt);
  FlushRename(first.old_name.c_str(), first.temporary.c_str());
}

}  // namespace

posix::FolderFileSystem posix::ListedFolderFileSystem() { return card.file_system; }

bool posix::CardFolder::Grew() {
  struct stat status;
  if (fstat(fd, &status) != 0 || status.st_size == size) return false;
  size = status.st_size;
  return true;
}

bool posix::Flush(int fd) {
  if (fsync(fd) == 0) return true;
  if (errno == EIO) card.write_failed = true;
  return false;
}

bool posix::FlushFile(const char* name) {
  const int fd = OpenListedFile(name);
  if (fd < 0) return false;
  const bool flushed = Flush(fd);
  close(fd);
  return flushed;
}

void BeginRun() {
  // A closed pipe on standard output must not end the run between its
  // messages: the write fails and the run goes on to its end.
  signal(SIGPIPE, SIG_IGN);
}

Listing* StartListing(DirectoryEntry& first) {
  exclusive_rename_refused = false;  // a new listing, perhaps of another file system
  ForgetCard();
  DIR* dir = opendir(".");
  if (dir == nullptr) return nullptr;
  card.file_system = posix::AskFolderFileSystem();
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
  // The listing said this is a regular file.
  const int fd = posix::OpenListedFile(name);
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

namespace {

// Atomic where the file system can refuse a replacing rename by itself;
// otherwise a plain rename only after the file system said the target does
// not exist. A file system that refused the exclusive rename once is not
// asked again until another listing starts: a run renames within the one
// directory it listed. A refusal for an existing target is confirmed with
// the file system, since the kernel may have refused on a cached entry alone.
RenameResult MakeRename(const char* old_name, const char* new_name, bool first_of_two = false) {
  using posix::ExclusiveRename;
  if (!card.opened) OpenCardFolder();
  if (card.write_failed) return RenameResult::Failed;
  if (!exclusive_rename_refused && card.file_system == posix::FolderFileSystem::Exfat && card.folder.fd >= 0) {
    const std::optional<RenameResult> moved =
        posix::exfat::RenameAsMove(card.folder, old_name, new_name, exclusive_rename_refused);
    if (moved) {
      card.renamed = true;
      return *moved;
    }
  }
  if (!exclusive_rename_refused) {
    switch (posix::RenameExclusively(old_name, new_name)) {
      case ExclusiveRename::Done: return Renamed(old_name, new_name, first_of_two);
      case ExclusiveRename::Failed: return RenameResult::Failed;
      case ExclusiveRename::Unsupported: exclusive_rename_refused = true; break;
      case ExclusiveRename::TargetExists: break;
    }
  }
  switch (posix::AskFileSystemAbout(new_name)) {
    case posix::NameState::Taken:
    case posix::NameState::TakenOrCached: return RenameResult::TargetExists;
    case posix::NameState::Unknown: return RenameResult::Failed;
    case posix::NameState::Free: break;
  }
  // renameat, not rename: glibc's rename is the rename system call on
  // x86_64, which Android's app sandbox traps; every filter allows renameat.
  return renameat(AT_FDCWD, old_name, AT_FDCWD, new_name) == 0 ? Renamed(old_name, new_name, first_of_two)
                                                               : RenameResult::PlainRenameFailed;
}

}  // namespace

RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name) {
  if (!card.first_step || card.first_step->temporary != old_name) {
    FlushFirstStep();
    return MakeRename(old_name, new_name);
  }
  // The second step: where it is not Done, the first goes to the card alone.
  const RenameResult result = MakeRename(old_name, new_name);
  if (result == RenameResult::Done) {
    card.first_step.reset();
  } else {
    FlushFirstStep();
  }
  return result;
}

RenameResult RenameFirstStep(const char* old_name, const char* temporary) {
  FlushFirstStep();
  return MakeRename(old_name, temporary, true);
}

bool RenameKeepsEntry(const char* old_name, const char* new_name) {
  if (!card.opened) OpenCardFolder();
  if (card.file_system != posix::FolderFileSystem::Exfat || card.folder.fd < 0) return true;
  return posix::exfat::KeepsEntry(old_name, new_name);
}

// What the files' flushes left in memory (the old entries' removal, the
// rest of a long name's entries) goes to the card before "Done!".
void EndRenames() {
  FlushFirstStep();
  if (card.renamed) posix::FlushFileSystem(card.folder.fd);
  ForgetCard();
}

// A name that only the kernel's cache may be answering for counts as lost:
// the run then renames nothing more, rather than risk losing one more file.
bool NameAnswers(const char* name) {
  return posix::AskFileSystemAbout(name) == posix::NameState::Taken;
}

bool NamesRegularFile(const char* name) {
  struct stat status;
  return fstatat(AT_FDCWD, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

bool SpellsNamesInCodePage() { return false; }

bool BeginsTwoByteCharacter(std::uint8_t) { return false; }

// Names are the bytes the file system stores.
bool SpellNewName(std::string_view name, std::string& spelled, std::string& characters) {
  spelled.assign(name);
  characters.assign(name);
  return true;
}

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
