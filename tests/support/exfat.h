// An exFAT file system, mounted through FUSE from a loop device, for the
// tests that need a file system which ignores letter case. Needs root,
// losetup, mkfs.exfat and mount.exfat-fuse.
#pragma once

#include <string>

class ExfatMount {
 public:
  ExfatMount();  // check Mounted() before use
  ~ExfatMount();
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;

  bool Mounted() const { return mounted_; }
  const std::string& Why() const { return why_; }  // why it is not mounted
  const std::string& Path() const { return mount_point_; }

 private:
  std::string work_;
  std::string loop_device_;
  std::string mount_point_;
  bool mounted_ = false;
  std::string why_;
};
