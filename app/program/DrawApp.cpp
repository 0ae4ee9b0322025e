// Start-up and shutdown of the program.
#include "DrawApp.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QStandardPaths>

#include <cfenv>
#include <filesystem>

#include "AppOptions.h"
#include "AutofocusPresets.h"
#include "FlexrPresets.h"
#include "MultimodalWorkflows.h"
#include "AtlasRegistration.h"
#include "CtFatDialog.h"
#include "LungPresets.h"
#include "TextureBatch.h"
#include "TransformOperations.h"
#include "DicomNodeImages.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DynExp.h"
#include "LandmarkRegistration.h"
#include "MainFrame.h"
#include "OptionsFile.h"
#include "ProfileFile.h"
#include "ProgressPump.h"
#include "QtUi.h"
#include "TempFiles.h"
#include "TextCodec.h"
#include "TwkAnnLoader.h"
#include "TwkDicom.h"
#include "DynExpDialogs.h"
#include "FileChecks.h"
#include "KineticModelHost.h"
#include "ParametricMaps.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"

namespace {

CDrawApp* g_app = nullptr;
CString g_optionsPath;

CString fromQt(const QString& s) { return CString(s.toStdWString()); }

// The executable's folder.
CString executableFolder() {
  const QString dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QDir::currentPath();
  return fromQt(QDir::cleanPath(dir));
}

bool makeFolder(const CString& folder) { return QDir().mkpath(QString::fromStdWString(folder.wstr())); }

// The work folder of the program in the user's cache folder.
CString cacheTempFolder() {
  return PR_JoinPath(fromQt(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation)), L"Tarnwick/Temp");
}

// Whether something stands at the path that is no folder (a link is followed; one that leads
// nowhere stands as well).
bool standsNoFolder(const CString& path) {
  std::error_code error;
  const std::filesystem::path native = twk::pathToNative(path);
  return std::filesystem::exists(std::filesystem::symlink_status(native, error)) &&
         !std::filesystem::is_directory(std::filesystem::status(native, error));
}

// Why the temporary work folder cannot be used, for the line that names it.
CString unusableFolderReason(const CString& folder) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(twk::pathToNative(folder), error);
  if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
    return L"it is a file, not a folder";
  if (std::filesystem::is_directory(status)) return L"the folder cannot be written";
  return L"the folder cannot be created";
}

// The most a PHI profile may hold: its rules take a few kilobytes.
constexpr int64_t kPhiProfileMostBytes = 1 << 20;

}  // namespace

CString TW_OptionsFilePath() { return g_optionsPath; }

CDrawApp::CDrawApp() : dynExp_(std::make_unique<CDynExp>()) {
  g_app = this;
  TW_SetDynExpHost(dynExp_.get());
}

QSettings* CDrawApp::Profile() const { return profile_ ? profile_->Settings() : nullptr; }

void CDrawApp::CommitProfile() {
  if (profile_) profile_->Commit();
}

CDrawApp::~CDrawApp() {
  if (mainFrame_) {
    closing_ = true;
    CloseAllDocuments(false);
    delete mainFrame_;
    mainFrame_ = nullptr;
  }
  removeHooks();
  if (tempFiles_) tempFiles_->Record();
  if (qtUi_) twk::setUi(previousUi_);
  if (TW_DynExpHost() == dynExp_.get()) TW_SetDynExpHost(nullptr);
  dynExp_.reset();
  if (g_app == this) g_app = nullptr;
}

CDrawApp* CDrawApp::Get() { return g_app; }

void CDrawApp::SetProgramFolder(const CString& folder) {
  programFolder_ = folder;
  programFolderSet_ = true;
}

CString CDrawApp::OptionsPath() const { return PR_JoinPath(settingsFolder_, L"TarnwickConfig.txt"); }

CString CDrawApp::ProfilePath() const { return PR_JoinPath(settingsFolder_, L"Tarnwick.ini"); }

CString CDrawApp::ownTempFolder() const {
  return PR_UsableFolder(programFolder_, false) ? PR_JoinPath(programFolder_, L"Temp") : cacheTempFolder();
}

bool CDrawApp::CreateTempWorkDir() {
  tempFolderNote_.Empty();
  CString folder = ownTempFolder();
  // A file (or anything else that is no folder) of the user's where the folder goes stays as it is,
  // and the program works in a folder of its own in the user's cache folder.
  if (const CString cache = cacheTempFolder(); folder != cache && standsNoFolder(folder)) {
    tempFolderNote_ = L"CDrawApp::CreateTempWorkDir : Unable to use " + folder + L" for temporary files : " +
                      unusableFolderReason(folder) + L". Temporary files are written to " + cache + L".";
    folder = cache;
  }
  makeFolder(folder);  // an existing folder is fine
  if (!PR_UsableFolder(folder, false)) {
    tempFolderNote_.Empty();  // the error says it all
    twk::showNamedError(L"CDrawApp::CreateTempWorkDir", L"Unable to find working folder for temporary files\n" +
                                                             folder + L" : " + unusableFolderReason(folder));
    return false;
  }
  TW_TEMP_FILES::DeleteRecorded(folder);
  TW_EditOptions().tempFolder = folder;
  return true;
}

bool CDrawApp::InitInstance() {
  if (installQtUi_) {
    qtUi_ = std::make_unique<CQtUi>();
    previousUi_ = twk::setUi(qtUi_.get());
  }
  // 1. The program folder and where the writable files go.
  if (!programFolderSet_) programFolder_ = executableFolder();
  TW_SetProgramFolder(programFolder_);
  if (PR_UsableFolder(programFolder_, false)) {
    settingsFolder_ = programFolder_;
  } else {
    settingsFolder_ = fromQt(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)) + L"/Tarnwick";
    makeFolder(settingsFolder_);
  }
  g_optionsPath = OptionsPath();
  // 2. Round to nearest.
  std::fesetround(FE_TONEAREST);
  // 3. The options file (its absence keeps the defaults). What the user should hear of it (values
  // out of range, a file that cannot be read and is kept as it stands) is told once the main
  // window is shown, with the other notes of start-up.
  std::vector<CString> notes;
  TW_OPTIONS_FILE_READ optionsRead;
  TW_LoadUserOptions(g_optionsPath, &TW_EditOptions(), &optionsRead);
  optionsKept_ = optionsRead.keepFile;
  if (!optionsRead.notes.IsEmpty()) notes.push_back(optionsRead.notes);
  // 4. The temporary work folder.
  if (TW_Options().tempFolder.IsEmpty() || !PR_UsableFolder(TW_Options().tempFolder, false)) {
    if (!CreateTempWorkDir()) return false;
    if (!tempFolderNote_.IsEmpty()) notes.push_back(tempFolderNote_);
    if (!PR_UsableFolder(TW_Options().tempFolder, false)) {
      PR_DisplaySystemError(CString(L"Unable to create a folder : ") + TW_Options().tempFolder);
      twk::showNamedError(L"CDrawApp::InitInstance",
                          L"Run TarnWick As Administrator or reinstall to a different folder");
      return false;
    }
  }
  TW_EditOptions().deidentifySourceFolder = TW_Options().tempFolder;
  // The program's own work folder (not one the user configured elsewhere): what it writes there is
  // recorded at exit, for a later start-up to delete.
  for (const CString& own : {ownTempFolder(), cacheTempFolder()})
    if (PR_SameFile(own, TW_Options().tempFolder)) {
      tempFiles_ = std::make_unique<TW_TEMP_FILES>(TW_Options().tempFolder);
      break;
    }
  // 6. The profile and its eight recent files.
  profile_ = std::make_unique<CProfileFile>(ProfilePath());
  if (!profile_->Notes().IsEmpty()) notes.push_back(profile_->Notes());
  // 7. Parameter defaults.
  TW_InitParameterDefaults();
  // 8. The node pictures of the DICOM trees.
  if (!TW_InitTreeNodeImgList()) return false;
  // 9. The allocation counter, with allocation failures reported.
  PR_InitTotalAllocSize();
  // 10. The document template and the services the document model asks of the shell.
  installHooks();
  // 11. The main frame.
  mainFrame_ = new CMainFrame(Profile());
  mainFrame_->UpdateRecentFileMenu();
  // 12. Display defaults: rectangles and ellipses are drawn with 50 % line and 25 % fill opacity.
  g_DrawSettings.penPercent = 50;
  g_DrawSettings.fillPercent = 25;
  // 15. The kinetic-model plug-in; without it the kinetic-model commands find no models.
  dynExp_->LoadDomain(programFolder_ + L"\\Kinmodels.dll");
  // 17. The library start-up.
  if (!PRX_InitLibrary(&notes)) return false;
  // 18. The main window, then what start-up found in the program's own files, in one box.
  mainFrame_->ShowInitial();
  if (!notes.empty()) {
    CString text;
    for (const CString& note : notes) text += (text.IsEmpty() ? L"" : L"\n\n") + note;
    twk::ui().messageBox(text, L"Tarnwick", MB_OK | MB_ICONWARNING);
  }
  // 19. The network library, when it stands beside the program.
  TW_LoadTwkANN();
  return true;
}

bool PRX_InitLibrary(std::vector<CString>* notes) {
  CMainFrame* frame = CMainFrame::Get();
  auto failed = [] {
    twk::messageBox(L"Failed to initialize the program libraries", MB_OK | MB_ICONSTOP);
    return false;
  };
  QScreen* screen = frame ? frame->screen() : nullptr;
  if (!screen) screen = QGuiApplication::primaryScreen();
  if (!frame || !screen) return failed();
  PR_InitFrameFunctions(frame->MessageBlock());
  if (screen->depth() < 16) {
    twk::showNamedError(L"PRX_InitLibrary", L"High-bit display color mode is required for this application");
    PR_CloseFrameFunctions();
    return failed();
  }
  if (!TWKDCM_Initialize()) return failed();
  CString program;
  TW_GetProgramFolder(&program);
  // The PHI profile is read only as a regular file of a profile's size; otherwise the default one
  // stays, and the user hears why.
  const CString phiProfile = PR_JoinPath(program, L"TarnwickPHIprofile.txt");
  CString reason;
  if (!PR_IsSpecialFile(phiProfile, &reason)) {
    if (const int64_t size = PR_FileSize(phiProfile); size > kPhiProfileMostBytes)
      reason = FmtStr(L"it holds %lld bytes, more than the %lld such a file may hold", static_cast<long long>(size),
                      static_cast<long long>(kPhiProfileMostBytes));
  }
  if (reason.IsEmpty()) {
    TWKDCM_SetPHItags(phiProfile);  // absent: the default profile
  } else {
    TWKDCM_SetPHItags(L"");
    if (notes)
      notes->push_back(L"PRX_InitLibrary : Unable to read " + phiProfile + L" : " + reason +
                       L". The default PHI profile is used.");
  }
  return true;
}

void TW_InitParameterDefaults() {
  // The defaults routines of the processing subsystems are called here, in this order, as they
  // come: MagTrace, lung segmentation, AutoFocus 3D and 4D, neck workflows, FLEXR, CT fat, brain
  // atlas stage 1, then the kidney preset of the imaging core, the texture batch record and the
  // kinetic-model host's conversion records.
  TW_InitLungSegDefaults();
  TW_InitAutofocus3DDefaults();
  TW_InitAutofocus4DDefaults();
  TW_InitNeckWorkflowDefaults();
  TW_InitFlexrDefaults();
  TW_InitTransformTaskDefaults();
  TW_InitLandmarkRegisterDefaults();
  TW_InitWholeFatCTDefaults();
  TW_InitBrainAtlasStage1Defaults();
  TW_TextrAnalysisBatchDefaults(&g_TextrBatchParms);
  if (CDynExp* host = TW_DynExpHost()) TW_InitDynExpHostDefaults(*host);
}
