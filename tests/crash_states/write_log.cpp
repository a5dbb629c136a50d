/*
 * Loads a block-write log whole into memory and indexes it by offset, without copying the written
 * data. Read fills the entries, and FindEnd then follows their offsets back into the same bytes,
 * so it needs a Read that succeeded. A Read that fails midway leaves the entries parsed so far in
 * place.
 */
#include "write_log.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

std::uint64_t Little64(const std::uint8_t* bytes) {
  std::uint64_t value = 0;
  // Starts at the last byte, the most significant: 01 02 and six zeros give 0x0201.
  for (int i = 7; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

}  // namespace

bool WriteLog::Read(const std::string& path, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (bytes.size() < 512 || Little64(bytes.data()) != 0x6a736677736872ULL || Little64(bytes.data() + 8) != 1) {
    error = path + ": no write log (its superblock's magic or version differs)";
    return false;
  }
  counted = Little64(bytes.data() + 16);
  // The top byte is widened first, since shifting it as an int could reach the sign bit.
  sector_size = bytes[24] | bytes[25] << 8 | bytes[26] << 16 | std::uint64_t{bytes[27]} << 24;
  if (sector_size < 32 || (sector_size & (sector_size - 1)) != 0) {
    error = path + ": a log sector size of " + std::to_string(sector_size);
    return false;
  }
  for (std::size_t at = sector_size; at + sector_size <= bytes.size();) {
    LogEntry entry;
    entry.sector = Little64(bytes.data() + at);
    entry.sectors = Little64(bytes.data() + at + 8);
    entry.flags = Little64(bytes.data() + at + 16);
    if (entry.sectors == 0 && entry.flags == 0) break;  // the first sector never written
    if (entry.flags & ~(kLogFlush | kLogFua | kLogDiscard | kLogMark)) {
      error = path + ": entry " + std::to_string(entries.size()) + " has unknown flags";
      return false;
    }
    entry.data = at + sector_size;
    // A discard's sector count is the range discarded, not data held in the log.
    const std::uint64_t data_sectors = entry.flags & kLogDiscard ? 0 : entry.sectors;
    if (entry.data + data_sectors * sector_size > bytes.size()) {
      error = path + ": entry " + std::to_string(entries.size()) + " runs past the log's end";
      return false;
    }
    // With 512-byte sectors, an 8-sector write at 512 has data at 1024 and the next entry at 5120.
    at = entry.data + data_sectors * sector_size;
    entries.push_back(entry);
  }
  if (entries.size() < counted) {
    error = path + ": " + std::to_string(entries.size()) + " entries, fewer than the superblock's " +
            std::to_string(counted);
    return false;
  }
  return true;
}

bool WriteLog::FindEnd(const std::string& marker) {
  // The member is the loop counter: it stays on the match, or equals the entry count if none is
  // found.
  for (run_end = 0; run_end < entries.size(); ++run_end) {
    const LogEntry& entry = entries[run_end];
    // The length test keeps the comparison inside this entry's data.
    if (entry.Writes() && !(entry.flags & kLogDiscard) && entry.sectors * sector_size >= marker.size() &&
        std::memcmp(bytes.data() + entry.data, marker.data(), marker.size()) == 0) {
      return true;
    }
  }
  return false;
}
