// Temporary folders and files for the tests, with names kept as raw bytes.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// A fresh folder below `parent`, removed with everything in it at the end.
class TempFolder {
 public:
  explicit TempFolder(const std::string& parent = DefaultParent());
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

  static std::string DefaultParent();

 private:
  std::string path_;
};

// Makes the folder the working directory for its lifetime.
class InFolder {
 public:
  explicit InFolder(const std::string& path);
  ~InFolder();
  InFolder(const InFolder&) = delete;
  InFolder& operator=(const InFolder&) = delete;

 private:
  int previous_;
};

void WriteFile(const std::string& path, std::string_view bytes);
std::string ReadFile(const std::string& path);

// Writes the file out and drops it from the page cache, so that the next
// read of it waits for the disk; false where that fails.
bool DropFromPageCache(const std::string& path);

// An access time long before any test file was made or changed: a reader
// that sets access times replaces it.
inline constexpr std::time_t kLongAgo = 978307200;  // 2001-01-01
// Sets the file's access time to kLongAgo, its modification time kept.
bool SetAccessTimeLongAgo(const std::string& path);

// A file's bytes. A failing comparison prints long ones as their size and a
// digest, so that it stays readable.
struct Contents {
  std::string bytes;
  Contents() = default;
  Contents(std::string b) : bytes(std::move(b)) {}  // NOLINT: implicit on purpose
  Contents(const char* b) : bytes(b) {}             // NOLINT
  friend bool operator==(const Contents&, const Contents&) = default;
};
void PrintTo(const Contents& contents, std::ostream* out);

// Every regular file directly in the folder, by exact name, with its bytes.
using FolderFiles = std::map<std::string, Contents>;
FolderFiles FilesIn(const std::string& folder);
// Every name the folder lists, "." and ".." left out, whatever its type.
std::map<std::string, char> NamesIn(const std::string& folder);

// Several files competed for `name`: exactly one of them bears it now, and
// every other still bears its old name, with its contents.
void ExpectOneTookTheName(const FolderFiles& files, const std::string& name,
                          const FolderFiles& competitors);
