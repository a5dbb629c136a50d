/*
 * Gives tests scratch folders, a scoped working directory, whole-file reads and writes, and checks
 * on what a folder holds. FilesIn joins NamesIn and ReadFile into a snapshot of a folder, which
 * ExpectOneTookTheName compares with the files as they were before the contest.
 */
#include "tests/support/folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

std::string TempFolder::DefaultParent() {
  const char* tmp = std::getenv("TMPDIR");
  return (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
}

TempFolder::TempFolder(const std::string& parent) {
  std::string pattern = parent + "/tikola-test-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp in " + parent);
  path_ = buffer.data();
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// The old folder is kept as a descriptor, not a path, so that fchdir finds it again even if it was
// renamed meanwhile.
InFolder::InFolder(const std::string& path) : previous_(open(".", O_RDONLY | O_DIRECTORY)) {
  if (previous_ < 0 || chdir(path.c_str()) != 0) throw std::runtime_error("chdir " + path);
}

InFolder::~InFolder() {
  // A destructor has no way to report this, and going on would resolve later relative paths in the
  // wrong folder.
  if (fchdir(previous_) != 0) std::abort();
  close(previous_);
}

bool DropFromPageCache(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // POSIX_FADV_DONTNEED leaves dirty pages cached, so the data is written out first; a length of 0
  // reaches to the end of the file.
  const bool dropped = fdatasync(fd) == 0 && posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  close(fd);
  return dropped;
}

bool SetAccessTimeLongAgo(const std::string& path) {
  const timespec times[2] = {{kLongAgo, 0}, {0, UTIME_OMIT}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Flushed here because the stream's destructor would swallow a late write error.
  if (!out.flush()) throw std::runtime_error("write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::map<std::string, char> NamesIn(const std::string& folder) {
  std::map<std::string, char> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) throw std::runtime_error("opendir " + folder);
  while (const dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status;
    char type = '?';
    // Links are not followed, so a symlink counts as 'l' and FilesIn does not read its target; an
    // entry whose status cannot be had stays '?'.
    if (fstatat(dirfd(dir), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      type = S_ISREG(status.st_mode)   ? 'f'
             : S_ISDIR(status.st_mode) ? 'd'
             : S_ISLNK(status.st_mode) ? 'l'
                                       : 'o';
    }
    names[name] = type;
  }
  closedir(dir);
  return names;
}

FolderFiles FilesIn(const std::string& folder) {
  FolderFiles files;
  for (const auto& [name, type] : NamesIn(folder)) {
    if (type == 'f') files[name] = ReadFile(folder + "/" + name);
  }
  return files;
}

void PrintTo(const Contents& contents, std::ostream* out) {
  if (contents.bytes.size() <= 40) {
    *out << '"' << contents.bytes << '"';
    return;
  }
  std::uint64_t digest = 14695981039346656037ull;  // FNV-1a
  for (unsigned char byte : contents.bytes) digest = (digest ^ byte) * 1099511628211ull;
  *out << "<" << contents.bytes.size() << " bytes, digest " << std::hex << digest << std::dec << ">";
}

// The winner is known by its contents, so the competitors' contents must differ: two with the
// winning bytes would count as two winners. With a="1" and b="2" both competing for c, finding "1"
// in c means that a must be gone and b must still hold "2".
void ExpectOneTookTheName(const FolderFiles& files, const std::string& name,
                          const FolderFiles& competitors) {
  const auto winner = files.find(name);
  ASSERT_NE(winner, files.end()) << "nobody took " << name;
  int winners = 0;
  for (const auto& [old_name, contents] : competitors) {
    if (winner->second == contents) {
      ++winners;
      EXPECT_EQ(files.count(old_name), 0u) << old_name << " took " << name << " and is still there";
    } else {
      const auto kept = files.find(old_name);
      ASSERT_NE(kept, files.end()) << old_name << " is gone";
      EXPECT_EQ(kept->second, contents) << old_name;
    }
  }
  EXPECT_EQ(winners, 1) << name << " holds none of the competitors";
}
