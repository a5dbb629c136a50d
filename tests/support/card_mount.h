// The file systems of flash cartridges' SD cards, each mounted through FUSE
// from an image file of its own, for the tests that need a file system which
// ignores letter case and cannot refuse a replacing rename by itself. Needs
// root, and for exFAT losetup, mkfs.exfat and mount.exfat-fuse, for FAT32
// mkfs.vfat and fusefat.
#pragma once

#include <string>

enum class CardFileSystem { Exfat, Fat32 };

const char* NameOf(CardFileSystem file_system);

class CardMount {
 public:
  explicit CardMount(CardFileSystem file_system);  // check Mounted() before use
  ~CardMount();
  CardMount(const CardMount&) = delete;
  CardMount& operator=(const CardMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }  // why it is not mounted
  const std::string& Path() const { return mount_point_; }
  // Unmounts the card now, as a user would before taking it out: "" when it
  // worked, else umount's message ("target is busy" while a file on the card
  // is still open).
  std::string Unmount();

 private:
  std::string work_;
  std::string loop_device_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_;
};
