/*
 * Runs the parameter dialogs described as data. A TW_DIALOG's adders bind each field to a record
 * member. TW_RunDialog loads the members into TW_DIALOG_VALUES as texts and states, lets onInit
 * refuse, hands the values to the installed view or to the headless prompt, and writes them back
 * only when that step returns true. TW_CheckDialogValues is the check both paths share. Numbers
 * travel as text from TW_RoundTripText, so a silent run reads back the same doubles. The values
 * point at the dialog's own field vector, so the dialog must outlive them.
 */
#include "ParameterDialog.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "TwkUi.h"

namespace {

// Empty until TW_SetDialogView installs a window; while empty, TW_RunDialog uses promptView.
TW_DIALOG_VIEW g_view;

std::string narrow(const CString& s) { return s.toUtf8(); }

// The whole text as a number (surrounding blanks allowed); false for anything else.
bool readNumber(const CString& text, bool integer, double* value) {
  // Trims blanks and one leading '+', since from_chars rejects a plus sign: "  +12 " reads as 12,
  // while a lone "+" leaves nothing and fails.
  std::string s = narrow(text);
  const size_t b = s.find_first_not_of(" \t");
  const size_t e = s.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  s = s.substr(b, e - b + 1);
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  const char* first = s.c_str();
  const char* last = first + s.size();
  if (integer) {
    long long v = 0;
    // In integer mode "12.5" or "1e3" stops early (ptr != last) and is refused; a value beyond
    // long long gives an error code and is refused too.
    const auto [ptr, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || ptr != last) return false;
    *value = double(v);
    return true;
  }
  double v = 0;
  const auto [ptr, ec] = std::from_chars(first, last, v);
  // from_chars accepts "inf" and "nan"; the isfinite test refuses them.
  if (ec != std::errc() || ptr != last || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

CString boundText(double v) { return TW_RoundTripText(v); }

// The returned reference lasts only until the next field is added, since push_back may reallocate;
// callers chain EnabledWhen at once.
TW_DIALOG_FIELD& add(TW_DIALOG& d, TW_DIALOG_FIELD field) {
  d.fields.push_back(std::move(field));
  return d.fields.back();
}

// The headless window: the fields as a value prompt, asked again until the values pass.
bool promptView(const TW_DIALOG& dialog, TW_DIALOG_VALUES& values, bool silent) {
  // Silent: nothing is asked; the loaded values pass or fail the shared check unchanged.
  if (silent) return TW_CheckDialogValues(dialog, values, nullptr);
  for (;;) {
    std::vector<twk::PromptField> prompt;
    for (size_t i = 0; i < dialog.fields.size(); ++i) {
      const TW_DIALOG_FIELD& f = dialog.fields[i];
      twk::PromptField p;
      p.label = f.label;
      switch (f.kind) {
        case TW_DIALOG_FIELD::Kind::Integer:
          p.kind = twk::PromptField::Kind::Int;
          // A number field is prefilled through Number, so a text that does not read is offered as
          // 0.
          p.number = values.Number(f.label);
          break;
        case TW_DIALOG_FIELD::Kind::Real:
          p.kind = twk::PromptField::Kind::Double;
          p.number = values.Number(f.label);
          break;
        case TW_DIALOG_FIELD::Kind::Check:
          p.kind = twk::PromptField::Kind::Bool;
          p.number = values.states[i];
          break;
        case TW_DIALOG_FIELD::Kind::Choice:
          p.kind = twk::PromptField::Kind::Choice;
          p.choices = f.choices;
          p.number = values.states[i];
          break;
        case TW_DIALOG_FIELD::Kind::Text:
          p.kind = twk::PromptField::Kind::Text;
          p.text = values.texts[i];
          break;
      }
      // The ranges are the runner's check (one message whatever window shows the dialog).
      prompt.push_back(std::move(p));
    }
    // Cancel returns false and leaves values as loaded, so nothing is stored.
    if (!twk::ui().askValues(dialog.title, prompt)) return false;
    // Answers go into a copy. After a refused round the loop asks again from the previous values,
    // not from the refused answers.
    TW_DIALOG_VALUES edited = values;
    for (size_t i = 0; i < dialog.fields.size() && i < prompt.size(); ++i) {
      // The enable rule sees the copy with the earlier fields already updated, so a check answered
      // in this round decides whether later fields take their answers.
      if (!edited.Enabled(i)) continue;  // a greyed field keeps its value
      const TW_DIALOG_FIELD& f = dialog.fields[i];
      switch (f.kind) {
        // The prompt's number is cut toward zero: 3.7 becomes "3" and -3.7 becomes "-3".
        case TW_DIALOG_FIELD::Kind::Integer: edited.texts[i] = boundText(std::trunc(prompt[i].number)); break;
        case TW_DIALOG_FIELD::Kind::Real: edited.texts[i] = TW_RoundTripText(prompt[i].number); break;
        case TW_DIALOG_FIELD::Kind::Check: edited.states[i] = prompt[i].number != 0 ? 1 : 0; break;
        // An index outside the list is not clamped; TW_CheckDialogValues refuses it.
        case TW_DIALOG_FIELD::Kind::Choice: edited.states[i] = int(prompt[i].number); break;
        case TW_DIALOG_FIELD::Kind::Text: edited.texts[i] = prompt[i].text; break;
      }
    }
    if (TW_CheckDialogValues(dialog, edited, nullptr)) {
      values = edited;
      return true;
    }
  }
}

}  // namespace

// Otherwise to_chars writes the shortest text that reads back to the same double, e.g. 0.1 as
// "0.1". The 1e15 bound keeps the cast inside long long.
CString TW_RoundTripText(double value) {
  char buffer[64];
  // Whole numbers are written in plain digits: the shortest form of 200000 is "2e+05", which an
  // integer field would not read back.
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15) {
    const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), static_cast<long long>(value));
    return CString::fromUtf8(std::string(buffer, ec == std::errc() ? ptr : buffer));
  }
  const auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return CString::fromUtf8(std::string(buffer, ec == std::errc() ? ptr : buffer));
}

// Linear search on the label; with duplicate labels the first field wins; -1 when no fields are
// bound or the label is null.
int TW_DIALOG_VALUES::IndexOf(const wchar_t* label) const {
  if (!fields || !label) return -1;
  for (size_t i = 0; i < fields->size(); ++i)
    if ((*fields)[i].label == label) return int(i);
  return -1;
}

double TW_DIALOG_VALUES::Number(const wchar_t* label) const {
  const int i = IndexOf(label);
  double v = 0;
  if (i < 0) return 0;
  // An Integer field is read in integer mode, so "2.5" there gives 0, the same as an unknown label
  // or unreadable text.
  return readNumber(texts[size_t(i)], (*fields)[size_t(i)].kind == TW_DIALOG_FIELD::Kind::Integer, &v) ? v : 0;
}

bool TW_DIALOG_VALUES::Checked(const wchar_t* label) const {
  const int i = IndexOf(label);
  return i >= 0 && states[size_t(i)] != 0;
}

int TW_DIALOG_VALUES::Choice(const wchar_t* label) const {
  const int i = IndexOf(label);
  // -1 marks an unknown label, distinct from any valid index.
  return i >= 0 ? states[size_t(i)] : -1;
}

CString TW_DIALOG_VALUES::Text(const wchar_t* label) const {
  const int i = IndexOf(label);
  return i >= 0 ? texts[size_t(i)] : CString();
}

void TW_DIALOG_VALUES::SetText(const wchar_t* label, const CString& text) {
  const int i = IndexOf(label);
  // Unknown labels are ignored without notice, in SetState as well.
  if (i >= 0) texts[size_t(i)] = text;
}

void TW_DIALOG_VALUES::SetState(const wchar_t* label, int state) {
  const int i = IndexOf(label);
  if (i >= 0) states[size_t(i)] = state;
}

bool TW_DIALOG_VALUES::Enabled(size_t field) const {
  // Enabled when nothing is bound, the index is past the end, or the field has no rule; otherwise
  // the rule decides on these values.
  return !fields || field >= fields->size() || !(*fields)[field].enabled || (*fields)[field].enabled(*this);
}

namespace {

// Appends a field of the kind, bound to one of the record's members by the caller's setter.
template <typename Bind>
TW_DIALOG_FIELD& addField(TW_DIALOG& dialog, TW_DIALOG_FIELD::Kind kind, const CString& label, Bind bind) {
  TW_DIALOG_FIELD f;
  f.kind = kind;
  f.label = label;
  // The setter fills exactly one member pointer; the field starts unranged with infinite bounds.
  bind(f);
  return add(dialog, std::move(f));
}

TW_DIALOG_FIELD& withRange(TW_DIALOG_FIELD& f, double minimum, double maximum) {
  f.ranged = true;
  f.minimum = minimum;
  f.maximum = maximum;
  return f;
}

}  // namespace

TW_DIALOG_FIELD& TW_DIALOG::Integer(const CString& label, int32_t* field) {
  return addField(*this, TW_DIALOG_FIELD::Kind::Integer, label, [&](TW_DIALOG_FIELD& f) { f.integer = field; });
}

TW_DIALOG_FIELD& TW_DIALOG::Integer(const CString& label, int32_t* field, double minimum, double maximum) {
  return withRange(Integer(label, field), minimum, maximum);
}

TW_DIALOG_FIELD& TW_DIALOG::Real(const CString& label, double* field) {
  return addField(*this, TW_DIALOG_FIELD::Kind::Real, label, [&](TW_DIALOG_FIELD& f) { f.real = field; });
}

TW_DIALOG_FIELD& TW_DIALOG::Real(const CString& label, double* field, double minimum, double maximum) {
  return withRange(Real(label, field), minimum, maximum);
}

TW_DIALOG_FIELD& TW_DIALOG::Flag(const CString& label, uint8_t* field) {
  return addField(*this, TW_DIALOG_FIELD::Kind::Check, label, [&](TW_DIALOG_FIELD& f) { f.byteFlag = field; });
}

TW_DIALOG_FIELD& TW_DIALOG::Flag(const CString& label, int32_t* field) {
  return addField(*this, TW_DIALOG_FIELD::Kind::Check, label, [&](TW_DIALOG_FIELD& f) { f.integer = field; });
}

TW_DIALOG_FIELD& TW_DIALOG::Choice(const CString& label, int32_t* field, std::initializer_list<const wchar_t*> items) {
  TW_DIALOG_FIELD& f = addField(*this, TW_DIALOG_FIELD::Kind::Choice, label, [&](TW_DIALOG_FIELD& g) {
    g.integer = field;
    for (const wchar_t* item : items) g.choices.emplace_back(item);
  });
  // The range runs from 0 to the item count minus one: three items allow 0 to 2.
  return withRange(f, 0, double(f.choices.size()) - 1);
}

TW_DIALOG_FIELD& TW_DIALOG::Text(const CString& label, CString* field) {
  return addField(*this, TW_DIALOG_FIELD::Kind::Text, label, [&](TW_DIALOG_FIELD& f) { f.text = field; });
}

void TW_DIALOG::Button(const CString& label, std::function<void(TW_DIALOG_VALUES&)> press, bool enabled) {
  buttons.push_back(TW_DIALOG_BUTTON{label, std::move(press), enabled});
}

void TW_DIALOG::FieldButton(const CString& label, std::function<void(TW_DIALOG_VALUES&)> press) {
  // Binds to the index of the field added last; called before any field, this gives -1, the
  // below-the-fields position.
  buttons.push_back(TW_DIALOG_BUTTON{label, std::move(press), true, int(fields.size()) - 1});
}

// Stores the current counts, so the fields and buttons added afterwards belong to this box until
// the next Group.
void TW_DIALOG::Group(const CString& caption) { groups.push_back(TW_DIALOG_GROUP{caption, fields.size(), buttons.size()}); }

TW_DIALOG_VALUES TW_LoadDialogValues(const TW_DIALOG& dialog) {
  TW_DIALOG_VALUES v;
  v.fields = &dialog.fields;
  for (const TW_DIALOG_FIELD& f : dialog.fields) {
    CString text;
    int state = 0;
    switch (f.kind) {
      // Each kind pushes one text and one state, keeping index i aligned with fields[i]; an
      // unbound member loads as 0 or empty.
      case TW_DIALOG_FIELD::Kind::Integer: text = boundText(f.integer ? double(*f.integer) : 0); break;
      case TW_DIALOG_FIELD::Kind::Real: text = TW_RoundTripText(f.real ? *f.real : 0); break;
      // A Check reads the byte flag first and the int flag only when no byte flag is bound.
      case TW_DIALOG_FIELD::Kind::Check: state = (f.byteFlag ? *f.byteFlag : f.integer ? *f.integer : 0) != 0; break;
      case TW_DIALOG_FIELD::Kind::Choice: state = f.integer ? *f.integer : 0; break;
      case TW_DIALOG_FIELD::Kind::Text: text = f.text ? *f.text : CString(); break;
    }
    v.texts.push_back(text);
    v.states.push_back(state);
  }
  return v;
}

bool TW_CheckDialogValues(const TW_DIALOG& dialog, const TW_DIALOG_VALUES& values, int* badField) {
  for (size_t i = 0; i < dialog.fields.size(); ++i) {
    const TW_DIALOG_FIELD& f = dialog.fields[i];
    // Greyed fields are skipped, so a bad text in one does not block OK.
    if (!values.Enabled(i)) continue;
    CString why;
    const bool integer = f.kind == TW_DIALOG_FIELD::Kind::Integer;
    if (integer || f.kind == TW_DIALOG_FIELD::Kind::Real) {
      double v = 0;
      if (!readNumber(values.texts[i], integer, &v)) {
        why = integer ? L"Please enter an integer." : L"Please enter a number.";
      } else if (f.ranged && (v < f.minimum || v > f.maximum)) {
        // For a Real ranged 0 to 256 holding 300 the message reads "Please enter a number between
        // 0 and 256.".
        why = CString(integer ? L"Please enter an integer between " : L"Please enter a number between ") +
              boundText(f.minimum) + L" and " + boundText(f.maximum) + L".";
      }
    } else if (f.kind == TW_DIALOG_FIELD::Kind::Choice) {
      // Only numbers and list indexes are checked; Check and Text fields are never refused here.
      if (values.states[i] < 0 || values.states[i] >= int(f.choices.size())) why = L"Please select an item of the list.";
    }
    if (!why.IsEmpty()) {
      twk::ui().messageBox(f.label + L" : " + why, dialog.title, MB_OK | MB_ICONEXCLAMATION);
      // Only the first failing field is reported, and onCheck is not reached.
      if (badField) *badField = int(i);
      return false;
    }
  }
  if (dialog.onCheck && !dialog.onCheck(values)) {
    // A refusal by onCheck names no field, so *badField becomes -1.
    if (badField) *badField = -1;
    return false;
  }
  return true;
}

void TW_StoreDialogValues(const TW_DIALOG& dialog, const TW_DIALOG_VALUES& values) {
  // Every field is written, greyed or not; a number text that does not read leaves its member as
  // it was.
  for (size_t i = 0; i < dialog.fields.size(); ++i) {
    const TW_DIALOG_FIELD& f = dialog.fields[i];
    double v = 0;
    switch (f.kind) {
      case TW_DIALOG_FIELD::Kind::Integer:
        if (f.integer && readNumber(values.texts[i], true, &v)) *f.integer = int32_t(v);
        break;
      case TW_DIALOG_FIELD::Kind::Real:
        if (f.real && readNumber(values.texts[i], false, &v)) *f.real = v;
        break;
      case TW_DIALOG_FIELD::Kind::Check:
        if (f.byteFlag) *f.byteFlag = values.states[i] != 0 ? 1 : 0;
        // When both flag pointers are set, both receive the same 0 or 1.
        if (f.integer) *f.integer = values.states[i] != 0 ? 1 : 0;
        break;
      case TW_DIALOG_FIELD::Kind::Choice:
        if (f.integer) *f.integer = values.states[i];
        break;
      case TW_DIALOG_FIELD::Kind::Text:
        if (f.text) *f.text = values.texts[i];
        break;
    }
  }
}

void TW_SetDialogView(TW_DIALOG_VIEW view) { g_view = std::move(view); }

bool TW_RunDialog(const TW_DIALOG& dialog) { return TW_RunDialog(false, dialog); }

bool TW_RunDialog(bool silent, const TW_DIALOG& dialog) {
  // Order matters: onInit runs after loading so it can rewrite values, and storing happens only
  // after the view accepts.
  TW_DIALOG_VALUES values = TW_LoadDialogValues(dialog);
  // A dialog that refuses its context has said why; nothing is written, in either mode.
  if (dialog.onInit && !dialog.onInit(values)) return false;
  const bool ok = g_view ? g_view(dialog, values, silent) : promptView(dialog, values, silent);
  if (!ok) return false;
  TW_StoreDialogValues(dialog, values);
  return true;
}

bool TW_RunMethodDialog(const wchar_t* runner, bool knownMethod, const wchar_t* message,
                        const std::function<bool()>& run) {
  if (!knownMethod) {
    // An unknown method shows "<runner> : <message>" and run is never called.
    twk::showNamedError(runner, message);
    return false;
  }
  // An empty run callback counts as a refusal.
  return run ? run() : false;
}

bool TW_RunPresetDialog(const wchar_t* function, bool knownType, const wchar_t* message,
                        const std::function<bool()>& fillAndRun) {
  // Same behaviour, with the preset function's name in the message.
  return TW_RunMethodDialog(function, knownType, message, fillAndRun);
}
