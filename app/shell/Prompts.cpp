/*
 * Typed prompts for integers, reals, texts, folders, a modality and a three-button box, each built
 * on one generic field prompt. Each prompt fills a field list from the caller's values and lets
 * askValid repeat the dialog until every answer passes or the user cancels. Answers are written
 * back only on success, so a cancel leaves the caller's values as they were. Integer fields carry
 * the full int range as limits; the two-real prompt uses text fields holding exact proposals,
 * parsed after validation.
 */
#include "Prompts.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "DocMessages.h"
#include "FilePickers.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"

using twk::PromptField;

namespace {

// Parses a whole text as a number (blanks around it allowed).
bool parseNumber(const CString& text, double* value) {
  // Trimmed, then wcstod must consume all of it: " 2 " passes, "1.5x" fails, and "inf", "nan" or
  // an overflow fail the finiteness check.
  CString t = text;
  t.Trim();
  if (t.IsEmpty()) return false;
  wchar_t* end = nullptr;
  const double v = std::wcstod(t.GetString(), &end);
  if (!end || *end != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

CString numberText(double v) {
  CString s;
  // Six significant digits: 2147483647 shows as "2.14748e+09" in range messages.
  s.Format(L"%g", v);
  return s;
}

// A proposed value as the shortest text that reads back to the same double, so that accepting a
// proposal keeps the value exactly ("100", "0.5", "94.10987091064453"). Whole numbers are written
// in plain digits, not as "2e+05".
CString proposalText(double v) {
  char buffer[64];
  // Under 1e15 the cast to long long is exact: 200000 gives "200000", while 0.5 takes the shortest
  // double form. A conversion error gives empty text.
  const bool whole = std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e15;
  const auto [end, error] = whole ? std::to_chars(buffer, buffer + sizeof buffer, static_cast<long long>(v))
                                  : std::to_chars(buffer, buffer + sizeof buffer, v);
  return CString::fromUtf8(std::string(buffer, error == std::errc() ? end : buffer));
}

// Asks until the answers are valid (numbers in their ranges; texts of fields listed in numericText
// convert to numbers) or the user cancels.
bool askValid(const CString& title, std::vector<PromptField>& fields, const std::vector<bool>& numericText = {}) {
  // Each retry starts again from the original proposals, not from the rejected answers.
  const std::vector<PromptField> shown = fields;
  for (;;) {
    std::vector<PromptField> answer = shown;
    if (!twk::ui().askValues(title, answer)) return false;
    CString problem;
    // Stops at the first problem, so each round shows one message.
    for (size_t i = 0; i < answer.size() && problem.IsEmpty(); ++i) {
      const PromptField& f = answer[i];
      if (f.kind == PromptField::Kind::Int || f.kind == PromptField::Kind::Double) {
        // Integer fields must be whole: 2.5 is refused. Real fields only need to be finite.
        const bool whole = f.kind != PromptField::Kind::Int || f.number == std::floor(f.number);
        if (!std::isfinite(f.number) || !whole) problem = L"Please enter a number.";
        else if (f.number < f.minimum || f.number > f.maximum)
          problem = L"Please enter a number between " + numberText(f.minimum) + L" and " + numberText(f.maximum) + L".";
      } else if (f.kind == PromptField::Kind::Text && i < numericText.size() && numericText[i]) {
        // The value is not kept; only whether the text parses matters here.
        double v = 0;
        if (!parseNumber(f.text, &v)) problem = L"Please enter a number.";
      }
    }
    if (problem.IsEmpty()) {
      fields = answer;
      return true;
    }
    // After the message the dialog is asked again.
    twk::ui().messageBox(problem, L"Tarnwick", MB_OK | MB_ICONEXCLAMATION);
  }
}

PromptField intField(const CString& label, int v) {
  PromptField f = PromptField::integer(label, v);
  // The full int range, so the int conversions of accepted answers stay in range.
  f.minimum = -2147483648.0;
  f.maximum = 2147483647.0;
  return f;
}

}  // namespace

bool TW_SpecifyInt(const CString& prompt, int* value) {
  if (!value) return false;
  std::vector<PromptField> fields{intField(prompt, *value)};
  if (!askValid(L"Specify Integer", fields)) return false;
  *value = int(fields[0].number);
  return true;
}

bool TW_SpecifyTwoInt(const CString& caption, const CString& labelA, int* a, const CString& labelB, int* b) {
  if (!a || !b) return false;
  std::vector<PromptField> fields{intField(labelA, *a), intField(labelB, *b)};
  if (!askValid(caption, fields)) return false;
  *a = int(fields[0].number);
  *b = int(fields[1].number);
  return true;
}

bool TW_SpecifyThreeInt(const CString& caption, const CString& labelA, const CString& labelB, const CString& labelC,
                        int* a, int* b, int* c) {
  if (!a || !b || !c) return false;
  std::vector<PromptField> fields{intField(labelA, *a), intField(labelB, *b), intField(labelC, *c)};
  if (!askValid(caption, fields)) return false;
  *a = int(fields[0].number);
  *b = int(fields[1].number);
  *c = int(fields[2].number);
  return true;
}

bool TW_EnterDouble(const CString& prompt, double* value) {
  if (!value) return false;
  std::vector<PromptField> fields{PromptField::real(prompt, *value)};
  if (!askValid(L"Specify value", fields)) return false;
  *value = fields[0].number;
  return true;
}

bool TW_SpecifyTwoDouble(const CString& caption, const CString& labelA, double* a, const CString& labelB, double* b) {
  if (!a || !b) return false;
  std::vector<PromptField> fields{PromptField::string(labelA, proposalText(*a)),
                                  PromptField::string(labelB, proposalText(*b))};
  // Both text fields must parse as numbers before the prompt returns.
  if (!askValid(caption, fields, {true, true})) return false;
  double va = 0, vb = 0;
  // Cannot fail here, since askValid already parsed both texts.
  parseNumber(fields[0].text, &va);
  parseNumber(fields[1].text, &vb);
  *a = va;
  *b = vb;
  return true;
}

bool TW_SpecifyThreeDoubles(const CString& caption, const CString& labelA, double* a, const CString& labelB, double* b,
                            const CString& labelC, double* c) {
  if (!a || !b || !c) return false;
  std::vector<PromptField> fields{PromptField::real(labelA, *a), PromptField::real(labelB, *b),
                                  PromptField::real(labelC, *c)};
  if (!askValid(caption, fields)) return false;
  *a = fields[0].number;
  *b = fields[1].number;
  *c = fields[2].number;
  return true;
}

bool TW_SpecifyResolution(TW_VOXELSIZE* size, double ref1, double ref2, double ref3) {
  if (!size) return false;
  // A size of 1e60 is proposed as 1.0, and a reference of 1e60 adds no line to the title.
  auto shown = [](double v) { return v == 1e60 ? 1.0 : v; };
  CString title = L"Specify Valid Resolution";
  CString line;
  // Formats into line, then appends it: ref1 = 2.5 adds "\nAverage Interslice Dist =    2.500 mm".
  if (ref1 != 1e60) title += (line.Format(L"\nAverage Interslice Dist = %8.3lf mm", ref1), line);
  if (ref2 != 1e60) title += (line.Format(L"\nSlice Thickness = %8.3lf mm", ref2), line);
  if (ref3 != 1e60) title += (line.Format(L"\nY//X aspect ratio = %8.3lf mm", ref3), line);
  PromptField x = PromptField::real(L"X (mm)", shown(size->x));
  PromptField y = PromptField::real(L"Y (mm)", shown(size->y));
  PromptField z = PromptField::real(L"Z (mm)", shown(size->z));
  // X may be 0 to 100000, Y and Z 0 to 10000.
  x.minimum = y.minimum = z.minimum = 0;
  x.maximum = 100000;
  y.maximum = z.maximum = 10000;
  std::vector<PromptField> fields{x, y, z};
  if (!askValid(title, fields)) return false;
  size->x = fields[0].number;
  size->y = fields[1].number;
  size->z = fields[2].number;
  return true;
}

bool TW_SpecifyStr(const CString& prompt, CString* value) {
  if (!value) return false;
  std::vector<PromptField> fields{PromptField::string(prompt, *value)};
  if (!askValid(L"Specify String", fields)) return false;
  *value = fields[0].text;
  return true;
}

// The two integer arguments are not used.
bool TW_EditString(int, int, CString* text) {
  if (!text) return false;
  std::vector<PromptField> fields{PromptField::string(L"", *text)};
  if (!askValid(L"", fields)) return false;
  *text = fields[0].text;
  return true;
}

bool TW_SpecifyTwoFolders(const CString& labelA, const CString& labelB, CString* folderA, CString* folderB,
                          bool mustExist) {
  if (!folderA || !folderB) return false;
  std::vector<PromptField> fields{PromptField::string(labelA, *folderA), PromptField::string(labelB, *folderB)};
  if (!askValid(L"Specify Two Folders", fields)) return false;
  // Checked after the prompt; a folder that fails the check returns false without a message, and
  // both folders are left as they were.
  if (mustExist && (!PR_FolderExists(fields[0].text, true) || !PR_FolderExists(fields[1].text, true))) return false;
  *folderA = fields[0].text;
  *folderB = fields[1].text;
  return true;
}

bool TW_SpecifyModality(unsigned* modality) {
  if (!modality) return false;
  // A modality above 3 is proposed as the first choice, CT.
  const int initial = *modality <= 3 ? int(*modality) : 0;
  std::vector<PromptField> fields{PromptField::choice(L"Modality", {L"CT", L"MR", L"PET", L"US"}, initial)};
  if (!askValid(L"Specify Modality", fields)) return false;
  const int chosen = int(fields[0].number);
  if (chosen < 0 || chosen > 3) return false;
  *modality = unsigned(chosen);
  return true;
}

int TW_ThreeButtonMsgBox(const wchar_t* caption, const wchar_t* const* lines, int lineCount, const CString& textA,
                         const CString& textB, const CString& textC) {
  CString text;
  // Lines are joined by newlines, a null line becomes an empty one, and a null array gives empty
  // text.
  for (int i = 0; lines && i < lineCount; ++i) {
    if (i > 0) text += L"\n";
    text += lines[i] ? lines[i] : L"";
  }
  const CString texts[3] = {textA, textB, textC};
  const int pressed = twk::ui().threeButtons(text, caption ? caption : L"", textA, textB, textC);
  // A pressed button counts only if it has text. Otherwise the first button labelled "Cancel" in
  // any case is returned, else 2: with textB "cancel", closing the box gives 1.
  if (pressed >= 0 && pressed <= 2 && !texts[pressed].IsEmpty()) return pressed;
  // Closed without one of its buttons.
  for (int i = 0; i < 3; ++i)
    if (texts[i].CompareNoCase(L"Cancel") == 0) return i;
  return 2;
}
