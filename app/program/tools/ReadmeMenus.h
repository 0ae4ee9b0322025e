#pragma once
// The README's menu table against the program's menus: every top-level menu of a document window's
// menu bar and of the main frame's, which bars carry it, and the rooms (source folders) whose
// binding blocks bind its rows. The table stands between two marker lines; its first column names
// the menu, its second the bars, its last the rooms (each in backticks); the columns between are
// the README's own words, which the check leaves alone.
//
//   | menu | menu bar | what it holds | bound in |
//   |---|---|---|---|
//   | File | both | opening images ... | `app/files/`, `app/operations/` |

#include <filesystem>
#include <map>
#include <string>
#include <vector>

struct TW_README_MENU {
  std::string name;                // the top-level menu's text
  std::string bars;                // "document window", "main frame" or "both"
  std::vector<std::string> rooms;  // the rooms that bind its rows, sorted ("app/files/")
};

extern const char* const kReadmeMenusBegin;
extern const char* const kReadmeMenusEnd;

// The room of every TW_COMMAND_BINDINGS block in the sources under root: the block's name and the
// folder of its file, relative to root and ending in "/". Build folders at the top, hidden folders
// and tests/ folders are passed over. False with the reason when a block's name stands in two files.
bool TW_BindingBlockRooms(const std::filesystem::path& root, std::map<std::string, std::string>* rooms,
                          std::string* error);

// The program's menus in the order of a document window's bar, then the main frame's own; false
// with the reason when a bound row's block is unknown (bound outside a block, or no file holds it).
bool TW_ProgramMenus(const std::map<std::string, std::string>& rooms, std::vector<TW_README_MENU>* menus,
                     std::string* error);

// The menus of the README's table; false when the markers or the table are missing.
bool TW_ReadmeMenuTable(const std::string& readme, std::vector<TW_README_MENU>* menus, std::string* error);

// What differs between the README's table and the program's menus, one line each; empty when they
// are equal.
std::vector<std::string> TW_MenuTableDifferences(const std::vector<TW_README_MENU>& readme,
                                                 const std::vector<TW_README_MENU>& program);

// The README with its table rebuilt from the program's menus: the menus, bars and rooms as they
// are, each menu's own words kept (a menu the table lacks gets an empty cell); false when the
// markers or the table are missing.
bool TW_WithMenuTable(const std::string& readme, const std::vector<TW_README_MENU>& program, std::string* out,
                      std::string* error);
