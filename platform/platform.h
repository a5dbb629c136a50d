// What a run needs from the operating system, and nothing more. The build
// picks the sources that implement it for each system (platform/posix/ and
// platform/windows/); everything else is plain code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Directories are passed over, files are read, and anything else a directory
// can hold (links, pipes, devices, sockets) is left alone.
enum class EntryKind { Directory, File, Other };

struct DirectoryEntry {
  const char* name = nullptr;  // valid until the listing moves on or ends
  EntryKind kind = EntryKind::Other;
};

struct Listing;  // an open listing of the working directory

// Called once before anything else.
void BeginRun();

// Starts listing the working directory and gives its first entry; nullptr
// when the directory cannot be read or yields no entry at all.
Listing* StartListing(DirectoryEntry& first);
// The next entry; false when there is none or the listing failed.
bool ContinueListing(Listing& listing, DirectoryEntry& next);
void EndListing(Listing* listing);

// Reads up to `size` bytes from the start of the named regular file in the
// working directory into `buffer`, stopping early at the file's end or at a
// read error. Only entries the listing gave as files are passed. False when
// the file could not be opened, or (on Windows) opens something other than a
// disk file.
bool ReadFileStart(const char* name, std::uint8_t* buffer, std::size_t size);

// Many reads at once, where the system offers them (io_uring on Linux 5.19 and
// later): each reads up to `size` bytes from the start of a regular file of
// the listed directory, as ReadFileStart does, and they end in any order.
struct FileReads;

// At most `depth` reads under way at once. nullptr where the system lacks
// such reads or refuses them: the run then reads one file at a time.
FileReads* StartFileReads(Listing& listing, std::size_t depth, std::size_t size);
// Starts reading the named file into `buffer` (`size` bytes, zero where
// nothing arrives); `slot`, below `depth` and not under way, names the read
// until AwaitFileRead gives it back. `name` and `buffer` must stay as they are
// until then.
void StartFileRead(FileReads& reads, std::size_t slot, const char* name, std::uint8_t* buffer);
// Waits for one of the reads under way to end and gives its slot.
std::size_t AwaitFileRead(FileReads& reads);
// Only once no read is under way.
void EndFileReads(FileReads* reads);

enum class RenameResult { Done, TargetExists, Failed, PlainRenameFailed };

// Renames within the working directory, never replacing another file.
// TargetExists: a file answers to the new name; where the file system ignores
// letter case, that may be the file itself. Failed: the file keeps its old
// name. PlainRenameFailed: the file system cannot refuse a replacing rename
// by itself, so the new name was found free and a plain rename asked for,
// and that failed; some drivers drop the old name before they fail so
// (fusefat on a full card), and the file may then bear neither name.
// On an SD card's file system (FAT and exFAT through the kernel's drivers;
// through FUSE as far as the driver honours a flush), and on any other that
// does not keep a rename whole by itself, a rename that is Done is
// on the card when this returns, or (exFAT's entry set rewritten within one
// sector) can reach it only in one write, by the flush of EndRenames at the
// latest: a power cut finds the file under its old name or its new one.
RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name);

// The first step of a rename made in two through a temporary name, the
// second (RenameWithoutReplacing from `temporary`) asked for at once. As
// RenameWithoutReplacing, but where the card can take both steps in the
// second's writes (the kernel's vfat, the old entry in one sector), the
// first is not put on the card alone: with the second, or, where the second
// is not Done, before the next rename is made.
RenameResult RenameFirstStep(const char* old_name, const char* temporary);

// Whether renaming the file to `new_name` leaves its directory entry where
// it stands, rewritten in place, as far as the platform can tell. False on
// the kernel's exfat where the new name needs more entries than the file's
// set holds, so that the driver moves the set to free entries, a move no
// flush can put on the card in a safe order; true everywhere else.
bool RenameKeepsEntry(const char* old_name, const char* new_name);

// Called once the renames are over, before the last message: where the run
// renamed anything on a card, all of its renames are on the card, whole,
// when this returns. Does nothing where nothing was renamed, and nothing
// more where the file system keeps its renames whole by itself (ext4, XFS,
// Btrfs, F2FS, tmpfs and the like).
void EndRenames();

// Whether anything answers to the name in the working directory, as the file
// system itself says, not the kernel's cache of its names (which can keep a
// name the driver has dropped for a while); false where it cannot be told.
bool NameAnswers(const char* name);

// Whether the name in the working directory still names a regular file, not
// a directory, link, pipe or device that took its place.
bool NamesRegularFile(const char* name);

// True where names are spelled in a code page that the system converts for
// each file system (Windows and its ANSI code page); false where they are
// raw bytes handed to the file system as they stand.
bool SpellsNamesInCodePage();

// Whether the byte begins a two-byte character in the code page that spells
// the titles (a double-byte ANSI code page on Windows); false elsewhere.
bool BeginsTwoByteCharacter(std::uint8_t byte);

// Spells a new name, given as the title's bytes (on Windows in the ANSI code
// page, as the system spells them), the way the listing spells the names it
// gives (`spelled`: on Windows UTF-8, unpaired surrogates kept, or the ANSI
// bytes themselves where the system has no wide-character functions), so
// that the two compare byte for byte; and as the characters the system takes
// it for, in UTF-8 (`characters`), which the run judges. False where it
// cannot be spelled.
bool SpellNewName(std::string_view name, std::string& spelled, std::string& characters);

// Writes the text whole to standard output, each "\n" as the platform's line end.
void WriteText(std::string_view text);

}  // namespace platform
