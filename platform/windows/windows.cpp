// The run's operating-system services on Windows, through the wide-character
// functions. Every name is used as Windows stores it: the listing's names are
// handed to the run in WTF-8 and turned back exactly, and a file is reached
// through the \\?\ form of its full path, so that no name is ever parsed as a
// path: no ANSI call, whose best-fit conversion could spell a character of a
// name as a separator or a drive colon, sees one.
//
// Windows 95, 98 and Me have the wide-character functions only as stubs that
// fail with ERROR_CALL_NOT_IMPLEMENTED, and no names beyond the ANSI code
// page, so no best fit either. There the run goes through the ANSI functions:
// each name is the bytes the listing gave, relative to the working directory,
// never converted.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wtf8.h"

namespace platform {

struct Listing {
  HANDLE find;
  WIN32_FIND_DATAW data;
  WIN32_FIND_DATAA ansi_data;  // where the system has the ANSI functions only
  std::string name;  // data.cFileName in WTF-8, or ansi_data.cFileName as it stands
};

namespace {

// Set at the run's first wide call, when it answers ERROR_CALL_NOT_IMPLEMENTED.
bool ansi_only = false;

// Under Wine a Linux folder's link to a file is listed as a plain file (no
// reparse point), and a file opened through it is its target, wherever that
// lies; Wine's name of the opened file (NtQueryObject's ObjectNameInformation,
// \??\Z:\...) then names the target. So under Wine a file is passed
// over as a link where that name is not the folder's own followed by its
// name. GetFinalPathNameByHandleW gives the same, but Wine's gives nothing
// once the path passes 260 characters. Looked up, not imported: the program
// loads on systems that are not Wine, and there the question is not asked.
using ObjectNameFunction = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
ObjectNameFunction object_name_under_wine = nullptr;
std::wstring final_folder_path;  // ends in a backslash
// Wine's MoveFileW opens the old name, following a link, and renames what it
// opened: a link put in a file's place after NamesRegularFile looked would
// have its target moved into the folder. So under Wine the layer opens the
// file itself, tells it from a link on that handle, and renames it through
// the handle (SetFileInformationByHandle, Vista's, looked up too): Wine
// renames the path that handle was opened as, which is then the folder's own.
using SetInformationFunction = BOOL(WINAPI*)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, void*, DWORD);
SetInformationFunction set_information_under_wine = nullptr;

// The working directory as "\\?\C:\folder\" (or "\\?\UNC\server\share\"): a
// name appended to it is taken as it stands, never split at a separator or
// read as a device, its trailing dots and spaces kept, and the whole may pass
// 260 characters.
std::wstring folder_prefix;

bool FindWorkingDirectory() {
  const DWORD needed = GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return false;
  std::wstring folder(needed, L'\0');
  const DWORD length = GetCurrentDirectoryW(needed, folder.data());
  if (length == 0 || length >= needed) {
    if (length != 0) SetLastError(ERROR_BAD_LENGTH);  // the folder was moved meanwhile
    return false;
  }
  folder.resize(length);
  if (folder.starts_with(L"\\\\?\\")) {
    folder_prefix = folder;
  } else if (folder.starts_with(L"\\\\")) {
    folder_prefix = L"\\\\?\\UNC\\" + folder.substr(2);
  } else {
    folder_prefix = L"\\\\?\\" + folder;
  }
  if (!folder_prefix.ends_with(L'\\')) folder_prefix += L'\\';
  return true;
}

// False for bytes that no listed name or spelled name can be.
bool PathOf(const char* name, std::wstring& path) {
  std::wstring units;
  if (!DecodeWtf8(std::string_view(name), units) || units.empty()) return false;
  path = folder_prefix + units;
  return true;
}

// Whether a name the ANSI listing gave holds \, / or : outside its two-byte
// characters. Windows 95 lists none, but Wine lists a Linux folder's names
// through best fit, and a relative path so spelled reaches another folder or
// drive.
bool HoldsPathCharacter(std::string_view name) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '\\' || name[i] == '/' || name[i] == ':') return true;
    if (IsDBCSLeadByteEx(CP_ACP, static_cast<BYTE>(name[i]))) ++i;
  }
  return false;
}

DirectoryEntry EntryOf(Listing& listing) {
  DWORD attributes = 0;
  DWORD reparse_tag = 0;
  bool holds_separator = false;
  listing.name.clear();
  if (ansi_only) {
    attributes = listing.ansi_data.dwFileAttributes;
    reparse_tag = listing.ansi_data.dwReserved0;
    listing.name = listing.ansi_data.cFileName;
    holds_separator = HoldsPathCharacter(listing.name);
  } else {
    attributes = listing.data.dwFileAttributes;
    reparse_tag = listing.data.dwReserved0;
    const std::wstring_view name(listing.data.cFileName);
    AppendWtf8(name, listing.name);
    holds_separator = name.find_first_of(L"\\/") != std::wstring_view::npos;
  }
  EntryKind kind = EntryKind::File;
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    kind = EntryKind::Directory;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && reparse_tag == IO_REPARSE_TAG_SYMLINK) {
    kind = EntryKind::Other;  // links are left alone, as on every platform
  } else if (holds_separator) {
    // No Windows file system lets a name hold a separator, but Wine lists
    // a Linux folder's names as they stand, and appended to the folder's path
    // such a name reaches into a subfolder: it is no file of this folder.
    kind = EntryKind::Other;
  }
  return {listing.name.c_str(), kind};
}

// ObjectNameInformation: a UNICODE_STRING followed by its characters.
struct ObjectName {
  USHORT length;  // in bytes, no terminating zero
  USHORT maximum_length;
  const wchar_t* buffer;
};
constexpr int kObjectNameInformation = 1;

bool FinalPathOf(HANDLE handle, std::wstring& path) {
  // A name's length in bytes is a USHORT: 64 KiB hold any.
  static std::vector<ULONG_PTR> storage((sizeof(ObjectName) + 65536) / sizeof(ULONG_PTR) + 1);
  const auto size = static_cast<ULONG>(storage.size() * sizeof(ULONG_PTR));
  ULONG returned = 0;
  if (object_name_under_wine(handle, kObjectNameInformation, storage.data(), size, &returned) != 0) {
    return false;
  }
  const auto* name = reinterpret_cast<const ObjectName*>(storage.data());
  if (name->buffer == nullptr) return false;
  path.assign(name->buffer, name->length / sizeof(wchar_t));
  return !path.empty();
}

// Under Wine, asks once for what tells a listed link from a file.
void NoticeWine() {
  const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  if (ntdll == nullptr || GetProcAddress(ntdll, "wine_get_version") == nullptr) return;
  const FARPROC found = GetProcAddress(ntdll, "NtQueryObject");
  if (found == nullptr) return;
  const HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  const FARPROC set_information =
      kernel32 == nullptr ? nullptr : GetProcAddress(kernel32, "SetFileInformationByHandle");
  if (set_information == nullptr) return;
  object_name_under_wine = reinterpret_cast<ObjectNameFunction>(reinterpret_cast<void (*)()>(found));
  set_information_under_wine =
      reinterpret_cast<SetInformationFunction>(reinterpret_cast<void (*)()>(set_information));
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE folder = CreateFileW(folder_prefix.c_str(), 0, share, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  const bool found_folder = folder != INVALID_HANDLE_VALUE && FinalPathOf(folder, final_folder_path);
  if (folder != INVALID_HANDLE_VALUE) CloseHandle(folder);
  if (!found_folder) {
    object_name_under_wine = nullptr;  // no file can be told from a link: they are read as ever
    set_information_under_wine = nullptr;
    return;
  }
  if (!final_folder_path.ends_with(L'\\')) final_folder_path += L'\\';
}

// False under Wine for a file opened through a link, and for a file Wine
// gives no name of.
bool IsFileOfItsName(HANDLE file, const char* name) {
  if (object_name_under_wine == nullptr) return true;
  std::wstring units;
  if (!DecodeWtf8(std::string_view(name), units)) return false;
  std::wstring expected = final_folder_path + units;
  std::wstring path;
  if (!FinalPathOf(file, path)) return false;
  // Wine's final path drops the name's trailing dots and spaces.
  while (expected.size() > final_folder_path.size() && (expected.back() == L'.' || expected.back() == L' ')) {
    expected.pop_back();
  }
  return path == expected;
}

// The wide listing's first entry, or INVALID_HANDLE_VALUE with the error of
// the call that failed.
HANDLE StartWideListing(WIN32_FIND_DATAW& data) {
  if (!FindWorkingDirectory()) return INVALID_HANDLE_VALUE;
  return FindFirstFileW((folder_prefix + L"*").c_str(), &data);
}

HANDLE OpenFile(const char* name, DWORD access) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  if (ansi_only) {
    return CreateFileA(name, access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  std::wstring path;
  if (!PathOf(name, path)) return INVALID_HANDLE_VALUE;
  return CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

DWORD AttributesOf(const char* name) {
  if (ansi_only) return GetFileAttributesA(name);
  std::wstring path;
  return PathOf(name, path) ? GetFileAttributesW(path.c_str()) : INVALID_FILE_ATTRIBUTES;
}

// Whether the name, through FindFirstFile, lists as an entry of that very
// name that is no link. The name is a pattern to FindFirstFile, so another
// name matching it does not count.
bool ListsAsNoLink(const char* name) {
  if (ansi_only) {
    WIN32_FIND_DATAA data;
    const HANDLE find = FindFirstFileA(name, &data);
    if (find == INVALID_HANDLE_VALUE) return false;
    FindClose(find);
    return std::string_view(name) == data.cFileName && data.dwReserved0 != IO_REPARSE_TAG_SYMLINK;
  }
  std::wstring path;
  if (!PathOf(name, path)) return false;
  WIN32_FIND_DATAW data;
  const HANDLE find = FindFirstFileW(path.c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) return false;
  FindClose(find);
  return std::wstring_view(path).substr(folder_prefix.size()) == data.cFileName &&
         data.dwReserved0 != IO_REPARSE_TAG_SYMLINK;
}

RenameResult ResultOfError(DWORD error) {
  return (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS) ? RenameResult::TargetExists
                                                                       : RenameResult::Failed;
}

// Under Wine: the file opened, told from a link and renamed through one handle.
RenameResult RenameOpenedFile(const char* old_name, const std::wstring& old_path, const std::wstring& new_path) {
  const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  const HANDLE file =
      CreateFileW(old_path.c_str(), DELETE, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return RenameResult::Failed;
  if (!IsFileOfItsName(file, old_name)) {
    CloseHandle(file);
    return RenameResult::Failed;  // a link since NamesRegularFile looked: left alone
  }
  const std::size_t name_bytes = new_path.size() * sizeof(wchar_t);
  std::vector<unsigned char> storage(offsetof(FILE_RENAME_INFO, FileName) + name_bytes + sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(storage.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name_bytes);
  std::memcpy(info->FileName, new_path.c_str(), name_bytes + sizeof(wchar_t));
  const BOOL renamed =
      set_information_under_wine(file, FileRenameInfo, info, static_cast<DWORD>(storage.size()));
  const DWORD error = GetLastError();
  CloseHandle(file);
  return renamed ? RenameResult::Done : ResultOfError(error);
}

}  // namespace

void BeginRun() {
  // A card pulled out mid-run fails the call instead of opening a dialog.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

Listing* StartListing(DirectoryEntry& first) {
  auto* listing = new Listing{};
  listing->find = StartWideListing(listing->data);
  if (listing->find == INVALID_HANDLE_VALUE && GetLastError() == ERROR_CALL_NOT_IMPLEMENTED) {
    ansi_only = true;
    listing->find = FindFirstFileA("*.*", &listing->ansi_data);
  }
  if (listing->find == INVALID_HANDLE_VALUE) {
    delete listing;
    return nullptr;
  }
  if (!ansi_only) NoticeWine();
  first = EntryOf(*listing);
  return listing;
}

bool ContinueListing(Listing& listing, DirectoryEntry& next) {
  if (ansi_only ? !FindNextFileA(listing.find, &listing.ansi_data)
                : !FindNextFileW(listing.find, &listing.data)) {
    return false;
  }
  next = EntryOf(listing);
  return true;
}

void EndListing(Listing* listing) {
  FindClose(listing->find);
  delete listing;
}

bool ReadFileStart(const char* name, std::uint8_t* buffer, std::size_t size) {
  const HANDLE file = OpenFile(name, GENERIC_READ);
  if (file == INVALID_HANDLE_VALUE) return false;
  // Should anything but a disk file answer, its read could wait for ever.
  if (GetFileType(file) != FILE_TYPE_DISK || !IsFileOfItsName(file, name)) {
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
  // MoveFile fails when the target exists. The plan takes a change of
  // letter case alone through a temporary name.
  if (ansi_only) {
    if (MoveFileA(old_name, new_name)) return RenameResult::Done;
  } else {
    std::wstring old_path;
    std::wstring new_path;
    if (!PathOf(old_name, old_path) || !PathOf(new_name, new_path)) return RenameResult::Failed;
    if (set_information_under_wine != nullptr) return RenameOpenedFile(old_name, old_path, new_path);
    if (MoveFileW(old_path.c_str(), new_path.c_str())) return RenameResult::Done;
  }
  return ResultOfError(GetLastError());
}

// No flush: Windows mounts a removable card for quick removal by default,
// writing its changes through, and its drivers' order of writes has not been
// measured against a power cut.
void EndRenames() {}

// Windows keeps no order of its own for a program to choose: a first step
// is a rename like any other, and every rename is judged alike.
RenameResult RenameFirstStep(const char* old_name, const char* temporary) {
  return RenameWithoutReplacing(old_name, temporary);
}

bool RenameKeepsEntry(const char*, const char*) { return true; }

// Asked after a PlainRenameFailed only, which MoveFile never gives.
bool NameAnswers(const char* name) { return AttributesOf(name) != INVALID_FILE_ATTRIBUTES; }

bool NamesRegularFile(const char* name) {
  const DWORD attributes = AttributesOf(name);
  if (attributes == INVALID_FILE_ATTRIBUTES) return false;
  if ((attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) return false;
  // A reparse point: a link is left alone, as the scan leaves it. Under Wine,
  // where a link lists as a file, the rename itself tells it on the handle it
  // renames through (RenameOpenedFile).
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || ListsAsNoLink(name);
}

bool SpellsNamesInCodePage() { return true; }

bool BeginsTwoByteCharacter(std::uint8_t byte) { return IsDBCSLeadByteEx(CP_ACP, byte) != FALSE; }

// The title's bytes as the ANSI code page spells them, as MoveFileA spelled
// them when it took them: every title gets the name it always had.
bool SpellNewName(std::string_view name, std::string& spelled, std::string& characters) {
  characters.clear();
  if (!name.empty()) {
    const int size = static_cast<int>(name.size());
    const int count = MultiByteToWideChar(CP_ACP, 0, name.data(), size, nullptr, 0);
    if (count <= 0) return false;
    std::wstring units(static_cast<std::size_t>(count), L'\0');
    if (MultiByteToWideChar(CP_ACP, 0, name.data(), size, units.data(), count) != count) return false;
    AppendWtf8(std::wstring_view(units), characters);
  }
  if (ansi_only) {
    spelled.assign(name);  // MoveFileA takes the bytes
  } else {
    spelled = characters;
  }
  return true;
}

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
