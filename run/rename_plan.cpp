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

void ApplyPlan(const RenamePlan& plan) {
  for (const PlanEntry& entry : plan.entries) {
    const char* old_name = OldName(plan, entry);
    if (entry.new_name.View() == old_name) continue;
    if (LeavesWorkingDirectory(entry.new_name.View())) continue;
    platform::RenameWithoutReplacing(old_name, entry.new_name.CString());
  }
}
