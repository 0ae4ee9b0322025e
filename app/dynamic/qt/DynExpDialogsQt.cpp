// The windows of the parametric-map runners.

#include "DynExpDialogsQt.h"

#include <QApplication>
#include <QGridLayout>
#include <QLabel>
#include <QMdiSubWindow>
#include <QPainter>

#include "CommandTable.h"
#include "DlgCardiacOutput.h"
#include "DlgDiduSingleCurveResult.h"
#include "DlgRoiVolume4D.h"
#include "DlgKidneySegVerify.h"
#include "DlgRoiStat4D.h"
#include "DlgViewTac.h"
#include "DrawDoc.h"
#include "DrawView.h"
#include "TacVolume.h"
#include "UiHelpers.h"
#include "ViewGeometry.h"
#include "DynExpQtKit.h"

namespace twkdx {

namespace {
// This optional wrapper runs around every modal dialog in this file. When it is empty the dialog
// runs directly.
std::function<bool(const std::function<bool()>&)> g_modalScope;
}

// The result is whatever the wrapper returns, or the dialog's own accepted state when there is no
// wrapper.
bool runModal(const std::function<bool()>& run) { return g_modalScope ? g_modalScope(run) : run(); }
// Lines are painted before markers, so markers lie on top. Each marker's ellipse fits the
// rectangle between its two corners.
void paintScene(QPainter& painter, const TW_PLOT_SCENE& scene) {
  painter.setRenderHint(QPainter::Antialiasing);
  for (const TW_PLOT_LINE& line : scene.lines) {
    painter.setPen(colourOf(line.colour));
    painter.drawLine(line.x0, line.y0, line.x1, line.y1);
  }
  for (const TW_PLOT_MARKER& m : scene.markers) {
    painter.setPen(colourOf(m.pen));
    // The brush is set for every marker, so one marker's fill never carries into an unfilled one.
    painter.setBrush(m.filled ? QBrush(colourOf(m.brush)) : Qt::NoBrush);
    painter.drawEllipse(QRect(QPoint(m.left, m.top), QPoint(m.right, m.bottom)));
  }
}

void setModalScope(std::function<bool(const std::function<bool()>&)> scope) { g_modalScope = std::move(scope); }

}  // namespace twkdx

namespace {
// The views' curve-panel hook as it was before the voxel browser joined it.
std::function<void(CDrawView*, CDrawSet*, const RECT3D*)> g_previousCurvePanels;
bool g_curvePanelsJoined = false;
}  // namespace

// The modal scope is set first, because every view installed below runs its dialog through
// `runModal`. Each dialog is built on the hook's stack.
void TW_InstallDynExpDialogs(std::function<bool(const std::function<bool()>&)> modalScope) {
  twkdx::setModalScope(std::move(modalScope));
  TW_SetPpmCalcView([](TW_PPMCALC* d) {
    CDlgPpmCalc window(d, QApplication::activeWindow());
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  TW_SetConcConvView([](TW_CONCCONVDLG* d) {
    CDlgConcConv window(d, nullptr);
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  TW_SetRelaxivityView([](double* r1) {
    CDlgRelaxivity window(QApplication::activeWindow());
    if (!twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; })) return false;
    *r1 = window.Value();
    return true;
  });
  TW_SetSingleCurveView(TW_ShowSingleCurveResults);
  TW_SetCurveViewerView([](const TW_CURVEVIEWER& c) {
    CDlgViewTac window(QApplication::activeWindow(), c.title, c.valueName, L"", c.argName, L"", nullptr, nullptr, false);
    window.SetCurves(0, c.curves, c.count, nullptr, c.x, c.n);
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  // "Display Single Curve": one curve of the chosen columns in the curve viewer, its other settings
  // at their defaults.
  TW_SetCurveViewer([](const CString& title, const std::vector<double>& x, const std::vector<double>& y) {
    // An empty x column, or y and x of different lengths, shows nothing.
    if (x.empty() || y.size() != x.size()) return;
    const double* curve = y.data();
    CDlgViewTac window(QApplication::activeWindow(), title, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    window.SetCurves(0, &curve, 1, nullptr, x.data(), int(x.size()));
    twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  // The pointer over a view feeds the voxel browser (after the panels that were there before).
  if (!g_curvePanelsJoined) {
    g_previousCurvePanels = TW_ViewHooks().updateCurvePanels;
    TW_ViewHooks().updateCurvePanels = [](CDrawView* view, CDrawSet* set, const RECT3D* voxel) {
      // The earlier panels are updated first, then the voxel browser.
      if (g_previousCurvePanels) g_previousCurvePanels(view, set, voxel);
      TW_FeedVoxelTacBrowser(view, set, voxel);
    };
    g_curvePanelsJoined = true;
  }
  TW_SetRoiStat4DView([](TW_ROISTAT4D* state, bool silent) {
    CDlgRoiStat4D window(state, QApplication::activeWindow());
    if (silent) {
      window.show();
      return true;
    }
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  TW_SetRoiVolume4DView([](TW_ROIVOLUME4D* state) {
    CDlgRoiVolume4D window(state, QApplication::activeWindow());
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  TW_SetCardiacOutputView([](TW_CARDIACOUTPUT* state) {
    CDlgCardiacOutput window(state, QApplication::activeWindow());
    return twkdx::runModal([&window] { return window.exec() == QDialog::Accepted; });
  });
  TW_SetKidneySegVerifyView([](CKidneySegVerifySession& session) {
    CDlgKidneySegVerify window(&session, QApplication::activeWindow());
    // The raw `exec` result is returned. It is `TW_VERIFY_CANCEL` unless the dialog sets another
    // value.
    int result = TW_VERIFY_CANCEL;
    twkdx::runModal([&window, &result] {
      result = window.exec();
      return result == TW_VERIFY_OK;
    });
    return result;
  });
}

// The curve-panel hook is put back only if this code joined it, and the modal scope is cleared
// last.
void TW_RemoveDynExpDialogs() {
  TW_SetPpmCalcView(nullptr);
  TW_SetConcConvView(nullptr);
  TW_SetRelaxivityView(nullptr);
  TW_SetSingleCurveView(nullptr);
  TW_SetCurveViewerView(nullptr);
  TW_SetCurveViewer(nullptr);
  TW_SetRoiStat4DView(nullptr);
  TW_SetRoiVolume4DView(nullptr);
  TW_SetCardiacOutputView(nullptr);
  TW_SetKidneySegVerifyView(nullptr);
  if (g_curvePanelsJoined) {
    TW_ViewHooks().updateCurvePanels = g_previousCurvePanels;
    g_previousCurvePanels = nullptr;
    g_curvePanelsJoined = false;
  }
  twkdx::setModalScope(nullptr);
}

namespace {

// Minimises the document windows of the document's views.
void minimiseWindows(CDrawDoc* doc) {
  // For each view, the parent chain is walked up to the first MDI subwindow, and only that one is
  // minimised.
  for (CDrawView* view : doc->Views())
    for (QWidget* w = dynamic_cast<QWidget*>(view); w; w = w->parentWidget())
      if (auto* frame = qobject_cast<QMdiSubWindow*>(w)) {
        frame->showMinimized();
        break;
      }
}

}  // namespace

// The single-curve commands of the main frame's "Dynamic Analysis" menu.
TW_COMMAND_BINDINGS(single_curve_commands) {
  // `minimiseWindows` is handed to the single-curve run as its callback.
  TW_BindOperation("CMainFrame::OnProcessSingleCurve", [](const TW_COMMAND_CALL&) { TW_ProcessSingleCurve(minimiseWindows); });
  TW_BindOperation("CMainFrame::OnProcessSingleCurveMonteCarlo",
                   [](const TW_COMMAND_CALL&) { TW_ProcessSingleCurveMonteCarlo(); });
}

// The grid has the value labels in column 0 at the top and bottom. The plot spans rows 0–1 and
// columns 1–3. Row 2 holds the time start, "sec" and the time span. The caller puts the grid into
// a layout; the widgets are parented to `owner`.
twkdx::CurvePlotFrame twkdx::makeCurvePlotFrame(QWidget* owner, const QSize& minimumPlot) {
  CurvePlotFrame frame;
  frame.grid = new QGridLayout;
  frame.valueTop = new QLabel(owner);
  frame.valueBottom = new QLabel(owner);
  frame.valueTop->setObjectName(QStringLiteral("ValueTop"));
  frame.valueBottom->setObjectName(QStringLiteral("ValueBottom"));
  frame.plot = new QWidget(owner);
  frame.plot->setObjectName(QStringLiteral("Plot"));
  frame.plot->setMinimumSize(minimumPlot);
  frame.grid->addWidget(frame.valueTop, 0, 0, Qt::AlignTop);
  frame.grid->addWidget(frame.valueBottom, 1, 0, Qt::AlignBottom);
  frame.grid->addWidget(frame.plot, 0, 1, 2, 3);
  frame.timeStart = new QLabel(owner);
  frame.timeSpan = new QLabel(owner);
  frame.timeStart->setObjectName(QStringLiteral("TimeStart"));
  frame.timeSpan->setObjectName(QStringLiteral("TimeSpan"));
  frame.grid->addWidget(frame.timeStart, 2, 1, Qt::AlignLeft);
  frame.grid->addWidget(new QLabel(QStringLiteral("sec"), owner), 2, 2, Qt::AlignCenter);
  frame.grid->addWidget(frame.timeSpan, 2, 3, Qt::AlignRight);
  // Only the plot's rows and its outer columns stretch, so the labels keep their natural size.
  frame.grid->setColumnStretch(1, 1);
  frame.grid->setColumnStretch(3, 1);
  frame.grid->setRowStretch(0, 1);
  frame.grid->setRowStretch(1, 1);
  return frame;
}
