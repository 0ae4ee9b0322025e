#pragma once
// Steps the build tests share: paths under the data root, opening a test's documents, closing them
// all, the error entry of a test that cannot go on, and putting a program-wide record back.

#include <cstdint>

#include "CString.h"

class CDrawDoc;

namespace twk::abt {

// root + folder + name, with one separator between the parts ("/" also stands for "\\").
CString TestPath(const CString& root, const wchar_t* folder, const wchar_t* name = nullptr);
// The folder of a test with a trailing separator (the folder argument of the comparisons).
CString TestFolder(const CString& root, const wchar_t* folder);

// Opens a document or image as the program's open does (layout, no progress); modality is given to
// a volume without one (10000: none given). Null when it does not open.
CDrawDoc* OpenTestDocument(const CString& path, int modality = 10000);

// Loads the DICOM tree item of the kind (1 the 3D volume, 2 the 4D volume) that holds the file,
// through the DICOM tree loader without a question (the folder's subfolders read): the single open
// volumetric document after the load, or null.
CDrawDoc* LoadTestDicom(const CString& folder, const CString& file, int kind);

// Closes every open document without a question.
void CloseAllTestDocuments();

// The error of a test that cannot go on: its label's entry, all documents closed, false.
bool TestError(const wchar_t* label, CString* failureList, uint32_t* failureCount);

// Puts a program-wide record back when the test ends, on every path.
template <class T>
class RecordRestore {
 public:
  explicit RecordRestore(T& record) : record_(record), saved_(record) {}
  ~RecordRestore() { record_ = saved_; }
  RecordRestore(const RecordRestore&) = delete;
  RecordRestore& operator=(const RecordRestore&) = delete;

 private:
  T& record_;
  T saved_;
};

}  // namespace twk::abt
