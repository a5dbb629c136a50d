// The I/O floor of a run: the listing, one open, one read of 1024 bytes and
// one close per file, and the renames, with no decision of its own. The
// renames come as "old\0new\0" pairs from the file named by the argument.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv) {
  std::string renames;
  if (argc > 1) {
    std::ifstream list(argv[1], std::ios::binary);
    renames.assign(std::istreambuf_iterator<char>(list), std::istreambuf_iterator<char>());
  }
  DIR* dir = opendir(".");
  if (dir == nullptr) return 1;
  char buffer[1024];
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_type != DT_REG) continue;
    const int fd = open(entry->d_name, O_RDONLY);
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
    renameat2(AT_FDCWD, old_name, AT_FDCWD, new_name, RENAME_NOREPLACE);
  }
  return 0;
}
