/*
 * Builds a Qt form from a TW_DIALOG and its starting values, with one editor per field in field
 * order, and serves as the dialog view that runWindow hands to TW_SetDialogView. Each edit or
 * button click goes through changed or pressed. Those copy the current Values, let the dialog's
 * onChange or the button's press react on the copy, write back only what differs through
 * showValues, and regrey the editors through updateEnabled. OK runs through OnOK, which accepts
 * only values that TW_CheckDialogValues passes. A DialogScript installed by ScopedDialogScript
 * replaces the modal loop: its queued steps drive the real controls by label until OK is accepted,
 * Cancel is played or the steps run out.
 */
#include "RecordDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QSignalBlocker>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace {

// The script of the innermost ScopedDialogScript, or null; while it is set, runWindow plays it
// instead of running the window modally.
twk::DialogScript* g_script = nullptr;
// Wrapper given to TW_InstallRecordDialog; when it is empty the modal run is called directly.
std::function<bool(const std::function<bool()>&)> g_modalScope;

QString toQt(const CString& s) { return QString::fromStdWString(s.wstr()); }
CString fromQt(const QString& s) { return CString(s.toStdWString()); }

// Returns whether the window was accepted, and only then copies the controls' values into values;
// on a refusal or a cancel, values is left as it came in.
bool runWindow(const TW_DIALOG& dialog, TW_DIALOG_VALUES& values, bool silent) {
  CRecordDialog window(dialog, values, QApplication::activeWindow());
  if (silent) {
    // Created and shown, then its OK step at once: the stored values pass its checks.
    window.show();
    const bool ok = window.OnOK();
    if (ok) values = window.Values();
    return ok;
  }
  bool accepted = false;
  if (g_script) {
    // The title is recorded before play starts, so a dialog opened by a Press step during play
    // lands after its opener in titles.
    g_script->titles.push_back(dialog.title);
    window.show();
    accepted = g_script->play(window);
  } else {
    auto run = [&window] { return window.exec() == QDialog::Accepted; };
    // The scope receives the run itself, so whatever the scope does brackets exec.
    accepted = g_modalScope ? g_modalScope(run) : run();
  }
  if (accepted) values = window.Values();
  return accepted;
}

}  // namespace

// Editors are created in field order, so editors_[i] is the control of field i; Values, Editor and
// showValues all index by that. For example, with 7 fields and groups starting at fields 2 and 5,
// the top form takes fields 0–1, the first box 2–4 and the second box 5–6.
CRecordDialog::CRecordDialog(const TW_DIALOG& dialog, const TW_DIALOG_VALUES& values, QWidget* parent)
    : QDialog(parent), dialog_(dialog), base_(values) {
  base_.fields = &dialog_.fields;
  setWindowTitle(toQt(dialog.title));
  auto* outer = new QVBoxLayout(this);
  // The fields and groups stand on a page of their own, so that a dialog of many fields can scroll
  // instead of growing past a laptop's screen.
  auto* page = new QWidget(this);
  auto* layout = new QVBoxLayout(page);
  layout->setContentsMargins(0, 0, 0, 0);
  // Fields and buttons before the first group stand at the top; each group has a captioned box
  // with its fields, then its buttons.
  const size_t groups = dialog.groups.size();
  // End of group g's field range: the next group's first field, or the field count for the last
  // group; buttonEnd works the same way for buttons.
  auto fieldEnd = [&](size_t g) { return g + 1 < groups ? dialog.groups[g + 1].firstField : dialog.fields.size(); };
  auto buttonEnd = [&](size_t g) { return g + 1 < groups ? dialog.groups[g + 1].firstButton : dialog.buttons.size(); };
  auto makeButton = [this, &dialog](size_t b) {
    const TW_DIALOG_BUTTON& d = dialog.buttons[b];
    auto* button = new QPushButton(toQt(d.label), this);
    // A button beside a field is named after both, so that two "Browse" buttons differ.
    button->setObjectName(d.besideField >= 0 && size_t(d.besideField) < dialog.fields.size()
                              ? toQt(dialog.fields[size_t(d.besideField)].label) + QStringLiteral(" > ") + toQt(d.label)
                              : toQt(d.label));
    // Not auto-default, so Enter does not press this button when it has the focus.
    button->setAutoDefault(false);
    button->setEnabled(d.enabled);
    // The index b is captured rather than the button, and pressed checks it against the button
    // list again.
    connect(button, &QPushButton::clicked, this, [this, b] { pressed(b); });
    return button;
  };
  auto addButtons = [&dialog, makeButton](QBoxLayout* into, size_t from, size_t to) {
    // Buttons beside a field are skipped here; addFields places them in that field's row.
    for (size_t b = from; b < to; ++b)
      if (dialog.buttons[b].besideField < 0) into->addWidget(makeButton(b));
  };
  auto addFields = [this, &dialog, &values, makeButton](QFormLayout* form, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
      const TW_DIALOG_FIELD& f = dialog.fields[i];
      QWidget* editor = nullptr;
      switch (f.kind) {
        case TW_DIALOG_FIELD::Kind::Integer:
        case TW_DIALOG_FIELD::Kind::Real:
        case TW_DIALOG_FIELD::Kind::Text: {
          // Integer, real and text fields all edit as text from values.texts; only check boxes and
          // lists use values.states.
          auto* edit = new QLineEdit(toQt(values.texts[i]), this);
          connect(edit, &QLineEdit::textChanged, this, [this, i] { changed(int(i)); });
          editor = edit;
          break;
        }
        case TW_DIALOG_FIELD::Kind::Check: {
          auto* box = new QCheckBox(this);
          box->setChecked(values.states[i] != 0);
          connect(box, &QCheckBox::toggled, this, [this, i] { changed(int(i)); });
          editor = box;
          break;
        }
        case TW_DIALOG_FIELD::Kind::Choice: {
          auto* list = new QComboBox(this);
          for (const CString& item : f.choices) list->addItem(toQt(item));
          // states holds the list's item index directly.
          list->setCurrentIndex(values.states[i]);
          connect(list, &QComboBox::currentIndexChanged, this, [this, i] { changed(int(i)); });
          editor = list;
          break;
        }
      }
      editor->setObjectName(toQt(f.label));
      // Pushed in the order the fields are walked, which keeps editors_ aligned with field
      // indices.
      editors_.push_back(editor);
      // The field's own buttons stand in its row, after the editor.
      QWidget* row = editor;
      // Every button is scanned for each field, and the row widget is made only on the first
      // match, so a field without buttons keeps its bare editor.
      for (size_t b = 0; b < dialog.buttons.size(); ++b) {
        if (dialog.buttons[b].besideField != int(i)) continue;
        if (row == editor) {
          row = new QWidget(this);
          auto* line = new QHBoxLayout(row);
          line->setContentsMargins(0, 0, 0, 0);
          line->addWidget(editor, 1);
        }
        static_cast<QHBoxLayout*>(row->layout())->addWidget(makeButton(b));
      }
      form->addRow(new QLabel(toQt(f.label), this), row);
    }
  };
  auto* top = new QFormLayout;
  layout->addLayout(top);
  // With no groups, the top form takes every field and the top row takes every button.
  addFields(top, 0, groups ? dialog.groups[0].firstField : dialog.fields.size());
  addButtons(layout, 0, groups ? dialog.groups[0].firstButton : dialog.buttons.size());
  for (size_t g = 0; g < groups; ++g) {
    auto* box = new QGroupBox(toQt(dialog.groups[g].caption), this);
    box->setObjectName(toQt(dialog.groups[g].caption));
    auto* boxLayout = new QVBoxLayout(box);
    auto* form = new QFormLayout;
    boxLayout->addLayout(form);
    addFields(form, dialog.groups[g].firstField, fieldEnd(g));
    addButtons(boxLayout, dialog.groups[g].firstButton, buttonEnd(g));
    layout->addWidget(box);
  }
  // Taller than 600 pixels: the page scrolls.
  twk::AddPageScrollingPast(outer, page, 600);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
  // OK goes to the overridden accept, so a click passes through OnOK's checks.
  connect(buttons, &QDialogButtonBox::accepted, this, &CRecordDialog::accept);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  outer->addWidget(buttons);
  // Applies the enable rules once to the starting values, before any change signal fires.
  updateEnabled();
}

// Starts from base_, so anything the controls do not carry is kept, then overwrites each field's
// text or state from its editor, chosen by the editor's widget type.
TW_DIALOG_VALUES CRecordDialog::Values() const {
  TW_DIALOG_VALUES v = base_;
  for (size_t i = 0; i < editors_.size(); ++i) {
    if (auto* edit = qobject_cast<QLineEdit*>(editors_[i])) v.texts[i] = fromQt(edit->text());
    else if (auto* box = qobject_cast<QCheckBox*>(editors_[i])) v.states[i] = box->isChecked() ? 1 : 0;
    else if (auto* list = qobject_cast<QComboBox*>(editors_[i])) v.states[i] = list->currentIndex();
  }
  return v;
}

// Without the separator, the label is looked up among all fields through base_. With it, the first
// field of that label whose editor sits, at any depth, inside a group box with that caption is
// returned. Null when nothing matches.
QWidget* CRecordDialog::Editor(const wchar_t* label) const {
  // "<group caption> > <label>" names the field of that label inside the group's box.
  const std::wstring text = label ? label : L"";
  const size_t cut = text.find(L" > ");
  if (cut == std::wstring::npos) {
    const int i = base_.IndexOf(label);
    return i >= 0 ? editors_[size_t(i)] : nullptr;
  }
  const QString caption = QString::fromStdWString(text.substr(0, cut));
  const CString field = text.substr(cut + 3).c_str();
  for (size_t i = 0; i < dialog_.fields.size() && i < editors_.size(); ++i) {
    if (dialog_.fields[i].label != field) continue;
    // The walk stops at the window itself, so a box outside it is never matched.
    for (QWidget* w = editors_[i]; w && w != this; w = w->parentWidget())
      if (auto* box = qobject_cast<QGroupBox*>(w); box && box->title() == caption) return editors_[i];
  }
  return nullptr;
}

QPushButton* CRecordDialog::Button(const wchar_t* label) const {
  // "<group caption> > <label>" names the button of that label inside the group's box, and
  // "<field label> > <label>" the button beside that field.
  const QString text = QString::fromWCharArray(label ? label : L"");
  if (auto* named = findChild<QPushButton*>(text)) return named;  // also "<field label> > <label>"
  const qsizetype cut = text.indexOf(QStringLiteral(" > "));
  if (cut < 0) return nullptr;
  const QString caption = text.left(cut), name = text.mid(cut + 3);
  // Otherwise the text before the separator picks group boxes by title, and the rest is matched
  // against button object names inside them.
  for (auto* box : findChildren<QGroupBox*>())
    if (box->title() == caption)
      if (auto* button = box->findChild<QPushButton*>(name)) return button;
  return nullptr;
}

void CRecordDialog::updateEnabled() {
  const TW_DIALOG_VALUES v = Values();
  // Each editor is enabled by its field's rule, evaluated on the current values.
  for (size_t i = 0; i < editors_.size(); ++i) editors_[i]->setEnabled(v.Enabled(i));
}

// Without onChange, only the greying is redone; with it, onChange edits a copy and showValues
// pushes the difference back.
void CRecordDialog::changed(int field) {
  if (dialog_.onChange) {
    const TW_DIALOG_VALUES before = Values();
    TW_DIALOG_VALUES after = before;
    dialog_.onChange(after, field);
    showValues(before, after);
  }
  updateEnabled();
}

void CRecordDialog::pressed(size_t button) {
  // An index past the button list, or a button with no press handler, does nothing.
  if (button >= dialog_.buttons.size() || !dialog_.buttons[button].press) return;
  const TW_DIALOG_VALUES before = Values();
  TW_DIALOG_VALUES after = before;
  dialog_.buttons[button].press(after);
  showValues(before, after);
  updateEnabled();
}

void CRecordDialog::showValues(const TW_DIALOG_VALUES& before, const TW_DIALOG_VALUES& after) {
  {
    // Only fields whose value the reaction changed are rewritten, so an edit being typed keeps
    // its cursor.
    for (size_t i = 0; i < editors_.size(); ++i) {
      // Blocks the editor's change signals while it is rewritten, so writing back a reaction does
      // not call changed again and re-run onChange.
      const QSignalBlocker block(editors_[i]);
      if (auto* edit = qobject_cast<QLineEdit*>(editors_[i])) {
        if (after.texts[i] != before.texts[i]) edit->setText(toQt(after.texts[i]));
      } else if (auto* box = qobject_cast<QCheckBox*>(editors_[i])) {
        if (after.states[i] != before.states[i]) box->setChecked(after.states[i] != 0);
      } else if (auto* list = qobject_cast<QComboBox*>(editors_[i])) {
        if (after.states[i] != before.states[i]) list->setCurrentIndex(after.states[i]);
      }
    }
  }
}

bool CRecordDialog::OnOK() {
  int bad = -1;
  // On a refusal, bad names the offending field or stays negative, and the focus moves only in the
  // first case; the window stays open either way.
  if (!TW_CheckDialogValues(dialog_, Values(), &bad)) {
    if (bad >= 0) editors_[size_t(bad)]->setFocus();
    return false;
  }
  // QDialog::accept is called directly, because this class's accept would come back here.
  QDialog::accept();
  return true;
}

// Routes every accept, from the button box or elsewhere, through the checks.
void CRecordDialog::accept() { OnOK(); }

void TW_InstallRecordDialog(std::function<bool(const std::function<bool()>&)> modalScope) {
  g_modalScope = std::move(modalScope);
  // From here on, each dialog run goes through runWindow.
  TW_SetDialogView(runWindow);
}

void TW_RemoveRecordDialog() {
  g_modalScope = nullptr;
  TW_SetDialogView(nullptr);
}

namespace twk {

DialogScript& DialogScript::set(const CString& label, const CString& text) {
  // Each builder only appends a step to the queue and returns the script, so calls chain; nothing
  // touches a window until play.
  steps_.push_back({STEP::Kind::Set, label, text, 0});
  return *this;
}
DialogScript& DialogScript::check(const CString& label, bool on) {
  steps_.push_back({STEP::Kind::Check, label, CString(), on ? 1 : 0});
  return *this;
}
DialogScript& DialogScript::choose(const CString& label, int index) {
  steps_.push_back({STEP::Kind::Choose, label, CString(), index});
  return *this;
}
DialogScript& DialogScript::press(const CString& label) {
  steps_.push_back({STEP::Kind::Press, label, CString(), 0});
  return *this;
}
DialogScript& DialogScript::ok() {
  steps_.push_back({STEP::Kind::Ok, CString(), CString(), 0});
  return *this;
}
DialogScript& DialogScript::cancel() {
  steps_.push_back({STEP::Kind::Cancel, CString(), CString(), 0});
  return *this;
}

DialogScript& DialogScript::read(const CString& label, CString* text) {
  STEP step{STEP::Kind::Read, label, CString(), 0};
  // Only the pointer is kept, so the string must outlive the play that reaches this step.
  step.into = text;
  steps_.push_back(step);
  return *this;
}

bool DialogScript::play(CRecordDialog& window) {
  // One size hint per played window, taken before any step changes it.
  sizeHints.push_back(window.sizeHint());
  while (!steps_.empty()) {
    const STEP step = steps_.front();
    // The step is removed before it acts, so a Press that opens another dialog lets that dialog's
    // play take the following steps from the same queue.
    steps_.pop_front();
    // Only labelled steps look up an editor; Press looks up its button separately, and Ok and
    // Cancel need neither.
    QWidget* editor = step.label.IsEmpty() ? nullptr : window.Editor(step.label);
    switch (step.kind) {
      case STEP::Kind::Set:
        // A control that is missing, of the wrong type or greyed is skipped without notice, so a
        // greyed edit keeps its value.
        if (auto* edit = qobject_cast<QLineEdit*>(editor); edit && edit->isEnabled()) edit->setText(toQt(step.text));
        break;
      case STEP::Kind::Check:
        if (auto* box = qobject_cast<QCheckBox*>(editor); box && box->isEnabled()) box->setChecked(step.number != 0);
        break;
      case STEP::Kind::Choose:
        if (auto* list = qobject_cast<QComboBox*>(editor); list && list->isEnabled()) list->setCurrentIndex(step.number);
        break;
      case STEP::Kind::Press:
        if (QPushButton* button = window.Button(step.label); button && button->isEnabled()) button->click();
        break;
      case STEP::Kind::Ok:
        // A refused OK falls through to the next step with the window still open.
        if (window.OnOK()) return true;
        break;
      case STEP::Kind::Cancel:
        window.reject();
        return false;
      case STEP::Kind::Read:
        if (auto* edit = qobject_cast<QLineEdit*>(editor); edit && step.into) *step.into = fromQt(edit->text());
        break;
    }
  }
  // Running out of steps cancels the window.
  window.reject();
  return false;
}

// Saves the script installed before and restores it on destruction, so scopes nest.
ScopedDialogScript::ScopedDialogScript(DialogScript& script) : previous_(g_script) { g_script = &script; }
ScopedDialogScript::~ScopedDialogScript() { g_script = previous_; }

}  // namespace twk

// Example: a page hinting 400 by 900 with maxHeight 600 goes into a scroll area between 600 and
// 900 high. The area is at least 400 wide plus the width of the vertical scroll bar, so the bar
// never covers the page. Stretch 1 lets it take the extra height.
void twk::AddPageScrollingPast(QBoxLayout* outer, QWidget* page, int maxHeight) {
  const QSize pageSize = page->sizeHint();
  if (pageSize.height() <= maxHeight) {
    outer->addWidget(page);
    return;
  }
  auto* scroll = new QScrollArea(outer->parentWidget());
  scroll->setWidget(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setMinimumWidth(pageSize.width() + scroll->verticalScrollBar()->sizeHint().width());
  scroll->setMinimumHeight(maxHeight);
  scroll->setMaximumHeight(pageSize.height());
  outer->addWidget(scroll, 1);
}
