#pragma once
// What the document model asks of the shell's panels and of the document file code, as replaceable
// callbacks: the Layers panel (which set it shows, its refill), the vector-ROI panel, the floating
// panels that close with the last document, the document save and the closing of a document. The
// shell installs them at start-up; unset callbacks mean "no such panel" and, for closing, delete.

#include <functional>

class CDrawDoc;
class CDrawObj;
class CDrawSet;
class CDrawView;

// The framework's parts of opening a document (the child frame and its view, fitting the frame, the
// orthogonal views, the projection convention of the view): the shell's and the display's, so that
// the open itself runs headless. Without them a document gets no view.
struct TW_OPENSERVICES {
  // Creates the document's child frame with its view (the document template) and gives the view
  // its initial update; null when that fails.
  std::function<CDrawView*(CDrawDoc* doc)> createView;
  // Fits the view's child frame into the main frame and shows it (TW_ShowChildFrameFitted).
  std::function<void(CDrawView* view)> showFitted;
  // Opens the views of the two other orthogonal projections (layout 2).
  std::function<void(CDrawView* view)> createOrthogonalViews;
  // Turns the view's projection to the conventional name of its plane (option "ProjViewConvention").
  std::function<void(CDrawView* view)> applyProjectionConvention;
  // Lays out the windows whose layout was held back while many documents opened (TW_OPEN_MANY_SCOPE).
  std::function<void()> layOutHeldBack;
};

struct TW_DOCUMENT_HOOKS {
  // The set the Layers panel shows; null or unset when the panel is closed.
  std::function<const CDrawSet*()> layerPanelSet;
  // CDlgLayerCtrl::FillLayerTree.
  std::function<bool(bool redraw)> fillLayerTree;

  // The vector-ROI panel: open, the object it is bound to, bind (null unbinds and clears, enable
  // switches its controls), refresh (its fields recomputed from the bound record, as while a box
  // is dragged; the binding and its undo copy stay) and destroy.
  std::function<bool()> vroiPanelOpen;
  std::function<CDrawObj*()> vroiPanelObject;
  std::function<void(CDrawObj* object, bool enable)> vroiPanelBind;
  std::function<void()> vroiPanelRefresh;
  std::function<void()> vroiPanelDestroy;

  // Whether any of the main frame's floating panels is open, and closing them all.
  std::function<bool()> floatingPanelsOpen;
  std::function<void()> closeFloatingPanels;

  // The document save with a name prompt (true when saved).
  std::function<bool(CDrawDoc* doc)> saveDocument;
  // The document's title changed (saved under a new name): its windows show the new one.
  std::function<void(CDrawDoc* doc)> retitled;
  // Closes a document without questions (default: delete it).
  std::function<void(CDrawDoc* doc)> closeDocument;
  // Closes the window of one view; false when the view has no window.
  std::function<bool(CDrawView* view)> closeView;
  // Shows a document's window (restored when minimised) as the active one: the save question names
  // no document, so the one asked about is the one the user sees. Unset or without a window: nothing.
  std::function<void(CDrawDoc* doc)> showDocument;

  // Whether the automatic build test runs (no prompts for missing modalities then).
  std::function<bool()> buildTestRunning;

  // The modality question of a layer load for 4D volumes of unknown modality (the shell's, which
  // offers the last answer first); unset, the modality stays unknown.
  std::function<bool(unsigned* modality)> specifyModality;

  // The framework's parts of an open (unset: documents open without a view).
  TW_OPENSERVICES open;
};

TW_DOCUMENT_HOOKS& TW_DocumentHooks();

// Watchers of documents going away: a modeless window that keeps pointers into a document is told
// when it closes. The watcher runs at the start of the document's destruction, while its objects
// still exist; it may unwatch itself. The key of TW_WatchDocumentClosing ends the watch.
int TW_WatchDocumentClosing(std::function<void(CDrawDoc* closing)> watcher);
void TW_UnwatchDocumentClosing(int key);

// Watchers of drawing objects going away, for what keeps pointers to layer sets, volume layers or
// vector objects across the event loop (modeless windows, view tools). Deleted: the object is being
// destroyed (told from its base's destruction: its own parts, and a set's layers, are gone already,
// so only its address may be compared). VolumeReplaced: a volume layer's CVol is about to be deleted
// and replaced (CDrawVol::ReplaceVol); the layer stays. The watcher runs inside the operation that
// removes the object, which goes on afterwards: it only forgets its pointers (and may queue what is
// to follow). It may unwatch itself. The key of TW_WatchObjectRemoval ends the watch.
enum class TW_OBJECT_REMOVAL { Deleted, VolumeReplaced };
using TW_OBJECT_WATCHER = std::function<void(const CDrawObj* object, TW_OBJECT_REMOVAL how)>;
int TW_WatchObjectRemoval(TW_OBJECT_WATCHER watcher);
void TW_UnwatchObjectRemoval(int key);
// Raised by the document model.
void TW_NotifyObjectRemoval(const CDrawObj* object, TW_OBJECT_REMOVAL how);
