// The run's operating-system services on Windows, through the ANSI
// functions: file names are bytes in the ANSI code page, never converted.
#include <windows.h>

#include <string>

#include "platform/platform.h"

namespace platform {

struct Listing {
  HANDLE find;
  WIN32_FIND_DATAA data;
};

namespace {

DirectoryEntry EntryOf(const WIN32_FIND_DATAA& data) {
  EntryKind kind = EntryKind::File;
  if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kind = EntryKind::Directory;
  } else if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
             data.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
    kind = EntryKind::Other;  // links are left alone, as on every platform
  }
  return {data.cFileName, kind};
}

}  // namespace

void BeginRun() {
  // A card pulled out mid-run fails the call instead of opening a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

Listing* StartListing(DirectoryEntry& first) {
  auto* listing = new Listing{};
  listing->find = FindFirstFileA("*.*", &listing->data);
  if (listing->find == INVALID_HANDLE_VALUE) {
    delete listing;
    return nullptr;
  }
  first = EntryOf(listing->data);
  return listing;
}

bool ContinueListing(Listing& listing, DirectoryEntry& next) {
  if (!FindNextFileA(listing.find, &listing.data)) return false;
  next = EntryOf(listing.data);
  return true;
}

void EndListing(Listing* listing) {
  FindClose(listing->find);
  delete listing;
}

bool ReadFileStart(const char* name, std::uint8_t* buffer, std::size_t size) {
  const HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  // A name such as CON opens a device, whose read could wait for ever.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    return false;
  }
  std::size_t filled = 0;
  while (filled < size) {
    DWORD got = 0;
    if (!ReadFile(file, buffer + filled, static_cast<DWORD>(size - filled), &got, nullptr) ||
        got == 0) {
      break;  // end of file, or a failure: what arrived is kept
    }
    filled += got;
  }
  CloseHandle(file);
  return true;
}

RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name) {
  // MoveFileA fails when the target exists. The plan takes a change of
  // letter case alone through a temporary name.
  if (MoveFileA(old_name, new_name)) return RenameResult::Done;
  const DWORD error = GetLastError();
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? RenameResult::TargetExists
                                                                       : RenameResult::Failed;
}

// No flush: Windows mounts a removable card for quick removal by default,
// writing its changes through, and its drivers' order of writes has not been
// measured against a power cut.
void EndRenames() {}

// Asked after a PlainRenameFailed only, which MoveFileA never gives.
bool NameAnswers(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

bool NamesRegularFile(const char* name) {
  const DWORD attributes = GetFileAttributesA(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return true;
  // A reparse point: a link is left alone, as the scan leaves it.
  WIN32_FIND_DATAA data;
  const HANDLE find = FindFirstFileA(name, &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return data.dwReserved0 != IO_REPARSE_TAG_SYMLINK;
}

bool SpellsNamesInCodePage() { return true; }

void WriteText(std::string_view text) {
  std::string console;
  for (char c : text) {
    if (c == '\n') console += '\r';
    console += c;
  }
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  std::string_view rest = console;
  while (!rest.empty()) {
    DWORD written = 0;
    if (!WriteFile(out, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) ||
        written == 0) {
      return;  // nowhere to write to: the run goes on without its messages
    }
    rest.remove_prefix(written);
  }
}

}  // namespace platform
