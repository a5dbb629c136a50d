// A folder of a FAT32 or exFAT card image, read from the image's bytes as
// Linux's vfat and exfat read it, for the states a power cut can leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum class CardKind { Fat32, Exfat };

struct FolderEntry {
  std::string name;  // UTF-8, as the driver shows it
  std::uint32_t cluster = 0;
  std::uint64_t size = 0;
  std::uint64_t length = 0;   // exFAT: the bytes its clusters hold
  bool no_fat_chain = false;  // exFAT: its clusters lie one after another, unlisted in the FAT
};

struct Folder {
  bool found = false;               // the folder's own entry was found and read
  std::vector<FolderEntry> entries;  // files and folders, without . and ..
  int unreadable_sets = 0;          // exFAT: sets of a wrong checksum or wrong entry types
  int entries_after_end = 0;        // FAT32: entries after a 0x00 one (Linux reads on)
  int stray_entries = 0;            // exFAT: stream or name entries outside a set (Linux passes over them)
};

// The card in an open file; every read is a pread, so that the same object
// reads whatever state the file is in.
class Card {
 public:
  // Reads the boot sector; false (with `error`) for neither FAT32 nor exFAT.
  bool Open(int fd, std::string& error);
  CardKind kind() const { return kind_; }
  // A folder of the root folder, found by its name (ASCII, any case).
  Folder ReadFolder(const std::string& name) const;

 private:
  struct Chain {
    std::uint32_t first = 0;
    bool contiguous = false;     // exFAT's NoFatChain: clusters first, first + 1, ...
    std::uint64_t clusters = 0;  // for a contiguous chain
  };
  std::vector<std::uint8_t> ReadChain(const Chain& chain) const;
  std::uint32_t NextCluster(std::uint32_t cluster) const;
  Folder ReadFatEntries(const std::vector<std::uint8_t>& bytes) const;
  Folder ReadExfatEntries(const std::vector<std::uint8_t>& bytes) const;

  int fd_ = -1;
  CardKind kind_ = CardKind::Fat32;
  std::uint64_t sector_size_ = 512;
  std::uint64_t cluster_size_ = 0;
  std::uint64_t fat_offset_ = 0;   // bytes
  std::uint64_t heap_offset_ = 0;  // bytes: cluster 2's first byte
  std::uint32_t cluster_count_ = 0;
  std::uint32_t root_cluster_ = 0;
};
