// On exfat, which renames the driver rewrites in place, so that they go
// unflushed until the flush at the end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace platform::posix {

class ListedExfatSets {
 public:
  // A regular file as readdir gave it.
  void Listed(std::string_view name) {
    const auto [where, added] = sets_.emplace(Key(name), Entries(name));
    // Two sets the driver takes for one name (a card written elsewhere): a
    // rename by that name may rewrite either, so neither is judged.
    if (!added) where->second = kNotJudged;
  }

  // Whether exfat rewrites the renamed file's entry set in place: a set of a
  // file entry, a stream entry and a name entry for each 15 characters,
  // which the driver rewrites where it stands when the new name needs no more
  // entries than the set has. The set's sectors then hold the old name or
  // the new one, whenever they are written: left for the flush at the end,
  // they go out as a flush now would write them, the file entry's sector
  // first. A set may hold more entries than its name needs (vendor
  // entries), which only makes room. Names beyond ASCII are left out (their
  // length in UTF-16 depends on the mount's character set), and so is a name
  // not listed or renamed to.
  bool RewrittenInPlace(std::string_view old_name, std::string_view new_name) const {
    if (!IsAscii(new_name)) return false;
    const auto set = sets_.find(Key(old_name));
    return set != sets_.end() && set->second != kNotJudged && Entries(new_name) <= set->second;
  }

  // After a rename: the set bears the new name, with as many entries as the
  // driver wrote for it (a case-only rename's second step, from the
  // temporary name, is judged by the temporary name's set).
  void Renamed(std::string_view old_name, std::string_view new_name) {
    sets_.erase(Key(old_name));
    const auto [where, added] = sets_.emplace(Key(new_name), Entries(new_name));
    if (!added) where->second = kNotJudged;
  }

 private:
  static constexpr std::int64_t kNotJudged = -1;

  // exfat compares names through its up-case table: ASCII letters fold.
  static std::string Key(std::string_view name) {
    std::string key(name);
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
  }

  static bool IsAscii(std::string_view name) {
    for (const char c : name) {
      if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
  }

  // The entries of an ASCII name's set: 2, and a name entry for each 15
  // characters. Beyond ASCII the name is not judged.
  static std::int64_t Entries(std::string_view name) {
    if (!IsAscii(name)) return kNotJudged;
    return 2 + static_cast<std::int64_t>((name.size() + 14) / 15);
  }

  std::unordered_map<std::string, std::int64_t> sets_;
};

}  // namespace platform::posix
