// The file systems of flash cartridges' SD cards, each mounted through FUSE
// from an image file of its own, for the tests that need a file system which
// ignores letter case and cannot refuse a replacing rename by itself. Needs
// root, and for exFAT losetup, mkfs.exfat and mount.exfat-fuse, for FAT32
// and FAT16 mkfs.vfat and fusefat (and mtools for a full card).
//
// Besides them, ext4 with casefold, as Android formats the data partition of
// devices launched with Android 11 or later (shared storage lies on it, under
// FUSE): mounted by the kernel, it ignores letter case in the folders marked
// so, and refuses a replacing rename by itself. It needs a kernel with
// Unicode tables (CONFIG_UNICODE, as Debian's), mkfs.ext4 and losetup.
#pragma once

#include <string>
#include <utility>
#include <vector>

// FAT16 only as a full card: its root folder holds 512 entries and never
// grows, as on SD cards of 2 GB and less.
enum class CardFileSystem { Exfat, Fat32, Fat16, Ext4Casefold };

const char* NameOf(CardFileSystem file_system);

// What a full card holds: `files` (name, bytes) in the folder `folder`, and
// one more file, FILL, in the card's root that takes every cluster left. A
// FAT32 card is written before it is mounted, with mtools, as a camera or
// Windows would write it; an exFAT card through exfat-fuse, then mounted
// again, as a card just inserted. A FAT16 card is written as a FAT32 one,
// but `folder` is its root ("") and no FILL is made: the card has room, its
// root folder is what the files fill.
struct FullCard {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;
};

class CardMount {
 public:
  explicit CardMount(CardFileSystem file_system);  // check Mounted() before use
  // A small card (64 MiB) made full; FAT16 9 MiB (mkfs.vfat -F 16 refuses
  // 8 MiB), its root holding the files. Needs mtools (mcopy, mdir) for FAT.
  CardMount(CardFileSystem file_system, const FullCard& contents);
  ~CardMount();
  CardMount(const CardMount&) = delete;
  CardMount& operator=(const CardMount&) = delete;

  bool Mounted() const { return mounted_ && why_.empty(); }
  const std::string& Why() const { return why_; }  // why it is not mounted
  const std::string& Path() const { return mount_point_; }
  // Unmounts the card now, as a user would before taking it out: "" when it
  // worked, else umount's message ("target is busy" while a file on the card
  // is still open).
  std::string Unmount();

 private:
  void Make(CardFileSystem file_system, const char* size, const FullCard* contents);
  void MakeCasefoldExt4(const std::string& image);

  std::string work_;
  std::string loop_device_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_;
};
