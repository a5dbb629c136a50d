// The renames a scan decides on, carried out together once the scan is over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cartridge/header_reader.h"

struct PlanEntry {
  std::size_t old_name_offset;  // into RenamePlan::old_names
  NewName new_name;
};

// Grows with the folder; old names are kept whole, so a file is always found
// again by the name the listing gave.
struct RenamePlan {
  std::vector<PlanEntry> entries;  // in the order they were added
  std::string old_names;           // every old name, each followed by a zero byte
  // A digest of every name the listing gave, spelled as the directory
  // stores it: it tells a case-only rename onto the file itself from one
  // onto another file of that exact spelling, without listing the folder
  // again. Sorted once the listing has ended.
  std::vector<std::uint64_t> listed_names;
  // The lead bytes of the code page that spells the titles.
  LeadBytes title_lead_bytes = kNoLeadBytes;
};

// A case-only rename on a file system that ignores case goes through
// "<new name>.tikola-tmp", or "<new name>.tmp" where only that one keeps the
// file's entry where it stands (platform::RenameKeepsEntry).
inline constexpr std::string_view kTemporarySuffix = ".tikola-tmp";
inline constexpr std::string_view kShortTemporarySuffix = ".tmp";

void AddEntry(RenamePlan& plan, std::string_view old_name, const NewName& new_name);

const char* OldName(const RenamePlan& plan, const PlanEntry& entry);

// Every entry the listing gives passes here, whatever its kind; once the
// listing has ended, EndListedNames makes the record searchable.
void AddListedName(RenamePlan& plan, std::string_view name);
void EndListedNames(RenamePlan& plan);
// True when the listing gave `name`, byte for byte; a rare false yes (two
// names with one digest) leaves a case-only rename undone, never harms a file.
bool WasListed(const RenamePlan& plan, std::string_view name);

// Where the platform spells names in a code page of its own (Windows and its
// ANSI code page), bytes from 0x80 up are characters it converts for the file
// system. Elsewhere they are raw bytes that the card's file system may refuse,
// and some FAT drivers lose the file when a rename is refused. A name the
// platform has spelled in UTF-8 keeps them as the characters they encode.
enum class HighBytes { Refused, Kept, KeptInUtf8 };

// Whether every system an SD card meets can hold the name: no byte below
// 0x20, no 0x7F, none of " * / : < > ? \ | (a separator or drive colon would
// also take the file out of the folder), no Windows device name, and bytes
// from 0x80 up only as `high_bytes` says. Where `lead_bytes` marks two-byte
// characters, the byte after a lead byte is part of its character, not one
// of those ASCII characters.
bool IsPortableName(std::string_view name, HighBytes high_bytes,
                    const LeadBytes& lead_bytes = kNoLeadBytes);

// A name that Windows takes for a device (CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9, the superscript digits one to three too), whatever its
// extension: a file renamed so could no longer be opened there, or would be
// written into the device. A superscript is told only in a name spelled in
// UTF-8 (KeptInUtf8): as a code page's byte it may be another letter.
bool IsReservedDeviceName(std::string_view name, HighBytes high_bytes = HighBytes::Kept);

// One pass over the entries in order. An entry whose names are equal is left
// alone, and so is one whose old name no longer names a regular file; a
// rename that fails leaves its file as it was and is not retried. Where a
// failed rename cost the file (the file system finds it under no name it may
// bear), the pass ends there: no further rename is asked of that card.
void ApplyPlan(const RenamePlan& plan);
