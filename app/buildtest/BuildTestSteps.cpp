/*
 * Shared build-test steps: data-root paths joined from cleaned parts, opening a test's documents,
 * a DICOM load that returns the single open volumetric document, and the error exit that logs,
 * closes every document and returns false. TestFolder builds on TestPath, which joins the parts
 * with part and endsWithSeparator.
 */
#include "BuildTestSteps.h"

#include "BuildTestHarness.h"
#include "DrawDoc.h"
#include "DicomLoad.h"
#include "ImageOpen.h"
#include "OpenDicomDir.h"

namespace twk::abt {

namespace {

bool endsWithSeparator(const CString& path) {
  return !path.IsEmpty() && (path[path.GetLength() - 1] == L'/' || path[path.GetLength() - 1] == L'\\');
}

// A relative part with its leading separators dropped and backslashes read as folder separators.
CString part(const wchar_t* text) {
  CString p = text ? text : L"";
  CString out;
  // Backslashes become "/" first, so the loop below also strips leading backslashes.
  for (int i = 0; i < p.GetLength(); ++i) out += p[i] == L'\\' ? L'/' : p[i];
  while (!out.IsEmpty() && out[0] == L'/') out = out.Mid(1);
  return out;
}

}  // namespace

// Example: root "D:\\data", folder "/MGH/", name "T1.mgz" gives "D:\\data/MGH/", then
// "D:\\data/MGH/T1.mgz", with no doubled separator.
CString TestPath(const CString& root, const wchar_t* folder, const wchar_t* name) {
  CString path = root;
  for (const wchar_t* piece : {folder, name}) {
    const CString p = part(piece);
    // A null or empty piece adds nothing, so the default null name yields root plus folder.
    if (p.IsEmpty()) continue;
    if (!endsWithSeparator(path)) path += L"/";
    path += p;
  }
  return path;
}

CString TestFolder(const CString& root, const wchar_t* folder) {
  CString path = TestPath(root, folder);
  if (!endsWithSeparator(path)) path += L"/";
  return path;
}

CDrawDoc* OpenTestDocument(const CString& path, int modality) {
  return TW_OpenImageDocument(path, true, false, modality);
}

TestDocument OpenTestView(const CString& path, int modality) {
  TestDocument opened;
  opened.doc = OpenTestDocument(path, modality);
  opened.set = opened.doc ? opened.doc->GetActiveSet() : nullptr;
  opened.view = opened.doc ? opened.doc->GetActiveOrFirstView() : nullptr;
  // Both are required; otherwise every open document is closed, not only this one.
  if (opened.set && opened.view) return opened;
  CloseAllTestDocuments();
  return {};
}

CDrawDoc* LoadTestDicom(const CString& folder, const CString& file, int kind) {
  DICOMLOADREQ request{};
  if (!TW_SetDicomLoadRequest(&request, file, kind, true)) return nullptr;
  CString shown = folder;
  // The dialog gets a pointer to a local copy, so the caller's folder stays unchanged.
  TW_DlgOpenDicomDir(&shown, nullptr, false, true, &request, false);
  return TW_GetSingleVolumetricDoc();
}

void CloseAllTestDocuments() { TW_CloseAllDocumentsBut(nullptr, false); }

bool TestError(const wchar_t* label, CString* failureList, uint32_t* failureCount) {
  ABT_LogResult(label, false, failureList, failureCount);
  CloseAllTestDocuments();
  return false;
}

}  // namespace twk::abt
