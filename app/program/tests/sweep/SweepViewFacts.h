#pragma once
// The view truths of the command sweep: the rows whose result is the view, the program's windows or
// the drawing objects' order, lock and selection (zoom, scroll, display switches, views and
// documents open, tiles, the slice and time point shown, the objects' order) held to the facts
// their definition leaves. Just before a held row is fired the worker reads the facts (VIEW_FACTS,
// SweepTruths.h) and each of the row's rules computes from them, and from the documents' voxels
// where the row's definition reads them (the time point of most signal), the facts expected after
// it; after the run the facts are read again and the number that differ is the run's measure
// against the truth (0 for a right run). The facts a rule leaves as they were must stay so: a
// row that changes more than its definition says lies off as far as one that changes nothing.
// A truth is made on every state where the rule can read what it needs, also where its definition
// changes nothing there (`given` 0: a row that then changes something is wrong).

#include <QPoint>

#include <string>
#include <vector>

#include "SweepTruths.h"

class CDrawView;
class CMainFrame;
class CVol;

namespace twk::sweep {

// The facts of the program as it stands: the documents open and the active one, the main
// toolbar, the curve-length switch, the current tool, the settings records the settings rows
// write (the brush, MagTrace, the brain's EdgeWave profile, the kidney profile), the document windows (their count, whether
// they are tiled by the frame's aspect), each document's views, objects in order (each by its
// record and layers), selection and lock states, and the active view's zoom, scroll, client size,
// display switches and the plane, slice and time point it shows.
VIEW_FACTS ReadViewFacts(CMainFrame* frame);

struct VIEW_TRUTH {
  std::string name;  // its unit ends it: "... facts wrong"
  VIEW_FACTS expected;
  int given = 0;     // the facts that differ before the run
};

// The view truths of the row among the names (TruthsOfRow), computed on the program as it stands
// just before the row is fired.
// The mouse the state's user works in the view after the row was chosen and what the user types
// (the state's variants by name, and with their arguments: "a zoom rectangle dragged", "typed: MagTrace
// Parameters = 3 | 0.7") are part of what a rule reads.
std::vector<VIEW_TRUTH> ViewTruthsOf(int rowId, CMainFrame* frame, const std::vector<std::string>& names,
                                     const std::vector<std::string>& stateVariants);

// The client point of the centre of voxel (x, y) of the fixtures' 16 x 16 grid, in the slice the
// view shows (on a volume of another size the point at the same place); (-1, -1) where the view
// shows no volume. Where the sweep's mouse clicks and drags (SweepVariantsView.cpp), and where the
// rules of the rows that wait for that mouse read it.
QPoint VoxelClientPoint(const CDrawView* view, double x, double y);

// A Values truth of the volume's voxels as they are now (its grid and time points): what a row
// that gives a layer back as it was (an undo, a redo) must leave.
GRID_TRUTH LayerAsItIs(const std::string& name, const std::string& document, const CVol& vol);
// The largest |difference| of two Values truths' voxels (infinite where their grids differ).
double LargestDifference(const GRID_TRUTH& a, const GRID_TRUTH& b);

}  // namespace twk::sweep
