// The rename plan on a card that ignores letter case and cannot refuse a
// replacing rename by itself, played by a fake platform whose renames follow
// a script: done, failed safely, or failed at the cost of the file, as
// fusefat fails them on a full card. Once a file is lost the plan asks for no
// other rename; a failure that keeps the file ends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "run/rename_plan.h"

namespace {

std::string LowerCase(std::string name) {
  for (char& byte : name) byte = LowerAscii(byte);
  return name;
}

// The card: each name in lower case -> its spelling and the file's contents.
struct Card {
  std::map<std::string, std::pair<std::string, std::string>> files;
  // One letter per rename asked, in order; the last one holds for every
  // rename after: 'd' done, 's' a plain rename that failed and kept the file,
  // 'l' one that failed and dropped it, 'f' a failure that the system
  // guarantees kept it (an exclusive rename refused).
  std::string script;
  int renames = 0;
  int questions = 0;  // NameAnswers calls
  // RenameKeepsEntry: a new name of at most this many bytes keeps the file's
  // entry where it stands, as an exFAT set holds so many characters.
  std::size_t kept_entry_holds = 255;
  std::vector<std::string> renamed_to;  // every new name asked for
};
Card card;

}  // namespace

namespace platform {

RenameResult RenameWithoutReplacing(const char* old_name, const char* new_name) {
  const char step = card.script[std::min<std::size_t>(card.renames++, card.script.size() - 1)];
  card.renamed_to.push_back(new_name);
  const auto old_file = card.files.find(LowerCase(old_name));
  if (old_file == card.files.end()) return RenameResult::Failed;
  if (card.files.contains(LowerCase(new_name))) return RenameResult::TargetExists;
  if (step == 'f') return RenameResult::Failed;
  if (step == 's') return RenameResult::PlainRenameFailed;
  const std::string contents = old_file->second.second;
  card.files.erase(old_file);
  if (step == 'l') return RenameResult::PlainRenameFailed;
  card.files[LowerCase(new_name)] = {new_name, contents};
  return RenameResult::Done;
}

RenameResult RenameFirstStep(const char* old_name, const char* temporary) {
  return RenameWithoutReplacing(old_name, temporary);
}

bool RenameKeepsEntry(const char*, const char* new_name) {
  return std::string_view(new_name).size() <= card.kept_entry_holds;
}

bool NameAnswers(const char* name) {
  ++card.questions;
  return card.files.count(LowerCase(name)) != 0;
}

bool NamesRegularFile(const char* name) { return card.files.count(LowerCase(name)) != 0; }

bool SpellsNamesInCodePage() { return false; }
bool SpellNewName(std::string_view name, std::string& spelled, std::string& characters) {
  spelled.assign(name);
  characters.assign(name);
  return true;
}

}  // namespace platform

namespace {

struct Case {
  const char* label;
  bool case_only;      // images "A.GB"... titled "a.gb"..., else "1.bin"... to "a.gb"...
  const char* script;  // see Card
  int renames;         // renames asked in all
  // What became of each of five images: 'n' its new name, 'o' its old name,
  // 't' the temporary name, 'x' lost.
  const char* outcome;
};

const Case kCases[] = {
    {"third_rename_loses_its_file", false, "ddl", 3, "nnxoo"},
    {"renames_that_keep_their_files", false, "dds", 5, "nnooo"},
    {"refusals", false, "ddf", 5, "nnooo"},
    {"case_only_first_step_loses", true, "l", 1, "xoooo"},
    {"case_only_second_step_loses", true, "dl", 2, "xoooo"},
    {"case_only_undo_loses", true, "dsl", 3, "xoooo"},
    {"case_only_steps_that_keep_their_files", true, "dss", 7, "toooo"},
    {"case_only_after_two_done", true, "dddds", 7, "nnooo"},
};

void PrintTo(const Case& test, std::ostream* out) { *out << test.label; }

class OnLosingCard : public testing::TestWithParam<Case> {};

TEST_P(OnLosingCard, RenamesNothingAfterAFileIsLost) {
  const Case& test = GetParam();
  card = Card{};
  card.script = test.script;
  RenamePlan plan;
  std::vector<std::string> old_names, new_names;
  for (char letter = 'a'; letter < 'f'; ++letter) {
    const std::string stem(1, letter);
    old_names.push_back(test.case_only ? std::string(1, static_cast<char>(letter - 'a' + 'A')) + ".GB"
                                       : std::to_string(letter - 'a') + ".bin");
    new_names.push_back(stem + ".gb");
    card.files[LowerCase(old_names.back())] = {old_names.back(), stem};
    AddListedName(plan, old_names.back());
  }
  EndListedNames(plan);
  for (std::size_t i = 0; i < old_names.size(); ++i) {
    NewName name;
    for (char byte : new_names[i]) name.bytes[name.length++] = byte;
    AddEntry(plan, old_names[i], name);
  }

  ApplyPlan(plan);

  EXPECT_EQ(card.renames, test.renames);
  std::string outcome;
  for (std::size_t i = 0; i < old_names.size(); ++i) {
    const std::string stem = new_names[i].substr(0, 1);
    const auto named = [&](const std::string& name) {
      const auto file = card.files.find(LowerCase(name));
      return file != card.files.end() && file->second.first == name && file->second.second == stem;
    };
    outcome += named(new_names[i])                               ? 'n'
               : named(old_names[i])                             ? 'o'
               : named(new_names[i] + std::string(kTemporarySuffix)) ? 't'
                                                                 : 'x';
  }
  EXPECT_EQ(outcome, test.outcome);
  if (std::string(test.script).find_first_of("sl") == std::string::npos) {
    EXPECT_EQ(card.questions, 0) << "the card asked about a name after a rename that cannot lose a file";
  }
}

std::string CaseName(const testing::TestParamInfo<Case>& info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Plan, OnLosingCard, testing::ValuesIn(kCases), CaseName);

// A case-only rename goes through "<new>.tikola-tmp", or through "<new>.tmp"
// where only that one keeps the file's entry where it stands (an exFAT set
// rewritten in place rather than moved); where neither does, the first. A
// file of another program's under "<new>.tmp" leaves the first.
TEST(TemporaryName, TheShorterOneOnlyWhereItAloneKeepsTheEntry) {
  const struct {
    std::size_t kept_entry_holds;
    bool short_one_taken;
    std::vector<std::string> renamed_to;
  } cases[] = {
      {255, false, {"space.gb.tikola-tmp", "space.gb"}},
      {15, false, {"space.gb.tmp", "space.gb"}},
      {12, false, {"space.gb.tmp", "space.gb"}},
      {11, false, {"space.gb.tikola-tmp", "space.gb"}},
      {15, true, {"space.gb.tmp", "space.gb.tikola-tmp", "space.gb"}},
      {255, true, {"space.gb.tikola-tmp", "space.gb"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kept_entry_holds << (c.short_one_taken ? ", .tmp taken" : ""));
    card = Card{};
    card.files["space.gb"] = {"SPACE.GB", "image"};
    if (c.short_one_taken) card.files["space.gb.tmp"] = {"space.gb.tmp", "another program's"};
    card.script = std::string(1, 'd');  // every rename done
    card.kept_entry_holds = c.kept_entry_holds;
    RenamePlan plan;
    AddListedName(plan, "SPACE.GB");
    EndListedNames(plan);
    NewName name;
    for (char byte : std::string("space.gb")) name.bytes[name.length++] = byte;
    AddEntry(plan, "SPACE.GB", name);
    ApplyPlan(plan);
    EXPECT_EQ(card.renamed_to, c.renamed_to);
    EXPECT_EQ(card.files.at("space.gb").first, "space.gb");
    EXPECT_EQ(card.files.size(), c.short_one_taken ? 2u : 1u);
  }
}

}  // namespace
