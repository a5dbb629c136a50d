// On exfat, which renames the driver rewrites in place, and which of those
// within one sector, so that they go unflushed until the flush at the end;
// the others are made moves.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace platform::posix {

class ListedExfatSets {
 public:
  ListedExfatSets() = default;
  // names_in_utf8: the card is mounted with names in UTF-8 (exfat's
  // iocharset=utf8, its default), so that a name's bytes give its length in
  // UTF-16, beyond ASCII too.
  explicit ListedExfatSets(bool names_in_utf8) : names_in_utf8_(names_in_utf8) {}

  // A regular file as readdir gave it, and its d_off (on exfat the byte after
  // the set's last entry).
  void Listed(std::string_view name, std::int64_t end) {
    const auto [where, added] = sets_.emplace(Key(name), Set{Entries(name), previous_end_, end});
    // Two sets the driver takes for one name (a card written elsewhere): a
    // rename by that name may rewrite either, so neither is judged.
    if (!added) where->second = kTwoSets;
    last_.assign(name);
    previous_end_ = end;
  }

  // Any other entry readdir gave (a folder, a link): where it ends bounds
  // where the next set begins. "." and ".." have no entries on exFAT, and the
  // driver gives them d_off 1 and 2, which are no places in the folder.
  void Skipped(std::string_view name, std::int64_t end) {
    if (name == "." || name == "..") return;
    previous_end_ = end;
    others_.insert(Key(name));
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
  // unless the mount's names are UTF-8 (their length in UTF-16 depends on the
  // mount's character set), and so is a name neither listed nor renamed to.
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
  // wrote for it. Rewritten in place within one sector, it begins where the
  // old set began and lies within it, in that sector: a later rename of it
  // (a case-only rename's second step) is judged as the old set was.
  // Otherwise (a move, or a set across two sectors) its place is not known.
  void Renamed(std::string_view old_name, std::string_view new_name) {
    Set renamed{Entries(new_name), kNotKnown, kNotKnown};
    const auto old_set = sets_.find(Key(old_name));
    if (RewrittenInOneSector(old_name, new_name)) {
      renamed.earliest_start = old_set->second.earliest_start;
      renamed.end = old_set->second.end;
    }
    // Two sets of one key stay unjudged: the other one keeps the key.
    if (old_set != sets_.end() && !old_set->second.two) sets_.erase(old_set);
    const auto [where, added] = sets_.emplace(Key(new_name), renamed);
    if (!added) where->second = kTwoSets;
  }

  // Whether the driver may take `name` for that of a listed entry (a file, a
  // folder), or of a file renamed since.
  bool MayBeListed(std::string_view name) const {
    const std::string key = Key(name);
    return sets_.contains(key) || others_.contains(key);
  }

  // A name longer than the set of `old_name` has entries for, ending in
  // `suffix`: renamed to it, the set must move to free entries. "" where no
  // name of 255 characters (and bytes) is so long, or the set is not known.
  std::string LongerName(std::string_view old_name, std::string_view new_name, std::string_view suffix) const {
    const auto set = sets_.find(Key(old_name));
    const std::int64_t new_units = Units(new_name), suffix_units = Units(suffix);
    if (set == sets_.end() || set->second.entries == kNotKnown || new_units == kNotKnown ||
        suffix_units == kNotKnown) {
      return "";
    }
    // One name entry more than the set has: 15 UTF-16 units for each, and one;
    // the padding in ASCII, a unit and a byte each. The set may hold more
    // entries than its name needs (vendor entries): more than all that lie
    // between the entry listed before it and its end, where a name can be so
    // long, or else more than its name's.
    const auto longer_than = [&](std::int64_t entries) {
      const std::int64_t padding = std::max<std::int64_t>(0, (entries - 2) * 15 + 1 - new_units - suffix_units);
      const bool fits = new_units + suffix_units + padding <= 255 &&
                        new_name.size() + suffix.size() + static_cast<std::size_t>(padding) <= 255;
      return fits ? padding : std::int64_t{-1};
    };
    const Set& known = set->second;
    std::int64_t padding = -1;
    if (known.earliest_start >= 0 && known.end > known.earliest_start) {
      padding = longer_than(std::max(known.entries, (known.end - known.earliest_start) / 32));
    }
    if (padding < 0) padding = longer_than(known.entries);
    if (padding < 0) return "";
    std::string longer(new_name);
    longer.append(static_cast<std::size_t>(padding), '-');
    longer.append(suffix);
    return longer;
  }

 private:
  static constexpr std::int64_t kNotKnown = -1;

  // exfat compares names through its up-case table, letter by letter, and
  // takes two names that differ only in case for one. Two names that may be
  // one to it get one key, so that neither is judged: ASCII letters fold,
  // and every character beyond ASCII is one mark, as are 'i' and 's' (an
  // up-case table may fold dotless i and long s to them).
  static std::string Key(std::string_view name) {
    std::string key;
    key.reserve(name.size());
    for (const char c : name) {
      const auto byte = static_cast<unsigned char>(c);
      if ((byte & 0xC0) == 0x80) continue;  // the rest of a character beyond ASCII
      char k = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : c;
      if (byte >= 0x80 || k == 'i' || k == 's') k = '\x01';
      key.push_back(k);
    }
    return key;
  }

  // The entries of a name's set: 2, and a name entry for each 15 UTF-16
  // units.
  std::int64_t Entries(std::string_view name) const {
    const std::int64_t units = Units(name);
    return units == kNotKnown ? kNotKnown : 2 + (units + 14) / 15;
  }

  // A name's length in UTF-16 units. Not known beyond ASCII unless the names
  // are UTF-8, nor for a name that is not strict UTF-8 (the driver refuses
  // it), nor for one ending in a dot or a space (the driver may strip those).
  std::int64_t Units(std::string_view name) const {
    if (name.empty() || name.back() == '.' || name.back() == ' ') return kNotKnown;
    std::int64_t units = 0;
    for (std::size_t at = 0; at < name.size();) {
      if (static_cast<unsigned char>(name[at]) < 0x80) {
        ++units;
        ++at;
        continue;
      }
      if (!names_in_utf8_) return kNotKnown;
      const int length = Utf8Length(name.substr(at));
      if (length == 0) return kNotKnown;
      units += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
      at += static_cast<std::size_t>(length);
    }
    return units;
  }

  // The length of the strict UTF-8 character at the start of `text` (no
  // overlong forms, no surrogates, nothing beyond U+10FFFF), as the kernel's
  // utf8_to_utf32 takes it; 0 where there is none.
  static int Utf8Length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
    const unsigned char lead = byte(0);
    if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
      if (!continuation(1) || !continuation(2)) return 0;
      if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) return 0;
      return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
      if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
      if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) return 0;
      return 4;
    }
    return 0;
  }

  struct Set {
    std::int64_t entries = kNotKnown;         // at least, as the name says
    std::int64_t earliest_start = kNotKnown;  // where the entry listed before it ends
    std::int64_t end = kNotKnown;             // its d_off
    bool two = false;                         // two sets bear names of this key
  };
  static constexpr Set kTwoSets{kNotKnown, kNotKnown, kNotKnown, true};
  bool names_in_utf8_ = false;
  std::unordered_map<std::string, Set> sets_;
  std::unordered_set<std::string> others_;  // the keys of the other entries listed
  std::int64_t previous_end_ = 0;
  std::string last_;
};

}  // namespace platform::posix
