// The I/O floor of a run: the listing, one open, one read of 1024 bytes and
// one close per file, and the renames, with no decision of its own. The
// renames come as "old\0new\0" pairs from the file named by the last argument.
//   floor [--noatime] [--without-noreplace] [--fsync] [RENAME_LIST]   (options in this order)
// With --noatime each file is opened with O_NOATIME, as TIKOLA opens it, so
// that reading it writes nothing back (on vfat an access time is an inode
// write for every file read). By default each rename is one
// renameat2(RENAME_NOREPLACE), as `mv -n` makes it, and one that changes
// letter case alone is two, through a temporary name (floortmp.tmp, one
// entry on vfat): a folder that ignores case takes the new name for the old
// file, and refuses it (or does nothing) in one step. With
// --without-noreplace it is what a file system that refuses that flag needs
// at the least: a stat of the new name and a rename() where nothing is
// there, or a bare rename() where the two names differ in letter case alone
// (a case-insensitive file system applies it to the file itself).
// With --fsync each renamed file is opened by its new name and fsynced, and
// the file system synced at the end: the least a run must wait for to have
// each rename on a card before the next, one write of the new entry each.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr char kTemporary[] = "floortmp.tmp";

char LowerAscii(char byte) { return byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : byte; }

bool DiffersInCaseOnly(const char* a, const char* b) {
  if (std::strcmp(a, b) == 0 || std::strlen(a) != std::strlen(b)) return false;
  for (; *a != '\0'; ++a, ++b) {
    if (LowerAscii(*a) != LowerAscii(*b)) return false;
  }
  return true;
}

void RenameWithoutTheFlag(const char* old_name, const char* new_name) {
  if (!DiffersInCaseOnly(old_name, new_name)) {
    struct stat status;
    if (fstatat(AT_FDCWD, new_name, &status, AT_SYMLINK_NOFOLLOW) == 0) return;
  }
  rename(old_name, new_name);
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  const bool noatime = argc > next && std::strcmp(argv[next], "--noatime") == 0;
  if (noatime) ++next;
  const bool without_noreplace = argc > next && std::strcmp(argv[next], "--without-noreplace") == 0;
  if (without_noreplace) ++next;
  const bool durable = argc > next && std::strcmp(argv[next], "--fsync") == 0;
  if (durable) ++next;
  std::string renames;
  if (argc > next) {
    std::ifstream list(argv[next], std::ios::binary);
    renames.assign(std::istreambuf_iterator<char>(list), std::istreambuf_iterator<char>());
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return 1;
  char buffer[1024];
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG) continue;
    const int fd = open(entry->d_name, noatime ? O_RDONLY | O_NOATIME : O_RDONLY);
    if (fd < 0) continue;
    if (read(fd, buffer, sizeof buffer) < 0) buffer[0] = 0;
    close(fd);
  }
  closedir(dir);
  for (std::size_t at = 0; at < renames.size();) {
    const char* old_name = renames.c_str() + at;
    at += std::char_traits<char>::length(old_name) + 1;
    const char* new_name = renames.c_str() + at;
    at += std::char_traits<char>::length(new_name) + 1;
    if (without_noreplace) {
      RenameWithoutTheFlag(old_name, new_name);
    } else {
      if (DiffersInCaseOnly(old_name, new_name) &&
          renameat2(AT_FDCWD, old_name, AT_FDCWD, kTemporary, RENAME_NOREPLACE) == 0) {
        old_name = kTemporary;
      }
      renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE);
    }
    if (durable) {
      const int fd = open(new_name, O_RDONLY | O_NOATIME);
      if (fd >= 0) {
        fsync(fd);
        close(fd);
      }
    }
  }
  if (durable) {
    const int folder = open(".", O_RDONLY | O_DIRECTORY);
    if (folder >= 0) {
      syncfs(folder);
      close(folder);
    }
  }
  return 0;
}
