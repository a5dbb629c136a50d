// On exfat, which renames the driver rewrites in place, and which of those
// within one sector, so that they go unflushed until the flush at the end;
// the others are made moves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::posix {

class ListedExfatSets {
 public:
  // A regular file as readdir gave it, and its d_off (on exfat the byte after
  // the set's last entry).
  void Listed(std::string_view name, std::int64_t end) {
    const auto [where, added] = sets_.emplace(Key(name), Set{Entries(name), previous_end_, end});
    // Two sets the driver takes for one name (a card written elsewhere): a
    // rename by that name may rewrite either, so neither is judged.
    if (!added) where->second = Set{};
    last_.assign(name);
    previous_end_ = end;
  }

  // Any other entry readdir gave (a folder, a link): where it ends bounds
  // where the next set begins. "." and ".." have no entries on exFAT, and the
  // driver gives them d_off 1 and 2, which are no places in the folder.
  void Skipped(std::string_view name, std::int64_t end) {
    if (name != "." && name != "..") previous_end_ = end;
  }

  // The folder's last entry has no known place: the driver sets its d_off
  // from where the listing stopped, not from where its set ends.
  void ListingEnded() {
    const auto last = sets_.find(Key(last_));
    if (last != sets_.end()) last->second.earliest_start = last->second.end = kNotKnown;
  }

  // Whether exfat rewrites the renamed file's entry set where it stands: a
  // set of a file entry, a stream entry and a name entry for each 15
  // characters, which the driver rewrites in place when the new name needs no
  // more entries than the set has (a set may hold vendor entries beyond its
  // name's, which only makes more room). Names beyond ASCII are left out
  // (their length in UTF-16 depends on the mount's character set), and so
  // is a name neither listed nor renamed to.
  bool RewrittenInPlace(std::string_view old_name, std::string_view new_name) const {
    const auto set = sets_.find(Key(old_name));
    return set != sets_.end() && set->second.entries != kNotKnown && Entries(new_name) != kNotKnown &&
           Entries(new_name) <= set->second.entries;
  }

  // Whether that set, rewritten in place, lies inside one 512-byte sector (the
  // smallest an exFAT card has): that sector then goes to the card in one
  // write, the old name or the new one, whenever it is written. Across two,
  // the set is two writes under one checksum, and a cut between them leaves
  // a set that fsck deletes. The set begins after the entry listed before it
  // ends, and may begin earlier than its name's entries say (vendor
  // entries): it is judged in one sector only where that entry ends in the
  // same sector.
  bool RewrittenInOneSector(std::string_view old_name, std::string_view new_name) const {
    if (!RewrittenInPlace(old_name, new_name)) return false;
    const Set& set = sets_.find(Key(old_name))->second;
    constexpr std::int64_t kEntry = 32, kSector = 512;
    const std::int64_t latest_start = set.end - set.entries * kEntry;
    return set.earliest_start >= 0 && set.earliest_start <= latest_start &&
           set.earliest_start / kSector == (set.end - 1) / kSector;
  }

  // After a rename: the set bears the new name, with the entries the driver
  // wrote for it, at a place not known.
  void Renamed(std::string_view old_name, std::string_view new_name) {
    sets_.erase(Key(old_name));
    const auto [where, added] = sets_.emplace(Key(new_name), Set{Entries(new_name), kNotKnown, kNotKnown});
    if (!added) where->second = Set{};
  }

  // A name longer than the set of `old_name` has entries for, ending in
  // `suffix`: renamed to it, the set must move to free entries. "" where no
  // name of 255 characters is so long, or the set is not known.
  std::string LongerName(std::string_view old_name, std::string_view new_name, std::string_view suffix) const {
    const auto set = sets_.find(Key(old_name));
    if (set == sets_.end() || set->second.entries == kNotKnown || Entries(new_name) == kNotKnown) return "";
    // One name entry more than the set has: 15 characters for each, and one.
    const std::size_t shortest = static_cast<std::size_t>(set->second.entries - 2) * 15 + 1;
    const std::size_t length = std::max(shortest, new_name.size() + suffix.size());
    if (length > 255) return "";
    std::string longer(new_name);
    longer.append(length - new_name.size() - suffix.size(), '-');
    longer.append(suffix);
    return longer;
  }

 private:
  static constexpr std::int64_t kNotKnown = -1;

  // exfat compares names through its up-case table: ASCII letters fold.
  static std::string Key(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }

  // The entries of an ASCII name's set: 2, and a name entry for each 15
  // characters; not known beyond ASCII.
  static std::int64_t Entries(std::string_view name) {
    for (const char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return kNotKnown;
    }
    return 2 + static_cast<std::int64_t>((name.size() + 14) / 15);
  }

  struct Set {
    std::int64_t entries = kNotKnown;         // at least, as the name says
    std::int64_t earliest_start = kNotKnown;  // where the entry listed before it ends
    std::int64_t end = kNotKnown;             // its d_off
  };
  std::unordered_map<std::string, Set> sets_;
  std::int64_t previous_end_ = 0;
  std::string last_;
};

}  // namespace platform::posix
