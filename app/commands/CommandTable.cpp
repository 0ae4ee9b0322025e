#include "CommandTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <typeindex>
#include <unordered_map>

#include "CommandBoundary.h"
#include "CommandStates.h"
#include "DocumentsCheckpoint.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawView.h"
#include "ForwardingUi.h"
#include "KineticSetup.h"
#include "ModifiedFlag.h"
#include "OperationScope.h"
#include "TwkUi.h"

// The rows of the view's menus and of the main frame's menus, in parts (CommandRows.cpp, and the
// Dynamic Analysis and Workflows menus in the files of their rooms, which this library compiles).
#define TW_ROW_PART(name)              \
  extern const TW_COMMAND_ROW name[]; \
  extern const int name##Count;
TW_ROW_PART(kViewRowsBeforeDynamic)
TW_ROW_PART(kDynamicAnalysisViewRows)
TW_ROW_PART(kViewRowsRoi)
TW_ROW_PART(kWorkflowsViewRows)
TW_ROW_PART(kViewRowsAfterWorkflows)
TW_ROW_PART(kFrameRowsBeforeDynamic)
TW_ROW_PART(kDynamicAnalysisFrameRows)
TW_ROW_PART(kWorkflowsFrameRows)
TW_ROW_PART(kFrameRowsAfterWorkflows)
#undef TW_ROW_PART

namespace {

struct PRESET {
  void* address = nullptr;
  std::type_index type = typeid(void);
  TW_PRESET_SNAPSHOT snapshot;
  TW_PRESET_PRINT print;
};

// The registry. Bindings run from static initialisers of other libraries, so every piece is a
// function-local static built on first use.
struct REGISTRY {
  std::recursive_mutex mutex;
  std::map<std::string, TW_OPERATION_BINDING> bindings;
  std::map<std::string, std::string> bindingBlocks;  // operation -> the block that bound it
  const char* block = nullptr;                        // the block whose body runs now
  std::map<std::string, PRESET> presets;
  std::vector<std::pair<const TW_COMMAND_ROW*, int>> added;
  // Derived from the rows; rebuilt when rows are added.
  bool indexed = false;
  std::vector<const TW_COMMAND_ROW*> rows;
  std::unordered_map<int, const TW_COMMAND_ROW*> commandById;
  std::unordered_map<int, const TW_COMMAND_ROW*> updateById;
  std::unordered_map<const TW_COMMAND_ROW*, std::vector<TW_COMMAND_ARG>> args;
  TW_COMMAND_RECORDER recorder;
  std::vector<std::pair<int, std::function<void(const TW_COMMAND_ROW*)>>> ranWatchers;
  int nextRanWatcher = 0;
};

REGISTRY& registry() {
  static REGISTRY r;
  return r;
}

void index(REGISTRY& r) {
  if (r.indexed) return;
  r.rows.clear();
  r.commandById.clear();
  r.updateById.clear();
  auto take = [&r](const TW_COMMAND_ROW* rows, int count) {
    for (int i = 0; i < count; ++i) {
      const TW_COMMAND_ROW* row = &rows[i];
      r.rows.push_back(row);
      auto& slot = row->family == TW_UPDATE_HANDLER ? r.updateById[row->id] : r.commandById[row->id];
      if (!slot) slot = row;  // the first row of an id wins; the table test checks that ids are unique
      if (!r.args.count(row)) {
        std::vector<TW_COMMAND_ARG> parsed;
        if (TW_ParseCommandArguments(row->arguments, &parsed, nullptr)) r.args[row] = std::move(parsed);
        else r.args[row] = {};
      }
    }
  };
  // The view's table, then the frame's, each in the menu bar's order of its parts.
  take(kViewRowsBeforeDynamic, kViewRowsBeforeDynamicCount);
  take(kDynamicAnalysisViewRows, kDynamicAnalysisViewRowsCount);
  take(kViewRowsRoi, kViewRowsRoiCount);
  take(kWorkflowsViewRows, kWorkflowsViewRowsCount);
  take(kViewRowsAfterWorkflows, kViewRowsAfterWorkflowsCount);
  take(kFrameRowsBeforeDynamic, kFrameRowsBeforeDynamicCount);
  take(kDynamicAnalysisFrameRows, kDynamicAnalysisFrameRowsCount);
  take(kWorkflowsFrameRows, kWorkflowsFrameRowsCount);
  take(kFrameRowsAfterWorkflows, kFrameRowsAfterWorkflowsCount);
  for (const auto& [rows, count] : r.added) take(rows, count);
  r.indexed = true;
}

bool isWordChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-' || c == '+'; }

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool parseNumber(const std::string& s, double* value) {
  if (s.empty()) return false;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(s.c_str() + 2, &end, 16);
    if (!end || *end) return false;
    *value = double(v);
    return true;
  }
  const char* first = s.c_str();
  const char* last = first + s.size();
  const auto [ptr, ec] = std::from_chars(first, last, *value);
  return ec == std::errc() && ptr == last;
}

}  // namespace

bool TW_ParseCommandArguments(const char* text, std::vector<TW_COMMAND_ARG>* args, std::string* error) {
  std::vector<TW_COMMAND_ARG> out;
  auto fail = [error](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  const std::string all = text ? text : "";
  size_t pos = 0;
  while (pos <= all.size()) {
    // A string may hold ';': read up to the separator outside quotes.
    size_t end = pos;
    bool quoted = false;
    while (end < all.size() && (quoted || all[end] != ';')) {
      if (all[end] == '"') quoted = !quoted;
      ++end;
    }
    if (quoted) return fail("unterminated string in \"" + all + "\"");
    const std::string part = trim(all.substr(pos, end - pos));
    pos = end + 1;
    if (part.empty()) {
      if (end >= all.size()) break;
      return fail("empty argument in \"" + all + "\"");
    }
    TW_COMMAND_ARG a;
    double number = 0;
    if (part == "view") a.kind = TW_COMMAND_ARG::Kind::View;
    else if (part == "doc") a.kind = TW_COMMAND_ARG::Kind::Document;
    else if (part == "frame") a.kind = TW_COMMAND_ARG::Kind::MainFrame;
    else if (part == "none") a.kind = TW_COMMAND_ARG::Kind::Null;
    else if (part == "true" || part == "false") {
      a.kind = TW_COMMAND_ARG::Kind::Bool;
      a.number = part == "true" ? 1 : 0;
    } else if (part == "@new") {
      a.kind = TW_COMMAND_ARG::Kind::NewRecord;
    } else if (part.size() > 1 && part[0] == '@') {
      for (size_t i = 1; i < part.size(); ++i)
        if (!isWordChar(part[i])) return fail("bad record name " + part);
      a.kind = TW_COMMAND_ARG::Kind::Record;
      a.text = part.substr(1);
    } else if (part.size() >= 2 && part.front() == '"' && part.back() == '"') {
      a.kind = TW_COMMAND_ARG::Kind::Text;
      a.text = part.substr(1, part.size() - 2);
    } else if (parseNumber(part, &number)) {
      a.kind = TW_COMMAND_ARG::Kind::Number;
      a.number = number;
    } else {
      return fail("unknown argument " + part);
    }
    out.push_back(std::move(a));
    if (end >= all.size()) break;
  }
  if (args) *args = std::move(out);
  return true;
}

std::string TW_FormatCommandArguments(const std::vector<TW_COMMAND_ARG>& args) {
  std::string s;
  for (const TW_COMMAND_ARG& a : args) {
    if (!s.empty()) s += "; ";
    switch (a.kind) {
      case TW_COMMAND_ARG::Kind::View: s += "view"; break;
      case TW_COMMAND_ARG::Kind::Document: s += "doc"; break;
      case TW_COMMAND_ARG::Kind::MainFrame: s += "frame"; break;
      case TW_COMMAND_ARG::Kind::Null: s += "none"; break;
      case TW_COMMAND_ARG::Kind::Bool: s += a.number != 0 ? "true" : "false"; break;
      case TW_COMMAND_ARG::Kind::Number: {
        char buffer[64];
        const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), a.number);
        s.append(buffer, ec == std::errc() ? ptr : buffer);
        break;
      }
      case TW_COMMAND_ARG::Kind::Text: s += "\"" + a.text + "\""; break;
      case TW_COMMAND_ARG::Kind::Record: s += "@" + a.text; break;
      case TW_COMMAND_ARG::Kind::NewRecord: s += "@new"; break;
    }
  }
  return s;
}

double TW_COMMAND_CALL::Real(int i) const {
  const TW_COMMAND_ARG* a = Arg(i);
  return a && (a->kind == TW_COMMAND_ARG::Kind::Bool || a->kind == TW_COMMAND_ARG::Kind::Number) ? a->number : 0.0;
}

CString TW_COMMAND_CALL::Text(int i) const {
  const TW_COMMAND_ARG* a = Arg(i);
  return a && a->kind == TW_COMMAND_ARG::Kind::Text ? CString::fromUtf8(a->text) : CString();
}

bool TW_COMMAND_CALL::IsNull(int i) const {
  const TW_COMMAND_ARG* a = Arg(i);
  return !a || a->kind == TW_COMMAND_ARG::Kind::Null;
}

void* TW_COMMAND_CALL::recordAddress(int i, const std::type_info& type) const {
  const TW_COMMAND_ARG* a = Arg(i);
  if (!a || a->kind != TW_COMMAND_ARG::Kind::Record) return nullptr;
  return TW_FindPreset(a->text.c_str(), type);
}

void TW_BindOperation(const char* operation, TW_COMMAND_HANDLER run) {
  TW_OPERATION_BINDING binding;
  binding.run = std::move(run);
  TW_BindOperation(operation, std::move(binding));
}

void TW_BindOperation(const char* operation, TW_OPERATION_BINDING binding) {
  if (!operation || !*operation) return;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.bindings[operation] = std::move(binding);
  if (r.block) r.bindingBlocks[operation] = r.block;
  else r.bindingBlocks.erase(operation);
}

void TW_UnbindOperation(const char* operation) {
  if (!operation) return;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.bindings.erase(operation);
  r.bindingBlocks.erase(operation);
}

std::string TW_BindingBlock(const char* operation) {
  if (!TW_OperationBound(operation)) return {};
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  const auto it = r.bindingBlocks.find(operation);
  return it == r.bindingBlocks.end() ? std::string() : it->second;
}

void TW_SetBindingBlock(const char* name) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.block = name;
}

bool TW_OperationBound(const char* operation) { return TW_FindBinding(operation) != nullptr; }

const TW_OPERATION_BINDING* TW_FindBinding(const char* operation) {
  if (!operation || !*operation) return nullptr;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto it = r.bindings.find(operation);
  // A binding counts when it runs something or gives a check mark (update rows).
  return it != r.bindings.end() && (it->second.run || it->second.checked) ? &it->second : nullptr;
}

void TW_RegisterPresetAddress(const char* name, void* record, const std::type_info& type,
                              TW_PRESET_SNAPSHOT snapshot, TW_PRESET_PRINT print) {
  if (!name || !*name) return;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  if (record) r.presets[name] = PRESET{record, std::type_index(type), std::move(snapshot), std::move(print)};
  else r.presets.erase(name);
}

std::vector<TW_PRESET_RESTORE> TW_SnapshotPresets() {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::vector<TW_PRESET_RESTORE> restores;
  std::set<void*> copied;
  for (const auto& [name, preset] : r.presets)
    if (preset.snapshot && copied.insert(preset.address).second) restores.push_back(preset.snapshot());
  return restores;
}

std::vector<std::pair<std::string, std::string>> TW_PrintPresets() {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  std::vector<std::pair<std::string, std::string>> prints;
  std::set<void*> printed;
  for (const auto& [name, preset] : r.presets)
    if (preset.print && printed.insert(preset.address).second) prints.emplace_back(name, preset.print());
  return prints;
}

void* TW_FindPreset(const char* name, const std::type_info& type) {
  if (!name) return nullptr;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto it = r.presets.find(name);
  return it != r.presets.end() && it->second.type == std::type_index(type) ? it->second.address : nullptr;
}

void TW_AddCommandRows(const TW_COMMAND_ROW* rows, int count) {
  if (!rows || count <= 0) return;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.added.emplace_back(rows, count);
  r.indexed = false;
}

const std::vector<const TW_COMMAND_ROW*>& TW_CommandRows() {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  index(r);
  return r.rows;
}

const TW_COMMAND_ROW* TW_FindCommandRow(int id) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  index(r);
  auto it = r.commandById.find(id);
  return it == r.commandById.end() ? nullptr : it->second;
}

const TW_COMMAND_ROW* TW_FindUpdateRow(int id) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  index(r);
  auto it = r.updateById.find(id);
  return it == r.updateById.end() ? nullptr : it->second;
}

const std::vector<TW_COMMAND_ARG>& TW_RowArguments(const TW_COMMAND_ROW* row) {
  static const std::vector<TW_COMMAND_ARG> none;
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  index(r);
  auto it = r.args.find(row);
  return it == r.args.end() ? none : it->second;
}

namespace {

// Rows greyed for good. Two commands of the frame have no behaviour at all; the diagnostics below
// name an imaging-core call whose computation nothing defines, so no library can ever bind them.
struct SETTLED_ROW {
  int id;
  TW_ROW_STATE state;
};
constexpr SETTLED_ROW kSettledRows[] = {
    {34027, TW_ROW_STATE::NoBehaviour},  // "PET-FDG Small Motion correction Batch"
    {34924, TW_ROW_STATE::NoBehaviour},  // "FLAIR Synthesis > Convert TWK Folder into Input\Target NIFTI"
    {34227, TW_ROW_STATE::NotDefined},   // "MXC test Valid"
    {34158, TW_ROW_STATE::NotDefined},   // "MXC test Time"
    {34226, TW_ROW_STATE::NotDefined},   // "MXC Time Table"
    {34283, TW_ROW_STATE::NotDefined},   // "IXStest"
    {34389, TW_ROW_STATE::NotDefined},   // "EDTSF"
    {34439, TW_ROW_STATE::NotDefined},   // "MR 2C DCE :  Model 49 "
    {34574, TW_ROW_STATE::NotDefined},   // "danet"
    {34696, TW_ROW_STATE::NotDefined},   // "MNIST - ZNet"
    {34695, TW_ROW_STATE::NotDefined},   // "MNIST - ANet"
};

bool boundWithPresets(const TW_COMMAND_ROW* row) {
  if (!row || !TW_FindBinding(row->operation)) return false;
  for (const TW_COMMAND_ARG& a : TW_RowArguments(row)) {
    if (a.kind != TW_COMMAND_ARG::Kind::Record) continue;
    REGISTRY& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    if (!r.presets.count(a.text)) return false;
  }
  return true;
}

}  // namespace

TW_ROW_STATE TW_RowState(const TW_COMMAND_ROW* row) {
  if (row && row->family != TW_UPDATE_HANDLER)
    for (const SETTLED_ROW& settled : kSettledRows)
      if (settled.id == row->id) return settled.state;
  return boundWithPresets(row) ? TW_ROW_STATE::Available : TW_ROW_STATE::NotYet;
}

const char* TW_RowStateTip(TW_ROW_STATE state) {
  switch (state) {
    case TW_ROW_STATE::NotYet: return "Not available yet";
    case TW_ROW_STATE::NoBehaviour: return "No command";
    case TW_ROW_STATE::NotDefined: return "Diagnostic not defined";
    case TW_ROW_STATE::Available: break;
  }
  return "";
}

bool TW_RowAvailable(const TW_COMMAND_ROW* row) { return TW_RowState(row) == TW_ROW_STATE::Available; }

std::vector<const TW_COMMAND_ROW*> TW_RowsInState(TW_ROW_STATE state) {
  std::vector<const TW_COMMAND_ROW*> out;
  for (const TW_COMMAND_ROW* row : TW_CommandRows())
    if (row->family != TW_UPDATE_HANDLER && TW_RowState(row) == state) out.push_back(row);
  return out;
}

std::vector<const TW_COMMAND_ROW*> TW_UnavailableRows() { return TW_RowsInState(TW_ROW_STATE::NotYet); }

std::string TW_RowMenuPath(const TW_COMMAND_ROW* row) {
  if (!row) return {};
  if (!(row->menus & TW_DOCUMENT_MENU) && row->framePath) return row->framePath;
  return std::string(row->group) + " > " + row->path;
}

std::vector<TW_MENU_ITEM> TW_MenuBarItems(bool document) {
  std::vector<TW_MENU_ITEM> items;
  const unsigned bar = document ? TW_DOCUMENT_MENU : TW_FRAME_MENU;
  auto shown = [bar](const TW_COMMAND_ROW* row) { return row->family != TW_UPDATE_HANDLER && (row->menus & bar); };
  if (document) {
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (row->family == TW_FRAME_COMMAND && shown(row)) items.push_back({row, TW_RowMenuPath(row)});
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (row->family != TW_FRAME_COMMAND && shown(row)) items.push_back({row, TW_RowMenuPath(row)});
  } else {
    for (const TW_COMMAND_ROW* row : TW_CommandRows())
      if (shown(row)) items.push_back({row, row->framePath ? std::string(row->framePath) : TW_RowMenuPath(row)});
  }
  return items;
}

std::vector<std::string> TW_MenuBarMenus(bool document) {
  std::vector<std::string> menus = {"File"};
  if (document) menus.push_back("Edit");
  menus.push_back("View");
  for (const TW_MENU_ITEM& item : TW_MenuBarItems(document)) {
    const std::string menu = item.path.substr(0, item.path.find(" > "));
    if (std::find(menus.begin(), menus.end(), menu) == menus.end()) menus.push_back(menu);
  }
  return menus;
}

TW_COMMAND_CALL TW_MakeCommandCall(const TW_COMMAND_ROW* row, CDrawView* view) {
  TW_COMMAND_CALL call;
  call.row = row;
  call.view = view;
  call.doc = view ? view->GetDocument() : nullptr;
  call.set = view && call.doc ? view->GetActiveSet() : nullptr;
  call.args = &TW_RowArguments(row);
  return call;
}

bool TW_CommandEnabled(int id, CDrawView* view) {
  const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
  if (!row || !TW_RowAvailable(row)) return false;
  const bool frameCommand = row->family == TW_FRAME_COMMAND || (row->menus & TW_FRAME_MENU);
  if (!frameCommand && !view) return false;
  const TW_OPERATION_BINDING* binding = TW_FindBinding(row->operation);
  if (!binding || !binding->run) return false;
  return !binding->enabled || binding->enabled(TW_MakeCommandCall(row, view));
}

bool TW_CommandChecked(int id, CDrawView* view) {
  const TW_COMMAND_ROW* update = TW_FindUpdateRow(id);
  const TW_COMMAND_ROW* row = update ? update : TW_FindCommandRow(id);
  const TW_OPERATION_BINDING* binding = row ? TW_FindBinding(row->operation) : nullptr;
  return binding && binding->checked && binding->checked(TW_MakeCommandCall(row, view));
}

namespace {

// Passes every call on to the interface installed before it and notes whether the user was told
// something (a plain message box or a shown text): a row that said nothing is told about below.
// The layers of every open document, and one for each document: what a row that adds a result changes.
size_t LayersOfAllDocuments() {
  size_t count = 0;
  for (CDrawDoc* doc : TW_GetAllDocuments()) {
    ++count;
    for (CDrawObj* object : doc->objects)
      if (const auto* set = dynamic_cast<const CDrawSet*>(object)) count += size_t(set->NumLayers());
  }
  return count;
}

class SaidUi : public twk::ForwardingUi {
 public:
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    if ((type & 0xF) != MB_OK) onlyMessagesSincePrompt_ = false;
    return ForwardingUi::messageBox(text, caption, type);
  }
  int messageBoxWithDetails(const CString& text, const CString& details, const CString& caption, unsigned type) override {
    if ((type & 0xF) != MB_OK) onlyMessagesSincePrompt_ = false;
    return ForwardingUi::messageBoxWithDetails(text, details, caption, type);
  }
  int threeButtons(const CString& text, const CString& caption, const CString& button0, const CString& button1,
                   const CString& button2) override {
    onlyMessagesSincePrompt_ = false;
    return ForwardingUi::threeButtons(text, caption, button0, button1, button2);
  }
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override {
    // Messages between a prompt and the prompt asked again refused the values typed: they tell
    // nothing of what the row did.
    if (onlyMessagesSincePrompt_) said = saidBeforeRefusals_;
    const bool ok = ForwardingUi::askValues(title, fields);
    saidBeforeRefusals_ = said;
    onlyMessagesSincePrompt_ = true;
    return ok;
  }
  bool openFileName(const twk::FileRequest& request, CString& path) override {
    onlyMessagesSincePrompt_ = false;
    const bool ok = ForwardingUi::openFileName(request, path);
    return given(ok, {path});
  }
  bool openFileNames(const twk::FileRequest& request, std::vector<CString>& paths) override {
    onlyMessagesSincePrompt_ = false;
    const bool ok = ForwardingUi::openFileNames(request, paths);
    return given(ok, paths);
  }
  bool saveFileName(const twk::FileRequest& request, CString& path) override {
    onlyMessagesSincePrompt_ = false;
    const bool ok = ForwardingUi::saveFileName(request, path);
    return given(ok, {path});
  }
  bool folderName(const CString& title, const CString& initialFolder, CString& folder) override {
    onlyMessagesSincePrompt_ = false;
    const bool ok = ForwardingUi::folderName(title, initialFolder, folder);
    return given(ok, {folder});
  }
  bool showTextFile(const CString& path) override {
    onlyMessagesSincePrompt_ = false;
    return ForwardingUi::showTextFile(path);
  }
  // The file or folder the user gave the row last, as it was given ("<first> and <n> other files"
  // for several); empty when the row asked for none.
  CString LastGivenFile() const {
    if (lastGiven_.empty()) return CString();
    CString text = lastGiven_.front();
    const int others = int(lastGiven_.size()) - 1;
    if (others > 0) text.Format(L"%s and %d other %s", text.GetString(), others, others == 1 ? L"file" : L"files");
    return text;
  }

 private:
  bool given(bool ok, std::vector<CString> paths) {
    if (ok && !paths.empty() && !paths.front().IsEmpty()) lastGiven_ = std::move(paths);
    return ok;
  }
  bool onlyMessagesSincePrompt_ = false;
  bool saidBeforeRefusals_ = false;
  std::vector<CString> lastGiven_;
};

// The last part of the row's menu path ("Morphology > Grow (all timepoints)": "Grow (all timepoints)").
CString rowTitle(const TW_COMMAND_ROW* row) {
  std::string path = row->path ? row->path : "";
  const size_t last = path.rfind(" > ");
  if (last != std::string::npos) path = path.substr(last + 3);
  return CString::fromUtf8(path);
}

}  // namespace

bool TW_DispatchCommand(int id, CDrawView* view) {
  if (!TW_CommandEnabled(id, view)) return false;
  const TW_COMMAND_ROW* row = TW_FindCommandRow(id);
  const TW_COMMAND_CALL call = TW_MakeCommandCall(row, view);
  TW_COMMAND_RECORDER recorder;
  TW_COMMAND_HANDLER run;
  {
    REGISTRY& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    recorder = r.recorder;
    run = r.bindings[row->operation].run;  // a copy: the handler may rebind while it runs
  }
  if (recorder && recorder(call)) return false;
  if (!run) return true;
  // No exception ends the program: a request larger than the memory, or any other failure the
  // operation did not meet, ends the command; what it left half-done is put back and the user is told
  // under the command's name, with the file given to it (CommandBoundary.h).
  TW_DOCUMENTS_CHECKPOINT checkpoint;
  // A kinetic-model set-up the row makes goes to its document; one its reads bring in goes again.
  const TW_KINETIC_SETUP_SCOPE setup(view ? view->GetDocument() : nullptr);
  std::exception_ptr failure;
  // The in-place work of this row alone (a row run from within another has its own count).
  const twk::doc::IN_PLACE_TALLY outer = twk::doc::InPlaceTally();
  twk::doc::InPlaceTally() = {};
  SaidUi said;
  const size_t layersBefore = LayersOfAllDocuments();
  try {
    twk::ScopedUi scoped(said);
    run(call);
  } catch (const twk::UnexpectedPrompt&) {
    throw;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    checkpoint.Restore();
    TW_RestoreArrowCursor();
    twk::showNamedError(CString::fromUtf8(row->operation), TW_FailureText(failure, said.LastGivenFile()));
  }
  // In-place work that left every layer it guarded as it was, and the row said nothing: the user
  // is told once why nothing changed, instead of a silent end with an undo step that undoes nothing.
  const twk::doc::IN_PLACE_TALLY tally = twk::doc::InPlaceTally();
  twk::doc::InPlaceTally() = outer;
  // A row that made a layer or a document made its result elsewhere: its unchanged in-place step says nothing.
  if (!failure && !said.said && tally.changed == 0 && tally.unchanged > 0 && LayersOfAllDocuments() == layersBefore) {
    const bool emptyRois = tally.unchangedEmptyRois == tally.unchanged;
    twk::messageBox(rowTitle(row) + L" : " + (emptyRois ? CString(L"ROI is empty") : CString(L"Nothing changed")),
                    MB_OK | MB_ICONINFORMATION);
  }
  // A watcher may unwatch itself (or others) while it runs: each is looked up again by its key.
  std::vector<int> keys;
  {
    REGISTRY& r = registry();
    std::lock_guard<std::recursive_mutex> lock(r.mutex);
    for (const auto& w : r.ranWatchers) keys.push_back(w.first);
  }
  for (int key : keys) {
    std::function<void(const TW_COMMAND_ROW*)> watcher;
    {
      REGISTRY& r = registry();
      std::lock_guard<std::recursive_mutex> lock(r.mutex);
      for (const auto& w : r.ranWatchers)
        if (w.first == key) watcher = w.second;
    }
    if (watcher) watcher(row);
  }
  return true;
}

int TW_WatchCommandsRun(std::function<void(const TW_COMMAND_ROW* row)> watcher) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  r.ranWatchers.emplace_back(++r.nextRanWatcher, std::move(watcher));
  return r.nextRanWatcher;
}

void TW_UnwatchCommandsRun(int key) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  auto& w = r.ranWatchers;
  w.erase(std::remove_if(w.begin(), w.end(), [key](const auto& e) { return e.first == key; }), w.end());
}

TW_COMMAND_RECORDER TW_SetCommandRecorder(TW_COMMAND_RECORDER recorder) {
  REGISTRY& r = registry();
  std::lock_guard<std::recursive_mutex> lock(r.mutex);
  TW_COMMAND_RECORDER previous = std::move(r.recorder);
  r.recorder = std::move(recorder);
  return previous;
}

std::string TW_UnavailableRowsMarkdown() { return TW_RowsMarkdown(TW_ROW_STATE::NotYet); }

std::string TW_RowsMarkdown(TW_ROW_STATE state) {
  std::string text;
  for (const TW_COMMAND_ROW* row : TW_RowsInState(state)) {
    std::string where = row->menus ? TW_RowMenuPath(row) : std::string(row->path);
    if (!row->menus) where += row->accelerator ? " (accelerator)" : " (toolbar)";
    // Markdown would read backslashes and asterisks; the list shows the texts as the menus do.
    std::string escaped;
    for (char ch : where) {
      if (ch == '\\' || ch == '*' || ch == '_' || ch == '`' || ch == '[' || ch == ']') escaped += '\\';
      escaped += ch;
    }
    text += "- " + escaped + "\n";
  }
  return text;
}
