/*
 * Keeps one installed curve view in a file-level variable; TW_DlgViewCurves rejects null arrays or
 * counts below one, then calls that view or answers true without one.
 */
#include "CurveViewer.h"

#include <utility>

namespace {
TW_CURVEVIEWERVIEW g_curveViewerView;
}  // namespace

void TW_SetCurveViewerView(TW_CURVEVIEWERVIEW view) { g_curveViewerView = std::move(view); }

bool TW_CurveViewerInstalled() { return bool(g_curveViewerView); }

bool TW_DlgViewCurves(const TW_CURVEVIEWER& curves) {
  if (!curves.curves || curves.count < 1 || !curves.x || curves.n < 1) return false;
  return g_curveViewerView ? g_curveViewerView(curves) : true;
}
