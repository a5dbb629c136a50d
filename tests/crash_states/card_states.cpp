// card_states: the states a power cut can leave on a card, played from the
// log of a run's writes (write_log.h) on copies of the starting card, each
// read as Linux reads it (card_folder.h) and each image judged by its first
// cluster, which a rename keeps.
//
//   card_states --start CARD --log LOG --final CARD --images EXPECTED --work FOLDER
//               --helper SCRIPT [--jobs N] [--sample N] [--final-names FILE]
//               [--temporary ENDINGS]
//   card_states --start CARD --log LOG --prefix ENTRY --prefix-card CARD
//
// The second form writes one state, the log played up to ENTRY (as the
// report numbers them), to a card of its own, for a look with other tools.
// EXPECTED holds a line per image: sha256, old name, new name
// (tab-separated). SCRIPT is run on a state's file: `SCRIPT fsck KIND FILE`
// prints fsck's verdict (sound, both-names, orphan-slots, free-count, errors) and a line of
// its findings; `SCRIPT cross KIND FILE NAMES` prints how another reader's
// names differ from those in NAMES (nothing when they agree). KIND is fat32 or
// exfat. ENDINGS (".tikola-tmp .tmp" unless given) are the endings of the
// program's temporary names, space-separated. The report goes to standard
// output, its last line the figures that tests/release/crash_states.sh puts
// in its table.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "card_folder.h"
#include "write_log.h"

namespace {

// What the machine writes past the card's file system once the run is over.
constexpr const char* kEndMarker = "TIKOLA-VM end of the run";

struct Image {
  std::string old_name, new_name;
  std::uint32_t cluster = 0;
};

// One state: after log entry `entry` (a prefix), with `entry` missing from its
// epoch (the entries first..last), at "Done!" (after the last flush, `entry`)
// or at the log's end.
enum class Kind { Prefix, Missing, Done, Final };
struct State {
  Kind kind = Kind::Prefix;
  std::size_t entry = 0, first = 0, last = 0;
  std::uint64_t hash = 0;
};

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::Prefix: return "prefix";
    case Kind::Missing: return "missing";
    case Kind::Done: return "done";
    case Kind::Final: return "final";
  }
  return "";
}

// What a state holds.
struct Verdict {
  int lost = 0, stranded = 0, alias = 0;
  int renamed = 0;  // images under their new name alone
  std::string faults;  // the images lost, stranded or beside an alias, and their names
  std::string fsck, fsck_findings;
  std::string cross;   // how mtools or exfat-fuse read it otherwise ("" where they agree or were not asked)
  bool cross_checked = false;
};

std::string Fold(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return name;
}

// The names the run gives a file on its way to `new_name`: the new name, as
// many dashes as it takes to move an exFAT set (none elsewhere), and one of
// these endings (--temporary).
std::vector<std::string> temporary_endings = {".tikola-tmp", ".tmp"};

bool IsTemporary(const std::string& new_name, const std::string& name) {
  if (name.compare(0, new_name.size(), new_name) != 0) return false;
  for (const std::string& ending : temporary_endings) {
    if (name.size() < new_name.size() + ending.size() ||
        name.compare(name.size() - ending.size(), ending.size(), ending) != 0) {
      continue;
    }
    if (std::all_of(name.begin() + static_cast<std::ptrdiff_t>(new_name.size()),
                    name.end() - static_cast<std::ptrdiff_t>(ending.size()), [](char c) { return c == '-'; })) {
      return true;
    }
  }
  return false;
}

enum class Name { Old, New, Temporary, Other };
Name NameOf(const Image& image, const std::string& name) {
  if (name == image.new_name) return Name::New;
  if (name == image.old_name) return Name::Old;
  if (IsTemporary(image.new_name, name)) return Name::Temporary;
  // A case-only rename's two names fold alike: the exact spelling decides there.
  const std::string folded = Fold(name), folded_new = Fold(image.new_name), folded_old = Fold(image.old_name);
  if (folded == folded_new && folded_new != folded_old) return Name::New;
  if (folded == folded_old) return Name::Old;
  if (IsTemporary(folded_new, folded)) return Name::Temporary;
  return Name::Other;
}

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

void Judge(const Folder& folder, const std::vector<Image>& images, Verdict& verdict) {
  std::unordered_map<std::uint32_t, std::vector<const FolderEntry*>> by_cluster;
  for (const FolderEntry& entry : folder.entries) {
    if (entry.cluster != 0) by_cluster[entry.cluster].push_back(&entry);
  }
  int listed = 0;
  for (const Image& image : images) {
    const auto found = by_cluster.find(image.cluster);
    const std::vector<const FolderEntry*> none;
    const std::vector<const FolderEntry*>& entries = found == by_cluster.end() ? none : found->second;
    int own = 0;
    bool renamed = false;
    std::string names;
    for (const FolderEntry* entry : entries) {
      const Name name = NameOf(image, entry->name);
      own += name != Name::Other;
      renamed = renamed || name == Name::New;
      names.append(" \"").append(entry->name).append("\"");
    }
    verdict.renamed += renamed && entries.size() == 1;  // the rename whole: the old entry gone too
    std::string fault;
    if (entries.empty()) {
      ++verdict.lost;
      fault = "lost";
    } else if (own == 0) {
      ++verdict.stranded;
      fault = "stranded under" + names;
    } else if (own < static_cast<int>(entries.size())) {
      ++verdict.alias;
      fault = "beside an alias:" + names;
    } else {
      continue;  // under one of its names, or two (fsck.vfat's "share clusters", which it mends)
    }
    if (++listed <= 4) {
      verdict.faults += (verdict.faults.empty() ? "" : "; ") + Quoted(image.old_name) + " -> " +
                        Quoted(image.new_name) + " " + fault;
    }
  }
  if (listed > 4) verdict.faults += "; and " + std::to_string(listed - 4) + " more";
}

// Runs a command and returns its output's lines.
std::vector<std::string> Lines(const std::string& command) {
  std::vector<std::string> lines;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {"(could not run " + command + ")"};
  char line[4096];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  pclose(pipe);
  return lines;
}

std::string ShellWord(const std::string& word) {
  std::string quoted = "'";
  for (const char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 31;
  x *= 0x7fb5d329728ea185ULL;
  x ^= x >> 27;
  x *= 0x81dadef4bc2dd44dULL;
  return x ^ (x >> 33);
}

// A sector's share of a state's hash: the hash is the sum of these over the
// sectors that differ from the starting card, so that identical states,
// reached by different writes, are read and checked once.
std::uint64_t SectorHash(std::uint64_t sector, const std::uint8_t* bytes, std::size_t size) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ bytes[i]) * 0x100000001b3ULL;
  return Mix(h ^ Mix(sector + 1));
}

// The states, in one order for every process: the writes applied one by one
// to the working copy (a prefix state after each), each epoch's writes taken
// back one at a time where no later write of the epoch covers them.
class Walk {
 public:
  Walk(int fd, const WriteLog& log) : fd_(fd), log_(log), before_(log.entries.size()) {}

  bool Run(const std::function<void(const State&)>& visit) {
    const std::vector<LogEntry>& entries = log_.entries;
    const std::size_t count = log_.run_end;
    std::size_t last_flush = count;
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].flags & kLogFlush) last_flush = i;
    }
    if (last_flush == count) visit({Kind::Done, 0, 0, 0, hash_});
    std::size_t epoch = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (entries[i].Writes()) {
        if (!Apply(i)) return false;
        visit({Kind::Prefix, i, 0, 0, hash_});
      }
      if (i == last_flush) visit({Kind::Done, i, 0, 0, hash_});
      if ((entries[i].flags & kLogFlush) || i + 1 == count) {
        if (!VisitEpoch(epoch, i, visit)) return false;
        epoch = i + 1;
      }
    }
    visit({Kind::Final, count == 0 ? 0 : count - 1, 0, 0, hash_});
    return true;
  }

 private:
  const std::uint8_t* Data(std::size_t i) const {
    static const std::vector<std::uint8_t> zeros(1 << 20);
    const LogEntry& entry = log_.entries[i];
    return entry.flags & kLogDiscard ? zeros.data() : log_.bytes.data() + entry.data;
  }

  // Puts `bytes` over sectors [sector, sector + count), keeping the hash.
  bool Put(std::uint64_t sector, std::uint64_t count, const std::uint8_t* bytes, const std::uint8_t* was) {
    const std::size_t size = log_.sector_size;
    for (std::uint64_t k = 0; k < count; ++k) {
      hash_ += SectorHash(sector + k, bytes + k * size, size) - SectorHash(sector + k, was + k * size, size);
    }
    return pwrite(fd_, bytes, count * size, static_cast<off_t>(sector * size)) == static_cast<ssize_t>(count * size);
  }

  bool Apply(std::size_t i) {
    const LogEntry& entry = log_.entries[i];
    const std::size_t size = entry.sectors * log_.sector_size;
    if ((entry.flags & kLogDiscard) && size > (1 << 20)) return false;
    before_[i].resize(size);
    if (pread(fd_, before_[i].data(), size, static_cast<off_t>(entry.sector * log_.sector_size)) !=
        static_cast<ssize_t>(size)) {
      return false;
    }
    return Put(entry.sector, entry.sectors, Data(i), before_[i].data());
  }

  bool VisitEpoch(std::size_t first, std::size_t last, const std::function<void(const State&)>& visit) {
    std::unordered_map<std::uint64_t, std::size_t> last_writer;
    for (std::size_t i = first; i <= last; ++i) {
      const LogEntry& entry = log_.entries[i];
      if (!entry.Writes()) continue;
      for (std::uint64_t k = 0; k < entry.sectors; ++k) last_writer[entry.sector + k] = i;
    }
    const std::size_t size = log_.sector_size;
    for (std::size_t i = first; i <= last; ++i) {
      const LogEntry& entry = log_.entries[i];
      if (!entry.Writes() || (entry.flags & kLogFua)) continue;  // a FUA write is on the card once done
      std::vector<std::uint64_t> taken_back;
      for (std::uint64_t k = 0; k < entry.sectors; ++k) {
        if (last_writer[entry.sector + k] != i) continue;
        if (!Put(entry.sector + k, 1, before_[i].data() + k * size, Data(i) + k * size)) return false;
        taken_back.push_back(k);
      }
      visit({Kind::Missing, i, first, last, hash_});
      for (const std::uint64_t k : taken_back) {
        if (!Put(entry.sector + k, 1, Data(i) + k * size, before_[i].data() + k * size)) return false;
      }
    }
    return true;
  }

  int fd_;
  const WriteLog& log_;
  std::vector<std::vector<std::uint8_t>> before_;  // what each write covered before it
  std::uint64_t hash_ = 0;
};

// A sparse copy: the runs of zeros left as holes.
bool CopyCard(const std::string& from, const std::string& to) {
  const int in = open(from.c_str(), O_RDONLY);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0;
  const off_t size = ok ? lseek(in, 0, SEEK_END) : 0;
  ok = ok && ftruncate(out, size) == 0;
  std::vector<std::uint8_t> block(1 << 20);
  for (off_t at = 0; ok && at < size;) {
    const off_t data = lseek(in, at, SEEK_DATA);
    if (data < 0) break;  // holes to the end
    const ssize_t got = pread(in, block.data(), block.size(), data);
    ok = got > 0;
    if (ok && std::any_of(block.begin(), block.begin() + got, [](std::uint8_t b) { return b != 0; })) {
      ok = pwrite(out, block.data(), static_cast<std::size_t>(got), data) == got;
    }
    at = data + got;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// The first byte where two cards differ, or -1.
long long FirstDifference(const std::string& a, const std::string& b) {
  std::ifstream one(a, std::ios::binary), two(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  for (long long at = 0;; at += static_cast<long long>(x.size())) {
    one.read(x.data(), static_cast<std::streamsize>(x.size()));
    two.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (one.gcount() != two.gcount()) return at + std::min(one.gcount(), two.gcount());
    const auto differs = std::mismatch(x.begin(), x.begin() + one.gcount(), y.begin());
    if (differs.first != x.begin() + one.gcount()) return at + (differs.first - x.begin());
    if (one.gcount() == 0) return -1;
  }
}

// The first `count` entries of the log played on a copy of `start`.
bool Replay(const std::string& start, const WriteLog& log, std::size_t count, const std::string& card) {
  if (!CopyCard(start, card)) {
    std::fprintf(stderr, "cannot copy %s to %s\n", start.c_str(), card.c_str());
    return false;
  }
  const int fd = open(card.c_str(), O_RDWR);
  for (std::size_t i = 0; i < count && i < log.entries.size(); ++i) {
    const LogEntry& entry = log.entries[i];
    if (!entry.Writes()) continue;
    const std::size_t size = entry.sectors * log.sector_size;
    const std::vector<std::uint8_t> zeros(entry.flags & kLogDiscard ? size : 0);
    const std::uint8_t* data = entry.flags & kLogDiscard ? zeros.data() : log.bytes.data() + entry.data;
    if (pwrite(fd, data, size, static_cast<off_t>(entry.sector * log.sector_size)) != static_cast<ssize_t>(size)) {
      std::fprintf(stderr, "cannot write %s\n", card.c_str());
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}

struct Options {
  std::string start, log, final_card, images, work, helper, final_names;
  std::string prefix_card;        // with --prefix: the prefix state after entry `prefix_entry`, written there
  long long prefix_entry = -1;
  int jobs = 8, sample = 50;
};

class Checker {
 public:
  Checker(const Options& options, const std::vector<Image>& images, CardKind kind)
      : options_(options), images_(images), kind_(kind == CardKind::Fat32 ? "fat32" : "exfat") {}

  // The state in `file` (open as `fd`), read, judged and, when asked, checked by
  // fsck and another reader.
  Verdict Check(int fd, const std::string& file, bool fsck, bool cross) const {
    Verdict verdict;
    Card card;
    std::string error;
    Folder folder;
    if (card.Open(fd, error)) folder = card.ReadFolder("roms");
    Judge(folder, images_, verdict);
    if (!folder.found) verdict.faults = "(no folder roms) " + verdict.faults;
    // The helpers may touch the boot sector (fsck.vfat's dirty flag): it is put back.
    std::uint8_t boot[512];
    if (pread(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) return verdict;
    if (fsck) {
      const std::vector<std::string> lines = Lines(options_.helper + " fsck " + kind_ + " " + ShellWord(file));
      verdict.fsck = lines.empty() ? "(no verdict)" : lines[0];
      if (lines.size() > 1) verdict.fsck_findings = lines[1];
    }
    // mtools stops at a 0x00 entry, and exfat-fuse refuses the whole folder
    // for a wrong set or a stray entry, where Linux reads on: such states are
    // not compared.
    if (cross && folder.found && folder.entries_after_end == 0 && folder.unreadable_sets == 0 &&
        folder.stray_entries == 0) {
      const std::string names = file + ".names";
      WriteNames(folder, names);
      for (const std::string& line :
           Lines(options_.helper + " cross " + kind_ + " " + ShellWord(file) + " " + ShellWord(names))) {
        verdict.cross += (verdict.cross.empty() ? "" : " | ") + line;
      }
      verdict.cross_checked = true;
    }
    if (pwrite(fd, boot, sizeof boot, 0) != static_cast<ssize_t>(sizeof boot)) verdict.fsck = "(boot sector not put back)";
    return verdict;
  }

  static void WriteNames(const Folder& folder, const std::string& path) {
    std::vector<std::string> names;
    for (const FolderEntry& entry : folder.entries) names.push_back(entry.name);
    std::sort(names.begin(), names.end());
    std::ofstream out(path);
    for (const std::string& name : names) out << name << '\n';
  }

 private:
  const Options& options_;
  const std::vector<Image>& images_;
  std::string kind_;
};

std::string Escape(std::string text) {
  std::replace(text.begin(), text.end(), '\t', ' ');
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Worker `job` of `jobs`: the states whose hash falls to it, one line each
// (tab-separated: sequence, kind, entry, first, last, first time seen, lost,
// stranded, alias, renamed, fsck, findings, cross-checked, cross, faults,
// the state's hash).
bool RunWorker(const Options& options, const WriteLog& log, const Checker& checker, int job) {
  const std::string file = options.work + "/" + std::to_string(job) + ".img";
  const int fd = open(file.c_str(), O_RDWR);
  if (fd < 0) return false;
  std::ofstream out(options.work + "/" + std::to_string(job) + ".results");
  std::unordered_map<std::uint64_t, Verdict> seen;
  std::size_t sequence = 0;
  Walk walk(fd, log);
  const bool walked = walk.Run([&](const State& state) {
    const std::size_t number = sequence++;
    if (Mix(state.hash) % static_cast<std::uint64_t>(options.jobs) != static_cast<std::uint64_t>(job)) return;
    auto known = seen.find(state.hash);
    const bool first = known == seen.end();
    if (first) {
      const bool cross = (Mix(state.hash) >> 16) % static_cast<std::uint64_t>(options.sample) == 0;
      known = seen.emplace(state.hash, checker.Check(fd, file, true, cross)).first;
    }
    Verdict v = known->second;
    v.cross_checked = first && v.cross_checked;
    if (state.kind == Kind::Final) {  // always read by the other reader too, and said where it could not be
      const Verdict crossed = checker.Check(fd, file, false, true);
      v.cross_checked = crossed.cross_checked;
      v.cross = crossed.cross_checked ? crossed.cross : "not compared: entries past a 0x00 entry, unreadable sets or stray entries";
    }
    out << number << '\t' << KindName(state.kind) << '\t' << state.entry << '\t' << state.first << '\t' << state.last
        << '\t' << first << '\t' << v.lost << '\t' << v.stranded << '\t' << v.alias << '\t' << v.renamed << '\t'
        << Escape(v.fsck) << '\t' << Escape(v.fsck_findings) << '\t' << v.cross_checked << '\t'
        << Escape(v.cross) << '\t' << Escape(v.faults) << '\t' << state.hash << '\n';
  });
  close(fd);
  return walked && out.good();
}

struct Row {
  std::size_t number = 0, entry = 0, first = 0, last = 0;
  std::string kind, fsck, findings, cross, faults;
  int fresh = 0, lost = 0, stranded = 0, alias = 0, renamed = 0, cross_checked = 0;
  std::uint64_t hash = 0;
};

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, '\t')) fields.push_back(field);
  if (!line.empty() && line.back() == '\t') fields.push_back("");
  return fields;
}

std::string Sectors(const WriteLog& log, std::size_t i) {
  const LogEntry& entry = log.entries[i];
  return "sectors " + std::to_string(entry.sector) + "+" + std::to_string(entry.sectors);
}

int Usage() {
  std::fprintf(stderr,
               "usage: card_states --start CARD --log LOG --final CARD --images EXPECTED --work FOLDER\n"
               "                   --helper SCRIPT [--jobs N] [--sample N] [--final-names FILE]\n"
               "                   [--temporary ENDINGS]\n"
               "       card_states --start CARD --log LOG --prefix ENTRY --prefix-card CARD\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i], value = argv[i + 1];
    if (name == "--start") options.start = value;
    else if (name == "--log") options.log = value;
    else if (name == "--final") options.final_card = value;
    else if (name == "--images") options.images = value;
    else if (name == "--work") options.work = value;
    else if (name == "--helper") options.helper = value;
    else if (name == "--final-names") options.final_names = value;
    else if (name == "--jobs") options.jobs = std::max(1, std::atoi(value.c_str()));
    else if (name == "--sample") options.sample = std::max(1, std::atoi(value.c_str()));
    else if (name == "--temporary") {
      std::stringstream endings(value);
      temporary_endings.clear();
      for (std::string ending; endings >> ending;) temporary_endings.push_back(ending);
    }
    else if (name == "--prefix") options.prefix_entry = std::atoll(value.c_str());
    else if (name == "--prefix-card") options.prefix_card = value;
    else return Usage();
  }
  const bool one_state = options.prefix_entry >= 0 && !options.prefix_card.empty();
  if (argc % 2 == 0 || options.start.empty() || options.log.empty() ||
      (!one_state && (options.final_card.empty() || options.images.empty() || options.work.empty() ||
                      options.helper.empty()))) {
    return Usage();
  }
  std::string error;
  WriteLog log;
  if (!log.Read(options.log, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  if (!log.FindEnd(kEndMarker)) {
    std::fprintf(stderr, "%s: no end of the run (\"%s\") logged\n", options.log.c_str(), kEndMarker);
    return 1;
  }
  if (log.sector_size != 512) {
    std::fprintf(stderr, "a log of %llu-byte sectors: the card's are 512\n", static_cast<unsigned long long>(log.sector_size));
    return 1;
  }

  // One prefix state, for a look at it with other tools.
  if (options.prefix_entry >= 0) {
    return Replay(options.start, log, static_cast<std::size_t>(options.prefix_entry) + 1, options.prefix_card) ? 0 : 1;
  }

  // The images, found on the starting card by their old names.
  const int start_fd = open(options.start.c_str(), O_RDONLY);
  Card start;
  if (start_fd < 0 || !start.Open(start_fd, error)) {
    std::fprintf(stderr, "%s: %s\n", options.start.c_str(), start_fd < 0 ? "cannot open" : error.c_str());
    return 1;
  }
  const Folder start_folder = start.ReadFolder("roms");
  std::vector<Image> images;
  std::ifstream expected(options.images);
  for (std::string line; std::getline(expected, line);) {
    const std::vector<std::string> fields = Split(line);
    if (fields.size() < 3) continue;
    Image image{fields[1], fields[2], 0};
    for (const FolderEntry& entry : start_folder.entries) {
      if (entry.name == image.old_name) image.cluster = entry.cluster;
    }
    if (image.cluster == 0) {
      std::fprintf(stderr, "%s: no \"%s\" in roms\n", options.start.c_str(), image.old_name.c_str());
      return 1;
    }
    images.push_back(image);
  }
  close(start_fd);
  const Checker checker(options, images, start.kind());
  const std::string replayed = options.work + "/replay.img";
  if (mkdir(options.work.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "%s: cannot make it\n", options.work.c_str());
    return 1;
  }

  // The whole log on a copy of the starting card gives the final card.
  if (!Replay(options.start, log, log.entries.size(), replayed)) return 1;
  const long long difference = FirstDifference(replayed, options.final_card);
  if (difference < 0) {
    std::printf("replay: the final card\n");
  } else {
    std::printf("replay: differs from the final card at byte %lld (sector %lld)\n", difference, difference / 512);
  }
  unlink(replayed.c_str());
  if (!options.final_names.empty()) {
    const int fd = open(options.final_card.c_str(), O_RDONLY);
    Card card;
    if (fd >= 0 && card.Open(fd, error)) Checker::WriteNames(card.ReadFolder("roms"), options.final_names);
    if (fd >= 0) close(fd);
  }

  // The states, in parallel: each worker on its own copy of the starting card.
  std::vector<pid_t> workers;
  for (int job = 0; job < options.jobs; ++job) {
    if (!CopyCard(options.start, options.work + "/" + std::to_string(job) + ".img")) {
      std::fprintf(stderr, "cannot copy %s\n", options.start.c_str());
      return 1;
    }
  }
  std::fflush(stdout);
  for (int job = 0; job < options.jobs; ++job) {
    const pid_t pid = fork();
    if (pid == 0) _exit(RunWorker(options, log, checker, job) ? 0 : 1);
    workers.push_back(pid);
  }
  bool workers_ok = true;
  for (const pid_t pid : workers) {
    int status = 0;
    workers_ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && workers_ok;
  }
  if (!workers_ok) {
    std::fprintf(stderr, "a worker failed: the card copies in %s could not be read or written\n", options.work.c_str());
    return 1;
  }
  std::vector<Row> rows;
  for (int job = 0; job < options.jobs; ++job) {
    std::ifstream in(options.work + "/" + std::to_string(job) + ".results");
    for (std::string line; std::getline(in, line);) {
      const std::vector<std::string> f = Split(line);
      if (f.size() < 16) continue;
      Row row;
      row.number = std::stoul(f[0]);
      row.kind = f[1];
      row.entry = std::stoul(f[2]);
      row.first = std::stoul(f[3]);
      row.last = std::stoul(f[4]);
      row.fresh = std::stoi(f[5]);
      row.lost = std::stoi(f[6]);
      row.stranded = std::stoi(f[7]);
      row.alias = std::stoi(f[8]);
      row.renamed = std::stoi(f[9]);
      row.fsck = f[10];
      row.findings = f[11];
      row.cross_checked = std::stoi(f[12]);
      row.cross = f[13];
      row.faults = f[14];
      row.hash = std::stoull(f[15]);
      rows.push_back(row);
    }
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });

  // The report: a line per faulty state, then the figures.
  std::size_t writes = 0, flushes = 0;
  for (std::size_t i = 0; i < log.run_end; ++i) {
    const LogEntry& entry = log.entries[i];
    writes += entry.Writes();
    flushes += (entry.flags & kLogFlush) != 0;
  }
  int prefix = 0, p_lost = 0, p_stranded = 0, p_alias = 0, missing = 0, m_lost = 0, m_stranded = 0, m_alias = 0;
  int fsck_errors = 0, fsck_both = 0, fsck_free = 0, fsck_orphans = 0, at_done = 0, renamed = 0, distinct = 0, crossed = 0;
  std::set<std::uint64_t> faulty[6];  // distinct states: prefix lost, stranded, alias; the same one missing
  for (const Row& row : rows) {
    const int base = row.kind == "prefix" ? 0 : row.kind == "missing" ? 3 : -1;
    if (base >= 0 && row.lost > 0) faulty[base].insert(row.hash);
    if (base >= 0 && row.stranded > 0) faulty[base + 1].insert(row.hash);
    if (base >= 0 && row.alias > 0) faulty[base + 2].insert(row.hash);
    distinct += row.fresh;
    crossed += row.cross_checked;
    std::string where;
    if (row.kind == "prefix") {
      ++prefix;
      p_lost += row.lost > 0;
      p_stranded += row.stranded > 0;
      p_alias += row.alias > 0;
      where = "prefix after #" + std::to_string(row.entry) + " (" + Sectors(log, row.entry) + ")";
    } else if (row.kind == "missing") {
      ++missing;
      m_lost += row.lost > 0;
      m_stranded += row.stranded > 0;
      m_alias += row.alias > 0;
      where = "missing #" + std::to_string(row.entry) + " (" + Sectors(log, row.entry) + ") of epoch #" +
              std::to_string(row.first) + "-#" + std::to_string(row.last);
    } else if (row.kind == "done") {
      at_done = row.renamed;
      where = "at \"Done!\" (after flush #" + std::to_string(row.entry) + ")";
    } else {
      renamed = row.renamed;
      where = "final";
    }
    if (row.kind == "prefix" || row.kind == "missing") {
      fsck_errors += row.fsck == "errors";
      fsck_both += row.fsck == "both-names";
      fsck_free += row.fsck == "free-count";
      fsck_orphans += row.fsck == "orphan-slots";
    }
    if (row.lost + row.stranded + row.alias > 0) {
      std::printf("%s: lost %d, stranded %d, alias beside %d: %s\n", where.c_str(), row.lost, row.stranded, row.alias,
                  row.faults.c_str());
    }
    if (row.fresh && row.fsck == "errors") std::printf("%s: fsck errors: %s\n", where.c_str(), row.findings.c_str());
    if (!row.cross.empty()) std::printf("cross: %s: %s\n", where.c_str(), row.cross.c_str());
  }
  std::printf("the run's writes: entries #0-#%zu; after its end (#%zu), %zu more\n", log.run_end - 1, log.run_end,
              log.entries.size() - log.run_end - 1);
  std::printf("distinct states: prefix lost %zu, stranded %zu, alias beside %zu; one missing lost %zu, stranded %zu, "
              "alias beside %zu\n", faulty[0].size(), faulty[1].size(), faulty[2].size(), faulty[3].size(),
              faulty[4].size(), faulty[5].size());
  std::printf("%d distinct states of %zu, %d of them read by the other reader too\n", distinct, rows.size(), crossed);
  std::printf("%zu %zu %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d\n", writes, flushes, renamed, prefix, p_lost,
              p_stranded, p_alias, missing, m_lost, m_stranded, m_alias, fsck_errors, fsck_both, fsck_free, at_done,
              distinct, fsck_orphans);
  return 0;
}
