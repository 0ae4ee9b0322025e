#pragma once
// Steps the build tests share: paths under the data root, opening a test's documents, closing them
// all, the error entry of a test that cannot go on, putting a program-wide record back, and an
// interface that passes every question on.

#include <cstdint>
#include <vector>

#include "CString.h"
#include "TwkUi.h"

class CDrawDoc;
class CDrawSet;
class CDrawView;

namespace twk::abt {

// root + folder + name, with one separator between the parts ("/" also stands for "\\").
CString TestPath(const CString& root, const wchar_t* folder, const wchar_t* name = nullptr);
// The folder of a test with a trailing separator (the folder argument of the comparisons).
CString TestFolder(const CString& root, const wchar_t* folder);

// Opens a document or image as the program's open does (layout, no progress); modality is given to
// a volume without one (10000: none given). Null when it does not open.
CDrawDoc* OpenTestDocument(const CString& path, int modality = 10000);

// A test's document with its active set and its active (or first) view.
struct TestDocument {
  CDrawDoc* doc = nullptr;
  CDrawSet* set = nullptr;
  CDrawView* view = nullptr;
};
// Opens the document (OpenTestDocument) for a test that works on its set in its view. When it does
// not open, or has no set or no view, every document is closed and all three are null.
TestDocument OpenTestView(const CString& path, int modality = 10000);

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

// An interface that passes every call on to the next one; a test's interface overrides only the
// calls it answers itself.
class ForwardingUi : public twk::Ui {
 public:
  explicit ForwardingUi(twk::Ui& next) : next_(next) {}
  int messageBox(const CString& text, const CString& caption, unsigned type) override {
    return next_.messageBox(text, caption, type);
  }
  int threeButtons(const CString& text, const CString& caption, const CString& b0, const CString& b1,
                   const CString& b2) override {
    return next_.threeButtons(text, caption, b0, b1, b2);
  }
  bool askValues(const CString& title, std::vector<twk::PromptField>& fields) override {
    return next_.askValues(title, fields);
  }
  bool openFileName(const twk::FileRequest& r, CString& path) override { return next_.openFileName(r, path); }
  bool openFileNames(const twk::FileRequest& r, std::vector<CString>& paths) override {
    return next_.openFileNames(r, paths);
  }
  bool saveFileName(const twk::FileRequest& r, CString& path) override { return next_.saveFileName(r, path); }
  bool folderName(const CString& title, const CString& initial, CString& folder) override {
    return next_.folderName(title, initial, folder);
  }
  void setStatusText(const CString& text) override { next_.setStatusText(text); }
  void setProgress(int percent) override { next_.setProgress(percent); }
  void pumpEvents() override { next_.pumpEvents(); }
  bool showTextFile(const CString& path) override { return next_.showTextFile(path); }

 private:
  twk::Ui& next_;
};

}  // namespace twk::abt
