// How a rename reaches a card through the kernel's exfat, call by call:
//
// - The rename (exfat_rename_file) changes buffers only. Where the new name
//   needs no more entries than the file's set holds, the set is rewritten in
//   place, its checksum with it, and entries it no longer needs are marked
//   deleted; otherwise a new set goes into free entries, clusters and size
//   already in it, and the old set is marked deleted.
// - A file's fsync (exfat_file_fsync) writes the inode's set and waits, then
//   every dirty block of the card (sync_blockdev), then flushes the card's
//   cache once: a moved set's new entries and the old set's removal go to
//   the card in one batch with no flush between, in the order they were
//   written but to a card with a write cache as one.
// - syncfs writes every dirty block, then marks the volume clean with a write
//   that flushes the cache before and after it.
//
// So a set rewritten within one sector is one write whenever it goes, and is
// left for the flush at the end; a set rewritten in place across two sectors
// is two writes under one checksum, and is moved instead; a moved set is
// flushed at once, alone in its batch. No call writes a moved set's new
// entries, flushes, and only then the old set's removal: a card whose cache
// keeps the removal and loses the new set has lost that one image, and no
// order of calls closes it (see docs/design.md).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

#include "platform/posix/card_order.h"
#include "platform/posix/exfat_sets.h"
#include "platform/posix/system.h"

namespace platform::posix::exfat {

namespace {

ListedExfatSets sets;

constexpr std::string_view kMoveSuffix = ".tikola-tmp";

}  // namespace

void Listed(std::string_view name, std::int64_t d_off, bool file) {
  if (file) {
    sets.Listed(name, d_off);
  } else {
    sets.Skipped(name, d_off);
  }
}

void ListingEnded() { sets.ListingEnded(); }

// Called before the listing is gone through: the names' lengths in UTF-16
// depend on the mount's character set.
void Opened(const CardFolder& folder) { sets = ListedExfatSets(ExfatNamesInUtf8(folder.fd)); }

void Forget() { sets = ListedExfatSets{}; }

bool KeepsEntry(const char* old_name, const char* new_name) { return sets.RewrittenInPlace(old_name, new_name); }

// Where the driver rewrites the set within one sector, nothing until the
// flush at the end; else the file's fsync, which writes the new set before
// the old set's removal, and where the new names grew the folder, the
// folder's, which records the new clusters in the folder's own set.
void FlushRename(CardFolder& folder, const char* old_name, const char* new_name) {
  const bool one_write = sets.RewrittenInOneSector(old_name, new_name);
  sets.Renamed(old_name, new_name);
  if (!one_write && FlushFile(new_name) && folder.Grew()) Flush(folder.fd);
}

// A rename that the driver would rewrite in place across two sectors, two
// writes under one checksum, is made a move instead: renamed first to a name
// longer than its set has entries for, the file gets a new set in free
// entries, and renamed at once to its new name, that new set is rewritten in
// place. Neither step is on the card until the file's fsync writes the new
// set before the old set's removal, as for any set that moves. Not tried
// (nothing returned) where no such name can be made or the first step fails;
// the plain rename follows then, which refuses a taken new name with nothing
// moved. Only a name the listing may hold is looked up first: the driver
// looks through the whole folder for a name it does not find, and the second
// step refuses a name taken since the listing by itself, after which the
// file goes back.
std::optional<RenameResult> RenameAsMove(CardFolder& folder, const char* old_name, const char* new_name,
                                         bool& refused) {
  if (!sets.RewrittenInPlace(old_name, new_name) || sets.RewrittenInOneSector(old_name, new_name)) {
    return std::nullopt;
  }
  const std::string longer = sets.LongerName(old_name, new_name, kMoveSuffix);
  if (longer.empty()) return std::nullopt;
  if (sets.MayBeListed(new_name) && AskFileSystemAbout(new_name) != NameState::Free) return std::nullopt;
  switch (RenameExclusively(old_name, longer.c_str())) {
    case ExclusiveRename::Done: break;
    case ExclusiveRename::Unsupported: refused = true; return std::nullopt;
    case ExclusiveRename::TargetExists:
    case ExclusiveRename::Failed: return std::nullopt;
  }
  const ExclusiveRename second = RenameExclusively(longer.c_str(), new_name);
  if (second == ExclusiveRename::Done) {
    FlushRename(folder, old_name, new_name);
    return RenameResult::Done;
  }
  // Back to the old name, in the set the first step gave it. Where that fails
  // too, the file stays under the longer name, whose new set is put on the
  // card before the old set's removal like any other.
  if (RenameExclusively(longer.c_str(), old_name) != ExclusiveRename::Done) {
    FlushRename(folder, old_name, longer.c_str());
    return RenameResult::Failed;
  }
  sets.Renamed(old_name, old_name);
  FlushRename(folder, old_name, old_name);
  return second == ExclusiveRename::TargetExists ? RenameResult::TargetExists : RenameResult::Failed;
}

}  // namespace platform::posix::exfat
