/*
 * Offers small dialog-style helpers that talk to the user through twk::ui() prompts: a colour
 * chooser, a yes/no question about a constraint layer, a viewer for the PHI profile, a
 * single-curve display, a tissue T1 prompt, and emptying or counting the files in a folder. Two
 * namespace-scope callbacks hold the shared state. TW_SetColorChooserView and TW_SetCurveViewer
 * fill them, and TW_ChooseColor and TW_DisplaySingleCurve read them. When the colour view is
 * empty, a red/green/blue value prompt is used instead; when the curve viewer is empty, the curve
 * is read and checked but shown to no one. TW_InstallShellServices puts a modality prompt into the
 * document hooks, and that prompt remembers its last answer between calls.
 */
#include "UiHelpers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <utility>

#include "AppOptions.h"
#include "DocHooks.h"
#include "DocMessages.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "FilePickers.h"
#include "PfHolder.h"
#include "Prompts.h"
#include "TwkDicom.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "Vol.h"
#include "io/ImageFiles.h"
#include "paths/FilePaths.h"

namespace {
// Empty until TW_SetCurveViewer is called; TW_DisplaySingleCurve calls it only when it is set, and
// passing nullptr to the setter turns it off again.
TW_CURVE_VIEWER g_curveViewer;
// When set, TW_ChooseColor hands the whole choice to this view and returns its result, so the
// value prompt below is never asked.
TW_COLORVIEW g_colorView;
}

void TW_SetColorChooserView(TW_COLORVIEW view) { g_colorView = std::move(view); }

bool TW_ChooseColor(COLORREF* colour) {
  if (!colour) return false;
  if (g_colorView) return g_colorView(colour);
  // 0xFFFFFFFF marks an unset colour and starts the prompt at black; any other value starts from
  // its own channels, e.g. 0x00FF8040 proposes red 64, green 128 and blue 255.
  const COLORREF start = *colour == 0xFFFFFFFF ? 0 : *colour;
  std::vector<twk::PromptField> fields;
  // The order red, green, blue fixes fields[0], fields[1] and fields[2], which the RGB call below
  // reads back in the same order.
  for (auto [label, value] : {std::pair{L"Red", GetRValue(start)}, std::pair{L"Green", GetGValue(start)},
                              std::pair{L"Blue", GetBValue(start)}}) {
    twk::PromptField f = twk::PromptField::integer(label, value);
    f.minimum = 0;
    f.maximum = 255;
    fields.push_back(f);
  }
  // On Cancel this returns before *colour is written, so the caller's colour stays as it was.
  if (!twk::ui().askValues(L"Color", fields)) return false;
  // The prompt's 0..255 bounds are clamped here again before the int conversion truncates, so
  // 255.9 becomes 255 and -3 becomes 0.
  auto channel = [](double v) { return int(std::clamp(v, 0.0, 255.0)); };
  *colour = RGB(channel(fields[0].number), channel(fields[1].number), channel(fields[2].number));
  return true;
}

void TW_ConfirmConstraintLayer(CDrawVol** layer) {
  // Does nothing when the pointer, the layer or its volume is missing, so *layer is left as given.
  if (!layer || !*layer || !(*layer)->vol) return;
  const CString& name = (*layer)->vol->name;
  CString question;
  question.Format(L"Layer: %s\nFolder: %s\nUse as a constraint of this operation?", PR_GetFileTitle(name).GetString(),
                  PR_GetFileFolder(name).GetString());
  // Answering No clears the caller's pointer, and the caller then sees no constraint layer; Yes
  // leaves the pointer unchanged.
  if (!twk::askYesNo(question)) *layer = nullptr;
}

bool TW_ShowPHIprofile() {
  const CString path = PR_JoinPath(TW_Options().tempFolder, L"CurrPHIprofile.txt");
  // When the profile cannot be saved, the failure is reported and nothing is opened.
  if (!TWKDCM_SaveCurrentPHIprofile(path)) {
    twk::doc::message(L"TW_ShowPHIprofile", L"PHI profile is unavailable");
    return false;
  }
  PR_NotepadExeOpenFile(path);
  return true;
}

void TW_SetCurveViewer(TW_CURVE_VIEWER viewer) { g_curveViewer = std::move(viewer); }

bool TW_DisplaySingleCurve() {
  CString path;
  // The picker starts in the remembered TAC load folder and updates it; a cancelled picker returns
  // false without a message.
  if (!TW_GetFileLoadName(TW_FILTER_TAC, &TW_EditOptions().tacLoadFolder, nullptr, nullptr, &path)) return false;
  // A table of fewer columns is refused on its header line, before its rows are read.
  if (const int64_t named = PR_NcolumnFileColumns(path); named >= 0 && named < 2) {
    twk::doc::message(L"TW_DisplaySingleCurve", path + L" : At least 2 columns required");
    return false;
  }
  wchar_t** names = nullptr;
  int columns = 0, points = 0;
  twk::PfHolder<double> values;
  // The loaded values are column-major: column c (1-based) fills values[(c-1)*points ..
  // c*points-1].
  if (!PR_LoadNcolumnFile(path, &names, &columns, &points, &values.p, true)) return false;
  bool ok = false;
  // The defaults are 1-based and are used as they stand when the file has exactly two columns.
  int xColumn = 1, yColumn = 2;
  if (columns < 2) {
    twk::doc::message(L"TW_DisplaySingleCurve", path + L" : At least 2 columns required");
  } else if (columns == 2 ||
             [&] {
               CString caption;
               for (int c = 0; c < columns; ++c) {
                 CString item;
                 item.Format(L"%s[%u] ", names[c], unsigned(c + 1));
                 caption += (c > 0 ? L"," : L"") + item;
               }
               // Cancelling this question makes the condition false, so nothing is shown and ok
               // stays false.
               return TW_SpecifyTwoInt(caption, L"Specify X column", &xColumn, L"Specify Y column", &yColumn);
             }()) {
    // The indices are 1-based and must differ: answering 2 and 2 for a three-column file is
    // refused here.
    if (xColumn == yColumn || xColumn < 1 || yColumn < 1 || xColumn > columns || yColumn > columns) {
      twk::doc::message(L"TW_DisplaySingleCurve", L"Invalid column indices were specified");
    } else {
      // The product is taken in int64_t so that columns times points is not computed in int.
      const double* x = values + int64_t(xColumn - 1) * points;
      const double* y = values + int64_t(yColumn - 1) * points;
      // A curve read as inf or nan (a damaged file) has no place in the plot.
      const auto finite = [points](const double* v) {
        // A text such as "1e309" overflows to infinity when read, so it is refused here just like
        // "inf" or "nan".
        return std::all_of(v, v + points, [](double a) { return std::isfinite(a); });
      };
      if (!finite(x) || !finite(y)) {
        twk::doc::message(L"TW_DisplaySingleCurve", L"The curve holds values that are not finite numbers");
      } else {
        // The viewer's copies of the two columns are made only for a viewer.
        if (g_curveViewer)
          g_curveViewer(L"Single curve", std::vector<double>(x, x + points), std::vector<double>(y, y + points));
        // The result is true even when no viewer is installed: the curve was read and checked.
        ok = true;
      }
    }
  }
  // The column names are freed on every path once the load has succeeded, including the refusals
  // above.
  pf_free_parr(&names, columns);
  return ok;
}

void TW_InstallShellServices() {
  // The question offers the modality chosen last; a cancelled question leaves it as it was.
  TW_DocumentHooks().specifyModality = [last = unsigned(MODALITY_UNKNOWN)](unsigned* modality) mutable {
    unsigned chosen = last;
    // On cancel `last` is left unchanged and the hook reports false.
    if (!TW_SpecifyModality(&chosen)) return false;
    last = chosen;
    // A null output pointer still updates the remembered choice.
    if (modality) *modality = chosen;
    return true;
  };
}

bool TW_DlgTissueProp(int kind, VA_TISSUEATTRIB* attributes) {
  if (!attributes) return false;
  twk::PromptField t1 = twk::PromptField::real(L"T1-value (sec)", attributes->t1);
  t1.minimum = 0;
  t1.maximum = 10000;
  std::vector<twk::PromptField> fields{t1};
  // Kind 5 only changes the title; the single field is the same for every kind.
  if (!twk::ui().askValues(kind == 5 ? L"Tissue attributes" : L"Tissue Properties", fields)) return false;
  // Written as a negated range test so that a NaN answer, which fails both comparisons, is refused
  // too; on refusal the record keeps its T1.
  if (!(fields[0].number >= 0 && fields[0].number <= 10000)) return false;
  attributes->t1 = fields[0].number;
  return true;
}

void TW_DeleteFolderFiles(CString folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  // The path comes from the UTF-8 form of the folder text.
  const fs::path dir = fs::path(folder.toUtf8());
  // A folder that is a link leads to another folder, which is not this one's to empty.
  if (fs::is_symlink(fs::symlink_status(dir, error))) return;
  // The first iteration error ends the loop, so entries after it stay untouched.
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    // is_symlink checks the entry itself, so a link to a folder is removed as a link, while a real
    // subfolder is neither a regular file nor a link and is skipped; errors of a single removal
    // are ignored.
    if (it->is_regular_file(ignored) || it->is_symlink(ignored)) fs::remove(it->path(), ignored);
  }
}

// Unlike the delete, this follows a folder that is itself a link; a missing folder or an error on
// opening gives 0, and links inside are counted just like files.
int64_t TW_CountFolderFiles(const CString& folder) {
  namespace fs = std::filesystem;
  std::error_code error;
  int64_t count = 0;
  for (fs::directory_iterator it(fs::path(folder.toUtf8()), error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->is_regular_file(ignored) || it->is_symlink(ignored)) ++count;
  }
  return count;
}
