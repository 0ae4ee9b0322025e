#pragma once
// CDrawApp, the application object: start-up in a fixed order, the document template (documents
// CDrawDoc in MDI windows CChildFrame with views CDrawViewWidget), the list of eight recent files
// and the kinetic-model host (CDynExp) that documents save and the dynamic-experiment dialogs use.
//
// Folders. The program folder is the folder of the executable; the plug-ins (the kinetic-model
// plug-in Kinmodels, found as libKinmodels.so, and the network library TwkANN, found as
// libTwkANN.so; the desktop names are Kinmodels.dll and TwkANN.dll) and the PHI profile
// "TarnwickPHIprofile.txt" are looked up there. The program's writable files - the options file
// "TarnwickConfig.txt", the profile "Tarnwick.ini" (section "Settings" with "WindowPos", section
// "Recent File List") and the temporary work folder "Temp" - stay beside the program when that
// folder is writable. Otherwise the options file and the profile go to the user's configuration
// folder ($XDG_CONFIG_HOME/Tarnwick) and "Temp" to the user's cache folder ($XDG_CACHE_HOME/Tarnwick).
//
// Start-up order (InitInstance): program folder, rounding mode, options file, temporary work folder
// (emptied of its files at every start), profile and recent files, parameter defaults, allocation
// counter, document template, main frame, display defaults, kinetic-model plug-in, library start-up
// (PRX_InitLibrary: progress callbacks, display depth, DICOM library, PHI profile), the main window
// shown, and last the optional network library. Shutdown: the main frame's close writes the options
// file and the placement; its destruction shuts the DICOM library down.
//
// The program's own files are read as the untrusted input they are: the options file, the profile
// and the PHI profile only as regular files of their size (a named pipe, a device or a folder of
// that name is refused without waiting or reading), every option value held to its range, the
// placement clamped to the screens, the plug-ins checked whole before they are loaded. What start-up
// found (values out of range, a file it could not read) is told in one box once the main window
// shows; an options file or a profile that could not be read is kept as it stands at exit.

#include <QStringList>

#include <memory>
#include <vector>

#include "CString.h"
#include "FrameTools.h"

class CChildFrame;
class CDrawDoc;
class CDrawView;
class CDynExp;
class CMainFrame;
class CProfileFile;
class TW_TEMP_FILES;
class QSettings;

namespace twk {
class Ui;
}

class CDrawApp {
 public:
  CDrawApp();
  // Closes the main frame if it is still open and releases the kinetic-model host.
  ~CDrawApp();
  CDrawApp(const CDrawApp&) = delete;
  CDrawApp& operator=(const CDrawApp&) = delete;

  // The application object (null before one is constructed).
  static CDrawApp* Get();

  // Test seams, set before InitInstance: the program folder (default: the executable's folder) and
  // whether start-up installs the Qt implementation of the UI interface and the raw-volume dialog
  // (tests keep a scripted UI and its prompts).
  void SetProgramFolder(const CString& folder);
  void SetInstallQtUi(bool install) { installQtUi_ = install; }

  // Brings the program up; false ends it (the failing step has told the user when it has a message).
  bool InitInstance();

  const CString& ProgramFolder() const { return programFolder_; }
  const CString& SettingsFolder() const { return settingsFolder_; }
  CString OptionsPath() const;
  CString ProfilePath() const;
  CMainFrame* MainFrame() const { return mainFrame_; }
  // The profile's settings (null before start-up made them); CommitProfile writes them to the
  // profile file after a change (nothing when the file was kept because it could not be read).
  QSettings* Profile() const;
  void CommitProfile();
  // Whether the options file is kept as it stands at exit: it exists but could not be read.
  bool OptionsFileKept() const { return optionsKept_; }
  CDynExp& DynExp() { return *dynExp_; }

  // CDrawApp::CreateTempWorkDir: "Temp" in the settings folder, created when missing and emptied of
  // the files the program wrote there (TempFiles.h: never a file of anyone else's, nothing through a
  // link); it becomes the options' temporary work folder. Where something that is no folder stands
  // at its place (a file of the user's), the work folder is the one in the user's cache folder
  // instead, and start-up says so with its other notes. False when no folder is usable, with the
  // message and a second line naming the folder and why ("<folder> : it is a file, not a folder").
  bool CreateTempWorkDir();

  // --- documents ---
  // The framework's open: layout and progress, then every view of the document redrawn.
  CDrawDoc* OpenDocumentFile(const wchar_t* path);
  CDrawDoc* OpenDocumentFile(const wchar_t* path, bool applyLayout, bool showProgress);
  // The document template: a document window with its view, after the view's initial update.
  CDrawView* CreateDocumentView(CDrawDoc* doc);
  // Closes the document's windows and deletes it, without questions.
  void CloseDocument(CDrawDoc* doc);
  // Shows the document's window (restored when minimised) and makes it the active one.
  void ShowDocumentWindow(CDrawDoc* doc);
  // Asks every modified document whether to save (when ask is set), then closes them all; false,
  // with every document left open, when the user cancels.
  bool CloseAllDocuments(bool ask);
  // Asks every modified document whether to save it, its window shown and active while it is asked
  // about; false at the first Cancel or failed save, every document left open with its changes.
  // When every question is answered, the answers hold for the close that follows: a document the
  // user chose not to save is asked about no more.
  bool SaveAllModified();
  // The documents that have windows, in opening order.
  const std::vector<CDrawDoc*>& Documents() const { return documents_; }
  // A document window closed its document's last view: the document goes.
  void OnLastViewClosed(CDrawDoc* doc);

  // --- recent files (eight, newest first) ---
  void AddToRecentFileList(const CString& path);
  void RemoveFromRecentFileList(const CString& path);
  QStringList RecentFiles() const;

 // The program's own dialogs installed at start-up (null without them); twk::ui() may be another
  // interface passing calls on to it while a command runs.
  twk::Ui* InstalledQtUi() const { return qtUi_.get(); }

 private:
  void installHooks();
  void installDialogHooks();
  void removeHooks();
  // Where CreateTempWorkDir makes the work folder: "Temp" in the program folder when that can be
  // written, else in the user's cache folder.
  CString ownTempFolder() const;

  CString programFolder_;
  CString settingsFolder_;
  bool programFolderSet_ = false;
  bool installQtUi_ = true;
  std::unique_ptr<twk::Ui> qtUi_;
  twk::Ui* previousUi_ = nullptr;
  std::unique_ptr<CProfileFile> profile_;
  bool optionsKept_ = false;
  std::unique_ptr<CDynExp> dynExp_;
  CString tempFolderNote_;                   // what CreateTempWorkDir tells the user at start-up
  std::unique_ptr<TW_TEMP_FILES> tempFiles_;  // the program's own work folder, recorded at exit
  CMainFrame* mainFrame_ = nullptr;
  std::vector<CDrawDoc*> documents_;
  bool closing_ = false;
};

// The library start-up: installs the main frame's progress callbacks in the utility library,
// requires a display of at least 16 bits per pixel, starts the DICOM library and loads the PHI
// profile beside the program (only a regular file of a profile's size: else the default profile
// stays and a line for the user goes into notes). False after its messages.
bool PRX_InitLibrary(std::vector<CString>* notes = nullptr);

// The path of the options file (in the settings folder).
CString TW_OptionsFilePath();

// Sets, once per process, the defaults of the program-wide parameter records that their own
// constructors do not set. Each subsystem's defaults routine is called from here as it lands.
void TW_InitParameterDefaults();

// Every view of every open document is repainted now; each document's active view once more last.
void TW_RedrawAllOpenViews();
