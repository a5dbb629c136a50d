// How the renames reach a card through each of the kernel's own card drivers:
// vfat.cpp and exfat.cpp say, from what the driver writes for each call, in
// which order the run's calls put a rename on the card. posix.cpp keeps the
// listing for them, opens the card's folder at the first rename and calls
// the one of the folder's file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/platform.h"

namespace platform::posix {

// The card's folder, open for its flushes while the renames go on.
struct CardFolder {
  int fd = -1;
  off_t size = 0;  // grows by a cluster where the new names fill it
  // Whether the folder is larger than when last asked.
  bool Grew();
};

// The fsync of an open file or folder of the card's. A write the card failed
// (EIO) leaves what it held in no order the run chose: no rename follows in
// this run (RenameWithoutReplacing fails them all, every file keeping its
// name).
bool Flush(int fd);
// The renamed file's fsync, opened by its new name; false where it could not
// be opened or flushed.
bool FlushFile(const char* name);

namespace vfat {

// The listed folder's entries, each with its d_off, as readdir gave them;
// `complete` where the listing came to the folder's end.
void Listed(std::string_view name, std::int64_t d_off);
void ListingEnded(bool complete);
void Opened(CardFolder& folder);
// Whether a rename's first step through a temporary name may be left for the
// second's writes: the old entry lies in one sector, and the first step did
// not grow the folder.
bool StepsJoin(const CardFolder& folder, const char* old_name);
// After each rename, what puts it on the card; `joined`, for a first step
// and its second as one rename from the old name, whose slots were free
// when the driver placed the new entry.
void FlushRename(CardFolder& folder, const char* old_name, const char* new_name, bool joined = false);
void Forget();

}  // namespace vfat

namespace exfat {

// The listed files' sets (`file`) and the other entries, with their d_offs.
void Listed(std::string_view name, std::int64_t d_off, bool file);
void ListingEnded();
void Opened(const CardFolder& folder);
// Whether the driver rewrites the file's set in place for the new name.
bool KeepsEntry(const char* old_name, const char* new_name);
// A rename the driver would rewrite in place across two sectors, made a move;
// nothing where it was not tried. `refused`: the file system refused an
// exclusive rename.
std::optional<RenameResult> RenameAsMove(CardFolder& folder, const char* old_name, const char* new_name,
                                         bool& refused);
// After each rename, what puts it on the card.
void FlushRename(CardFolder& folder, const char* old_name, const char* new_name);
void Forget();

}  // namespace exfat
}  // namespace platform::posix
