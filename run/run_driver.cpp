#include "run/run_driver.h"

#include <string>
#include <vector>

namespace {

void AddIfImage(RenamePlan& plan, const char* name, HeaderBlock& block) {
  if (RecognizeImage(block)) AddEntry(plan, name, DeriveNewName(block, plan.title_lead_bytes));
}

// Files whose reads are under way, oldest first: reads end in any order, but
// files reach the plan in the order the listing gave them, so the first image
// in listing order still wins a shared name.
class ReadWindow {
 public:
  ReadWindow(platform::FileReads& reads, RenamePlan& plan)
      : reads_(reads), plan_(plan), files_(kFileReadDepth) {}

  void Add(const char* name) {
    if (count_ == files_.size()) TakeOldest();
    const std::size_t slot = (oldest_ + count_) % files_.size();
    PendingFile& file = files_[slot];
    file.name = name;
    file.block.fill(0);
    file.done = false;
    platform::StartFileRead(reads_, slot, file.name.c_str(), file.block.data());
    ++count_;
  }

  void TakeAll() {
    while (count_ > 0) TakeOldest();
  }

 private:
  struct PendingFile {
    std::string name;
    HeaderBlock block;
    bool done = false;
  };

  void TakeOldest() {
    PendingFile& file = files_[oldest_];
    while (!file.done) files_[platform::AwaitFileRead(reads_)].done = true;
    AddIfImage(plan_, file.name.c_str(), file.block);
    oldest_ = (oldest_ + 1) % files_.size();
    --count_;
  }

  platform::FileReads& reads_;
  RenamePlan& plan_;
  std::vector<PendingFile> files_;
  std::size_t oldest_ = 0;
  std::size_t count_ = 0;
};

}  // namespace

void ScanDirectory(RenamePlan& plan, platform::Listing& listing,
                   const platform::DirectoryEntry& first) {
  platform::FileReads* reads = platform::StartFileReads(listing, kFileReadDepth, kHeaderBlockSize);
  if (reads == nullptr) {
    // One file at a time: opened, read and closed before the next.
    HeaderBlock block;
    platform::DirectoryEntry entry = first;
    do {
      AddListedName(plan, entry.name);
      if (entry.kind != platform::EntryKind::File) continue;
      block.fill(0);
      if (platform::ReadFileStart(entry.name, block.data(), block.size())) {
        AddIfImage(plan, entry.name, block);
      }
    } while (platform::ContinueListing(listing, entry));
  } else {
    ReadWindow window(*reads, plan);
    platform::DirectoryEntry entry = first;
    do {
      AddListedName(plan, entry.name);
      if (entry.kind == platform::EntryKind::File) window.Add(entry.name);
    } while (platform::ContinueListing(listing, entry));
    window.TakeAll();
    platform::EndFileReads(reads);
  }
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
  for (std::size_t byte = 0; byte < plan.title_lead_bytes.size(); ++byte) {
    plan.title_lead_bytes[byte] = platform::BeginsTwoByteCharacter(static_cast<std::uint8_t>(byte));
  }
  ScanDirectory(plan, *listing, first);
  // The listing is over before the first rename, so renames never disturb it.
  platform::EndListing(listing);
  platform::WriteText(kScanDoneMessage);
  if (!plan.entries.empty()) {
    ApplyPlan(plan);
    platform::EndRenames();  // on a card, "Done!" comes once the renames are on it
  }
  platform::WriteText(kRenameDoneMessage);
  return 0;
}
