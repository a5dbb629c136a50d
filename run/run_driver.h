// The whole run in the working directory: scan, then rename, with the
// progress messages in between.
#pragma once

#include "platform/platform.h"
#include "run/rename_plan.h"

inline constexpr std::string_view kNoFilesMessage = "ERROR: Can't find any files\n";
inline constexpr std::string_view kBanner = "TIKOLA v0.9 by OXT/VARDELO\n\nScanning...";
inline constexpr std::string_view kScanDoneMessage = "Done!\nRenaming Files...";
inline constexpr std::string_view kRenameDoneMessage = "Done!\n";

// Where the system can read many files at once, this many are under way:
// enough to keep a disk's queue full, few enough that memory stays small.
inline constexpr std::size_t kFileReadDepth = 64;

// Reads every file entry of a started listing, `first` included, and adds
// one plan entry for each cartridge image.
void ScanDirectory(RenamePlan& plan, platform::Listing& listing,
                   const platform::DirectoryEntry& first);

// Returns the exit status, which is 0 at every end.
int RunTikola();
