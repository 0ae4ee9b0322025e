// The README's menu table against the program's menus (twk_command_rows --check): the menus of
// both bars, the bars that carry each, and the rooms whose binding blocks bind its rows; every
// planted difference is named, and --write's table gives the README back.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "CommandTable.h"
#include "ReadmeMenus.h"
#include "TestFolder.h"
#include "TestPaths.h"

namespace fs = std::filesystem;

namespace {

std::string readmeText() {
  std::ifstream in(TWK_IN_SOURCE("README.md"), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<TW_README_MENU> programMenus() {
  std::map<std::string, std::string> rooms;
  std::vector<TW_README_MENU> menus;
  std::string error;
  EXPECT_TRUE(TW_BindingBlockRooms(TWK_SOURCE_DIR, &rooms, &error)) << error;
  EXPECT_TRUE(TW_ProgramMenus(rooms, &menus, &error)) << error;
  return menus;
}

const TW_README_MENU* menuNamed(const std::vector<TW_README_MENU>& menus, const std::string& name) {
  for (const TW_README_MENU& m : menus)
    if (m.name == name) return &m;
  return nullptr;
}

// The README's line of a menu's row in the table, with its line break.
std::string rowOf(const std::string& readme, const std::string& menu) {
  const size_t from = readme.find("\n| " + menu + " | ");
  if (from == std::string::npos) return {};
  return readme.substr(from + 1, readme.find('\n', from + 1) - from);
}

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  const size_t at = text.find(what);
  EXPECT_NE(at, std::string::npos) << what;
  if (at != std::string::npos) text.replace(at, what.size(), with);
  return text;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::string differences(const std::string& readme, const std::vector<TW_README_MENU>& program) {
  std::vector<TW_README_MENU> written;
  std::string error;
  EXPECT_TRUE(TW_ReadmeMenuTable(readme, &written, &error)) << error;
  return joined(TW_MenuTableDifferences(written, program));
}

bool holds(const std::vector<std::string>& rooms, const std::string& room) {
  return std::find(rooms.begin(), rooms.end(), room) != rooms.end();
}

// The rooms come from the blocks that bound the rows: the menus the README once told wrong stand
// where their rows are bound.
TEST(ReadmeMenus, EachMenuNamesTheRoomsThatBindItsRows) {
  const std::vector<TW_README_MENU> menus = programMenus();
  const struct {
    const char* menu;
    const char* bars;
    std::vector<std::string> rooms;    // some of its rooms
    std::vector<std::string> noRooms;  // rooms that bind none of its rows
  } cases[] = {
      {"AI\\DL", "document window", {"app/segmentation/brain/", "app/segmentation/breast/"}, {"app/commands/"}},
      {"Applications", "main frame", {"app/batch/"}, {"app/commands/"}},
      {"Edit", "document window", {"app/program/"}, {"app/commands/", "app/display/"}},
      {"View", "both", {"app/program/"}, {"app/display/"}},
      {"Workflows", "both", {"app/registration/", "app/batch/", "app/segmentation/brain/"}, {"app/commands/"}},
      {"Measure", "document window", {"app/registration/"}, {"app/commands/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.menu);
    const TW_README_MENU* m = menuNamed(menus, c.menu);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->bars, c.bars);
    for (const std::string& room : c.rooms) EXPECT_TRUE(holds(m->rooms, room)) << room;
    for (const std::string& room : c.noRooms) EXPECT_FALSE(holds(m->rooms, room)) << room;
  }
  // Every menu of the two bars once, a document window's in its bar's order first.
  std::vector<std::string> names, bars = TW_MenuBarMenus(true);
  for (const TW_README_MENU& m : menus) names.push_back(m.name);
  for (const std::string& name : TW_MenuBarMenus(false))
    if (std::find(bars.begin(), bars.end(), name) == bars.end()) bars.push_back(name);
  EXPECT_EQ(names, bars);
}

TEST(ReadmeMenus, TheReadmesTableIsTheProgramsAndEveryPlantedDifferenceIsNamed) {
  const std::vector<TW_README_MENU> program = programMenus();
  const std::string readme = readmeText();
  EXPECT_EQ(differences(readme, program), "");

  const std::string aiRow = rowOf(readme, "AI\\DL"), editRow = rowOf(readme, "Edit"),
                    measureRow = rowOf(readme, "Measure"), applicationsRow = rowOf(readme, "Applications");
  ASSERT_FALSE(aiRow.empty());
  ASSERT_FALSE(editRow.empty());
  ASSERT_FALSE(measureRow.empty());
  ASSERT_FALSE(applicationsRow.empty());
  const struct {
    const char* fault;
    std::string readme;
    const char* named;  // what the check says
    bool wordsKept;     // --write gives the README back as it was
  } cases[] = {
      {"a menu left out", replaced(readme, aiRow, ""), "the menu AI\\DL is missing", false},
      {"a menu the program has not", replaced(readme, editRow, editRow + "| Tools | both | tools | `app/program/` |\n"),
       "the program has no menu Tools", true},
      {"a frame menu said to be in both bars",
       replaced(readme, applicationsRow, replaced(applicationsRow, "| main frame |", "| both |")),
       "Applications: the menu bar is main frame, not both", true},
      {"a room named wrong", replaced(readme, editRow, replaced(editRow, "`app/program/`", "`app/commands/`")),
       "Edit: its rows are bound in app/program/, not app/commands/", true},
      {"a room too many", replaced(readme, measureRow, replaced(measureRow, " |\n", ", `app/batch/` |\n")),
       "Measure: its rows are bound in", true},
      {"two menus swapped", replaced(replaced(readme, measureRow, ""), editRow, measureRow + editRow),
       "the menus stand in the order", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    const std::string said = differences(c.readme, program);
    EXPECT_NE(said.find(c.named), std::string::npos) << said;
    // --write's table is the program's again, with the README's own words of each menu.
    std::string rebuilt, error;
    ASSERT_TRUE(TW_WithMenuTable(c.readme, program, &rebuilt, &error)) << error;
    EXPECT_EQ(differences(rebuilt, program), "");
    if (c.wordsKept) {
      EXPECT_EQ(rebuilt, readme);
    }
  }
}

// A block's room is the folder of the one source file that holds it, wherever it stands below the
// root; a tests/ folder, a build folder at the top, a header and a mention in a comment hold none.
TEST(ReadmeMenus, BlocksAreFoundInTheirSourcesOnce) {
  const fs::path root = twk::testing::testFolder("rooms");
  auto write = [&root](const std::string& file, const std::string& text) {
    fs::create_directories((root / file).parent_path());
    std::ofstream(root / file) << text;
  };
  write("app/one/One.cpp", "TW_COMMAND_BINDINGS(one_block) {\n}\n");
  write("app/two/deep/Two.cpp", "// see TW_COMMAND_BINDINGS(name of a block)\nTW_COMMAND_BINDINGS( two_block ) {\n}\n");
  write("app/two/Two.h", "TW_COMMAND_BINDINGS(header_block) {\n}\n");
  write("app/two/tests/Stand.cpp", "TW_COMMAND_BINDINGS(one_block) {\n}\n");
  write("build/twk_unity/Batch.cpp", "TW_COMMAND_BINDINGS(one_block) {\n}\n");
  std::map<std::string, std::string> rooms;
  std::string error;
  ASSERT_TRUE(TW_BindingBlockRooms(root, &rooms, &error)) << error;
  EXPECT_EQ(rooms, (std::map<std::string, std::string>{{"one_block", "app/one/"}, {"two_block", "app/two/deep/"}}));

  write("app/buildtest/Three.cpp", "TW_COMMAND_BINDINGS(one_block) {\n}\n");
  rooms.clear();
  EXPECT_FALSE(TW_BindingBlockRooms(root, &rooms, &error));
  EXPECT_NE(error.find("the binding block one_block stands in app/"), std::string::npos) << error;
}

// A row bound outside any block (a test's stand-in) has no room: the check names the row.
TEST(ReadmeMenus, ARowBoundOutsideABlockIsNamed) {
  const TW_COMMAND_ROW* unbound = nullptr;
  for (const TW_MENU_ITEM& item : TW_MenuBarItems(true))
    if (*item.row->operation && !TW_OperationBound(item.row->operation)) unbound = item.row;
  ASSERT_NE(unbound, nullptr);
  std::map<std::string, std::string> rooms;
  std::vector<TW_README_MENU> menus;
  std::string error;
  ASSERT_TRUE(TW_BindingBlockRooms(TWK_SOURCE_DIR, &rooms, &error)) << error;
  TW_BindOperation(unbound->operation, [](const TW_COMMAND_CALL&) {});
  EXPECT_EQ(TW_BindingBlock(unbound->operation), "");
  EXPECT_FALSE(TW_ProgramMenus(rooms, &menus, &error));
  TW_UnbindOperation(unbound->operation);
  EXPECT_NE(error.find(TW_RowMenuPath(unbound) + " (" + unbound->operation + ") is bound outside a binding block"),
            std::string::npos)
      << error;
  EXPECT_TRUE(TW_ProgramMenus(rooms, &menus, &error)) << error;
}

}  // namespace
