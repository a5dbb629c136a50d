#include "tests/support/card_mount.h"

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

const char* NameOf(CardFileSystem file_system) {
  return file_system == CardFileSystem::Exfat ? "exFAT" : "FAT32";
}

CardMount::CardMount(CardFileSystem file_system) {
  if (geteuid() != 0) {
    why_ = "mounting a card image through FUSE needs root here";
    return;
  }
  std::string pattern = "/tmp/tikola-card-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    why_ = "mkdtemp failed";
    return;
  }
  work_ = buffer.data();
  const std::string image = work_ + "/card.img";
  mount_point_ = work_ + "/mnt";
  std::string output;
  if (!Shell("mkdir " + mount_point_ + " && truncate -s 256M " + image, &output)) {
    why_ = "card image: " + output;
    return;
  }
  if (file_system == CardFileSystem::Fat32) {
    // fusefat mounts the image file itself; "rw+" makes it writable.
    if (!Shell("mkfs.vfat -F 32 " + image, &output)) {
      why_ = "mkfs.vfat: " + output;
      return;
    }
    if (!Shell("fusefat -o rw+ " + image + " " + mount_point_, &output)) {
      why_ = "fusefat: " + output;
      return;
    }
    mounted_ = true;
    return;
  }
  if (!Shell("mkfs.exfat " + image, &output)) {
    why_ = "mkfs.exfat: " + output;
    return;
  }
  if (!Shell("losetup --find --show " + image, &loop_device_)) {
    why_ = "losetup: " + loop_device_;
    loop_device_.clear();
    return;
  }
  if (!Shell("mount.exfat-fuse " + loop_device_ + " " + mount_point_, &output)) {
    why_ = "mount.exfat-fuse: " + output;
    return;
  }
  mounted_ = true;
}

std::string CardMount::Unmount() {
  if (!mounted_) return "not mounted";
  std::string output;
  if (!Shell("umount " + mount_point_, &output)) return output.empty() ? "umount failed" : output;
  mounted_ = false;
  return "";
}

CardMount::~CardMount() {
  // A card still busy (a test that failed may leave a file open for a while)
  // is asked again for five seconds, then detached lazily: never is a folder
  // removed below with the card still mounted on it.
  for (int attempt = 0; mounted_ && attempt < 50; ++attempt) {
    if (Shell("umount " + mount_point_)) {
      mounted_ = false;
    } else {
      usleep(100'000);
    }
  }
  if (mounted_) Shell("umount -l " + mount_point_);
  if (!loop_device_.empty()) Shell("losetup -d " + loop_device_);
  if (!work_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(work_, ignored);
  }
}
