#include "run/rename_plan.h"

#include "platform/platform.h"

void AddEntry(RenamePlan& plan, std::string_view old_name, const NewName& new_name) {
  plan.entries.push_back({plan.old_names.size(), new_name});
  plan.old_names.append(old_name);
  plan.old_names.push_back('\0');
}

const char* OldName(const RenamePlan& plan, const PlanEntry& entry) {
  return plan.old_names.c_str() + entry.old_name_offset;
}

bool LeavesWorkingDirectory(std::string_view name) {
  return name.find_first_of("/\\:") != std::string_view::npos;
}

namespace {

// COM and LPT take a digit, or a superscript one, two or three as the
// Windows code pages spell them.
bool IsPortNumber(char byte) {
  return (byte >= '0' && byte <= '9') || byte == '\xB9' || byte == '\xB2' || byte == '\xB3';
}

bool DiffersOnlyInLetterCase(std::string_view a, std::string_view b) {
  if (a == b || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

void RenameFile(const char* old_name, const char* new_name) {
  using platform::RenameResult;
  if (platform::RenameWithoutReplacing(old_name, new_name) != RenameResult::TargetExists) return;

  // The new name is taken. When it differs from the old one in letter case
  // alone and no entry is spelled exactly so, the file system ignores case
  // and the name answers for the file itself.
  if (!DiffersOnlyInLetterCase(old_name, new_name)) return;
  if (platform::HoldsExactName(new_name)) return;

  // Such a directory may refuse, or silently ignore, a rename onto the file's
  // own name; going through a temporary name changes the stored spelling.
  // Should the second step fail, the first is undone.
  const std::string temporary = std::string(new_name).append(kTemporarySuffix);
  if (platform::RenameWithoutReplacing(old_name, temporary.c_str()) != RenameResult::Done) return;
  if (platform::RenameWithoutReplacing(temporary.c_str(), new_name) == RenameResult::Done) return;
  platform::RenameWithoutReplacing(temporary.c_str(), old_name);
}

}  // namespace

bool IsReservedDeviceName(std::string_view name) {
  // Windows looks at the part before the first dot, trailing spaces ignored.
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string lower;
  for (char byte : stem) lower += LowerAscii(byte);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
         IsPortNumber(lower[3]);
}

void ApplyPlan(const RenamePlan& plan) {
  for (const PlanEntry& entry : plan.entries) {
    const char* old_name = OldName(plan, entry);
    if (entry.new_name.View() == old_name) continue;
    if (LeavesWorkingDirectory(entry.new_name.View())) continue;
    if (IsReservedDeviceName(entry.new_name.View())) continue;
    RenameFile(old_name, entry.new_name.CString());
  }
}
