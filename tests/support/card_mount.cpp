#include "tests/support/card_mount.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tests/support/folder.h"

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
  switch (file_system) {
    case CardFileSystem::Exfat:
      return "exFAT";
    case CardFileSystem::Fat32:
      return "FAT32";
    case CardFileSystem::Fat16:
      return "FAT16";
    case CardFileSystem::Ext4Casefold:
      return "ext4_casefold";
  }
  return "?";
}

std::string NameOf(const Card& card) {
  switch (card.driver) {
    case CardDriver::Fuse:
      return NameOf(card.file_system);
    case CardDriver::Kernel:
      return std::string(NameOf(card.file_system)) + " (kernel)";
    case CardDriver::KernelDesktop:
      return std::string(NameOf(card.file_system)) + " (kernel, desktop options)";
  }
  return "?";
}

CardMount::CardMount(Card card) { Make(card, "256M", nullptr); }

CardMount::CardMount(Card card, const FullCard& contents) {
  // mkfs.vfat -F 16 refuses 8 MiB: too few clusters for FAT16.
  Make(card, card.file_system == CardFileSystem::Fat16 ? "9M" : "64M", &contents);
}

namespace {

// The kernel's own driver on the loop device, with its defaults or with the
// options udisks gives it on a desktop.
std::string KernelMount(const Card& card, const std::string& device, const std::string& mount_point) {
  const bool fat = card.file_system != CardFileSystem::Exfat;
  std::string command = fat ? "mount -t vfat " : "mount -t exfat ";
  if (card.driver == CardDriver::KernelDesktop) {
    command += fat ? "-o shortname=mixed,utf8=1,flush " : "-o iocharset=utf8 ";
  }
  return command + device + " " + mount_point;
}

// The bytes mdir reports free on a FAT image; false where it reports none.
bool FreeBytes(const std::string& image, std::string& free, std::string& output) {
  if (!Shell("MTOOLS_SKIP_CHECK=1 mdir -i " + image + " ::/", &output)) return false;
  const std::size_t end = output.rfind(" bytes free");
  if (end == std::string::npos) return false;
  free.clear();
  for (std::size_t at = output.rfind('\n', end) + 1; at < end; ++at) {  // npos + 1 is 0
    if (output[at] >= '0' && output[at] <= '9') free += output[at];
  }
  return !free.empty();
}

}  // namespace

bool CardMount::AttachLoopDevice(const std::string& image) {
  if (Shell("losetup --find --show " + image, &loop_device_)) return true;
  why_ = "losetup: " + loop_device_;
  loop_device_.clear();
  return false;
}

void CardMount::Make(Card card, const char* size, const FullCard* contents) {
  const CardFileSystem file_system = card.file_system;
  const bool fuse = card.driver == CardDriver::Fuse;
  if (geteuid() != 0) {
    why_ = "mounting a card image needs root here";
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
  if (!Shell("mkdir " + mount_point_ + " && truncate -s " + size + " " + image, &output)) {
    why_ = "card image: " + output;
    return;
  }
  // The files of a full card, first on the local disk.
  const std::string files = work_ + "/files";
  if (contents != nullptr) {
    std::error_code error;
    std::filesystem::create_directories(files + "/" + contents->folder, error);
    if (error) {
      why_ = "the card's files: " + error.message();
      return;
    }
    for (const auto& [name, bytes] : contents->files) {
      WriteFile(files + "/" + contents->folder + "/" + name, bytes);
    }
  }
  if (file_system == CardFileSystem::Ext4Casefold) {
    MakeCasefoldExt4(image);
    return;
  }
  if (file_system != CardFileSystem::Exfat) {
    const bool fat16 = file_system == CardFileSystem::Fat16;
    if (fat16 && (contents == nullptr || !contents->folder.empty())) {
      why_ = "a FAT16 card is made only with its files in its root";
      return;
    }
    if (!Shell(std::string("mkfs.vfat -F ") + (fat16 ? "16 " : "32 ") + image, &output)) {
      why_ = "mkfs.vfat: " + output;
      return;
    }
    const std::string mtools = "MTOOLS_SKIP_CHECK=1 ";
    if (contents != nullptr) {
      // mtools writes the image file itself, as a camera or Windows writes a
      // card: short names in lower case keep that case in the entry's flags.
      const std::string from = fat16 ? files + "/*" : "-s " + files + "/" + contents->folder;
      if (!Shell(mtools + "mcopy -i " + image + " " + from + " ::/", &output)) {
        why_ = "mcopy (Debian: mtools): " + output;
        return;
      }
    }
    if (contents != nullptr && !fat16) {
      std::string free;
      if (!FreeBytes(image, free, output)) {
        why_ = "mdir: " + output;
        return;
      }
      if (!Shell("truncate -s " + free + " " + work_ + "/fill && " + mtools + "mcopy -i " + image + " " +
                     work_ + "/fill ::/FILL",
                 &output)) {
        why_ = "mcopy of the filling file: " + output;
        return;
      }
      if (!FreeBytes(image, free, output) || free != "0") {
        why_ = "the card is not full: " + output;
        return;
      }
    }
    if (!fuse) {
      if (!AttachLoopDevice(image)) return;
      if (!Shell(KernelMount(card, loop_device_, mount_point_), &output)) {
        why_ = "mount -t vfat: " + output;
        return;
      }
      mounted_ = true;
      return;
    }
    // fusefat mounts the image file itself; "rw+" makes it writable.
    if (!Shell("fusefat -o rw+ " + image + " " + mount_point_, &output)) {
      why_ = "fusefat: " + output;
      return;
    }
    mounted_ = true;
    return;
  }
  // A full card's clusters are 4 KiB, as mkfs.exfat makes them on any card
  // below 256 MiB, said here so that its folder's room stays as counted.
  if (!Shell(std::string("mkfs.exfat ") + (contents != nullptr ? "-c 4K " : "") + image, &output)) {
    why_ = "mkfs.exfat: " + output;
    return;
  }
  if (!AttachLoopDevice(image)) return;
  const std::string mount =
      fuse ? "mount.exfat-fuse " + loop_device_ + " " + mount_point_ : KernelMount(card, loop_device_, mount_point_);
  if (!Shell(mount, &output)) {
    why_ = (fuse ? "mount.exfat-fuse: " : "mount -t exfat: ") + output;
    return;
  }
  if (contents == nullptr) {
    mounted_ = true;
    return;
  }
  // The files with a plain copy, then one file up to the card's end (dd ends
  // there with ENOSPC, then tops it up by sectors); mounted again, the driver
  // and the kernel start afresh.
  std::string copied, free;
  const bool full =
      Shell("cp -r " + files + "/" + contents->folder + " " + mount_point_ + "/", &copied) &&
      (Shell("dd if=/dev/zero of=" + mount_point_ + "/FILL bs=64k"), true) &&
      (Shell("dd if=/dev/zero of=" + mount_point_ + "/FILL bs=512 oflag=append conv=notrunc"), true) &&
      Shell("stat -f -c %a " + mount_point_, &free) && free == "0";
  if (!Shell("umount " + mount_point_, &output)) {
    mounted_ = true;  // left for the destructor to try again
    why_ = "umount: " + output;
    return;
  }
  if (!full) {
    why_ = "the card was not filled: " + copied + free + " blocks free";
    return;
  }
  if (!Shell(mount, &output)) {
    why_ = "mounted again: " + output;
    return;
  }
  mounted_ = true;
}

// The whole card ignores letter case: the casefold flag on its root folder,
// emptied of lost+found for that, passes to every folder made in it.
void CardMount::MakeCasefoldExt4(const std::string& image) {
  std::string output;
  if (!Shell("mkfs.ext4 -q -O casefold " + image, &output)) {
    why_ = "mkfs.ext4 -O casefold: " + output;
    return;
  }
  if (!AttachLoopDevice(image)) return;
  if (!Shell("mount -t ext4 " + loop_device_ + " " + mount_point_, &output)) {
    why_ = "mount -t ext4 (a kernel without Unicode tables refuses casefold): " + output;
    return;
  }
  mounted_ = true;
  const int root = open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  const bool marked = root >= 0 && rmdir((mount_point_ + "/lost+found").c_str()) == 0 &&
                      ioctl(root, FS_IOC_GETFLAGS, &flags) == 0 &&
                      (flags |= FS_CASEFOLD_FL, ioctl(root, FS_IOC_SETFLAGS, &flags) == 0);
  const std::string error = std::strerror(errno);
  if (root >= 0) close(root);
  if (!marked) why_ = "chattr +F on the card's root folder: " + error;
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

void PrintTo(const Card& card, std::ostream* out) { *out << NameOf(card); }
