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
  RenamePlan plan;
  for (const auto& [old_name, new_name] : renames) {
    NewName name;
    for (char byte : new_name) name.bytes[name.length++] = byte;
    AddEntry(plan, old_name, name);
  }
  InFolder inside(folder);
  ApplyPlan(plan);
}
