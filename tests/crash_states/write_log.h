// The log of a card's writes that qemu's blklogwrites filter keeps, in
// dm-log-writes' format: a superblock sector (magic, version, entry count,
// sector size), then per entry one sector of sector, sector count, flags and
// data length, followed by the written sectors (none for a flush or a
// discard). Each entry is one request the kernel sent, in the order they
// completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr std::uint64_t kLogFlush = 1, kLogFua = 2, kLogDiscard = 4, kLogMark = 8;

struct LogEntry {
  std::uint64_t sector = 0;   // in the log's sectors
  std::uint64_t sectors = 0;
  std::uint64_t flags = 0;
  std::size_t data = 0;       // where its sectors start in the log
  bool Writes() const { return sectors > 0 && !(flags & kLogMark); }
};

struct WriteLog {
  std::vector<std::uint8_t> bytes;
  std::vector<LogEntry> entries;
  std::uint64_t sector_size = 512;
  std::uint64_t counted = 0;  // the superblock's count: the entries up to the last flush, at least
  std::size_t run_end = 0;    // the entry that ended the run (see FindEnd)

  // The whole log; false (with `error`) for a file that is none. The entries
  // run to the log's end or its first empty entry sector: the superblock's
  // count is only brought up to date at a flush.
  bool Read(const std::string& path, std::string& error);

  // The first write whose data starts with `marker`: the machine writes it
  // past the file system's end once the run is over, so that the log's
  // entries after it (qemu's own flush as it closes the card) are told from
  // the run's. False where there is none.
  bool FindEnd(const std::string& marker);
};
