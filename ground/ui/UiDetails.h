#pragma once
// Questions with a details text: the complete list of what a box's words sum up (every file a Yes
// takes, where the question names a count and the first few), which the user unfolds below the box.
// An interface that can show details implements DetailsUi beside Ui (the program's Qt interface, the
// scripted one of the tests, the sweep's, and the forwarding ones pass them on); on any other the
// box is shown alone.
//
//   if (!twk::askYesNoDefaultNoWithDetails(question, listing)) return false;

#include "TwkUi.h"

namespace twk {

class DetailsUi {
 public:
  virtual ~DetailsUi() = default;
  // A message box as Ui::messageBox, with the details text (one item a line) behind it.
  virtual int messageBoxWithDetails(const CString& text, const CString& details, const CString& caption,
                                    unsigned type) = 0;
};

// The box on the given interface, with its details where the interface shows them.
inline int messageBoxWithDetails(Ui& on, const CString& text, const CString& details, const CString& caption,
                                 unsigned type) {
  if (auto* detailed = dynamic_cast<DetailsUi*>(&on)) return detailed->messageBoxWithDetails(text, details, caption, type);
  return on.messageBox(text, caption, type);
}

// askYesNoDefaultNo (No the default button) with the complete list of what a Yes takes in the details.
inline bool askYesNoDefaultNoWithDetails(const CString& text, const CString& details, const CString& caption = L"Tarnwick") {
  return messageBoxWithDetails(ui(), text, details, caption, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2) == IDYES;
}

}  // namespace twk
