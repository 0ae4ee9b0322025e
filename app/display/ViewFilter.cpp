/*
 * Edits the display filter of one volume layer through a model whose setters each run their edit
 * inside change(). change() compares the filter before and after the edit, marks the document
 * modified on a difference, and always ends in Refresh(), which refills the Layers panel and
 * redraws every view. The cached shown level and width are the filter's values passed through
 * PR_SetValuePrecision with 2, recomputed after every level or width edit. Default() merges the
 * per-time-point optimal windows into one, and ColorBarRow() maps a bar row to a 0 to 255 scheme
 * index.
 */
#include "ViewFilter.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "Vol.h"
#include "docsupport/DocSupport.h"
#include "paths/FilePaths.h"
#include "paths/ValueText.h"
#include "render/ColorSchemes.h"

const wchar_t* const TW_COLOR_SCHEME_NAMES[9] = {L"Monochrome", L"Rainbow", L"Comb",  L"Hot",        L"Polar",
                                                 L"Red",        L"Green",   L"Blue",  L"Blue-Yellow"};

// Computing the shown values here makes them valid before any edit; with a null layer they stay 0.
CViewFilterModel::CViewFilterModel(CDrawVol* layer) : layer_(layer) { updateShown(); }

CString CViewFilterModel::Caption() const {
  return layer_ && layer_->vol ? PR_GetFileTitle(layer_->vol->name) : CString();
}

bool CViewFilterModel::Adaptive() const { return layer_->filter.adaptive != 0; }
bool CViewFilterModel::Invert() const { return layer_->filter.invert != 0; }
int CViewFilterModel::Scheme() const { return layer_->filter.scheme; }

void CViewFilterModel::updateShown() {
  if (!layer_) return;
  shownLevel_ = PR_SetValuePrecision(layer_->filter.level, 2);
  shownWidth_ = PR_SetValuePrecision(layer_->filter.width, 2);
}

void CViewFilterModel::SetAdaptive(bool on) {
  change([&] { layer_->filter.adaptive = on ? 1 : 0; });
}

void CViewFilterModel::SetInvert(bool on) {
  change([&] { layer_->filter.invert = on ? 1 : 0; });
}

void CViewFilterModel::SetScheme(int scheme) {
  change([&] {
    layer_->filter.scheme = scheme;
    // Scheme 4 is "Polar" in TW_COLOR_SCHEME_NAMES; with level 0 the window L - W/2 to L + W/2 is
    // centred on zero.
    if (scheme == 4 && layer_->vol && layer_->vol->frame && layer_->vol->IsReal()) {
      layer_->filter.level = 0;
      updateShown();
    }
  });
}

void CViewFilterModel::SetLevel(double level) {
  change([&] {
    layer_->filter.level = level;
    updateShown();
  });
}

void CViewFilterModel::SetWidth(double width) {
  change([&] {
    layer_->filter.width = width;
    updateShown();
  });
}

void CViewFilterModel::StepLevel(int delta) {
  change([&] {
    // The step is a factor: level 200 with delta 1 becomes 202, with delta -1 becomes 198, and
    // with delta 0 is unchanged; a level of 0 never moves.
    layer_->filter.level *= delta >= 1 ? 1.01 : delta < 0 ? 0.99 : 1.0;
    updateShown();
  });
}

void CViewFilterModel::StepWidth(int delta) {
  change([&] {
    layer_->filter.width *= delta >= 1 ? 1.01 : delta < 0 ? 0.99 : 1.0;
    updateShown();
  });
}

bool CViewFilterModel::Default() {
  const CVol* vol = layer_->vol;
  if (!vol || !vol->frame) return false;
  // The window that covers the optimal windows of every time point.
  double lo = VOID_VALUE, hi = -VOID_VALUE;
  for (int t = 0; t < vol->T(); ++t) {
    // Each time point starts from the current filter in a scratch copy, so the layer's filter is
    // untouched until change().
    PR_VIEWFILT f = layer_->filter;
    if (!VA_OptimalIntensWindow(1, vol->frame, t, &f, false)) continue;
    lo = std::min(lo, f.level - f.width / 2);
    hi = std::max(hi, f.level + f.width / 2);
  }
  // A result with lo above hi is taken as no usable window, and nothing is changed.
  if (lo > hi) return false;
  change([&] {
    layer_->filter.adaptive = 0;
    // Windows [0, 100] and [50, 250] give lo 0 and hi 250, so level 125 and width 250.
    layer_->filter.level = (lo + hi) / 2;
    layer_->filter.width = hi - lo;
    updateShown();
  });
  return true;
}

std::array<CString, 5> CViewFilterModel::ScaleTexts() const {
  const double L = layer_->filter.level, W = layer_->filter.width;
  const CString unit = layer_->vol ? layer_->vol->unit : CString();
  // With L 100 and W 40 the texts read 80, 90, 100, 110 and 120.
  const double values[5] = {L - W / 2, L - W / 4, L, L + W / 4, L + W / 2};
  std::array<CString, 5> out;
  for (int i = 0; i < 5; ++i) out[size_t(i)].Format(L"%Lf %s", values[i], unit.GetString());
  return out;
}

uint32_t CViewFilterModel::ColorBarRow(int scheme, bool invert, int top, int bottom, int y, bool* tick) {
  const int h = bottom - top, k = bottom - y;
  // A bar without height would divide by zero: its only row is the top row.
  int index = h > 0 ? std::min(255, int(std::floor(double(k) * 256 / h))) : 255;
  // A row outside top to bottom gives a negative k or one above h; the clamp keeps the index in 0
  // to 255.
  index = std::clamp(index, 0, 255);
  if (tick) *tick = index == 0 || index == 64 || index == 128 || index == 192 || index == 255;
  return VA_SchemeInxColor(scheme, invert ? 255 - index : index);
}

void CViewFilterModel::change(const std::function<void()>& set) {
  // The whole filter is copied and compared byte by byte, so a change to any field counts.
  const PR_VIEWFILT before = layer_->filter;
  set();
  // The document file keeps the filter: a changed one is a change of the document.
  if (std::memcmp(&before, &layer_->filter, sizeof before) != 0)
    if (CDrawDoc* doc = layer_->GetDocument()) doc->SetModifiedFlag();
  // The refresh runs even when the edit left the filter as it was.
  Refresh();
}

void CViewFilterModel::Refresh() {
  CDrawDoc* doc = layer_ ? layer_->GetDocument() : nullptr;
  if (!doc) return;
  if (CDrawSet* set = doc->GetActiveSet()) set->RefreshLayerPanel(true);
  doc->RedrawAllViews(false);
}
