// What Linux alone gives: opens that leave access times alone, the atomic
// non-replacing rename, a stat that asks the file system itself, and telling
// the folder's file system by its magic number.
#include <fcntl.h>
#include <linux/fs.h>  // FIGETBSZ
#include <linux/magic.h>
#include <linux/msdos_fs.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/posix/system.h"

namespace platform::posix {

// O_NOATIME where the kernel allows it (the user's own files, or any with
// CAP_FOWNER; EPERM otherwise): looking at a header is no access of the
// user's, and leaving the access time alone spares the file system an inode
// write per file (through the kernel's FAT and exFAT drivers, a directory
// entry).
int OpenListedFile(const char* name) {
  for (int flags = kReadOpenFlags | O_NOATIME | O_CLOEXEC;;) {
    const int fd = open(name, flags);
    if (fd >= 0) return fd;
    if (errno == EPERM && (flags & O_NOATIME) != 0) {
      flags &= ~O_NOATIME;  // not the user's own file
    } else if (errno != EINTR) {
      return -1;
    }
  }
}

// RENAME_NOREPLACE is atomic where the file system supports it; FUSE file
// systems such as exFAT and FAT often do not.
ExclusiveRename RenameExclusively(const char* old_name, const char* new_name) {
  if (renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) {
    return ExclusiveRename::Done;
  }
  switch (errno) {
    case EEXIST: return ExclusiveRename::TargetExists;
    case EINVAL:
    case ENOSYS:
    case ENOTSUP:
#if EOPNOTSUPP != ENOTSUP
    case EOPNOTSUPP:
#endif
      return ExclusiveRename::Unsupported;
    default: return ExclusiveRename::Failed;
  }
}

// A FUSE driver that ignores letter case leaves the kernel a cached entry for
// each spelling of a name that was looked up; after the file moves to another
// name such an entry still answers for a while. AT_STATX_FORCE_SYNC has the
// kernel ask the driver; a local file system answers as a plain stat does.
// Where there is no statx (Linux before 4.11, or a sandbox that traps it, as
// Android's does up to 10), glibc fails with ENOSYS or, emulating statx with
// fstatat, with EINVAL for the flag it cannot emulate; a plain fstatat then
// answers, the kernel's cache included.
NameState AskFileSystemAbout(const char* name) {
  struct statx status;
  if (statx(AT_FDCWD, name, AT_SYMLINK_NOFOLLOW | AT_STATX_FORCE_SYNC, STATX_TYPE, &status) == 0) {
    return NameState::Taken;
  }
  if (errno == ENOSYS || errno == EINVAL) {
    struct stat plain_status;
    if (fstatat(AT_FDCWD, name, &plain_status, AT_SYMLINK_NOFOLLOW) == 0) return NameState::TakenOrCached;
  }
  return errno == ENOENT ? NameState::Free : NameState::Unknown;
}

#ifndef EXFAT_SUPER_MAGIC
#define EXFAT_SUPER_MAGIC 0x2011BAB0  // not in the headers before Linux 5.7
#endif
#ifndef BCACHEFS_SUPER_MAGIC
#define BCACHEFS_SUPER_MAGIC 0xca451a4e  // not in the headers before Linux 6.7
#endif
constexpr unsigned long kJfsMagic = 0x3153464a;  // fs/jfs/jfs_superblock.h: "JFS1"
constexpr unsigned long kZfsMagic = 0x2fc12fc1;  // OpenZFS, outside the kernel

// Kept whole by the file system itself: the journalling ones (ext3 and ext4,
// XFS, JFS, ReiserFS, bcachefs) log a rename's two entries in one
// transaction, copy-on-write ones (Btrfs, ZFS) and log-structured ones with
// checkpoints (F2FS, NILFS2) commit it whole or not at all, and tmpfs and
// ramfs have no disk. overlayfs renames on its upper layer, which needs
// whiteouts and extended attributes that no card's file system gives (ext4
// or XFS under containers). ext2, and ext4 without a journal, share ext4's
// number and are counted with it.
//
// vfat and msdos (MSDOS_SUPER_MAGIC) write a renamed file's new entry with no
// clusters and fill them in only when they write the file's inode, up to 30 s
// later, while writeback may put the folder's blocks on the card at any time;
// exfat records a folder's growth only when it writes the folder's inode.
// FUSE does not say which driver it is: exfat-fuse writes out all it holds
// on fsync, fusefat not all of it, and others as they honour a flush.
// Everything else is flushed too: Android's sdcardfs, the exFAT drivers of
// phones' and handhelds' own kernels (sdfat, texfat), ntfs3, hfsplus, NFS
// and SMB (whose server may keep a card), and a folder that cannot be asked.
FolderFileSystem AskFolderFileSystem() {
  struct statfs file_system;
  if (statfs(".", &file_system) != 0) return FolderFileSystem::Other;
  switch (static_cast<unsigned long>(file_system.f_type) & 0xffffffffUL) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case RAMFS_MAGIC:
    case REISERFS_SUPER_MAGIC:
    case NILFS_SUPER_MAGIC:
    case BCACHEFS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case kJfsMagic:
    case kZfsMagic: return FolderFileSystem::KeepsRenamesWhole;
    case MSDOS_SUPER_MAGIC: return FolderFileSystem::Vfat;
    case EXFAT_SUPER_MAGIC: return FolderFileSystem::Exfat;
    case FUSE_SUPER_MAGIC: return FolderFileSystem::Fuse;
    default: return FolderFileSystem::Other;
  }
}

bool FindEntry(int folder, std::int64_t from, std::string_view name, int most, std::int64_t& start,
               std::int64_t& next) {
  if (lseek(folder, from, SEEK_SET) != from) return false;
  alignas(8) char buffer[1024];  // a few entries: the new one lies near where the read begins
  std::int64_t before = -1;  // the d_off of the entry read last
  for (int read_entries = 0; read_entries < most;) {
    const ssize_t got = getdents64(folder, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    for (ssize_t at = 0; at < got;) {
      dirent64 entry;  // copied out: the records are packed
      std::memcpy(&entry, buffer + at, offsetof(dirent64, d_name));
      const char* entry_name = buffer + at + offsetof(dirent64, d_name);
      if (entry.d_reclen == 0 || entry.d_reclen > got - at) return false;
      at += entry.d_reclen;
      ++read_entries;
      if (before >= 0 && name == entry_name) {
        start = before;
        next = entry.d_off;
        return true;
      }
      before = entry.d_off;
    }
  }
  return false;
}

// /proc/self/mountinfo has a line for each mount: its device's numbers
// (major:minor, as st_dev gives them) third, then after a lone "-" its file
// system, its source and its super block's options, where the kernel's exfat
// says "iocharset=utf8" when that is its names' character set (its default).
// Every mount of the folder's device must say so; a table that cannot be
// read says nothing.
bool ExfatNamesInUtf8(int folder) {
  struct stat status;
  if (fstat(folder, &status) != 0) return false;
  const int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string table;
  char buffer[16384];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got > 0) {
      table.append(buffer, static_cast<std::size_t>(got));
    } else if (got < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  const bool read_whole = table.empty() || table.back() == '\n';
  close(fd);
  if (!read_whole) return false;
  const std::string device = std::to_string(major(status.st_dev)) + ":" + std::to_string(minor(status.st_dev));
  // The next field of `line` (separated by spaces), taken off it.
  const auto next_field = [](std::string_view& line) {
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view field = line.substr(0, end);
    line.remove_prefix(std::min(end + 1, line.size()));
    return field;
  };
  bool utf8 = false;
  for (std::string_view rest = table; !rest.empty();) {
    const std::size_t line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    rest.remove_prefix(line_end == std::string_view::npos ? rest.size() : line_end + 1);
    next_field(line);  // the mount's id
    next_field(line);  // its parent's
    if (next_field(line) != device) continue;
    while (!line.empty() && next_field(line) != "-") {
    }
    const std::string_view file_system = next_field(line);
    next_field(line);  // the source
    std::string_view options = next_field(line);
    if (file_system != "exfat") return false;
    bool says_utf8 = false;
    while (!options.empty()) {
      const std::size_t comma = std::min(options.find(','), options.size());
      says_utf8 = says_utf8 || options.substr(0, comma) == "iocharset=utf8";
      options.remove_prefix(std::min(comma + 1, options.size()));
    }
    if (!says_utf8) return false;
    utf8 = true;
  }
  return utf8;
}

// vfat's own listing gives an entry's short name and its long name, empty
// where it has none.
int VfatLongName(int folder, std::int64_t start, std::string_view name) {
  if (lseek(folder, start, SEEK_SET) != start) return -1;
  __fat_dirent names[2];
  int got;
  do {
    got = ioctl(folder, VFAT_IOCTL_READDIR_BOTH, names);
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return -1;
  names[0].d_name[sizeof names[0].d_name - 1] = '\0';
  names[1].d_name[sizeof names[1].d_name - 1] = '\0';
  if (names[1].d_reclen > 0) return name == names[1].d_name ? 1 : -1;
  return std::string_view(names[0].d_name).size() == name.size() &&
                 strncasecmp(names[0].d_name, name.data(), name.size()) == 0
             ? 0
             : -1;
}

// syncfs also fails where the card reported a write error since the folder
// was opened (EIO, ENOSPC): it has written out what it could then, and a
// sync() would add nothing for the card but wait for every other disk. Only
// where there is no syncfs (a filter that traps it) does sync() stand in.
// FIGETBSZ gives the super block's block size, which vfat sets to the card's
// logical sector size.
int SectorSize(int folder) {
  int size = 0;
  return ioctl(folder, FIGETBSZ, &size) == 0 ? size : 0;
}

void FlushFileSystem(int folder) {
  if (syncfs(folder) != 0 && errno == ENOSYS) sync();
  // syncfs writes and waits, but vfat has no sync_fs of its own and so sends
  // the card no flush: what it wrote may still be in the card's write cache.
  // The folder's fsync ends with one on every card driver (fat_file_fsync,
  // exfat_file_fsync), and finds nothing else left to write.
  fsync(folder);
}

}  // namespace platform::posix
