#include "run/rename_plan.h"

#include <algorithm>
#include <array>

#include "platform/platform.h"

void AddEntry(RenamePlan& plan, std::string_view old_name, const NewName& new_name) {
  plan.entries.push_back({plan.old_names.size(), new_name});
  plan.old_names.append(old_name);
  plan.old_names.push_back('\0');
}

const char* OldName(const RenamePlan& plan, const PlanEntry& entry) {
  return plan.old_names.c_str() + entry.old_name_offset;
}

namespace {

// FNV-1a: a digest of a name's bytes, as stored; no case folding.
std::uint64_t NameDigest(std::string_view name) {
  std::uint64_t digest = 14695981039346656037ull;
  for (const char byte : name) digest = (digest ^ static_cast<unsigned char>(byte)) * 1099511628211ull;
  return digest;
}

}  // namespace

void AddListedName(RenamePlan& plan, std::string_view name) {
  plan.listed_names.push_back(NameDigest(name));
}

void EndListedNames(RenamePlan& plan) {
  std::sort(plan.listed_names.begin(), plan.listed_names.end());
}

bool WasListed(const RenamePlan& plan, std::string_view name) {
  return std::binary_search(plan.listed_names.begin(), plan.listed_names.end(), NameDigest(name));
}

namespace {

// COM and LPT take a digit, or, where the name is spelled in UTF-8, a
// superscript one, two or three. As bytes of a code page (0xB9, 0xB2, 0xB3)
// those are superscripts under 1252 and its kin only (under 1250 they are
// ą ˛ ł, under 1251 № І і): the spelled name tells.
bool IsPortNumber(std::string_view rest, HighBytes high_bytes) {
  if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
  return high_bytes == HighBytes::KeptInUtf8 &&
         (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3");
}

// True when a file system that ignores letter case may take the two names
// for one: ASCII letters of another case, and, where both bytes are from 0x80
// up, letters beyond ASCII (CAFÉ and café in UTF-8, as Windows names are
// spelled), which no table of the plan's tells apart from other letters. A
// new name that merely may be the old one goes through the temporary name
// too, at the cost of one more rename.
bool MayDifferOnlyInLetterCase(std::string_view a, std::string_view b) {
  if (a == b || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool beyond_ascii = static_cast<unsigned char>(a[i]) >= 0x80 &&
                              static_cast<unsigned char>(b[i]) >= 0x80;
    if (!beyond_ascii && LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// A plain rename that failed where the file system cannot refuse a replacing
// rename by itself may have cost the file: fusefat drops the old name before
// it writes the new one, and on a full card then fails. True when the file
// system itself finds the file under none of the names it may bear.
bool FileLost(platform::RenameResult result, const char* name, const char* other_name = nullptr) {
  if (result != platform::RenameResult::PlainRenameFailed) return false;
  if (platform::NameAnswers(name)) return false;
  return other_name == nullptr || !platform::NameAnswers(other_name);
}

// The temporary name of a case-only rename. On an exFAT card the kernel's
// driver moves a file's entry set to free entries where the new name needs
// more of them (15 characters each), which no flush puts on the card in a
// safe order: a shorter name that fits where the set stands is taken there.
std::string TemporaryName(const char* old_name, const char* new_name) {
  std::string temporary = std::string(new_name).append(kTemporarySuffix);
  if (platform::RenameKeepsEntry(old_name, temporary.c_str())) return temporary;
  std::string shorter = std::string(new_name).append(kShortTemporarySuffix);
  return platform::RenameKeepsEntry(old_name, shorter.c_str()) ? shorter : temporary;
}

// False when the card lost the file.
bool RenameFile(const RenamePlan& plan, const char* old_name, const char* new_name) {
  using platform::RenameResult;
  // A change of letter case alone (or what may be one, beyond ASCII), when
  // the listing gave no entry spelled like the new name, goes through a
  // temporary name: where the file system ignores case the new name answers
  // for the file itself, and a direct rename may be refused, or reported done
  // with the spelling left as it was (Wine, some drivers), or carried out at
  // the cost of the file's contents (fusefat keeps the first cluster only); a
  // FUSE mount may even keep the file's other spelling cached once it has
  // been looked up, so the new spelling is not looked at first either. Should
  // another program have made a file of that spelling since the listing, the
  // second step finds it taken and the first is undone; where the file
  // system ignores case, that file answers for the old name too, and the
  // image keeps the temporary name, replacing nothing. Between the steps the
  // file bears the old name or the temporary one (on a file system that
  // ignores case, the old name answers for the new spelling too).
  if (MayDifferOnlyInLetterCase(old_name, new_name) && !WasListed(plan, new_name)) {
    std::string temporary = TemporaryName(old_name, new_name);
    RenameResult result = platform::RenameFirstStep(old_name, temporary.c_str());
    // Another program's "<new>.tmp" leaves the run's own longer name, which
    // on exFAT moves the set: a moment of risk rather than no rename at all.
    if (result == RenameResult::TargetExists && !temporary.ends_with(kTemporarySuffix)) {
      temporary = std::string(new_name).append(kTemporarySuffix);
      result = platform::RenameFirstStep(old_name, temporary.c_str());
    }
    if (result == RenameResult::Done) {
      result = platform::RenameWithoutReplacing(temporary.c_str(), new_name);
      if (result == RenameResult::Done) return true;
      if (FileLost(result, old_name, temporary.c_str())) return false;
      result = platform::RenameWithoutReplacing(temporary.c_str(), old_name);
    }
    return !FileLost(result, old_name, temporary.c_str());
  }
  return !FileLost(platform::RenameWithoutReplacing(old_name, new_name), old_name);
}

}  // namespace

bool IsReservedDeviceName(std::string_view name, HighBytes high_bytes) {
  // Windows looks at the part before the first dot, trailing spaces ignored.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  // Every device name is 3 letters, and a port's number one byte or two.
  if (stem.size() < 3 || stem.size() > 5) return false;
  char lower[5];
  for (std::size_t i = 0; i < stem.size(); ++i) lower[i] = LowerAscii(stem[i]);
  const std::string_view letters(lower, 3), rest(lower + 3, stem.size() - 3);
  if (rest.empty()) return letters == "con" || letters == "prn" || letters == "aux" || letters == "nul";
  return (letters == "com" || letters == "lpt") && IsPortNumber(rest, high_bytes);
}

namespace {

// The bytes no name may hold on FAT, exFAT or NTFS: control characters,
// DEL, and " * / : < > ? \ |.
constexpr std::array<bool, 128> kRefusedAscii = [] {
  std::array<bool, 128> refused{};
  for (int byte = 0; byte < 0x20; ++byte) refused[byte] = true;
  for (const char byte : std::string_view("\"*/:<>?\\|\x7F")) refused[static_cast<unsigned char>(byte)] = true;
  return refused;
}();

}  // namespace

bool IsPortableName(std::string_view name, HighBytes high_bytes, const LeadBytes& lead_bytes) {
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto byte = static_cast<unsigned char>(name[i]);
    if (byte < 0x80 ? kRefusedAscii[byte] : high_bytes == HighBytes::Refused) return false;
    // The second byte of a two-byte character may be 0x5C or 0x7C without
    // being a backslash or a bar (the katakana SO and PO under 932): the
    // character is judged once the platform has spelled it.
    if (lead_bytes[byte]) ++i;
  }
  return !IsReservedDeviceName(name, high_bytes);
}

void ApplyPlan(const RenamePlan& plan) {
  const HighBytes high_bytes =
      platform::SpellsNamesInCodePage() ? HighBytes::Kept : HighBytes::Refused;
  std::string new_name;
  std::string characters;
  for (const PlanEntry& entry : plan.entries) {
    const char* old_name = OldName(plan, entry);
    if (!IsPortableName(entry.new_name.View(), high_bytes, plan.title_lead_bytes)) continue;
    // The platform spells the new name the way its listing spells names
    // (UTF-8 on Windows), so that the two compare byte for byte: the same
    // name, a change of letter case, the listed names, the temporary name.
    // What the code page made of each character is judged again, in UTF-8:
    // a superscript digit after COM or LPT is one only where the code page
    // spells it so.
    if (!platform::SpellNewName(entry.new_name.View(), new_name, characters)) continue;
    if (new_name == old_name) continue;
    if (!IsPortableName(characters, HighBytes::KeptInUtf8)) continue;
    // Another program may have put a directory, a link or a pipe under the
    // old name since the scan read it: only the regular file is renamed.
    if (!platform::NamesRegularFile(old_name)) continue;
    // A card that lost a file in a failed rename loses another with every
    // rename it fails after (the full card fails them all): nothing more is
    // renamed in this run.
    if (!RenameFile(plan, old_name, new_name.c_str())) return;
  }
}
