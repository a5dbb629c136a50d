// The file systems of flash cartridges' SD cards, each mounted from an image
// file of its own, for the tests that need a file system which ignores
// letter case: through FUSE, which cannot refuse a replacing rename by
// itself, or by the kernel's own vfat and exfat drivers where it has them.
// Needs root, and for exFAT losetup, mkfs.exfat and mount.exfat-fuse, for
// FAT32 and FAT16 mkfs.vfat and fusefat (and mtools for a full card); the
// kernel's drivers need losetup and mount.
//
// Besides them, ext4 with casefold, as Android formats the data partition of
// devices launched with Android 11 or later (shared storage lies on it, under
// FUSE): mounted by the kernel, it ignores letter case in the folders marked
// so, and refuses a replacing rename by itself. It needs a kernel with
// Unicode tables (CONFIG_UNICODE, as Debian's), mkfs.ext4 and losetup.
#pragma once

#include <compare>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// FAT16 only as a full card: its root folder holds 512 entries and never
// grows, as on SD cards of 2 GB and less.
enum class CardFileSystem { Exfat, Fat32, Fat16, Ext4Casefold };

const char* NameOf(CardFileSystem file_system);

// Who mounts the card: a FUSE driver (exfat-fuse, fusefat), or the kernel's
// own exfat or vfat with its default options or with those a desktop mounts
// a card with (udisks: vfat shortname=mixed,utf8=1,flush; exfat
// iocharset=utf8).
enum class CardDriver { Fuse, Kernel, KernelDesktop };

struct Card {
  Card(CardFileSystem file_system, CardDriver driver = CardDriver::Fuse)  // NOLINT: a FUSE card by default
      : file_system(file_system), driver(driver) {}
  CardFileSystem file_system;
  CardDriver driver;
  auto operator<=>(const Card&) const = default;
};

// "FAT32", "FAT32 (kernel)", "FAT32 (kernel, desktop options)".
std::string NameOf(const Card& card);

// What a full card holds: `files` (name, bytes) in the folder `folder`, and
// one more file, FILL, in the card's root that takes every cluster left. A
// FAT32 card is written before it is mounted, with mtools, as a camera or
// Windows would write it; an exFAT card through its driver, then mounted
// again, as a card just inserted. A FAT16 card is written as a FAT32 one,
// but `folder` is its root ("") and no FILL is made: the card has room, its
// root folder is what the files fill.
struct FullCard {
  std::string folder;
  std::vector<std::pair<std::string, std::string>> files;
};

class CardMount {
 public:
  explicit CardMount(Card card);  // check Mounted() before use
  // A small card (64 MiB) made full; FAT16 9 MiB (mkfs.vfat -F 16 refuses
  // 8 MiB), its root holding the files. Needs mtools (mcopy, mdir) for FAT.
  CardMount(Card card, const FullCard& contents);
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
  void Make(Card card, const char* size, const FullCard* contents);
  bool AttachLoopDevice(const std::string& image);
  void MakeCasefoldExt4(const std::string& image);

  std::string work_;
  std::string loop_device_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_;
};

// How GoogleTest shows a card.
void PrintTo(const Card& card, std::ostream* out);
