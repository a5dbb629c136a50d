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
#include <vector>

#include "platform/platform.h"
#include "platform/posix/exfat_sets.h"
#include "platform/posix/system.h"
#include "platform/posix/vfat_entries.h"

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
  int folder = -1;        // the listed folder, open where it is on a card
  off_t folder_size = 0;  // grows by a cluster where the new names fill it
  bool renamed = false;
  bool sectors_of_512 = false;  // vfat: the card's sectors, which the judgements count in
};

// Until a write of its sector puts an old entry's removal on the card, a card
// cut off shows that image under both names, one copy of its clusters (which
// fsck.vfat mends); the folder is flushed once this many removals are left.
constexpr std::size_t kMostRemovalsLeft = 16;
CardRenames card;

// The listed files' sets, on exfat; the listed folder's entries, on vfat.
// Judged from the listing, which is kept as it comes (names and d_offs in
// one buffer) and gone through only once a rename is made: a tidy folder
// costs no more than its listing.
posix::ListedExfatSets listed_sets;
posix::VfatEntries vfat_entries;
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

// The kept listing, gone through for the renames' judgements.
void JudgeFromListing() {
  std::size_t name_start = 0;
  for (const KeptListing::Entry& entry : kept_listing.entries) {
    const std::string_view name(kept_listing.names.data() + name_start, entry.name_end - name_start);
    name_start = entry.name_end;
    if (card.file_system == posix::FolderFileSystem::Exfat) {
      if (entry.file) {
        listed_sets.Listed(name, entry.d_off);
      } else {
        listed_sets.Skipped(name, entry.d_off);
      }
    }
    if (card.file_system == posix::FolderFileSystem::Vfat) vfat_entries.Listed(name, entry.d_off);
  }
  if (card.file_system == posix::FolderFileSystem::Exfat) listed_sets.ListingEnded();
  if (card.file_system == posix::FolderFileSystem::Vfat) {
    if (kept_listing.complete) {
      vfat_entries.ListingEnded();
    } else {
      vfat_entries = posix::VfatEntries::Unknown();
    }
  }
  kept_listing = KeptListing{};
}

void ForgetCard() {
  if (card.folder >= 0) close(card.folder);
  card = CardRenames{};
  listed_sets = posix::ListedExfatSets{};
  vfat_entries = posix::VfatEntries{};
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
  if (card.file_system == posix::FolderFileSystem::Exfat) {
    listed_sets = posix::ListedExfatSets(posix::ExfatNamesInUtf8(folder));
  }
  JudgeFromListing();
  card.folder = folder;
  card.folder_size = status.st_size;
  if (card.file_system == posix::FolderFileSystem::Vfat) card.sectors_of_512 = posix::SectorSize(folder) == 512;
  vfat_entries.FolderSize(status.st_size);
}

// Whether the card's folder is larger than when last asked.
bool FolderGrew() {
  struct stat status;
  if (fstat(card.folder, &status) != 0 || status.st_size == card.folder_size) return false;
  card.folder_size = status.st_size;
  return true;
}

// Where the folder's read finds a vfat entry the driver has just put: read
// from just before where it may lie (see vfat_entries.h), at most a few
// thousand entries on.
std::optional<posix::VfatEntries::Found> FindVfatEntry(const char* old_name, const char* name) {
  constexpr int kMostEntriesRead = 4096;
  posix::VfatEntries::Found found{-1, -1};
  const std::int64_t from = vfat_entries.ReadFrom(name, old_name);
  if (from < 0 || !posix::FindEntry(card.folder, from, name, kMostEntriesRead, found.start, found.next)) {
    return std::nullopt;
  }
  if (posix::VfatEntries::MayBeShortOnly(name)) found.long_name = posix::VfatLongName(card.folder, found.start, name);
  return found;
}

// Writes the sector of the neighbour's short entry alone, with whatever of a
// rename the driver put there: its inode is made dirty by a chmod to the
// mode it has (vfat keeps no change time, so its entry is rewritten as it
// was) and written by its fsync, which then flushes the card. Only where it
// still begins where it did, and is the user's own: for anyone else's the
// chmod is refused, or with the mount's "quiet" passes without a write.
bool FlushNeighbour(const posix::VfatEntries::Neighbour& neighbour) {
  constexpr int kMostEntriesRead = 64;
  std::int64_t start = -1, next = -1;
  if (!posix::FindEntry(card.folder, neighbour.read_from, neighbour.name, kMostEntriesRead, start, next) ||
      posix::VfatEntries::ShortEntrySector(posix::VfatEntries::NewEntry(neighbour.name, {start, next})) !=
          neighbour.sector) {
    return false;
  }
  const int fd = posix::OpenListedFile(neighbour.name.c_str());
  if (fd < 0) return false;
  struct stat status;
  const bool written = fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
                       (status.st_uid == geteuid() || geteuid() == 0) && fchmod(fd, status.st_mode & 07777) == 0 &&
                       fsync(fd) == 0;
  close(fd);
  return written;
}

// The renamed file's fsync: its new entry, clusters and size in it. vfat
// writes only the sector of its short entry (fat_write_inode), then the FAT,
// then flushes; exfat its entry set, then every dirty block of the card, then
// flushes.
bool FlushFile(const char* name) {
  const int fd = posix::OpenListedFile(name);
  if (fd < 0) return false;
  const bool flushed = fsync(fd) == 0;
  close(fd);
  return flushed;
}

// The folder's fsync on vfat: every sector dirty against the folder, in one
// batch, then the folder's own entry in its parent, then a flush.
void FlushVfatFolder() {
  if (FolderGrew()) vfat_entries.FolderSize(card.folder_size);
  fsync(card.folder);
  vfat_entries.FolderFlushed();  // or failed: the flush at the end writes them
}

// A vfat rename to the card, each of its sectors before the one it must
// precede (see VfatEntries::Order): the new entry whole, its first sector
// alone before its short entry's where that may be, and only then the old
// name's removal. Where the new entry lies in the sector of its short entry
// and the old one in one sector (OneWrite), the file's fsync puts the new
// name on the card whole, beside the old entry until its removal goes out in
// one write with a later flush (the folder's, once a few are left, or the
// one at the end); a rename put on the card in its order leaves its old
// entry's removal so too. Otherwise, the folder's fsync after the file's
// writes the rest: slots in the sector before, a grown folder's new
// cluster, the old entry's removal; nothing is left in memory for writeback
// or a later rename's flush to write out of order. Where the file's fsync
// failed, nothing more is written: the folder's would put the new entry
// with no clusters beside the old one's removal. The flush at the end then
// writes what is left, the inodes first.
void FlushVfatRename(const char* old_name, const char* new_name) {
  const std::optional<posix::VfatEntries::Found> found = FindVfatEntry(old_name, new_name);
  if (!found) {
    vfat_entries.RenamedUnseen(old_name);
    if (FlushFile(new_name)) FlushVfatFolder();
    return;
  }
  // The sectors' bounds are those of 512 bytes: on a card of larger ones a
  // neighbour's sector could hold the new short entry too, still without
  // its clusters.
  using Order = posix::VfatEntries::Order;
  const Order order = card.sectors_of_512 ? vfat_entries.OrderOf(old_name, new_name, *found) : Order{};
  const bool one_write = vfat_entries.Renamed(old_name, new_name, *found) == posix::VfatEntries::Judgement::OneWrite;
  bool first_written = order.new_first_before && FlushNeighbour(*order.new_first_by);
  if (!FlushFile(new_name)) return;
  if (one_write) {
    vfat_entries.FileFlushed();
    if (vfat_entries.RemovalsLeft() >= kMostRemovalsLeft) FlushVfatFolder();
    return;
  }
  if (!order.judged) {
    FlushVfatFolder();
    return;
  }
  if (order.new_first >= 0 && !first_written) first_written = order.new_first_by && FlushNeighbour(*order.new_first_by);
  const bool new_whole = order.new_first < 0 || first_written;
  const bool old_name_gone =
      order.old_short < 0 || order.old_short_with_new || (order.old_short_by && FlushNeighbour(*order.old_short_by));
  if (!new_whole || !old_name_gone || order.grown) {
    FlushVfatFolder();
    return;
  }
  for (const std::int64_t sector : {order.new_short, order.new_first, order.old_short}) {
    if (sector >= 0) vfat_entries.Written(sector);
  }
  if (order.old_sector >= 0 && order.old_sector != order.new_short && order.old_sector != order.new_first) {
    vfat_entries.RemovalLeft(order.old_sector);
  }
  if (vfat_entries.RemovalsLeft() >= kMostRemovalsLeft) FlushVfatFolder();
}

// After each rename on a card, what puts it there: on exfat, where the
// driver rewrites the set within one sector, nothing until the flush at the
// end (one write, whenever it goes); else the file's fsync, which writes the
// new set before the old set's removal, and where the new names grew the
// folder, the folder's, which records the new clusters in the folder's own
// set. On vfat, FlushVfatRename. Elsewhere the file's fsync and the folder's.
void FlushRename(const char* old_name, const char* new_name) {
  if (card.folder < 0) return;
  card.renamed = true;
  switch (card.file_system) {
    case posix::FolderFileSystem::Vfat: FlushVfatRename(old_name, new_name); return;
    case posix::FolderFileSystem::Exfat: {
      const bool one_write = listed_sets.RewrittenInOneSector(old_name, new_name);
      listed_sets.Renamed(old_name, new_name);
      if (!one_write && FlushFile(new_name) && FolderGrew()) fsync(card.folder);
      return;
    }
    case posix::FolderFileSystem::Other:
      if (FlushFile(new_name)) fsync(card.folder);
      return;
    default:
      if (FlushFile(new_name) && FolderGrew()) fsync(card.folder);
      return;
  }
}

RenameResult Renamed(const char* old_name, const char* new_name) {
  FlushRename(old_name, new_name);
  return RenameResult::Done;
}

// On exfat a rename that the driver would rewrite in place across two
// sectors, two writes under one checksum, is made a move instead: renamed
// first to a name longer than its set has entries for, the file gets a new
// set in free entries, and renamed at once to its new name, that new set is
// rewritten in place. Neither step is on the card until the file's fsync
// writes the new set before the old set's removal, as for any set that
// moves. Not tried (nothing returned) where no such name can be made or the
// first step fails; the plain rename follows then, which refuses a taken
// new name with nothing moved. Only a name the listing may hold is looked up
// first: the driver looks through the whole folder for a name it does not
// find, and the second step refuses a name taken since the listing by
// itself, after which the file goes back.
constexpr std::string_view kMoveSuffix = ".tikola-tmp";
std::optional<RenameResult> RenameAsMove(const char* old_name, const char* new_name) {
  using posix::ExclusiveRename;
  const std::string longer = listed_sets.LongerName(old_name, new_name, kMoveSuffix);
  if (longer.empty()) return std::nullopt;
  if (listed_sets.MayBeListed(new_name) && posix::AskFileSystemAbout(new_name) != posix::NameState::Free) {
    return std::nullopt;
  }
  switch (posix::RenameExclusively(old_name, longer.c_str())) {
    case ExclusiveRename::Done: break;
    case ExclusiveRename::Unsupported: exclusive_rename_refused = true; return std::nullopt;
    case ExclusiveRename::TargetExists:
    case ExclusiveRename::Failed: return std::nullopt;
  }
  const ExclusiveRename second = posix::RenameExclusively(longer.c_str(), new_name);
  if (second == ExclusiveRename::Done) return Renamed(old_name, new_name);
  // Back to the old name, in the set the first step gave it. Where that fails
  // too, the file stays under the longer name, whose new set is put on the
  // card before the old set's removal like any other.
  if (posix::RenameExclusively(longer.c_str(), old_name) != ExclusiveRename::Done) {
    FlushRename(old_name, longer.c_str());
    return RenameResult::Failed;
  }
  listed_sets.Renamed(old_name, old_name);
  FlushRename(old_name, old_name);
  return second == ExclusiveRename::TargetExists ? RenameResult::TargetExists : RenameResult::Failed;
}

}  // namespace

posix::FolderFileSystem posix::ListedFolderFileSystem() { return card.file_system; }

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

// Atomic where the file system can refuse a replacing rename by itself;
// otherwise a plain rename only after the file system said the target does
// not exist. A file system that refused the exclusive rename once is not
// asked again until another listing starts: a run renames within the one
// directory it listed. A refusal for an existing target is confirmed with
// the file system, since the kernel may have refused on a cached entry alone.
RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name) {
  using posix::ExclusiveRename;
  if (!card.opened) OpenCardFolder();
  if (!exclusive_rename_refused && card.file_system == posix::FolderFileSystem::Exfat && card.folder >= 0 &&
      listed_sets.RewrittenInPlace(old_name, new_name) && !listed_sets.RewrittenInOneSector(old_name, new_name)) {
    if (const std::optional<RenameResult> moved = RenameAsMove(old_name, new_name)) return *moved;
  }
  if (!exclusive_rename_refused) {
    switch (posix::RenameExclusively(old_name, new_name)) {
      case ExclusiveRename::Done: return Renamed(old_name, new_name);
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
  return renameat(AT_FDCWD, old_name, AT_FDCWD, new_name) == 0 ? Renamed(old_name, new_name)
                                                               : RenameResult::PlainRenameFailed;
}

bool RenameKeepsEntry(const char* old_name, const char* new_name) {
  if (!card.opened) OpenCardFolder();
  if (card.file_system != posix::FolderFileSystem::Exfat || card.folder < 0) return true;
  return listed_sets.RewrittenInPlace(old_name, new_name);
}

// What the files' flushes left in memory (the old entries' removal, the
// rest of a long name's entries) goes to the card before "Done!".
void EndRenames() {
  if (card.renamed) posix::FlushFileSystem(card.folder);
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
