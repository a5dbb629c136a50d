/*
 * Makes a 256 MiB image in a fresh work folder, formats it as exFAT, attaches it to a loop device
 * and mounts that through FUSE, mostly by shell commands. A step that fails leaves its reason in
 * why_ and ends the constructor there. The destructor then undoes just what the members record as
 * done.
 */
#include "tests/support/exfat.h"

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace {

// Runs a shell command and gives its output; false when it failed.
bool Shell(const std::string& command, std::string* output = nullptr) {
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return false;
  std::array<char, 256> buffer;
  std::string text;
  while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr) text += buffer.data();
  const int status = pclose(pipe);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (output != nullptr) *output = text;
  return status == 0;
}

}  // namespace

ExfatMount::ExfatMount() {
  if (geteuid() != 0) {
    why_ = "mounting a loop device needs root";
    return;
  }
  std::string pattern = "/tmp/tikola-exfat-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  work_ = buffer.data();
  const std::string image = work_ + "/exfat.img";
  mount_point_ = work_ + "/mnt";
  std::string output;
  if (!Shell("mkdir " + mount_point_ + " && truncate -s 256M " + image + " && mkfs.exfat " + image,
             &output)) {
    why_ = "mkfs.exfat: " + output;
    return;
  }
  if (!Shell("losetup --find --show " + image, &loop_device_)) {
    why_ = "losetup: " + loop_device_;
    // On failure this holds losetup's message, since Shell merges stderr into the output; left in
    // place, the destructor would pass it to losetup -d as a device.
    loop_device_.clear();
    return;
  }
  if (!Shell("mount.exfat-fuse " + loop_device_ + " " + mount_point_, &output)) {
    why_ = "mount.exfat-fuse: " + output;
    return;
  }
  mounted_ = true;
}

ExfatMount::~ExfatMount() {
  // Undone in reverse order: the mount keeps the loop device busy, and the device keeps the image
  // in work_ open.
  if (mounted_) Shell("umount " + mount_point_);
  if (!loop_device_.empty()) Shell("losetup -d " + loop_device_);
  if (!work_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
}
