#include "tests/support/scan.h"

#include "run/run_driver.h"

RenamePlan ScanWorkingDirectory() {
  RenamePlan plan;
  platform::DirectoryEntry first;
  platform::Listing* listing = platform::StartListing(first);
  if (listing == nullptr) return plan;
  ScanDirectory(plan, *listing, first);
  platform::EndListing(listing);
  return plan;
}
