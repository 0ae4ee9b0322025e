#pragma once
// An interface that stands between a step and the installed one.

#include <vector>

#include "TwkUi.h"
#include "UiDetails.h"

namespace twk {

// Passes everything on to the interface that was installed when it was made, and notes whether the
// user was told something: a message with an OK button only, or a text shown. Installed around a
// step (ScopedUi), it tells the caller whether the step already said why it ended.
class ForwardingUi : public Ui, public DetailsUi {
 public:
  ForwardingUi() : inner_(ui()) {}
  bool said = false;

  int messageBox(const CString& text, const CString& caption, unsigned type) override;
  int messageBoxWithDetails(const CString& text, const CString& details, const CString& caption, unsigned type) override;
  int threeButtons(const CString& text, const CString& caption, const CString& button0, const CString& button1,
                   const CString& button2) override;
  bool askValues(const CString& title, std::vector<PromptField>& fields) override;
  bool openFileName(const FileRequest& request, CString& path) override;
  bool openFileNames(const FileRequest& request, std::vector<CString>& paths) override;
  bool saveFileName(const FileRequest& request, CString& path) override;
  bool folderName(const CString& title, const CString& initialFolder, CString& folder) override;
  void setStatusText(const CString& text) override;
  void setProgress(int percent) override;
  void pumpEvents() override;
  bool showTextFile(const CString& path) override;

 private:
  Ui& inner_;
};

}  // namespace twk
