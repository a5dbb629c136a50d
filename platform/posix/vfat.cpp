// How a rename reaches a card through the kernel's vfat, call by call:
//
// - The rename (vfat_rename) changes buffers only: the new entry's long-name
//   slots, its short entry with no clusters yet, and the old entry's slots
//   marked deleted; the renamed inode now points at the new short entry. The
//   new entry takes the first run of free slots from the folder's start.
// - A file's fsync (fat_file_fsync) puts the inode (clusters, size, times)
//   into its short entry's sector and writes that sector alone, then the
//   FAT, then flushes the card's cache: so the fsync of any entry of the
//   folder writes its own sector and nothing else of the folder.
// - The folder's fsync writes every sector dirty against the folder in one
//   batch, in no order a program can choose, then the folder's own entry in
//   its parent, then flushes.
// - syncfs writes whatever is dirty, but sends the card no flush (vfat has no
//   sync_fs).
//
// So a rename goes to the card sector by sector, each before the one it must
// precede: the new entry whole (its first slots before its short entry where
// they lie apart), and only then the old name's removal (see
// VfatEntries::Order in vfat_entries.h).
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/posix/card_order.h"
#include "platform/posix/system.h"
#include "platform/posix/vfat_entries.h"

namespace platform::posix::vfat {

namespace {

// Until a write of its sector puts an old entry's removal on the card, a card
// cut off shows that image under both names, one copy of its clusters (which
// fsck.vfat mends); the folder is flushed once this many removals are left.
constexpr std::size_t kMostRemovalsLeft = 16;

// Judged from the listing; where it is not as vfat gives it, nothing is.
VfatEntries entries;
// The sectors' bounds are those of 512 bytes: on a card of larger ones a
// neighbour's sector could hold a new short entry too, still without its
// clusters, and the neighbours are left out.
bool sectors_of_512 = false;

// Where the folder's read finds an entry the driver has just put: read from
// just before where it may lie (see vfat_entries.h), at most a few thousand
// entries on.
std::optional<VfatEntries::Found> FindNewEntry(const CardFolder& folder, const char* old_name, const char* name,
                                              bool old_slots_free) {
  constexpr int kMostEntriesRead = 4096;
  VfatEntries::Found found{-1, -1};
  const std::int64_t from = entries.ReadFrom(name, old_name, old_slots_free);
  if (from < 0 || !FindEntry(folder.fd, from, name, kMostEntriesRead, found.start, found.next)) return std::nullopt;
  if (VfatEntries::MayBeShortOnly(name)) found.long_name = VfatLongName(folder.fd, found.start, name);
  return found;
}

// Writes the sector of the neighbour's short entry alone, with whatever of a
// rename the driver put there: its inode is made dirty by a chmod to the
// mode it has (vfat keeps no change time, so its entry is rewritten as it
// was) and written by its fsync, which then flushes the card. Only where it
// still begins where it did, and is the user's own: for anyone else's the
// chmod is refused, or with the mount's "quiet" passes without a write.
bool FlushNeighbour(const CardFolder& folder, const VfatEntries::Neighbour& neighbour) {
  constexpr int kMostEntriesRead = 64;
  std::int64_t start = -1, next = -1;
  if (!FindEntry(folder.fd, neighbour.read_from, neighbour.name, kMostEntriesRead, start, next) ||
      VfatEntries::ShortEntrySector(VfatEntries::NewEntry(neighbour.name, {start, next})) != neighbour.sector) {
    return false;
  }
  const int fd = OpenListedFile(neighbour.name.c_str());
  if (fd < 0) return false;
  struct stat status;
  const bool written = fstat(fd, &status) == 0 && (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) &&
                       (status.st_uid == geteuid() || geteuid() == 0) && fchmod(fd, status.st_mode & 07777) == 0 &&
                       Flush(fd);
  close(fd);
  return written;
}

void FlushFolder(CardFolder& folder) {
  if (folder.Grew()) entries.FolderSize(folder.size);
  Flush(folder.fd);
  entries.FolderFlushed();  // or failed: the flush at the end writes them
}

}  // namespace

void Listed(std::string_view name, std::int64_t d_off) { entries.Listed(name, d_off); }

void ListingEnded(bool complete) {
  if (complete) {
    entries.ListingEnded();
  } else {
    entries = VfatEntries::Unknown();
  }
}

void Opened(CardFolder& folder) {
  sectors_of_512 = SectorSize(folder.fd) == 512;
  entries.FolderSize(folder.size);
}

// Both steps in memory are one rename from the old name to the new one, and
// the temporary name's slots are free again: a sector of the folder that
// neither the old entry nor the new one touches holds nothing but them.
// That rename is then put on the card as any other, its first step never on
// the card by itself, so that a case-only rename whose old entry lies in one
// sector waits for one flush, not two. Where the first step grew the folder,
// the new cluster would be linked before its sectors are written: not so.
bool StepsJoin(const CardFolder& folder, const char* old_name) {
  struct stat status;
  return entries.InOneSector(old_name) && fstat(folder.fd, &status) == 0 && status.st_size == folder.size;
}

void Forget() {
  entries = VfatEntries{};
  sectors_of_512 = false;
}

// Where the new entry lies in the sector of its short entry and the old one
// in one sector (OneWrite), the file's fsync puts the new name on the card
// whole, beside the old entry until its removal goes out in one write with a
// later flush (the folder's, once a few are left, or the one at the end); a
// rename put on the card in its order leaves its old entry's removal so too.
// Otherwise the folder's fsync after the file's writes the rest (slots in the
// sector before, a grown folder's new cluster, the old entry's removal), so
// that nothing is left in memory for writeback or a later rename's flush to
// write out of order. Where the file's fsync failed, nothing more is
// written: the folder's would put the new entry with no clusters beside the
// old one's removal. The flush at the end then writes what is left, the
// inodes first.
void FlushRename(CardFolder& folder, const char* old_name, const char* new_name, bool joined) {
  const std::optional<VfatEntries::Found> found = FindNewEntry(folder, old_name, new_name, joined);
  if (!found) {
    entries.RenamedUnseen(old_name);
    if (FlushFile(new_name)) FlushFolder(folder);
    return;
  }
  const VfatEntries::Order order = sectors_of_512 ? entries.OrderOf(old_name, new_name, *found) : VfatEntries::Order{};
  const bool one_write = entries.Renamed(old_name, new_name, *found) == VfatEntries::Judgement::OneWrite;
  bool first_written = order.new_first_before && FlushNeighbour(folder, *order.new_first_by);
  if (!FlushFile(new_name)) return;
  if (one_write) {
    entries.FileFlushed();
    if (entries.RemovalsLeft() >= kMostRemovalsLeft) FlushFolder(folder);
    return;
  }
  if (!order.judged) {
    FlushFolder(folder);
    return;
  }
  if (order.new_first >= 0 && !first_written) {
    first_written = order.new_first_by && FlushNeighbour(folder, *order.new_first_by);
  }
  const bool new_whole = order.new_first < 0 || first_written;
  const bool old_name_gone = order.old_short < 0 || order.old_short_with_new ||
                             (order.old_short_by && FlushNeighbour(folder, *order.old_short_by));
  if (!new_whole || !old_name_gone || order.grown) {
    FlushFolder(folder);
    return;
  }
  for (const std::int64_t sector : {order.new_short, order.new_first, order.old_short}) {
    if (sector >= 0) entries.Written(sector);
  }
  if (order.old_sector >= 0 && order.old_sector != order.new_short && order.old_sector != order.new_first) {
    entries.RemovalLeft(order.old_sector);
  }
  if (entries.RemovalsLeft() >= kMostRemovalsLeft) FlushFolder(folder);
}

}  // namespace platform::posix::vfat
