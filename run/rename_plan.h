// The renames a scan decides on, carried out together once the scan is over.
#pragma once

#include <cstddef>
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
};

// A case-only rename on a file system that ignores case goes through
// "<new name>.tikola-tmp".
inline constexpr std::string_view kTemporarySuffix = ".tikola-tmp";

void AddEntry(RenamePlan& plan, std::string_view old_name, const NewName& new_name);

const char* OldName(const RenamePlan& plan, const PlanEntry& entry);

// A name that would leave the working directory: it holds a path separator
// or a drive colon.
bool LeavesWorkingDirectory(std::string_view name);

// A name that Windows takes for a device (CON, PRN, AUX, NUL, COM0 to COM9,
// LPT0 to LPT9), whatever its extension: a file renamed so could no longer
// be opened there, or would be written into the device.
bool IsReservedDeviceName(std::string_view name);

// One pass over the entries in order. An entry whose names are equal is left
// alone; a rename that fails leaves its file as it was and is not retried.
void ApplyPlan(const RenamePlan& plan);
