#include "run/run_driver.h"

void ScanDirectory(RenamePlan& plan, platform::Listing& listing,
                   const platform::DirectoryEntry& first) {
  HeaderBlock block;
  platform::DirectoryEntry entry = first;
  do {
    AddListedName(plan, entry.name);
    if (entry.kind != platform::EntryKind::File) continue;
    block.fill(0);
    if (!platform::ReadFileStart(entry.name, block.data(), block.size())) continue;
    if (!RecognizeImage(block)) continue;
    AddEntry(plan, entry.name, DeriveNewName(block));
  } while (platform::ContinueListing(listing, entry));
  EndListedNames(plan);
}

int RunTikola() {
  platform::BeginRun();
  platform::DirectoryEntry first;
  platform::Listing* listing = platform::StartListing(first);
  if (listing == nullptr) {
    platform::WriteText(kNoFilesMessage);
    return 0;
  }
  platform::WriteText(kBanner);
  RenamePlan plan;
  ScanDirectory(plan, *listing, first);
  // The listing is over before the first rename, so renames never disturb it.
  platform::EndListing(listing);
  platform::WriteText(kScanDoneMessage);
  if (!plan.entries.empty()) ApplyPlan(plan);
  platform::WriteText(kRenameDoneMessage);
  return 0;
}
