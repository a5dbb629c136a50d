// On vfat, where the entries of the listed folder lie, so that a rename whose
// new entry the driver put inside one sector is flushed by that sector's one
// write, and only a rename that one write cannot put on the card whole is
// flushed with the folder too.
//
// The driver puts a new entry (its long-name slots, then its short entry) in
// the first run of free slots from the folder's start that holds it, and
// readdir tells where each entry begins: an entry's d_off is where the next
// entry given begins (its first slot), and the last one's the folder's end.
// Where a new entry lies is read from the folder after the rename (where the
// entry read before it says it begins); the slots kept here only say where to
// start reading, so a wrong guess costs a longer read, never a judgement.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::posix {

class VfatEntries {
 public:
  static constexpr std::int64_t kSlot = 32;
  // The smallest sector a FAT card has; a card of larger ones writes the
  // same entries in fewer writes.
  static constexpr std::int64_t kSector = 512;

  // A known entry's slots.
  struct Entry {
    std::int64_t start, end;  // its first slot, and the byte after its last at most
    std::int64_t fewest;      // slots it takes at least
    bool ambiguous = false;   // the name twice in the folder, in one letter case or two
    std::string name = {};    // as the listing gave it, or the rename
    bool renamed = false;     // a new entry of this run's, which the driver wrote from its inode
  };

  // Each entry readdir gave, in order, with its d_off. The root's "." and
  // ".." are made up by the driver, "." with d_off 1 and ".." with where the
  // first entry read begins (2 for the folder's start), past any free slots;
  // a subfolder's are its first two slots, one each.
  void Listed(std::string_view name, std::int64_t d_off) {
    if (name == "." || name == "..") {
      if (name == ".") subfolder_ = d_off == kSlot;
      if (subfolder_) Remember(name, Entry{d_off - kSlot, d_off, 1});
    } else {
      const std::int64_t start = previous_d_off_ < 0 ? -1 : Place(previous_d_off_);
      const Slots slots = SlotsOf(name);
      if (start < 0 || start % kSlot != 0 || d_off - start < slots.fewest * kSlot) {
        lost_ = true;  // not the places vfat gives: nothing is judged
      } else {
        Remember(name, Entry{start, std::min(start + slots.most * kSlot, d_off), slots.fewest});
      }
    }
    previous_d_off_ = d_off;
  }

  // The listing's end: the last d_off is the folder's size, which the
  // folder's fstat confirms when the renames begin (FolderSize).
  void ListingEnded() {
    folder_end_ = previous_d_off_ < 0 ? 0 : Place(previous_d_off_);
    if (folder_end_ % kSlot != 0 || folder_end_ > kLargestFolder) lost_ = true;
    if (lost_) return;
    slots_.assign(static_cast<std::size_t>(folder_end_ / kSlot), State::Unknown);
    starts_.assign(slots_.size(), false);
    for (const auto& [key, entry] : entries_) Occupy(entry.start, entry.fewest);
    for (auto& from : scan_from_) from = 0;
  }

  // A folder whose listing failed: nothing in it is judged.
  static VfatEntries Unknown() {
    VfatEntries entries;
    entries.lost_ = true;
    return entries;
  }

  // The folder's size as fstat gives it: first the listing's end, and after
  // a rename that grew the folder by clusters, its new end (zeroed slots).
  void FolderSize(std::int64_t size) {
    if (lost_) return;
    const bool first = !size_checked_;
    size_checked_ = true;
    if ((first ? size != folder_end_ : size < folder_end_) || size % kSlot != 0 || size > kLargestFolder) {
      lost_ = true;
      return;
    }
    slots_.resize(static_cast<std::size_t>(size / kSlot), State::Free);
    starts_.resize(slots_.size(), false);
    folder_end_ = size;
    if (grown_into_) Occupy(grown_into_->start, grown_into_->fewest);
    grown_into_.reset();
  }

  // Where to read the folder from to find the entry that a rename to this
  // name makes: the start of an entry that lies before the first run of
  // slots the new entry may take (for a name that fits 8.3, two where the
  // driver gave a name of its letter cases a long name), or the folder's
  // start; -1 where nothing in the folder is judged, so that no read is
  // needed. Not the start of the renamed file's old entry, which the rename
  // removed: read from there, the new entry may come first, with no entry
  // before it to tell where it begins. `old_slots_free`: the old entry was
  // removed before the new one was placed (two steps as one), which may then
  // lie in its slots.
  std::int64_t ReadFrom(std::string_view new_name, std::string_view old_name, bool old_slots_free = false) {
    if (lost_) return -1;
    std::int64_t fewest = SlotsOf(new_name).fewest;
    if (MayBeShortOnly(new_name) && long_names_[LetterCases(new_name)] == 1) fewest = 2;
    const std::size_t needed = static_cast<std::size_t>(std::min<std::int64_t>(fewest, kMostSlots));
    std::size_t& from = scan_from_[needed];
    std::size_t run = 0, first = slots_.size();
    for (std::size_t i = from; i < slots_.size(); ++i) {
      run = slots_[i] == State::Used ? 0 : run + 1;
      if (run == needed) {
        first = i + 1 - needed;
        break;
      }
    }
    if (first == slots_.size()) first -= run;  // the run that the folder's growth extends
    from = first;  // no run of as many open slots lies before it
    const auto old_entry = entries_.find(Key(old_name));
    const std::size_t removed =
        old_entry == entries_.end() ? slots_.size() : static_cast<std::size_t>(old_entry->second.start / kSlot);
    return StartBefore(old_slots_free ? std::min(first, removed) : first, removed);
  }

  // Whether the entry of this name is known, and lies inside one sector.
  bool InOneSector(std::string_view name) const {
    const auto entry = entries_.find(Key(name));
    return !lost_ && size_checked_ && entry != entries_.end() && !entry->second.ambiguous &&
           entry->second.start / kSector == (entry->second.end - 1) / kSector;
  }

  // What one write of the new entry's sector does for a rename: OneWrite,
  // the whole rename on the card, beside the old entry until its removal
  // (the new entry lies in the sector of its short entry, which the renamed
  // file's fsync writes with the clusters, inside the folder as it was, a
  // grown folder having zeroed slots to write too; and the old entry lies in
  // one sector, so that its removal, left for a later write, goes to the card
  // in one write: removed in two, between them its short entry could stand
  // without its slots, an alias of the old name). Split: all that but the new
  // entry, which lies across two sectors. Flush: anything else.
  enum class Judgement { OneWrite, Split, Flush };

  // Where reading found the new entry: its first slot (`start`), and where
  // the entry read after it begins or the folder ends (`next`); for a name
  // that fits 8.3, whether the driver gave it a long name (`long_name` 1, 0
  // for none, -1 not known).
  struct Found {
    std::int64_t start, next;
    int long_name = -1;
  };

  Judgement Judge(std::string_view old_name, std::string_view new_name, Found found) const {
    const Entry entry = NewEntry(new_name, found);
    const std::int64_t start = entry.start, end = entry.end;
    if (start < 0) return Judgement::Flush;
    const auto old_entry = entries_.find(Key(old_name));
    const bool old_in_one_sector = old_entry != entries_.end() && !old_entry->second.ambiguous &&
                                   old_entry->second.start / kSector == (old_entry->second.end - 1) / kSector;
    if (lost_ || !size_checked_ || end > folder_end_ || !old_in_one_sector) return Judgement::Flush;
    return start / kSector == (end - 1) / kSector ? Judgement::OneWrite : Judgement::Split;
  }

  // The rename made, as Judge judges it: the old entry's slots are free, the
  // new name's are taken.
  Judgement Renamed(std::string_view old_name, std::string_view new_name, Found found) {
    const Judgement judgement = Judge(old_name, new_name, found);
    if (MayBeShortOnly(new_name) && found.long_name >= 0) long_names_[LetterCases(new_name)] = found.long_name;
    Entry entry = NewEntry(new_name, found);
    if (judgement == Judgement::OneWrite) {
      written_sector_ = entry.start / kSector;
      removals_left_.push_back(entries_.find(Key(old_name))->second.start / kSector);
    }
    RenamedUnseen(old_name);
    if (entry.start < 0) return judgement;
    entry.renamed = true;
    Remember(new_name, entry);
    if (!lost_ && entry.end <= folder_end_) {
      Occupy(entry.start, entry.fewest);
      Open(entry.start + entry.fewest * kSlot, entry.end, State::Unknown);
    } else {
      grown_into_ = entry;  // its slots, once the folder's new size is known
    }
    return judgement;
  }

  // The order in which a rename's sectors go to the card where the file's
  // fsync alone does not put it there whole. The driver writes an inode's
  // entry into its sector, and that sector alone (fat_write_inode), before
  // the cache flush of the fsync: the fsync of a neighbour, an entry of the
  // folder whose short entry lies in a sector, writes that sector alone, its
  // own entry as it was (a neighbour is a new entry of this run's: see
  // NeighbourIn). So:
  // - a new entry across two sectors, its short entry in the second, has its
  //   first sector written by a neighbour before the file's fsync, the slots
  //   there no name by themselves; or, where that sector holds any of the old
  //   entry (whose removal would go first) or the folder grew (the
  //   neighbour's fsync writes the FAT, which would link the new cluster
  //   before its sector is on the card), right after it: the short entry
  //   stands a moment as an 8.3 alias beside the old name, never alone;
  // - an old entry across two sectors has, once the new entry is whole, the
  //   sector of its short entry written by a neighbour, unless the new
  //   entry's writes wrote it: the old name is gone, and its slots in the
  //   other sector are no name.
  // Where such a sector has no neighbour, or anything is not known, the
  // folder's fsync after the file's writes the rest, as for Flush.
  struct Neighbour {
    std::string name;
    std::int64_t read_from;  // where a read of the folder finds it again
    std::int64_t sector;     // which it writes
  };
  struct Order {
    bool judged = false;  // all below is known
    bool grown = false;   // the new entry reaches past the folder's end as it was: a new cluster
    std::int64_t new_short = -1;           // the sector of the new short entry, where that is sure
    std::int64_t new_first = -1;           // the new entry's first sector, where it lies across two
    std::optional<Neighbour> new_first_by;
    bool new_first_before = false;         // that write may go before the file's fsync
    std::int64_t old_sector = -1;          // the old entry's, where it lies in one
    std::int64_t old_short = -1;           // the sector of the old short entry, where the old entry lies across two
    std::optional<Neighbour> old_short_by;
    bool old_short_with_new = false;       // the new entry's writes write that sector
  };
  Order OrderOf(std::string_view old_name, std::string_view new_name, Found found) const {
    Order order;
    const Entry entry = NewEntry(new_name, found);
    const std::string old_key = Key(old_name), new_key = Key(new_name);
    const auto old_entry = entries_.find(old_key);
    if (lost_ || !size_checked_ || entry.start < 0 || old_entry == entries_.end() || old_entry->second.ambiguous) {
      return order;
    }
    const Entry& old = old_entry->second;
    const std::int64_t first = entry.start / kSector, last = (entry.end - 1) / kSector;
    const std::int64_t old_first = old.start / kSector, old_last = (old.end - 1) / kSector;
    if (last > first + 1 || old_last > old_first + 1) return order;  // three sectors
    order.grown = entry.end > folder_end_;
    order.new_short = ShortEntrySector(entry);
    if (last == first + 1) {
      order.new_first = first;
      order.new_first_by = NeighbourIn(first, old_key, new_key, old.start);
      const bool old_in_first = old.start < (first + 1) * kSector && old.end > first * kSector;
      order.new_first_before = order.new_first_by && !old_in_first && !order.grown && order.new_short == last;
    }
    if (old_first == old_last) {
      order.old_sector = old_first;
    } else {
      order.old_short = ShortEntrySector(old);
      if (order.old_short < 0) return order;
      order.old_short_with_new = order.old_short == order.new_short || order.old_short == order.new_first;
      if (!order.old_short_with_new) order.old_short_by = NeighbourIn(order.old_short, old_key, new_key, old.start);
    }
    order.judged = true;
    return order;
  }

  // The sector of the entry's short entry, wherever in its slots that may
  // be; -1 where it may lie in either of two.
  static std::int64_t ShortEntrySector(const Entry& entry) {
    if (entry.start < 0) return -1;
    const std::int64_t earliest = (entry.start + (entry.fewest - 1) * kSlot) / kSector;
    return earliest == (entry.end - kSlot) / kSector ? earliest : -1;
  }

  // The old entries' removals that renames judged OneWrite left in memory:
  // each goes to the card with the next write of its sector, the file's
  // fsync of a later rename whose new entry lies there among them.
  // FileFlushed: the last rename judged OneWrite had its file's fsync, which
  // wrote its new entry's sector. FolderFlushed: the folder's fsync wrote
  // them all.
  std::size_t RemovalsLeft() const { return removals_left_.size(); }
  void FileFlushed() {
    std::erase(removals_left_, written_sector_);
  }
  void FolderFlushed() { removals_left_.clear(); }
  // A rename put on the card in its Order: the sectors its writes wrote, and
  // the old entry's removal left in memory, in one sector.
  void Written(std::int64_t sector) { std::erase(removals_left_, sector); }
  void RemovalLeft(std::int64_t sector) { removals_left_.push_back(sector); }

  // The slots a new entry of this name takes, at most, as found: -1 for a
  // start that is no place.
  static Entry NewEntry(std::string_view new_name, Found found) {
    const std::int64_t start = Place(found.start);
    Slots slots = SlotsOf(new_name);
    if (found.long_name == 0) slots = {1, 1};
    if (found.long_name == 1) slots.fewest = std::max<std::int64_t>(slots.fewest, 2);
    if (start < 0 || start % kSlot != 0 || found.next - start < slots.fewest * kSlot) return Entry{-1, -1, 0};
    return Entry{start, std::min(start + slots.most * kSlot, found.next), slots.fewest};
  }

  // A rename made whose new entry was not found: the old entry's slots are
  // free, and the new name's place is not known.
  void RenamedUnseen(std::string_view old_name) {
    const auto old_entry = entries_.find(Key(old_name));
    if (old_entry == entries_.end()) return;
    const Entry entry = old_entry->second;
    entries_.erase(old_entry);
    if (lost_ || entry.ambiguous) return;
    const std::size_t first = static_cast<std::size_t>(entry.start / kSlot);
    if (first < starts_.size()) starts_[first] = false;
    Open(entry.start, entry.start + entry.fewest * kSlot, State::Free);
    Open(entry.start + entry.fewest * kSlot, entry.end, State::Unknown);
  }

  // The slots an entry of this name takes: a short entry, and a long-name
  // slot for each 13 UTF-16 units, which are between the name's characters
  // (UTF-8 as the mount's utf8 option reads it) and its bytes (a one-byte
  // character set). A name that fits 8.3 may have no long name at all.
  struct Slots {
    std::int64_t fewest, most;
  };
  static Slots SlotsOf(std::string_view name) {
    std::int64_t characters = 0;
    for (const char c : name) {
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++characters;
    }
    const std::int64_t bytes = static_cast<std::int64_t>(name.size());
    const std::int64_t fewest = MayBeShortOnly(name) ? 1 : 1 + (characters + 12) / 13;
    return {fewest, 1 + (bytes + 12) / 13};
  }

  // An 8.3 name of ASCII letters, digits and the marks short names allow:
  // the driver may store it with no long name.
  static bool MayBeShortOnly(std::string_view name) {
    const std::size_t dot = name.find('.');
    const std::string_view base = name.substr(0, dot);
    const std::string_view extension = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
    if (dot != std::string_view::npos && extension.empty()) return false;
    for (const char c : base) {
      if (!ShortNameCharacter(c)) return false;
    }
    for (const char c : extension) {
      if (!ShortNameCharacter(c)) return false;
    }
    return true;
  }

 private:
  enum class State : std::uint8_t { Unknown, Free, Used };
  static constexpr std::int64_t kLargestFolder = 65536 * kSlot;  // vfat's limit
  static constexpr std::int64_t kMostSlots = 21;                  // 255 UTF-16 units and a short entry

  // The start of the last known entry before slot `slot` but the one at
  // `removed`, or the folder's.
  std::int64_t StartBefore(std::size_t slot, std::size_t removed) const {
    for (std::size_t i = std::min(slot, starts_.size()); i-- > 0;) {
      if (starts_[i] && i != removed) return static_cast<std::int64_t>(i) * kSlot;
    }
    return 0;
  }

  // Of the entries this run's renames made but the renamed file's, the last
  // whose short entry lies in `sector`: the shortest read finds it again,
  // from the start of the entry before it (not the old entry's, which the
  // rename removed). Only those: the driver wrote their entries from their
  // inodes, so that a write of the inode rewrites them byte for byte; an
  // entry some other system wrote may hold dates the driver reads as others
  // (a date of 0, "not recorded", comes back as 1980-01-01; a month of 0 as
  // January), which the neighbour's write would change on the card.
  std::optional<Neighbour> NeighbourIn(std::int64_t sector, const std::string& old_key, const std::string& new_key,
                                       std::int64_t old_start) const {
    const Entry* nearest = nullptr;
    for (const auto& [key, known] : entries_) {
      if (!known.renamed || known.ambiguous || key == old_key || key == new_key) continue;
      if (ShortEntrySector(known) == sector && (nearest == nullptr || known.start > nearest->start)) nearest = &known;
    }
    if (nearest == nullptr) return std::nullopt;
    return Neighbour{nearest->name,
                     StartBefore(static_cast<std::size_t>(nearest->start / kSlot),
                                 static_cast<std::size_t>(old_start / kSlot)),
                     sector};
  }

  // A d_off below a slot's size is one of the root's made-up places.
  static std::int64_t Place(std::int64_t d_off) { return d_off < kSlot ? 0 : d_off; }

  // vfat looks names up without regard to the letter case of ASCII letters.
  static std::string Key(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }

  // Whether the driver gives an 8.3 name a long name too depends on the
  // mount's shortname option and on the letter cases in the name's base and
  // extension (shortname=mixed, the default, gives one to a name in lower
  // case): as it did for one name of these cases, it does for the next. Bit
  // 0: a lower-case letter in the base, 1: an upper-case one; 2 and 3: the
  // same in the extension.
  static std::size_t LetterCases(std::string_view name) {
    std::size_t cases = 0, shift = 0;
    for (const char c : name) {
      if (c == '.') shift = 2;
      if (c >= 'a' && c <= 'z') cases |= std::size_t{1} << shift;
      if (c >= 'A' && c <= 'Z') cases |= std::size_t{2} << shift;
    }
    return cases;
  }

  static bool ShortNameCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'()-@^_`{}~").find(c) != std::string_view::npos;
  }

  void Remember(std::string_view name, Entry entry) {
    entry.name = name;
    const auto [where, added] = entries_.emplace(Key(name), std::move(entry));
    if (!added) where->second.ambiguous = true;
  }

  // An entry of `slots` slots from `start` on.
  void Occupy(std::int64_t start, std::int64_t slots) {
    const std::size_t first = static_cast<std::size_t>(start / kSlot);
    for (std::size_t i = first; i < first + static_cast<std::size_t>(slots) && i < slots_.size(); ++i) {
      slots_[i] = State::Used;
    }
    if (first < starts_.size()) starts_[first] = true;
  }

  // Slots that may be free now: a run of open slots may begin up to a
  // longest entry before them.
  void Open(std::int64_t from, std::int64_t to, State state) {
    for (std::size_t i = static_cast<std::size_t>(from / kSlot); i < static_cast<std::size_t>(to / kSlot) &&
                                                                   i < slots_.size();
         ++i) {
      slots_[i] = state;
    }
    const std::size_t earliest = static_cast<std::size_t>(std::max<std::int64_t>(0, from / kSlot - kMostSlots));
    for (auto& scan_from : scan_from_) scan_from = std::min(scan_from, earliest);
  }

  std::int64_t previous_d_off_ = -1;
  std::int64_t folder_end_ = 0;
  bool lost_ = false;
  bool subfolder_ = false;
  bool size_checked_ = false;
  std::optional<Entry> grown_into_;
  std::vector<std::int64_t> removals_left_;  // the sector of each
  std::int64_t written_sector_ = -1;
  std::vector<State> slots_;
  std::vector<bool> starts_;  // where known entries begin
  std::size_t scan_from_[kMostSlots + 1] = {};  // for each length, no run of open slots lies before it
  int long_names_[16] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // by LetterCases
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace platform::posix
