/*
 * Checks a README's menu table against the program's menus, and can rewrite that table.
 * TW_BindingBlockRooms scans the .cpp files under a root for TW_COMMAND_BINDINGS(name) and maps
 * each block name to its file's folder. TW_ProgramMenus combines that map with the command table's
 * menu-bar items, giving one entry per top-level menu with its bars and sorted rooms.
 * TW_ReadmeMenuTable parses the rows between the marker lines into the same struct, and
 * TW_MenuTableDifferences reports what differs. TW_WithMenuTable replaces the rows while keeping
 * each menu's middle columns; findTable is the parser both README readers share.
 */
#include "ReadmeMenus.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "CommandTable.h"

namespace fs = std::filesystem;

// A marker counts only when it is a whole line after trimming; the first begin marker and the
// first end marker after it bound the table.
const char* const kReadmeMenusBegin = "<!-- menus: begin (checked by twk_command_rows) -->";
const char* const kReadmeMenusEnd = "<!-- menus: end -->";

namespace {

std::string trimmed(const std::string& s) {
  const size_t from = s.find_first_not_of(" \t\r");
  if (from == std::string::npos) return {};
  // Strips spaces, tabs and carriage returns from both ends, so lines from a CRLF file still equal
  // the markers; e.g. "  ab \r" gives "ab", and an all-blank string gives an empty one.
  return s.substr(from, s.find_last_not_of(" \t\r") - from + 1);
}

// The text before the first " > ", e.g. "File > Open" gives "File"; a path with no separator comes
// back whole.
std::string topMenu(const std::string& path) { return path.substr(0, path.find(" > ")); }

bool skippedFolder(const fs::path& folder, const fs::path& root) {
  const std::string name = folder.filename().string();
  if (name.empty() || name[0] == '.' || name == "tests") return true;
  // Hidden folders and every tests folder are skipped at any depth, but folders starting with
  // "build" only directly under root: root/build-x is skipped, root/app/builders is not.
  return folder.parent_path() == root && name.rfind("build", 0) == 0;
}

// The cells of a table line ("| a | b |"), or none for a line that is no table row.
std::vector<std::string> cells(const std::string& line) {
  std::string t = trimmed(line);
  // A row must start and end with a pipe after trimming; "|" alone and non-table text give no
  // cells, and so does "||", whose inside is empty.
  if (t.size() < 2 || t.front() != '|' || t.back() != '|') return {};
  t = t.substr(1, t.size() - 2);
  std::vector<std::string> out;
  std::istringstream in(t);
  for (std::string cell; std::getline(in, cell, '|');) out.push_back(cell);
  // getline yields no field after a trailing separator, so the empty last cell is added here: "| a
  // ||" gives " a " and "".
  if (!t.empty() && t.back() == '|') out.push_back("");
  return out;
}

// A separator row has at least one cell, and every cell is non-empty and made only of dashes,
// colons and spaces, as in "|---|:--:|".
bool separatorRow(const std::vector<std::string>& row) {
  for (const std::string& c : row)
    if (trimmed(c).find_first_not_of("-: ") != std::string::npos || trimmed(c).empty()) return false;
  return !row.empty();
}

// Takes the texts between successive pairs of backticks and ignores an unpaired last backtick,
// e.g. "`a/`, `b/" gives only "a/".
std::vector<std::string> backticked(const std::string& cell) {
  std::vector<std::string> out;
  for (size_t at = cell.find('`'); at != std::string::npos;) {
    const size_t close = cell.find('`', at + 1);
    if (close == std::string::npos) break;
    out.push_back(cell.substr(at + 1, close - at - 1));
    at = cell.find('`', close + 1);
  }
  return out;
}

// The table between the markers: the README's lines, the line of its first menu row (after the
// column names and the separator row), the end marker's line, and the cells of the menu rows.
struct TABLE {
  std::vector<std::string> lines;
  size_t firstRow = 0;
  size_t end = 0;
  std::vector<std::vector<std::string>> rows;
};

// Appends to table->lines, so it expects a fresh TABLE; on failure error gets the reason and the
// table is left partly filled.
bool findTable(const std::string& readme, TABLE* table, std::string* error) {
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  std::istringstream in(readme);
  // getline splits on '\n' and gives no empty line after a final newline; carriage returns stay in
  // the lines and are removed only by trimmed.
  for (std::string line; std::getline(in, line);) table->lines.push_back(line);
  const size_t none = table->lines.size();
  size_t begin = none, end = none;
  // An end marker counts only after the begin marker, so one standing earlier in the README is
  // ignored.
  for (size_t i = 0; i < none; ++i) {
    if (trimmed(table->lines[i]) == kReadmeMenusBegin && begin == none) begin = i;
    else if (trimmed(table->lines[i]) == kReadmeMenusEnd && begin < i && end == none) end = i;
  }
  if (begin == none || end == none)
    return fail(std::string("no menu table between the markers\n") + kReadmeMenusBegin + "\n" + kReadmeMenusEnd);
  // The first separator row after the begin marker ends the header; the column-name row above it
  // is neither checked nor read, and menu rows start on the next line.
  size_t i = begin + 1;
  while (i < end && !separatorRow(cells(table->lines[i]))) ++i;
  if (i == end) return fail("the menu table between the markers has no row of column names and separators");
  table->firstRow = i + 1;
  table->end = end;
  for (i = table->firstRow; i < end; ++i) {
    const std::vector<std::string> row = cells(table->lines[i]);
    if (row.empty()) continue;
    // At least three cells are needed because the name, bars and rooms are read as the first,
    // second and last cell; lines without cells, such as blank ones, were skipped just above.
    if (row.size() < 3) return fail("a row of the menu table has fewer than three columns: " + table->lines[i]);
    table->rows.push_back(row);
  }
  return true;
}

// Backticks each room and joins them with ", ", e.g. {"app/files/", "app/ops/"} gives
// "`app/files/`, `app/ops/`"; no rooms give an empty cell, which backticked reads back as no
// rooms.
std::string roomsCell(const std::vector<std::string>& rooms) {
  std::string out;
  for (const std::string& room : rooms) out += (out.empty() ? "`" : ", `") + room + "`";
  return out;
}

// Joins with ", " for messages; an empty list reads "none".
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out.empty() ? "none" : out;
}

}  // namespace

// Adds to *rooms without clearing it, so rooms may already hold some entries when a later step
// fails.
bool TW_BindingBlockRooms(const fs::path& root, std::map<std::string, std::string>* rooms, std::string* error) {
  const std::string marker = "TW_COMMAND_BINDINGS(";
  std::map<std::string, std::string> files;  // block -> the file that holds it
  std::error_code failure;
  // The error_code overloads keep the walk from throwing; a root that cannot be opened fails at
  // once, and a failed step later ends the loop and is reported after it.
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, failure);
  if (failure) {
    if (error) *error = "cannot read " + root.string() + ": " + failure.message();
    return false;
  }
  for (; it != fs::recursive_directory_iterator(); it.increment(failure)) {
    if (failure) break;
    if (it->is_directory(failure)) {
      // disable_recursion_pending keeps the iterator out of a skipped folder; the folder's own
      // entry is simply passed over.
      if (skippedFolder(it->path(), root)) it.disable_recursion_pending();
      continue;
    }
    if (it->path().extension() != ".cpp") continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string source = text.str();
    // Every occurrence is tried, searching again one character past the last match; a marker with
    // no ')' after it ends the scan of that file.
    for (size_t at = source.find(marker); at != std::string::npos; at = source.find(marker, at + 1)) {
      const size_t from = at + marker.size(), close = source.find(')', from);
      if (close == std::string::npos) break;
      const std::string name = trimmed(source.substr(from, close - from));
      if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_") !=
                              std::string::npos)
        continue;  // the macro's own definition, or a mention in a comment
      const std::string file = fs::relative(it->path(), root).generic_string();
      if (files.count(name) && files[name] != file) {
        if (error) *error = "the binding block " + name + " stands in " + files[name] + " and in " + file;
        return false;
      }
      // The room is the file's folder relative to root plus "/": app/files/Open.cpp gives
      // "app/files/", and a file directly under root gives "/".
      files[name] = file;
      (*rooms)[name] = fs::path(file).parent_path().generic_string() + "/";
    }
  }
  if (failure) {
    if (error) *error = "cannot read " + root.string() + ": " + failure.message();
    return false;
  }
  return true;
}

bool TW_ProgramMenus(const std::map<std::string, std::string>& rooms, std::vector<TW_README_MENU>* menus,
                     std::string* error) {
  // The document window's menus come first in their bar's order, then the main-frame menus not
  // already present; document keeps the unextended list for the bars test below.
  std::vector<std::string> order = TW_MenuBarMenus(true);
  const std::vector<std::string> document = order;
  const std::vector<std::string> frame = TW_MenuBarMenus(false);
  for (const std::string& name : frame)
    if (std::find(order.begin(), order.end(), name) == order.end()) order.push_back(name);
  std::map<std::string, std::set<std::string>> bound;
  // Items of both bars feed one map, so a menu on both bars gets the union of their rooms; the set
  // sorts the rooms and drops duplicates.
  for (const bool inDocument : {true, false})
    for (const TW_MENU_ITEM& item : TW_MenuBarItems(inDocument)) {
      if (!TW_OperationBound(item.row->operation)) continue;  // greyed: bound nowhere
      const std::string block = TW_BindingBlock(item.row->operation);
      const auto room = rooms.find(block);
      // Any bound row whose block is unnamed or absent from rooms fails the whole call, before
      // menus is touched.
      if (block.empty() || room == rooms.end()) {
        if (error)
          *error = item.path + " (" + item.row->operation + ") is bound " +
                   (block.empty() ? std::string("outside a binding block") : "by the block " + block + ", in no source");
        return false;
      }
      bound[topMenu(item.path)].insert(room->second);
    }
  menus->clear();
  for (const std::string& name : order) {
    const bool d = std::find(document.begin(), document.end(), name) != document.end();
    const bool f = std::find(frame.begin(), frame.end(), name) != frame.end();
    // operator[] gives a menu with no bound rows an empty set, so it is listed with no rooms.
    const std::set<std::string>& r = bound[name];
    // Every name in order comes from at least one bar, so one of the three bars texts always
    // applies.
    menus->push_back({name, d && f ? "both" : d ? "document window" : "main frame", {r.begin(), r.end()}});
  }
  return true;
}

bool TW_ReadmeMenuTable(const std::string& readme, std::vector<TW_README_MENU>* menus, std::string* error) {
  TABLE table;
  if (!findTable(readme, &table, error)) return false;
  menus->clear();
  // Name and bars are trimmed, and rooms are taken from the last cell's backticks in the README's
  // own order, so a room list out of sorted order later counts as a difference.
  for (const std::vector<std::string>& row : table.rows) menus->push_back({trimmed(row[0]), trimmed(row[1]), backticked(row.back())});
  return true;
}

std::vector<std::string> TW_MenuTableDifferences(const std::vector<TW_README_MENU>& readme,
                                                 const std::vector<TW_README_MENU>& program) {
  std::vector<std::string> out;
  // Finds the first menu with that name; with a duplicate name, only its first row is compared.
  auto find = [](const std::vector<TW_README_MENU>& in, const std::string& name) -> const TW_README_MENU* {
    for (const TW_README_MENU& m : in)
      if (m.name == name) return &m;
    return nullptr;
  };
  for (const TW_README_MENU& p : program) {
    const TW_README_MENU* r = find(readme, p.name);
    if (!r) {
      out.push_back("the menu " + p.name + " is missing (" + p.bars + "; bound in " + joined(p.rooms) + ")");
      continue;
    }
    if (r->bars != p.bars) out.push_back(p.name + ": the menu bar is " + p.bars + ", not " + r->bars);
    // Rooms compare as ordered lists, and the program's are sorted, so the README must list them
    // in that order.
    if (r->rooms != p.rooms)
      out.push_back(p.name + ": its rows are bound in " + joined(p.rooms) + ", not " + joined(r->rooms));
  }
  for (const TW_README_MENU& r : readme)
    if (!find(program, r.name)) out.push_back("the program has no menu " + r.name);
  // Order is reported only when nothing else differs, since a missing or extra menu already makes
  // the name lists differ.
  if (out.empty()) {
    std::vector<std::string> a, b;
    for (const TW_README_MENU& m : readme) a.push_back(m.name);
    for (const TW_README_MENU& m : program) b.push_back(m.name);
    if (a != b) out.push_back("the menus stand in the order " + joined(b) + ", not " + joined(a));
  }
  return out;
}

bool TW_WithMenuTable(const std::string& readme, const std::vector<TW_README_MENU>& program, std::string* out,
                      std::string* error) {
  TABLE table;
  if (!findTable(readme, &table, error)) return false;
  // The README's own words of each menu: the columns between the bars and the rooms.
  std::map<std::string, std::string> words;
  for (const std::vector<std::string>& row : table.rows) {
    std::string middle;
    // cells splits at every pipe, so the middle columns are joined back with "|": a row "| File |
    // both | a | b | `x/` |" keeps "a | b" as its words.
    for (size_t c = 2; c + 1 < row.size(); ++c) middle += (c > 2 ? "|" : "") + row[c];
    // A later row with the same name overwrites an earlier row's words.
    words[trimmed(row[0])] = trimmed(middle);
  }
  std::string text;
  // Copies everything up to and including the separator row, so the begin marker and the column
  // names stay as written.
  for (size_t i = 0; i < table.firstRow; ++i) text += table.lines[i] + "\n";
  for (const TW_README_MENU& m : program)
    text += "| " + m.name + " | " + m.bars + " | " + words[m.name] + " | " + roomsCell(m.rooms) + " |\n";
  // Non-row lines between the old rows are dropped; the end marker and everything after it are
  // kept.
  for (size_t i = table.end; i < table.lines.size(); ++i) text += table.lines[i] + "\n";
  // Every line was given a newline; when the README did not end in one, the last is removed so the
  // ending matches, e.g. "a\nb" comes back without a trailing newline.
  if (!readme.empty() && readme.back() != '\n' && !text.empty()) text.pop_back();
  *out = text;
  return true;
}
