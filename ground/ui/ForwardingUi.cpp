/*
 * Passes each Ui call on to the interface that was installed when the object was made, and sets
 * said only when the user is shown something that needs no choice: a box with an OK button only
 * (with or without details) or a text file. Questions with several buttons, prompts, pickers,
 * status, progress and event pumps pass through and leave said untouched, so said reports only a
 * finished explanation and never a question.
 */
#include "ForwardingUi.h"

namespace twk {

int ForwardingUi::messageBox(const CString& text, const CString& caption, unsigned type) {
  // The low four bits hold the button set; the icon and default-button flags lie above them, so
  // MB_OK | MB_ICONERROR (0x10) still counts as OK-only while MB_YESNO (0x4) does not.
  if ((type & 0xF) == MB_OK) said = true;
  return inner_.messageBox(text, caption, type);
}
int ForwardingUi::messageBoxWithDetails(const CString& text, const CString& details, const CString& caption,
                                        unsigned type) {
  if ((type & 0xF) == MB_OK) said = true;
  // inner_ is held only as a Ui, which has no details member, so the call goes through the free
  // twk::messageBoxWithDetails.
  return twk::messageBoxWithDetails(inner_, text, details, caption, type);
}
int ForwardingUi::threeButtons(const CString& text, const CString& caption, const CString& button0,
                               const CString& button1, const CString& button2) {
  return inner_.threeButtons(text, caption, button0, button1, button2);
}
bool ForwardingUi::askValues(const CString& title, std::vector<PromptField>& fields) {
  return inner_.askValues(title, fields);
}
bool ForwardingUi::openFileName(const FileRequest& request, CString& path) { return inner_.openFileName(request, path); }
bool ForwardingUi::openFileNames(const FileRequest& request, std::vector<CString>& paths) {
  return inner_.openFileNames(request, paths);
}
bool ForwardingUi::saveFileName(const FileRequest& request, CString& path) { return inner_.saveFileName(request, path); }
bool ForwardingUi::folderName(const CString& title, const CString& initialFolder, CString& folder) {
  return inner_.folderName(title, initialFolder, folder);
}
void ForwardingUi::setStatusText(const CString& text) { inner_.setStatusText(text); }
void ForwardingUi::setProgress(int percent) { inner_.setProgress(percent); }
void ForwardingUi::pumpEvents() { inner_.pumpEvents(); }
bool ForwardingUi::showTextFile(const CString& path) {
  // Set before the call, so a file that the inner interface fails to show still counts as said.
  said = true;
  return inner_.showTextFile(path);
}

}  // namespace twk
