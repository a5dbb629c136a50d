// What the POSIX sources share: the listing's record, how a listed file is
// opened, and what posix.cpp asks of the one source file for this system
// (linux.cpp on Linux). A port to another POSIX system adds that one file.
#pragma once

#include <dirent.h>
#include <fcntl.h>

#include <cstdint>
#include <string_view>

namespace platform {

struct Listing {
  DIR* dir;
};

namespace posix {

// How a listed file is opened for its first bytes. O_NOFOLLOW: a link is
// never read through; O_NONBLOCK: should the entry have been swapped for a
// FIFO since it was listed, neither the open nor the read can wait.
constexpr int kReadOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

// Opens a listed file of the working directory with kReadOpenFlags, close-on-
// exec, and without setting its access time where the system allows that;
// -1 when it cannot be opened.
int OpenListedFile(const char* name);

enum class ExclusiveRename { Done, TargetExists, Unsupported, Failed };

// Renames within the working directory in one step that fails when the new
// name is taken. Unsupported: the system or the file system cannot refuse a
// replacing rename by itself.
ExclusiveRename RenameExclusively(const char* old_name, const char* new_name);

// TakenOrCached: a plain stat found the name, where the system cannot ask
// the file system itself; the kernel's cache may still answer for a name
// that a file has left.
enum class NameState { Free, Taken, TakenOrCached, Unknown };

// Whether anything answers to the name in the working directory, as the file
// system itself says rather than the kernel's cache of names, where the
// system can ask it so.
NameState AskFileSystemAbout(const char* name);

// What the working directory's file system is, as far as the renames and
// the reads care. KeepsRenamesWhole: a rename reaches the disk whole by the
// file system's own means (a journal, copy-on-write, checkpoints) or there is
// no disk (tmpfs): ext4, XFS, Btrfs, F2FS and the like; nothing is flushed
// there. Vfat and Exfat: the kernel's own FAT and exFAT drivers, which write
// a rename's entries in no safe order and refuse reads that must not wait.
// Fuse: a driver in a program, which says nothing of its format. Other:
// anything else (sdcardfs, other exFAT drivers, ntfs3, hfsplus), and a
// folder whose file system cannot be told; flushed as a card is.
enum class FolderFileSystem { KeepsRenamesWhole, Vfat, Exfat, Fuse, Other };

// One statfs(".") of the working folder.
FolderFileSystem AskFolderFileSystem();

// What AskFolderFileSystem answered for the folder being listed: asked when
// the listing starts, and that answer kept until the renames end, for the
// reads and the renames alike.
FolderFileSystem ListedFolderFileSystem();

// Reads the open folder `folder` from `from` (a place its readdir gave) on,
// at most `most` entries, for the entry named `name`: `start` is where it
// begins, the d_off of the entry read just before it, and `next` its own
// d_off. False when it was not found so, or the folder could not be read.
bool FindEntry(int folder, std::int64_t from, std::string_view name, int most, std::int64_t& start,
               std::int64_t& next);

// Whether the kernel's exfat mounted the card of the open folder `folder`
// with names in UTF-8 (iocharset=utf8), as the system's table of mounts says.
bool ExfatNamesInUtf8(int folder);

// On vfat, whether the entry of the open folder that begins at `start`, as
// readdir gave it, named `name`, has a long name (1) or only a short one
// (0); -1 where that cannot be told.
int VfatLongName(int folder, std::int64_t start, std::string_view name);

// The size of the sectors of the card that holds the open folder `folder`,
// as its file system counts them (the kernel's block size for it); 0 where
// that cannot be told.
int SectorSize(int folder);

// Writes everything of the file system of the open folder `folder` that is
// still only in memory to its disk, waits for it, and has the disk flush its
// write cache.
void FlushFileSystem(int folder);

}  // namespace posix
}  // namespace platform
