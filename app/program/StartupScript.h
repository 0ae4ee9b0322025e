#pragma once
// A script of user actions that the program runs after start-up when the environment variable
// TARNWICK_SCRIPT names a file; the system tests drive the real program with it. One action a line
// (blank lines and lines starting with '#' are skipped). The script starts once the main window is
// on the screen. A test waits for states, never for a time: every expect-* action waits until its
// state holds (the state limit at most, 30 s unless state-limit sets it; then the script fails with
// what it last saw), and the actions on a view, a dialog's button, row or list item wait the same way
// for their view, button, row or item. Every limit of a wait stated here is the clock's on a quiet
// machine, and holds wherever the program has nothing to do: past it, a wait fails once the
// program's threads (and those of the programs it runs) have been waiting with next to no processor
// time, or once they took the limit's seconds of processor time on each processor the program may
// use; a program still working (a busy machine gives it a share of a processor) waits on, up to
// eight times the limit. The failure names the time waited and where the program stood. Menu, toolbar and shortcut
// commands see their states brought up to date first, as the idle update leaves them before the
// user's next input. A command run by menu, toolbar, key or a view action returns when it has ended;
// a modal dialog it opens that the script did not announce (cancel-dialog, accept-dialog) cannot be
// answered by a later line: when it has not gone by itself within the state limit the script fails
// naming it (its title, or a message box's text) and the dialog is cancelled.
//   files <path> [<path> ...]   the next file dialog answers with these paths ("a b.im" keeps its space)
//   menu <Menu>/<Item>          triggers a menu command by its texts ('&' marks and blanks around
//                               an item's text ignored); levels
//                               may also be separated by " > " (for texts that hold '/')
//   cancel-dialog <title>       the next menu command must show a modal dialog of this title, which
//                               is then cancelled
//   accept-dialog <title> [= <value> ...]
//                               the same, but the dialog is accepted after its text fields were
//                               given the values in their order
//   answer <Yes|No|Cancel|OK>   the next message box answers with this button
//   expect-answers-used         every queued file and message answer has been asked for
//   expect-message <text>       a message box with this text was shown or answered ("\n" for a
//                               line break)
//   set-modified                marks the active document modified, as an edit would (waits for an
//                               active document)
//   expect-identical <path>     the active document equals the document stored in this file
//   wait <ms>                   lets the program run this long (for watching a script by hand; a
//                               test waits for a state instead)
//   state-limit <seconds>       the state limit of the following lines (a test of a wait that fails
//                               need not wait 30 s)
//   expect-documents <n>        n documents are open
//   expect-network-library      the network library beside the program is loaded and initialised
//   expect-layers <n>           the Layers panel is open and shows n rows
//   expect-undo <n> | =         the active document's undo history holds n steps, all done (=: as
//                               it was at the last record-progress)
//   record-progress <path>      writes every value of the progress sink from now on into the file,
//                               one a line: milliseconds, then reset, text, end, a percent or esc,
//                               then the process's processor milliseconds
//   expect-view-content         the active view shows an image (not a single colour)
//   screenshot <path>           writes the main window and its open panels as one PNG
//   quit                        closes the main window (the program then exits as usual)
// From the script's last line on, a message box that no queued answer meets ends the program at
// once with exit code 3 and its text on standard error: nothing is left to answer it.
// The active document view (positions are the view's pixels, x,y; modifiers ctrl, shift; buttons
// left, right; cancel-dialog applies to these as to menu commands):
//   toolbar <tip>                              presses the toolbar button with this tool tip
//   click [left|right] [ctrl] [shift] x,y      a click
//   dblclick [left|right] [ctrl] [shift] x,y   a double click
//   drag <left|right> [ctrl] x0,y0 x1,y1 <n>   press, n moves in equal steps, release
//   move x,y                                   the pointer moves there (no button held)
//   wheel [ctrl] <notches> x,y                 wheel notches (positive: forward)
//   key <name> [ctrl]                          a key (Qt key names: F9, Escape, Backspace, Z, ...);
//                                              a shortcut of a command runs that command
//   expect-status <text>                       the status text (or the words in the progress bar)
//                                              contains the text
//   expect-window <level> <width>              the window of the active set's operand layer
//   expect-layer <row> <name>                  the Layers panel's row (from 0) shows the layer name
//   expect-roi-voxels <n> | ><n>               the operand ROI holds n (more than n) voxels
//   expect-label <name> <text>                 a visible window's label of this object name
//                                              contains the text
// Actions on modal dialogs (the script goes on while a dialog runs its own event loop):
//   menu-start <Menu>/<Item>    triggers a menu command and goes on at once, so that the following
//                               actions work in the dialogs it opens
//   wait-dialog <title>         waits (the state limit at most) until a dialog of this title or object name shows
//   wait-idle [<seconds>]       waits (60 s, or the seconds given, at most) until no operation runs
//   wait-progress <percent>     waits (60 s at most) until the progress bar shows at least percent
//                               while an operation runs
//   wait-working                waits (60 s at most) until an operation that Esc stops runs
//   press <button text>         clicks the button of the top dialog ('&' marks ignored): the modal
//                               dialog, else any visible dialog holding such a button; a check box
//                               without a text is named by the label of its form row
//   select-row <text>           selects the first row of the top dialog's tree whose label starts with text
//   tick-row <text>             ticks that row's check box
//   choose <text>               selects the first item starting with text in a list box of the top
//                               dialog
//   type <name> <text>          the top dialog's edit of this object name takes the text, as if typed
//                               and left
//                               (a value prompt's edits are named field1, field2, ...)
//   expect-clipboard <text>     the clipboard's text contains the text ("\t" for a tab, "\n" for a
//                               line break)
//   save-text-viewer <path>     waits for a text viewer window and writes the text it shows to the
//                               file (UTF-8)
//   esc-after <ms>              presses Esc in the top window after ms (while an operation runs the
//                               key stops it; otherwise it closes the dialog)
//   esc-at <percent>            presses Esc in the next operation when its bar reaches the value the
//                               previous record-progress file's run (its first reset to its last
//                               end) reported once percent of that run's time had passed: the same
//                               point of the work however fast the machine runs it
//   wait-esc [<seconds>]        waits (60 s, or the seconds given, at most) until esc-at has
//                               pressed its Esc
//   expect-stopped              waits for the operation Esc stopped to end; its progress must not have
//                               moved on by more than one step after the Esc
//   expect-dialog <title>       a dialog of this title or object name is shown
//   expect-no-dialog <title>    no dialog of this title or object name is shown
//   expect-rows <n>             the top dialog's tree holds n rows (all levels)
// An action that fails is reported on standard error and ends the program with exit code 3; a
// program that is still running 60 s after the failure, or after the script's last line (a limit
// of 60 s as above), is ended with exit code 3 there and then.

#include <QString>

#include <functional>

// Starts the script (its actions run from the event loop); false when the file cannot be read.
bool TW_RunStartupScript(const QString& path);

// Runs a trigger that may open a modal dialog, checking the dialog the script expects; false with
// the error when the check fails.
using TW_SCRIPT_WATCHED = std::function<bool(const std::function<void()>& trigger, QString* error)>;
// The view actions above; false with the error when the action fails or is unknown, and notYet set
// when what it needs or expects has not come yet (the line is tried again). delay is the time to let
// the program run afterwards.
bool TW_RunViewScriptAction(const QString& verb, const QString& argument, const TW_SCRIPT_WATCHED& watched,
                            QString* error, int* delay, bool* notYet);
