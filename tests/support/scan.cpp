#include "tests/support/scan.h"

#include "run/run_driver.h"
#include "tests/support/folder.h"

RenamePlan ScanWorkingDirectory() {
  RenamePlan plan;
  platform::DirectoryEntry first;
  platform::Listing* listing = platform::StartListing(first);
  if (listing == nullptr) return plan;
  ScanDirectory(plan, *listing, first);
  platform::EndListing(listing);
  return plan;
}

void ApplyRenamesIn(const std::string& folder,
                    const std::vector<std::pair<std::string, std::string>>& renames) {
  InFolder inside(folder);
  RenamePlan plan;
  // The names the folder holds, noted through the platform's listing as a
  // scan notes them.
  platform::DirectoryEntry entry;
  if (platform::Listing* listing = platform::StartListing(entry)) {
    do {
      AddListedName(plan, entry.name);
    } while (platform::ContinueListing(*listing, entry));
    platform::EndListing(listing);
  }
  EndListedNames(plan);
  for (const auto& [old_name, new_name] : renames) {
    NewName name;
    for (char byte : new_name) name.bytes[name.length++] = byte;
    AddEntry(plan, old_name, name);
  }
  ApplyPlan(plan);
}
