#include "CommandSweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <unistd.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>

#include <QApplication>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QToolBar>

#include "CommandTable.h"
#include "DocumentDigest.h"
#include "DrawDoc.h"
#include "DrawObj.h"
#include "DrawSet.h"
#include "DrawShapes.h"
#include "DrawView.h"
#include "DrawVol.h"
#include "MainFrame.h"
#include "VolProj.h"
#include "HighObj.h"
#include "TwkMem.h"
#include "Vol.h"
#include "VolumeHeaders.h"
#include "dicom/DicomHeaderBlob.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

std::string utf8(const CString& s) { return s.toUtf8(); }

// The cancel answer of a message box: Cancel where it has one, else No, else Abort, else OK.
int cancelAnswer(unsigned type) {
  switch (type & 0xF) {
    case MB_OKCANCEL:
    case MB_YESNOCANCEL:
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_YESNO: return IDNO;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    default: return IDOK;
  }
}

// The answer that goes on: OK, Yes, Ignore; a retry box is not retried (it would ask again).
int defaultAnswer(unsigned type) {
  switch (type & 0xF) {
    case MB_OKCANCEL: return IDOK;
    case MB_YESNO:
    case MB_YESNOCANCEL: return IDYES;
    case MB_RETRYCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDIGNORE;
    default: return IDOK;
  }
}

uint64_t fnv(const uint8_t* bytes, size_t n, uint64_t h = 1469598103934665603ull) {
  for (size_t i = 0; i < n; ++i) h = (h ^ bytes[i]) * 1099511628211ull;
  return h;
}

}  // namespace

namespace {

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ull, kPrime2 = 0xC2B2AE3D27D4EB4Full, kPrime3 = 0x165667B19E3779F9ull,
                   kPrime4 = 0x85EBCA77C2B2AE63ull, kPrime5 = 0x27D4EB2F165667C5ull;

inline uint64_t rotl(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
inline uint64_t lane(uint64_t acc, uint64_t word) { return rotl(acc + word * kPrime2, 31) * kPrime1; }
inline uint64_t word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

}  // namespace

void WORD_HASH::add(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += n;
  if (pending_ + n < kStripe) {
    std::memcpy(buffer_ + pending_, p, n);
    pending_ += n;
    return;
  }
  if (pending_) {
    const size_t fill = kStripe - pending_;
    std::memcpy(buffer_ + pending_, p, fill);
    stripe(buffer_);
    p += fill;
    n -= fill;
    pending_ = 0;
  }
  uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3], bits = bits_;
  for (; n >= kStripe; p += kStripe, n -= kStripe) {
    const uint64_t w0 = word(p), w1 = word(p + 8), w2 = word(p + 16), w3 = word(p + 24);
    a = lane(a, w0);
    b = lane(b, w1);
    c = lane(c, w2);
    d = lane(d, w3);
    bits |= w0 | w1 | w2 | w3;
  }
  lanes_[0] = a, lanes_[1] = b, lanes_[2] = c, lanes_[3] = d, bits_ = bits;
  std::memcpy(buffer_, p, n);
  pending_ = n;
}

void WORD_HASH::stripe(const uint8_t* p) {
  for (int i = 0; i < 4; ++i) {
    const uint64_t w = word(p + 8 * i);
    lanes_[i] = lane(lanes_[i], w);
    bits_ |= w;
  }
}

uint64_t WORD_HASH::get() const {
  uint64_t h = rotl(lanes_[0], 1) + rotl(lanes_[1], 7) + rotl(lanes_[2], 12) + rotl(lanes_[3], 18);
  for (uint64_t l : lanes_) h = (h ^ lane(0, l)) * kPrime1 + kPrime4;
  h += total_;
  size_t i = 0;
  for (; i + 8 <= pending_; i += 8) h = rotl(h ^ lane(0, word(buffer_ + i)), 27) * kPrime1 + kPrime4;
  for (; i < pending_; ++i) h = rotl(h ^ (buffer_[i] * kPrime5), 11) * kPrime1;
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  h ^= h >> 32;
  return h;
}

bool WORD_HASH::zero() const {
  if (bits_) return false;
  return std::all_of(buffer_, buffer_ + pending_, [](uint8_t b) { return b == 0; });
}

namespace {

// The bytes of values, hashed in turn.
class HASH {
 public:
  HASH& bytes(const void* p, size_t n) {
    h_ = fnv(static_cast<const uint8_t*>(p), n, h_);
    return *this;
  }
  template <class T>
  HASH& value(const T& v) {
    return bytes(&v, sizeof v);
  }
  uint64_t get() const { return h_; }

 private:
  uint64_t h_ = 1469598103934665603ull;
};

// A layer's headers: its unit, spacing, modality, orientation, slice positions, dynamic coordinates
// and DICOM records (as the document writer packs them).
uint64_t headerHash(const CVol* vol) {
  if (!vol || !vol->frame) return 0;
  HASH h;
  const std::string unit = vol->unit.toUtf8();
  h.bytes(unit.data(), unit.size()).value(vol->spc).value(vol->modality).bytes(vol->orient, sizeof vol->orient);
  if (vol->imgPos) h.bytes(vol->imgPos, size_t(vol->D()) * sizeof(DPOINT3D));
  if (vol->dyn) h.bytes(vol->dyn, size_t(vol->T()) * sizeof(DYNCRD));
  h.value(vol->numDicom);
  if (vol->numDicom > 0 && vol->dicom) {
    VA_RepeatableUidScope sameUids;
    int64_t size = 0;
    void* bytes = twk::files::volumeHeaderBytes(vol, &size);
    if (bytes) h.bytes(bytes, size_t(size));
    pf_free(&bytes);
  }
  return h.get();
}

std::vector<std::string> patternsOf(const twk::FileRequest& request) {
  // "Description (*.a;*.b)|*.a;*.b|All Files (*.*)|*.*||": the patterns of the chosen type first.
  std::vector<std::string> fields;
  std::string filter = utf8(request.filter), field;
  for (char c : filter + "|") {
    if (c == '|') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  std::vector<std::string> out;
  const size_t chosen = size_t(std::max(1, request.filterIndex) - 1);
  for (size_t pass = 0; pass < 2; ++pass)
    for (size_t i = 1; i < fields.size(); i += 2) {
      if ((pass == 0) != (i / 2 == chosen)) continue;
      std::string pattern;
      for (char c : fields[i] + ";") {
        if (c == ';') {
          if (!pattern.empty() && pattern != "*.*" && pattern != "*") out.push_back(pattern);
          pattern.clear();
        } else if (c != ' ') {
          pattern += char(std::tolower(static_cast<unsigned char>(c)));
        }
      }
    }
  return out;
}

// Text files of several kinds share "*.txt": the kind in the filter's description names the
// fixture's stem.
std::string stemOf(const twk::FileRequest& request) {
  const std::string filter = utf8(request.filter);
  const struct {
    const char* description;
    const char* stem;
  } kinds[] = {{"Time Activity Curve", "tac"}, {"Input function", "curve"}, {"Transform Task", "task"}, {"Text file", "landmarks"}};
  for (const auto& k : kinds)
    if (filter.rfind(k.description, 0) == 0) return k.stem;
  return "";
}

bool hasStem(const fs::path& p, const std::string& stem) {
  return !stem.empty() && p.filename().string().find(stem) != std::string::npos;
}

}  // namespace

const char* KindName(QUESTION::Kind kind) {
  switch (kind) {
    case QUESTION::Kind::Message: return "question";
    case QUESTION::Kind::ThreeButtons: return "three-button box";
    case QUESTION::Kind::Prompt: return "prompt";
    case QUESTION::Kind::OpenFile: return "open-file picker";
    case QUESTION::Kind::OpenFiles: return "open-files picker";
    case QUESTION::Kind::SaveFile: return "save-file picker";
    case QUESTION::Kind::Folder: return "folder picker";
  }
  return "question";
}

std::string TYPED::Show() const {
  if (text) return "\"" + words + "\"";
  char shown[64];
  std::snprintf(shown, sizeof shown, "%g", number);
  return shown;
}

namespace {

// Whether two questions are one prompt asked again: the same title and the same fields (two prompts
// of one title that ask different things, "Protocols" and then "Target protocol" under "Specify
// String", are two questions).
bool samePrompt(const QUESTION& a, const QUESTION& b) {
  if (a.kind != QUESTION::Kind::Prompt || b.kind != QUESTION::Kind::Prompt || a.text != b.text ||
      a.fields.size() != b.fields.size())
    return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].label != b.fields[i].label || a.fields[i].kind != b.fields[i].kind) return false;
  return true;
}

}  // namespace

bool SweepUi::ask(QUESTION question) {
  if (onQuestion) onQuestion(question);
  const bool cancel = askOne(std::move(question));
  if (cancel && onCancel && (cancelGiven || valueRefused) && !cancelNoted_) {
    cancelNoted_ = true;
    onCancel();
  }
  return cancel;
}

bool SweepUi::askOne(QUESTION question) {
  // The messages since the same prompt was asked just before were its refusals.
  if (!questions.empty() && samePrompt(questions.back(), question))
    for (size_t m = messagesAtLastQuestion_; m < promptRefusal.size(); ++m) promptRefusal[m] = true;
  messagesAtLastQuestion_ = messages.size();
  questions.push_back(std::move(question));
  const int index = int(questions.size());
  if (index > kMaxQuestions) {
    loopCut = true;
    return true;
  }
  // A prompt that comes back at once after the planned value refused it: it is cancelled, as the
  // user gives up.
  if (valueGiven && index == plan_.valueAt + 1 && samePrompt(questions[size_t(index - 2)], questions.back()) &&
      questions.back().text == valuePromptTitle_) {
    // The maxima together, refused with the bound of one field ("Width : ... between 1 and 10000"):
    // typed again with that field at its bound.
    if (plan_.maxima && learnBound()) {
      plan_.valueAt = index;
      return false;
    }
    if (!plan_.maxima && typedIndex + 1 < int(plan_.values.size())) {
      ++typedIndex;
      plan_.valueAt = index;
      return false;
    }
    valueRefused = true;
    // A prompt a window's button asked: its cancel goes back to the window, and the row may go on.
    cancelAChoice = QApplication::activeModalWidget() != nullptr;
    return true;
  }
  // A prompt that comes back at once after its own stored values were refused: the user, who would
  // have to type other values, gives up (its refusal is noted).
  if (index >= 2 && samePrompt(questions[size_t(index - 2)], questions.back()) && index - 1 != plan_.valueAt &&
      index != plan_.cancelAt) {
    refusedStoredValues = true;
    return true;
  }
  if (index == plan_.cancelAt) {
    cancelGiven = true;
    cancelAChoice = questions.back().kind == QUESTION::Kind::Prompt && QApplication::activeModalWidget() != nullptr;
    return true;
  }
  return false;
}

int SweepUi::messageBox(const CString& text, const CString& caption, unsigned type) {
  return messageBoxWithDetails(text, CString(), caption, type);
}

int SweepUi::messageBoxWithDetails(const CString& text, const CString& details, const CString&, unsigned type) {
  if ((type & 0xF) == MB_OK) {
    messages.push_back(utf8(text));
    messageTypes.push_back(type);
    promptRefusal.push_back(false);
    // A refusal between the value and the prompt asked again does not count as a question.
    return IDOK;
  }
  QUESTION q;
  q.kind = QUESTION::Kind::Message;
  q.text = utf8(text);
  q.details = utf8(details);
  q.type = type;
  if (!ask(std::move(q))) return defaultAnswer(type);
  // No to a question of Yes and No is one of its two answers: the row may go on the other way.
  if (cancelGiven && int(questions.size()) == plan_.cancelAt && (type & 0xF) == MB_YESNO) cancelAChoice = true;
  return cancelAnswer(type);
}

int SweepUi::threeButtons(const CString& text, const CString&, const CString&, const CString&, const CString&) {
  QUESTION q;
  q.kind = QUESTION::Kind::ThreeButtons;
  q.text = utf8(text);
  return ask(std::move(q)) ? 2 : 0;
}

bool SweepUi::askValues(const CString& title, std::vector<twk::PromptField>& fields) {
  QUESTION q;
  q.kind = QUESTION::Kind::Prompt;
  q.text = utf8(title);
  q.fields = fields;
  if (ask(std::move(q))) return false;
  // A folder typed into a prompt: the folders in the order the pickers give them (every field of the
  // prompt for two folders, "Source" and "Target" among them). A file field that names its kind
  // ("Transformation file (*.vtf)", "Task file"): a fixture of that kind.
  const bool folders = utf8(title) == "Specify Two Folders";
  for (twk::PromptField& f : fields) {
    if (f.kind != twk::PromptField::Kind::Text) continue;
    const std::string label = utf8(f.label);
    if (folders || label.find("older") != std::string::npos || label.find("irectory") != std::string::npos) {
      f.text = CString::fromUtf8(nextFolder().string());
      continue;
    }
    // A file the row writes (its log, its table of results): a new file in the output folder, where
    // the save pickers put theirs.
    std::string lower = label;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    if ((lower.size() >= 3 && lower.compare(lower.size() - 3, 3, "log") == 0) || lower.find("results file") != std::string::npos) {
      std::string name;
      for (char c : lower) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      f.text = CString::fromUtf8((places_.output / (name + ".txt")).string());
      continue;
    }
    if (label.find("file") == std::string::npos && label.find("File") == std::string::npos) continue;
    twk::FileRequest request;
    const size_t open = label.find("(*.");
    const size_t close = open == std::string::npos ? open : label.find(')', open);
    if (close != std::string::npos) request.filter = CString::fromUtf8("Files " + label.substr(open, close - open + 1) + "|" + label.substr(open + 1, close - open - 1) + "|");
    else if (label.find("ask") != std::string::npos) request.filter = L"Transform Task File (*.txt)|*.txt|";
    else continue;
    f.text = CString::fromUtf8(filesFor(request, false).front().string());
  }
  for (const ANSWER& a : answers) {
    bool meant = utf8(title).find(a.titleWords) != std::string::npos;
    for (const twk::PromptField& f : fields) meant = meant || utf8(f.label).find(a.titleWords) != std::string::npos;
    if (!meant) continue;
    for (size_t i = 0; i < a.values.size() && i < fields.size(); ++i) {
      if (a.values[i].empty()) continue;
      if (fields[i].kind == twk::PromptField::Kind::Text) fields[i].text = CString::fromUtf8(a.values[i]);
      else fields[i].number = std::atof(a.values[i].c_str());
    }
  }
  questions.back().answered = fields;
  const int index = int(questions.size());
  if (index == plan_.valueAt && plan_.maxima) {
    // Every number at the most its field takes (a field without a bound: a huge value of its kind).
    for (twk::PromptField& f : fields) {
      if (f.kind != twk::PromptField::Kind::Int && f.kind != twk::PromptField::Kind::Double) continue;
      const auto bound = bounds_.find(utf8(f.label));
      f.number = bound != bounds_.end() ? bound->second
                                        : std::min(f.maximum, f.kind == twk::PromptField::Kind::Int ? 2147483647.0 : 1e12);
    }
    valueGiven = true;
    valuePromptTitle_ = utf8(title);
  } else if (index == plan_.valueAt && plan_.valueField >= 0 && plan_.valueField < int(fields.size()) && !plan_.values.empty()) {
    if (typedIndex < 0) typedIndex = 0;
    const TYPED& typed = plan_.values[size_t(typedIndex)];
    if (typed.text) fields[size_t(plan_.valueField)].text = CString::fromUtf8(typed.words);
    else fields[size_t(plan_.valueField)].number = typed.number;
    valueGiven = true;
    valuePromptTitle_ = utf8(title);
  }
  return true;
}

std::vector<fs::path> SweepUi::filesFor(const twk::FileRequest& request, bool all) {
  // The damaged files of the asked kind: the planned one is given instead of the good file.
  if (!places_.damaged.empty()) {
    std::vector<fs::path> damaged;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(places_.damaged, error))
      if (entry.is_regular_file()) damaged.push_back(entry.path());
    std::sort(damaged.begin(), damaged.end());
    std::vector<fs::path> matching;
    const std::string stem = stemOf(request);
    for (const std::string& pattern : patternsOf(request))
      for (const fs::path& p : damaged) {
        if (!stem.empty() && !hasStem(p, stem)) continue;
        std::string name = p.filename().string();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0 && std::find(matching.begin(), matching.end(), p) == matching.end())
          matching.push_back(p);
      }
    damagedOffered = std::max(damagedOffered, int(matching.size()));
    if (plan_.damagedFile > 0 && plan_.damagedFile <= int(matching.size())) {
      const fs::path given = matching[size_t(plan_.damagedFile - 1)];
      damagedGiven.push_back(given.filename().string());
      return {given};
    }
  }
  // The file the state's user chose, where it is of the asked kind.
  if (!chosenFile.empty()) {
    std::string name = fs::path(chosenFile).filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    for (const std::string& pattern : patternsOf(request))
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0) return {fs::path(chosenFile)};
  }
  std::vector<fs::path> candidates;
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(places_.files, error))
    if (entry.is_regular_file()) candidates.push_back(entry.path());
  // Sorted by name, the files of the asked kind first.
  const std::string stem = stemOf(request);
  std::sort(candidates.begin(), candidates.end(), [&stem](const fs::path& a, const fs::path& b) {
    return hasStem(a, stem) != hasStem(b, stem) ? hasStem(a, stem) : a < b;
  });
  std::vector<fs::path> out;
  for (const std::string& pattern : patternsOf(request)) {
    for (const fs::path& p : candidates) {
      std::string name = p.filename().string();
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
      if (fnmatch(pattern.c_str(), name.c_str(), 0) == 0 && std::find(out.begin(), out.end(), p) == out.end())
        out.push_back(p);
    }
    if (!out.empty() && !all) break;
  }
  if (out.empty()) out.push_back(places_.files / "fixture.nii");
  if (!all) out.resize(1);
  return out;
}

bool SweepUi::openFileName(const twk::FileRequest& request, CString& path) {
  QUESTION q;
  q.kind = QUESTION::Kind::OpenFile;
  q.text = utf8(request.title);
  if (ask(std::move(q))) return false;
  path = CString::fromUtf8(!chosenFile.empty() && patternsOf(request).empty() ? chosenFile
                                                                             : filesFor(request, false).front().string());
  return true;
}

bool SweepUi::openFileNames(const twk::FileRequest& request, std::vector<CString>& paths) {
  QUESTION q;
  q.kind = QUESTION::Kind::OpenFiles;
  q.text = utf8(request.title);
  if (ask(std::move(q))) return false;
  paths.clear();
  for (const fs::path& p : filesFor(request, true)) paths.push_back(CString::fromUtf8(p.string()));
  return true;
}

bool SweepUi::saveFileName(const twk::FileRequest& request, CString& path) {
  QUESTION q;
  q.kind = QUESTION::Kind::SaveFile;
  q.text = utf8(request.title);
  if (ask(std::move(q))) return false;
  std::string name = fs::path(utf8(request.initialPath)).filename().string();
  if (name.empty()) name = "saved";
  fs::path out = places_.output / name;
  const std::string extension = utf8(request.defaultExtension);
  if (!extension.empty() && out.extension().empty()) out += "." + extension;
  path = CString::fromUtf8(out.string());
  return true;
}

bool SweepUi::folderName(const CString& title, const CString&, CString& folder) {
  QUESTION q;
  q.kind = QUESTION::Kind::Folder;
  q.text = utf8(title);
  if (ask(std::move(q))) return false;
  folder = CString::fromUtf8(nextFolder().string());
  return true;
}

bool SweepUi::learnBound() {
  if (messages.empty() || bounds_.size() >= 8) return false;
  const std::string& m = messages.back();
  const size_t colon = m.find(" : ");
  const size_t between = m.find(" between ");
  const size_t andAt = between == std::string::npos ? between : m.find(" and ", between);
  if (colon == std::string::npos || andAt == std::string::npos) return false;
  const double bound = std::atof(m.c_str() + andAt + 5);
  const std::string label = m.substr(0, colon);
  const auto known = bounds_.find(label);
  if (known != bounds_.end() && known->second == bound) return false;
  bounds_[label] = bound;
  return true;
}

fs::path SweepUi::nextFolder() {
  const int n = folders_++;
  return n == 0 ? places_.source : n == 1 ? places_.target : places_.output;
}

bool SweepUi::showTextFile(const CString& path) {
  shownFiles.push_back(utf8(path));
  // The text as it stands now: a report written to a temporary file may be gone after the row.
  // A report the program writes in UTF-16 (its byte-order mark first) is read as the text it holds:
  // its words and numbers are what the judge and the reach read.
  std::ifstream file(fs::path(shownFiles.back()), std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE)
    bytes = QString::fromUtf16(reinterpret_cast<const char16_t*>(bytes.data() + 2), qsizetype((bytes.size() - 2) / 2))
                .toStdString();
  shownTexts.push_back(std::move(bytes));
  return true;
}

// --- prints ---

void PrintVoxels(const CVol* vol, LAYER_PRINT* l) {
  l->zero = true;
  l->voxels = 0;
  const FRAME* f = vol ? vol->frame : nullptr;
  if (!f || !f->data) return;
  l->gridVoxels = int64_t(f->dim.w) * f->dim.h * f->dim.d;
  l->allVoxels = l->gridVoxels * std::max(1, f->dim.t);
  uint64_t kind = fnv(reinterpret_cast<const uint8_t*>(&f->type), sizeof f->type);
  kind = fnv(reinterpret_cast<const uint8_t*>(&f->dim), sizeof f->dim, kind);
  kind = fnv(reinterpret_cast<const uint8_t*>(&f->bpv), sizeof f->bpv, kind);
  const int64_t bits = int64_t(f->dim.w) * f->bpv;
  const int64_t whole = bits / 8;
  const int rest = int(bits % 8);
  const int64_t inGrid = int64_t(f->dim.h) * f->dim.d;  // the lines of one time point
  const int64_t rows = inGrid * std::max(1, f->dim.t);
  // Real voxels: the NaN and infinite ones (all exponent bits set), by time point and by place.
  const bool real = f->type == FRM_REAL && f->bpv == 64;
  // An ROI's voxels inside, in its first time point (bits from the most significant of each byte).
  const bool roiBits = vol->IsROI() && f->bpv == 1;
  constexpr uint64_t kExponent = 0x7FF0000000000000ull;
  std::vector<bool> places;
  int64_t inTime = 0, inside = 0;
  WORD_HASH h;
  // Whether every voxel holds the first one's value: each line against a line of the first voxel
  // repeated (of bits: every bit as the first). Voxels of another width are not compared.
  bool uniform = f->bpv == 1 || (f->bpv % 8 == 0 && f->bpv > 0);
  std::vector<uint8_t> pattern;
  if (uniform) {
    pattern.resize(size_t(whole) + 1);
    const size_t width = f->bpv == 1 ? 1 : size_t(f->bpv / 8);
    const uint8_t firstBit = (f->data[0] & 0x80) ? 0xFF : 0x00;
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = f->bpv == 1 ? firstBit : f->data[i % width];
  }
  for (int64_t r = 0; r < rows; ++r) {
    const uint8_t* line = f->data + r * f->lineBytes;
    h.add(line, size_t(whole));
    uint8_t last = 0;
    if (rest) {
      last = uint8_t(line[whole] & uint8_t(0xFF << (8 - rest)));
      h.add(&last, 1);
    }
    if (uniform)
      uniform = std::memcmp(line, pattern.data(), size_t(whole)) == 0 &&
                (!rest || last == uint8_t(pattern[size_t(whole)] & uint8_t(0xFF << (8 - rest))));
    if (real) {
      const int64_t place = r % inGrid;
      for (int x = 0; x < f->dim.w; ++x) {
        uint64_t v;
        std::memcpy(&v, line + 8 * int64_t(x), 8);
        if ((v & kExponent) != kExponent) continue;
        ++inTime;
        if (places.empty()) places.assign(size_t(l->gridVoxels), false);
        places[size_t(place * f->dim.w + x)] = true;
      }
      if (place == inGrid - 1) {
        l->nonFinite += inTime;
        l->nonFiniteMost = std::max(l->nonFiniteMost, inTime);
        inTime = 0;
      }
    }
    if (roiBits && r < inGrid) {
      for (int64_t b = 0; b < whole; ++b) inside += __builtin_popcount(line[b]);
      inside += __builtin_popcount(last);
    }
  }
  if (real) l->nonFinitePlaces = std::count(places.begin(), places.end(), true);
  l->zero = h.zero();
  // A grid of one voxel holds one value by its size (a map of a single curve): only a grid of more
  // voxels tells a constant layer.
  l->uniform = uniform && rows > 0 && int64_t(f->dim.w) * f->dim.h * f->dim.d > 1;
  const uint64_t voxels = h.get();
  l->voxels = fnv(reinterpret_cast<const uint8_t*>(&voxels), sizeof voxels, kind);
  if (vol->IsROI()) {
    if (!roiBits)
      for (int z = 0; z < f->dim.d; ++z)
        for (int y = 0; y < f->dim.h; ++y) {
          const uint8_t* line = twk::frameLine(f, y, z, 0);
          for (int x = 0; x < f->dim.w; ++x) inside += twk::getBit(line, x) ? 1 : 0;
        }
    l->roiMm3 = double(inside) * vol->VoxSz();
  }
}


namespace {

FILE_STAMP stampOf(const std::string& path) {
  FILE_STAMP stamp;
  struct stat info {};
  if (path.empty() || ::stat(path.c_str(), &info) != 0) return stamp;
  stamp.exists = true;
  stamp.size = uint64_t(info.st_size);
  stamp.modified = int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

std::vector<DOC_PRINT> PrintDocuments(const std::vector<CDrawDoc*>& docs) {
  std::vector<DOC_PRINT> out;
  for (CDrawDoc* doc : docs) {
    DOC_PRINT d;
    d.id = doc;
    d.title = utf8(doc->GetTitle());
    d.modified = doc->IsModified();
    d.undoCount = doc->UndoCount();
    d.undoCurrent = doc->UndoCurrent();
    d.path = utf8(doc->GetPathName());
    d.file = stampOf(d.path);
    HASH views;
    for (CDrawView* view : doc->Views()) {
      CDrawSet* set = doc->GetActiveSet();
      const VA_VOLPROJ* p = set ? set->FindViewProjection(view) : nullptr;
      if (!p) continue;
      views.bytes(p->rotation, sizeof p->rotation).value(p->slice).value(p->timeIndex).value(p->filmView);
      views.value(p->projType).value(p->slabThickness);
    }
    d.views = views.get();
    HASH display;
    display.value(doc->Views().size());
    for (CDrawView* view : doc->Views()) {
      display.value(view->scale).value(view->worldLeft).value(view->worldTop).value(view->clientWidth).value(view->clientHeight);
      display.value(view->contoursOnly).value(view->showRaster).value(view->showVector).value(view->enumerate);
      display.value(view->showGrid).value(view->gridStep);
      // The plane the view shows and how (not the slice or time point it has moved to).
      CDrawSet* set = doc->GetActiveSet();
      if (const VA_VOLPROJ* p = set ? set->FindViewProjection(view) : nullptr)
        display.bytes(p->rotation, sizeof p->rotation).value(p->projType).value(p->slabThickness).value(p->filmView);
    }
    // The objects' lock states (Lock and Pin set them; the file does not keep them).
    for (const CDrawObj* obj : doc->objects)
      if (obj) display.value(obj->lockState);
    for (const CDrawObj* chosen : doc->selection)
      display.value(size_t(std::find(doc->objects.begin(), doc->objects.end(), chosen) - doc->objects.begin()));
    d.display = display.get();
    const twk::files::DOCUMENT_DIGEST digest = twk::files::documentDigest(*doc);
    d.digest = digest.digest;
    for (size_t k = 0; k < doc->objects.size(); ++k) {
      CDrawObj* obj = doc->objects[k];
      if (!obj) continue;
      const twk::files::OBJECT_DIGEST& od = digest.objects[k];
      OBJECT_PRINT o;
      o.id = obj;
      o.kind = obj->Kind();
      o.hash = od.own;
      if (obj->Kind() == DRAWOBJ_SET) {
        auto* set = static_cast<CDrawSet*>(obj);
        // A vector ROI's record names its owner by its place among the document's objects: an object
        // removed before the owner moves that place while the ROI stays on the same set. The print
        // takes the owner itself instead.
        if (set->vroi && set->vroi->owner) {
          CDrawSet* owner = set->vroi->owner;
          set->vroi->owner = nullptr;
          const uint64_t own = twk::files::objectDigest(set).own;
          set->vroi->owner = owner;
          o.hash = fnv(reinterpret_cast<const uint8_t*>(&owner), sizeof owner, own);
        }
        o.name = utf8(set->name);
        if (set->vroi) o.name += std::string(" [vector ROI ") + set->vroi->label + "]";
        if (set->vroi) o.owner = set->vroi->owner;
        for (int i = 0; i < set->NumEntries(); ++i) {
          CDrawObj* entry = set->GetEntry(i);
          if (!entry || entry->Kind() != DRAWOBJ_VOL) continue;
          auto* layer = static_cast<CDrawVol*>(entry);
          LAYER_PRINT l;
          l.id = layer;
          l.serial = layer->LayerId();
          l.name = layer->vol ? utf8(layer->vol->name) : std::string("(no volume)");
          l.hash = size_t(i) < od.layers.size() ? od.layers[size_t(i)] : 0;
          PrintVoxels(layer->vol, &l);
          l.window = fnv(reinterpret_cast<const uint8_t*>(&layer->filter), sizeof layer->filter);
          l.marked = layer->IsMarked();
          l.headers = headerHash(layer->vol);
          const PR_VIEWFILT& w = layer->filter;
          // A width of 0 is a step at the level (the SulciPrint view's binary mode sets it).
          l.badWindow = !std::isfinite(w.level) || !std::isfinite(w.width) || w.width < 0;
          l.roi = layer->vol && layer->vol->IsROI();
          o.layers.push_back(std::move(l));
        }
      }
      d.objects.push_back(std::move(o));
    }
    out.push_back(std::move(d));
  }
  return out;
}

namespace {

// A file as stat tells it: which file it is, its size, and the last change of its content and of
// its inode (a rewrite, a rename over it, a time set back by hand all move the inode's change time).
struct FILE_STAT {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified = 0, changed = 0;  // nanoseconds
  bool operator==(const FILE_STAT& o) const {
    return device == o.device && inode == o.inode && size == o.size && modified == o.modified && changed == o.changed;
  }
};

bool statFile(const std::string& path, FILE_STAT* out) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return false;
  *out = FILE_STAT{info.st_dev, info.st_ino, info.st_size, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                   int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
  return true;
}

int64_t nowNanoseconds() {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// A file's times move in the file system's ticks (a jiffy, and whole seconds on some file systems):
// a file written again within the tick of its last change keeps its size and times. Its print is
// kept for the next look only once its last change is this far behind the time it was read.
constexpr int64_t kSettledNanoseconds = 3000000000;

struct KNOWN_PRINT {
  FILE_STAT stat;
  FILE_PRINT print;
};

// The prints of files read before, by path: a file whose stat is as it was when it was read, and
// that had settled then, holds what it held.
std::map<std::string, KNOWN_PRINT>& knownPrints() {
  static std::map<std::string, KNOWN_PRINT> known;
  return known;
}

FILE_PRINT readPrint(const fs::path& path) {
  FILE_PRINT p;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buffer(1 << 16);
  WORD_HASH h;
  while (in) {
    in.read(buffer.data(), std::streamsize(buffer.size()));
    const std::streamsize n = in.gcount();
    if (p.size == 0 && n >= 132) p.dicom = std::equal(buffer.begin() + 128, buffer.begin() + 132, "DICM");
    h.add(buffer.data(), size_t(n));
    p.size += uint64_t(n);
  }
  p.hash = h.get();
  return p;
}

}  // namespace

namespace {

FILE_STAT statOf(const struct stat& info) {
  return FILE_STAT{info.st_dev, info.st_ino, info.st_size, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
                   int64_t(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec};
}

// A file's print, its stat taken just before (stated: it could be taken). kept: the print is the one
// known for the file from now on, as long as its stat stays so.
FILE_PRINT printStated(const fs::path& path, bool stated, const FILE_STAT& before, bool* kept = nullptr) {
  const std::string name = path.string();
  auto& known = knownPrints();
  const auto it = known.find(name);
  if (kept) *kept = true;
  if (stated && it != known.end() && it->second.stat == before) return it->second.print;
  const int64_t reading = nowNanoseconds();
  FILE_PRINT p = readPrint(path);
  if (stated) p.modified = before.modified;
  // Kept where nothing changed the file while it was read and its last change had settled.
  FILE_STAT after;
  if (stated && statFile(name, &after) && after == before && std::max(before.modified, before.changed) < reading - kSettledNanoseconds) {
    known[name] = KNOWN_PRINT{before, p};
  } else {
    if (it != known.end()) known.erase(name);
    if (kept) *kept = false;
  }
  return p;
}

// A regular file met by a folder's walk: its name below the folder (as the print names it), its
// path and its stat.
struct WALKED_FILE {
  std::string name;
  fs::path path;
  FILE_STAT stat;
};

// What a walk tells the watches of the folder it walks: each folder it reads, before reading it; each
// file that has other names (a hard link: a write through a name elsewhere is told to that name's
// folder only); and a link met (where it leads may change with no change to the folder).
struct WALK_WATCH {
  std::function<void(int directory)> folder;
  std::function<void(const fs::path& file)> otherNames;
  std::function<void()> link;
};

// Each regular file below `folder` with its stat (a link's target's), named by its path below the
// folder; a link to a file by where it leads, as the folder names it. A linked folder is not entered.
// Each entry is stated relative to its open folder, so that the kernel does not walk the whole path
// again for each file.
std::vector<WALKED_FILE> walkFiles(const fs::path& folder, const WALK_WATCH* watch = nullptr) {
  std::vector<WALKED_FILE> out;
  const std::function<void(int, const fs::path&, const std::string&)> walk = [&](int fd, const fs::path& at, const std::string& below) {
    if (watch) watch->folder(fd);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      ::close(fd);
      return;
    }
    while (const dirent* e = ::readdir(dir)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      struct stat info {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(dir), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(info.st_mode) ? DT_DIR : S_ISLNK(info.st_mode) ? DT_LNK : S_ISREG(info.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_LNK && watch) watch->link();
      if (type == DT_DIR) {
        const int sub = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) walk(sub, at / name, below + name + "/");
        continue;
      }
      if (type != DT_REG && type != DT_LNK) continue;
      if (::fstatat(::dirfd(dir), name, &info, 0) != 0 || !S_ISREG(info.st_mode)) continue;
      const fs::path path = at / name;
      if (type == DT_LNK) {
        std::error_code error;
        out.push_back(WALKED_FILE{fs::relative(path, folder, error).string(), path, statOf(info)});
      } else {
        if (info.st_nlink > 1 && watch) watch->otherNames(path);
        out.push_back(WALKED_FILE{below + name, path, statOf(info)});
      }
    }
    ::closedir(dir);
  };
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) walk(fd, folder, "");
  return out;
}

// The walks of folders, each kept for as long as nothing below the folder changed. Every folder
// below a walked folder is watched (inotify) before it is read, for every change of its entries and
// of its files' bytes and attributes: a write, through whichever name of the folder or descriptor
// opened before, a file made, removed or renamed, a time or mode set, the folder itself removed or
// moved. A folder from which no event came since its walk holds what that walk found; an event of
// any of its folders, a lost event (the queue overflowed), the folder's path leading to another
// folder, a link in it, or a watch that could not be set, and it is walked again. A file with other
// names elsewhere is watched itself. Writes through a shared mapping tell no watch: the sweep's
// program writes its files through descriptors.
class FolderWalks {
 public:
  struct WALK {
    std::vector<WALKED_FILE> files;
    // Whether the walk is still the folder's; while it is, so are the print (made where every file's
    // print was kept: settled) and the stamps made of its files.
    bool kept = false;
    std::optional<FOLDER_PRINT> print;
    std::optional<std::map<std::string, int64_t>> stamps;
  };

  static FolderWalks& instance() {
    static FolderWalks walks;
    return walks;
  }

  ~FolderWalks() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The folder's walk, the one kept where nothing changed below it since.
  WALK& walk(const fs::path& folder) {
    begin();
    drain();
    const std::string key = folder.string();
    WALK_ENTRY& entry = walks_[key];
    struct stat info {};
    const bool found = ::stat(folder.c_str(), &info) == 0;
    if (entry.walk.kept && found && info.st_dev == entry.device && info.st_ino == entry.inode) return entry.walk;
    // Kept from here; an event that comes while the folder is walked is taken at the next look.
    entry.walk = WALK{};
    entry.device = info.st_dev;
    entry.inode = info.st_ino;
    bool watched = found && fd_ >= 0;
    std::set<int> watches;
    const auto add = [&](const char* path, uint32_t mask) {
      const int wd = ::inotify_add_watch(fd_, path, mask);
      if (wd < 0) watched = false;
      else watches.insert(wd);
    };
    const WALK_WATCH watch{[&](int directory) {
                             if (!watched) return;
                             const std::string at = "/proc/self/fd/" + std::to_string(directory);
                             add(at.c_str(), kEvents | IN_ONLYDIR);
                           },
                           [&](const fs::path& file) {
                             if (watched) add(file.c_str(), kEvents | IN_DONT_FOLLOW);
                           },
                           [&] { watched = false; }};
    entry.walk.files = walkFiles(folder, fd_ >= 0 ? &watch : nullptr);
    // The walk's folder is its first: where the path led to another folder meanwhile, it is not kept.
    if (watched && (::stat(folder.c_str(), &info) != 0 || info.st_dev != entry.device || info.st_ino != entry.inode)) watched = false;
    for (const int wd : entry.watches)
      if (!watches.count(wd)) disown(wd, key);
    if (!watched) {
      for (const int wd : watches)
        if (!entry.watches.count(wd)) disown(wd, key);
      watches.clear();
    }
    for (const int wd : watches) owners_[wd].insert(key);
    entry.watches = std::move(watches);
    entry.walk.kept = watched;
    return entry.walk;
  }

 private:
  static constexpr uint32_t kEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF;

  struct WALK_ENTRY {
    WALK walk;
    dev_t device = 0;
    ino_t inode = 0;
    std::set<int> watches;
  };

  // The watches belong to the process that set them: a process forked from it starts its own.
  void begin() {
    if (pid_ == ::getpid()) return;
    if (fd_ >= 0) ::close(fd_);
    walks_.clear();
    owners_.clear();
    pid_ = ::getpid();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  }

  void disown(int wd, const std::string& key) {
    const auto it = owners_.find(wd);
    if (it == owners_.end()) return;
    it->second.erase(key);
    if (it->second.empty()) {
      owners_.erase(it);
      ::inotify_rm_watch(fd_, wd);
    }
  }

  void changed(int wd) {
    const auto it = owners_.find(wd);
    if (it == owners_.end()) return;
    for (const std::string& key : it->second) walks_[key].walk.kept = false;
  }

  // Takes the events that came: each marks the walks of the folders its watch belongs to as old.
  void drain() {
    if (fd_ < 0) return;
    alignas(inotify_event) char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->mask & IN_Q_OVERFLOW) {
          for (auto& [key, entry] : walks_) entry.walk.kept = false;
        } else {
          changed(event->wd);
          if (event->mask & IN_IGNORED) {
            const auto it = owners_.find(event->wd);
            if (it != owners_.end()) {
              for (const std::string& key : it->second) walks_[key].watches.erase(event->wd);
              owners_.erase(it);
            }
          }
        }
        at += ssize_t(sizeof(inotify_event) + event->len);
      }
    }
  }

  int fd_ = -1;
  pid_t pid_ = 0;
  std::map<std::string, WALK_ENTRY> walks_;   // by the folder's path as given
  std::map<int, std::set<std::string>> owners_;  // watch -> the folders whose walks it watches
};

// Whether the walks of folders are kept between looks (TWK_SWEEP_FOLDER_CACHE=0: every look walks).
bool keepWalks() {
  const char* setting = std::getenv("TWK_SWEEP_FOLDER_CACHE");
  return !setting || std::strcmp(setting, "0") != 0;
}

FOLDER_PRINT printOf(const std::vector<WALKED_FILE>& files, bool* kept = nullptr) {
  FOLDER_PRINT out;
  if (kept) *kept = true;
  for (const WALKED_FILE& f : files) {
    bool fileKept = true;
    out[f.name] = printStated(f.path, true, f.stat, &fileKept);
    if (kept) *kept = *kept && fileKept;
  }
  return out;
}

std::map<std::string, int64_t> stampsOf(const std::vector<WALKED_FILE>& files) {
  std::map<std::string, int64_t> out;
  for (const WALKED_FILE& f : files) out[f.name] = f.stat.modified;
  return out;
}

}  // namespace

FILE_PRINT PrintFile(const fs::path& path) {
  FILE_STAT before;
  const bool stated = statFile(path.string(), &before);
  return printStated(path, stated, before);
}

FOLDER_PRINT PrintFolder(const fs::path& folder) {
  if (!keepWalks()) return printOf(walkFiles(folder));
  FolderWalks::WALK& walk = FolderWalks::instance().walk(folder);
  if (walk.print) return *walk.print;
  bool kept = false;
  FOLDER_PRINT print = printOf(walk.files, &kept);
  // A print that read a file whose last change had not settled reads it again at the next look,
  // as a print made without the walk kept would.
  if (walk.kept && kept) walk.print = print;
  return print;
}

std::map<std::string, int64_t> StampFolder(const fs::path& folder) {
  if (!keepWalks()) return stampsOf(walkFiles(folder));
  FolderWalks::WALK& walk = FolderWalks::instance().walk(folder);
  if (walk.stamps) return *walk.stamps;
  std::map<std::string, int64_t> stamps = stampsOf(walk.files);
  if (walk.kept) walk.stamps = stamps;
  return stamps;
}

GIVEN_PARTS GivenParts(CDrawDoc* document) {
  GIVEN_PARTS g;
  if (!document) return g;
  g.document = document;
  g.selected.assign(document->selection.begin(), document->selection.end());
  CDrawSet* set = document->GetActiveSet();
  if (!set) return g;
  g.set = set;
  // As the operand rule picks: the active layer where it is marked and of the kind, else the first
  // marked layer of the kind.
  const CDrawVol* active = set->GetActiveLayer();
  const auto pick = [&](bool roi) -> const CDrawVol* {
    const auto fits = [roi](const CDrawVol* l) { return l && l->vol && l->vol->frame && l->IsMarked() && l->vol->IsROI() == roi; };
    if (fits(active)) return active;
    for (int i = 0; i < set->NumLayers(); ++i)
      if (fits(set->GetLayer(i))) return set->GetLayer(i);
    return nullptr;
  };
  g.signal = pick(false);
  g.roi = pick(true);
  for (int i = 0; i < set->NumLayers(); ++i)
    if (const CDrawVol* l = set->GetLayer(i); l && l->IsMarked()) g.marked.push_back(l);
  return g;
}

bool CHANGE::Destructive() const {
  switch (kind) {
    case Kind::ClosedDocument:
    case Kind::RemovedObject:
    case Kind::ChangedObject:
    case Kind::RemovedLayer:
    case Kind::ChangedLayer:
    case Kind::RemovedFile:
    case Kind::ChangedFile:
    case Kind::ReorderedObjects:
    case Kind::ReorderedLayers: return true;
    default: return false;
  }
}

const char* ChangeName(CHANGE::Kind kind) {
  switch (kind) {
    case CHANGE::Kind::ClosedDocument: return "closed document";
    case CHANGE::Kind::OpenedDocument: return "opened document";
    case CHANGE::Kind::RemovedObject: return "removed object";
    case CHANGE::Kind::ChangedObject: return "changed object";
    case CHANGE::Kind::AddedObject: return "added object";
    case CHANGE::Kind::RemovedLayer: return "removed layer";
    case CHANGE::Kind::ChangedLayer: return "changed layer";
    case CHANGE::Kind::AddedLayer: return "added layer";
    case CHANGE::Kind::MarkedModified: return "marked modified without a change";
    case CHANGE::Kind::ClearedModified: return "cleared the modified mark without saving";
    case CHANGE::Kind::ChangedUnmarked: return "changed what its file holds without marking it modified";
    case CHANGE::Kind::ReorderedObjects: return "reordered objects";
    case CHANGE::Kind::ReorderedLayers: return "reordered layers";
    case CHANGE::Kind::RemovedFile: return "removed file";
    case CHANGE::Kind::ChangedFile: return "changed file";
    case CHANGE::Kind::AddedFile: return "added file";
    case CHANGE::Kind::NonFiniteLayer: return "new layer with NaN or infinite voxels";
    case CHANGE::Kind::RecordedUndo: return "recorded an undo step";
    case CHANGE::Kind::ChangedView: return "changed what a view shows";
    case CHANGE::Kind::ChangedWindow: return "changed the program's windows or how a view displays the document";
    case CHANGE::Kind::BadWindow: return "a layer's display window became no finite number or of a width below 0";
    case CHANGE::Kind::RewrittenFile: return "wrote a file again with the same bytes";
  }
  return "change";
}

bool FlagFault(CHANGE::Kind kind) {
  return kind == CHANGE::Kind::MarkedModified || kind == CHANGE::Kind::ClearedModified ||
         kind == CHANGE::Kind::ChangedUnmarked;
}

bool MovesTheViewToATimePoint(int rowId) {
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  const std::string operation = row ? row->operation : "";
  return operation == "CDrawSet::AdvanceToTimepointOfMax" || operation == "CDrawSet::AdvanceToTimepointOfVroiPeak";
}

bool FlagFault(const std::string& changeName, int rowId) {
  if (changeName == ChangeName(CHANGE::Kind::MarkedModified)) {
    const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
    const std::string operation = row ? row->operation : "", arguments = row && row->arguments ? row->arguments : "";
    const bool marksByItsRule = MovesTheViewToATimePoint(rowId) || operation == "CDrawSet::EdgeWaveLive" ||
                                (operation == "CDrawSet::PALVEN3D_T1_SegWholeKidney" && arguments == "view; 1");
    return !marksByItsRule;
  }
  return changeName == ChangeName(CHANGE::Kind::ClearedModified) || changeName == ChangeName(CHANGE::Kind::ChangedUnmarked);
}

namespace {

// The ids found in both lists, in the order of the first.
template <class T, class SAME>
std::vector<const T*> commonInOrder(const std::vector<T>& first, const std::vector<T>& second, SAME same) {
  std::vector<const T*> out;
  for (const T& f : first)
    if (std::any_of(second.begin(), second.end(), [&](const T& s) { return same(f, s); })) out.push_back(&f);
  return out;
}

// Whether the items both lists hold stand in another order in the second.
template <class T, class SAME>
bool reordered(const std::vector<T>& before, const std::vector<T>& after, SAME same) {
  const std::vector<const T*> b = commonInOrder(before, after, same);
  const std::vector<const T*> a = commonInOrder(after, before, same);
  for (size_t i = 0; i < b.size() && i < a.size(); ++i)
    if (!same(*b[i], *a[i])) return true;
  return false;
}

}  // namespace

int64_t NonFiniteAllowance(const std::vector<DOC_PRINT>& before, const LAYER_PRINT& layer) {
  int64_t most = 0;
  for (const DOC_PRINT& d : before)
    for (const OBJECT_PRINT& o : d.objects)
      for (const LAYER_PRINT& b : o.layers) {
        // A print made without the places counts each voxel as a place.
        const int64_t places = b.nonFinitePlaces > 0 ? b.nonFinitePlaces : b.nonFinite;
        if (places == 0) continue;
        const double finer = b.gridVoxels > 0 ? std::max(1.0, double(layer.gridVoxels) / double(b.gridVoxels)) : 1.0;
        most = std::max(most, int64_t(std::ceil(27.0 * double(places) * finer)));
      }
  return most;
}

bool SpreadsNonFinite(const std::vector<DOC_PRINT>& before, const LAYER_PRINT& layer, const LAYER_PRINT* was) {
  if (layer.nonFinite == 0 || (was && layer.nonFinite <= was->nonFinite)) return false;
  if (layer.allVoxels > 0 && layer.nonFinite >= layer.allVoxels) {
    for (const DOC_PRINT& d : before)
      for (const OBJECT_PRINT& o : d.objects)
        for (const LAYER_PRINT& b : o.layers)
          if (b.allVoxels > b.nonFinite) return true;
  }
  const int64_t most = layer.nonFiniteMost > 0 ? layer.nonFiniteMost : layer.nonFinite;
  return most > NonFiniteAllowance(before, layer);
}

namespace {

// The parts of a layer that differ between two prints of it.
unsigned changedParts(const LAYER_PRINT& before, const LAYER_PRINT& after) {
  unsigned parts = 0;
  if (after.voxels != before.voxels) parts |= CHANGE::kVoxels;
  if (after.name != before.name) parts |= CHANGE::kName;
  if (after.window != before.window) parts |= CHANGE::kWindow;
  if (after.marked != before.marked) parts |= CHANGE::kMarked;
  if (after.headers != before.headers) parts |= CHANGE::kHeaders;
  // The record changed beyond the parts above (its place, opacity, style).
  if (parts == 0 && after.hash != before.hash) parts |= CHANGE::kOther;
  return parts;
}

// The parts the row was given that an object of the document, or a layer of it, lies in.
unsigned givenOf(const GIVEN_PARTS* given, const CDrawDoc* doc, const OBJECT_PRINT& object, const LAYER_PRINT* layer) {
  if (!given || doc != given->document) return 0;
  unsigned in = CHANGE::kInDocument;
  const auto has = [](const auto& list, const auto* item) { return std::find(list.begin(), list.end(), item) != list.end(); };
  if (given->set && (object.id == given->set || object.owner == given->set)) in |= CHANGE::kInSet;
  if (has(given->selected, object.id)) in |= CHANGE::kSelected;
  if (layer && object.id == given->set) {
    if (has(given->marked, layer->id)) in |= CHANGE::kMarkedLayer;
    if (layer->id == given->signal) in |= CHANGE::kSignal;
    if (layer->id == given->roi) in |= CHANGE::kRoi;
  }
  return in;
}

}  // namespace

std::vector<CHANGE> CompareDocuments(const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after,
                                     const GIVEN_PARTS* given) {
  std::vector<CHANGE> out;
  // The NaN and infinite voxels of a layer beyond what the documents' own could spread to.
  const auto nonFinite = [&before, &out](const std::string& where, const LAYER_PRINT& layer, const LAYER_PRINT* was) {
    if (!SpreadsNonFinite(before, layer, was)) return;
    const int64_t allowed = NonFiniteAllowance(before, layer);
    out.push_back({CHANGE::Kind::NonFiniteLayer,
                   where + " (" + std::to_string(layer.nonFinite - (was ? was->nonFinite : 0)) + (was ? " more" : "") + " voxels" +
                       (allowed > 0 ? ", " + std::to_string(layer.nonFiniteMost) + " in one time point where " + std::to_string(allowed) +
                                          " could come of the documents' own"
                                    : "") +
                       ")"});
  };
  auto find = [](const std::vector<DOC_PRINT>& list, const CDrawDoc* id) -> const DOC_PRINT* {
    for (const DOC_PRINT& d : list)
      if (d.id == id) return &d;
    return nullptr;
  };
  // The layers the documents held before the run, by their voxels: a new layer of the same voxels on
  // the same grid is that layer again.
  std::map<uint64_t, std::string> heldBefore;
  for (const DOC_PRINT& d : before)
    for (const OBJECT_PRINT& o : d.objects)
      for (const LAYER_PRINT& l : o.layers)
        if (!l.zero && l.voxels != 0)
          heldBefore.emplace(l.voxels, d.title + ": " + (o.name.empty() ? "object of kind " + std::to_string(o.kind) : o.name) + " > " + l.name);
  const auto copyOf = [&heldBefore](const LAYER_PRINT& l) {
    const auto same = l.zero ? heldBefore.end() : heldBefore.find(l.voxels);
    return same == heldBefore.end() ? std::string() : same->second;
  };
  const auto sameObject = [](const OBJECT_PRINT& x, const OBJECT_PRINT& y) { return x.id == y.id && x.kind == y.kind; };
  const auto sameLayer = [](const LAYER_PRINT& x, const LAYER_PRINT& y) { return x.id == y.id && x.serial == y.serial; };
  for (const DOC_PRINT& b : before) {
    const DOC_PRINT* a = find(after, b.id);
    const unsigned ofDocument = given && b.id == given->document ? unsigned(CHANGE::kInDocument) : 0u;
    if (!a) {
      CHANGE closed{CHANGE::Kind::ClosedDocument, b.title + (b.modified ? " (modified)" : "")};
      closed.given = ofDocument;
      out.push_back(closed);
      continue;
    }
    const size_t changesBefore = out.size();
    for (const OBJECT_PRINT& ob : b.objects) {
      const OBJECT_PRINT* oa = nullptr;
      for (const OBJECT_PRINT& o : a->objects)
        if (sameObject(o, ob)) oa = &o;
      const std::string where = b.title + ": " + (ob.name.empty() ? "object of kind " + std::to_string(ob.kind) : ob.name);
      const unsigned objectGiven = givenOf(given, b.id, ob, nullptr);
      if (!oa) {
        CHANGE removed{CHANGE::Kind::RemovedObject, where};
        removed.given = objectGiven;
        out.push_back(removed);
        for (const LAYER_PRINT& lb : ob.layers) {
          CHANGE layer{CHANGE::Kind::RemovedLayer, where + " > " + lb.name, lb.roi};
          layer.given = givenOf(given, b.id, ob, &lb);
          out.push_back(layer);
        }
        continue;
      }
      bool layerChanged = false;
      for (const LAYER_PRINT& lb : ob.layers) {
        const LAYER_PRINT* la = nullptr;
        for (const LAYER_PRINT& l : oa->layers)
          if (sameLayer(l, lb)) la = &l;
        if (!la) {
          CHANGE removed{CHANGE::Kind::RemovedLayer, where + " > " + lb.name, lb.roi};
          removed.given = givenOf(given, b.id, ob, &lb);
          out.push_back(removed);
          layerChanged = true;
        } else if (la->hash != lb.hash) {
          CHANGE changed{CHANGE::Kind::ChangedLayer, where + " > " + lb.name + (la->name != lb.name ? " (now " + la->name + ")" : ""),
                         lb.roi, la->voxels == lb.voxels};
          changed.parts = changedParts(lb, *la);
          changed.given = givenOf(given, b.id, ob, &lb);
          out.push_back(changed);
          layerChanged = true;
          nonFinite(where + " > " + la->name, *la, &lb);
          if (la->badWindow && !lb.badWindow) out.push_back({CHANGE::Kind::BadWindow, where + " > " + la->name});
        }
      }
      for (const LAYER_PRINT& la : oa->layers) {
        if (std::any_of(ob.layers.begin(), ob.layers.end(), [&](const LAYER_PRINT& l) { return sameLayer(l, la); }))
          continue;
        CHANGE added{CHANGE::Kind::AddedLayer, where + " > " + la.name, la.roi};
        added.empty = la.zero;
        added.uniform = la.uniform && !la.zero;
        added.copyOf = copyOf(la);
        added.volumeMm3 = la.roiMm3;
        out.push_back(added);
        layerChanged = true;
        nonFinite(where + " > " + la.name, la, nullptr);
        // A new layer is shown through its window as a changed one is.
        if (la.badWindow) out.push_back({CHANGE::Kind::BadWindow, where + " > " + la.name});
      }
      if (reordered(ob.layers, oa->layers, sameLayer)) {
        CHANGE moved{CHANGE::Kind::ReorderedLayers, where};
        moved.given = objectGiven;
        out.push_back(moved);
      }
      // A set's own record counts its layers: an added or removed layer is told once.
      else if (!layerChanged && oa->hash != ob.hash) {
        CHANGE changed{CHANGE::Kind::ChangedObject, where};
        changed.given = objectGiven;
        out.push_back(changed);
      }
    }
    for (const OBJECT_PRINT& oa : a->objects) {
      if (std::any_of(b.objects.begin(), b.objects.end(), [&](const OBJECT_PRINT& o) { return sameObject(o, oa); }))
        continue;
      CHANGE added{CHANGE::Kind::AddedObject, b.title + ": " + (oa.name.empty() ? "object of kind " + std::to_string(oa.kind) : oa.name)};
      // A set of layers that are all 0 holds nothing; one of copies of the layers before the run, or
      // of layers of one value, holds nothing the run made.
      added.empty = !oa.layers.empty() && std::all_of(oa.layers.begin(), oa.layers.end(), [](const LAYER_PRINT& l) { return l.zero; });
      added.uniform = !added.empty && !oa.layers.empty() &&
                      std::all_of(oa.layers.begin(), oa.layers.end(), [](const LAYER_PRINT& l) { return l.uniform; });
      if (!oa.layers.empty() && std::all_of(oa.layers.begin(), oa.layers.end(), [&copyOf](const LAYER_PRINT& l) { return !copyOf(l).empty(); }))
        added.copyOf = copyOf(oa.layers.front());
      out.push_back(added);
      for (const LAYER_PRINT& la : oa.layers) {
        nonFinite(b.title + ": " + la.name, la, nullptr);
        if (la.badWindow) out.push_back({CHANGE::Kind::BadWindow, b.title + ": " + la.name});
      }
    }
    if (reordered(b.objects, a->objects, sameObject)) {
      CHANGE moved{CHANGE::Kind::ReorderedObjects, b.title};
      moved.given = ofDocument;
      out.push_back(moved);
    }
    // What the file would hold decides "changed"; the changes above only tell where.
    std::string told;
    for (size_t i = changesBefore; i < out.size() && told.size() < 200; ++i) told += (told.empty() ? "" : "; ") + std::string(ChangeName(out[i].kind));
    if (a->undoCount != b.undoCount || a->undoCurrent != b.undoCurrent) out.push_back({CHANGE::Kind::RecordedUndo, b.title});
    if (a->views != b.views) out.push_back({CHANGE::Kind::ChangedView, b.title});
    if (a->display != b.display) out.push_back({CHANGE::Kind::ChangedWindow, b.title});
    const bool changed = a->digest != b.digest;
    const bool saved = a->path != b.path || !(a->file == b.file);
    if (changed && !a->modified && !saved)
      out.push_back({CHANGE::Kind::ChangedUnmarked, b.title + (told.empty() ? "" : " (" + told + ")")});
    if (!changed && !b.modified && a->modified) out.push_back({CHANGE::Kind::MarkedModified, b.title});
    if (b.modified && !a->modified && !saved) out.push_back({CHANGE::Kind::ClearedModified, b.title});
  }
  for (const DOC_PRINT& a : after) {
    if (find(before, a.id)) continue;
    CHANGE opened{CHANGE::Kind::OpenedDocument, a.title};
    // A document of layers that are all 0 and nothing else holds nothing.
    bool anyLayer = false, allZero = true, onlySets = true;
    for (const OBJECT_PRINT& o : a.objects) {
      onlySets = onlySets && o.kind == DRAWOBJ_SET && o.owner == nullptr;
      for (const LAYER_PRINT& la : o.layers) {
        anyLayer = true;
        allZero = allZero && la.zero;
      }
    }
    opened.empty = onlySets && (!anyLayer || allZero);
    // A document of copies of the layers before the run, or of layers of one value, holds nothing the
    // run made (the input again, cropped to its whole grid or moved by no displacement).
    bool allCopies = anyLayer, allUniform = anyLayer;
    for (const OBJECT_PRINT& o : a.objects)
      for (const LAYER_PRINT& la : o.layers) {
        allCopies = allCopies && !copyOf(la).empty();
        allUniform = allUniform && la.uniform;
      }
    opened.uniform = allUniform && !opened.empty;
    if (allCopies)
      for (const OBJECT_PRINT& o : a.objects)
        if (!o.layers.empty() && opened.copyOf.empty()) opened.copyOf = copyOf(o.layers.front());
    out.push_back(opened);
    for (const OBJECT_PRINT& o : a.objects)
      for (const LAYER_PRINT& la : o.layers) {
        nonFinite(a.title + ": " + la.name, la, nullptr);
        if (la.badWindow) out.push_back({CHANGE::Kind::BadWindow, a.title + ": " + la.name});
      }
  }
  return out;
}

std::vector<CHANGE> CompareFolders(const std::string& label, const FOLDER_PRINT& before, const FOLDER_PRINT& after,
                                   const std::map<std::string, int64_t>* stamps) {
  std::vector<CHANGE> out;
  for (const auto& [path, print] : before) {
    auto it = after.find(path);
    // A DICOM file is named so whatever its name (a DICOM tree's files have none of their kind).
    if (it == after.end()) {
      CHANGE removed{CHANGE::Kind::RemovedFile, label + "/" + path + (print.dicom ? " (DICOM)" : "")};
      // Its content under a new name of the same folder tree: a file renamed or moved, not lost.
      for (const auto& [newPath, newPrint] : after)
        if (!before.count(newPath) && newPrint.size == print.size && newPrint.hash == print.hash) {
          removed.movedTo = label + "/" + newPath;
          break;
        }
      out.push_back(removed);
    } else if (it->second.size != print.size || it->second.hash != print.hash) {
      CHANGE changed{CHANGE::Kind::ChangedFile, label + "/" + path};
      changed.empty = it->second.size == 0;
      out.push_back(changed);
    } else if (stamps) {
      const auto stamp = stamps->find(path);
      if (stamp != stamps->end() && stamp->second != it->second.modified) out.push_back({CHANGE::Kind::RewrittenFile, label + "/" + path});
    }
  }
  for (const auto& [path, print] : after)
    if (!before.count(path)) {
      CHANGE added{CHANGE::Kind::AddedFile, label + "/" + path};
      added.empty = print.size == 0;
      out.push_back(added);
    }
  return out;
}

void NoteCopies(std::vector<CHANGE>* changes, const std::map<std::string, FOLDER_PRINT>& before,
                const std::map<std::string, FOLDER_PRINT>& after) {
  std::map<std::pair<uint64_t, uint64_t>, std::string> held;  // (size, hash) -> where
  for (const auto& [label, print] : before)
    for (const auto& [path, file] : print)
      if (file.size > 0) held.emplace(std::make_pair(file.size, file.hash), label + "/" + path);
  for (CHANGE& c : *changes) {
    if (c.kind != CHANGE::Kind::AddedFile || c.empty) continue;
    const size_t slash = c.where.find('/');
    const auto folder = slash == std::string::npos ? after.end() : after.find(c.where.substr(0, slash));
    if (folder == after.end()) continue;
    const auto file = folder->second.find(c.where.substr(slash + 1));
    if (file == folder->second.end()) continue;
    const auto same = held.find({file->second.size, file->second.hash});
    if (same != held.end()) c.copyOf = same->second;
  }
}

void NoteOpenedAsTheyWere(std::vector<CHANGE>* changes, const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after,
                          const std::map<const CDrawDoc*, DOC_PRINT>& asOpened) {
  std::set<uint64_t> held;  // the voxels of the layers the documents held before the run
  for (const DOC_PRINT& d : before)
    for (const OBJECT_PRINT& o : d.objects)
      for (const LAYER_PRINT& l : o.layers) held.insert(l.voxels);
  for (const DOC_PRINT& now : after) {
    const auto opened = asOpened.find(now.id);
    if (opened == asOpened.end()) continue;
    const DOC_PRINT& then = opened->second;
    std::set<uint64_t> atOpen = held;
    for (const OBJECT_PRINT& o : then.objects)
      for (const LAYER_PRINT& l : o.layers) atOpen.insert(l.voxels);
    // A layer of its own: voxels that are neither 0, nor of one value, nor those of a layer held.
    bool made = false;
    for (const OBJECT_PRINT& o : now.objects) {
      const auto was = std::find_if(then.objects.begin(), then.objects.end(),
                                    [&o](const OBJECT_PRINT& t) { return t.id == o.id && t.kind == o.kind; });
      made = made || (was == then.objects.end() && o.layers.empty());
      for (const LAYER_PRINT& l : o.layers)
        made = made || (!l.zero && !l.uniform && !atOpen.count(l.voxels));
    }
    for (CHANGE& c : *changes)
      if (c.kind == CHANGE::Kind::OpenedDocument && c.where == now.title) c.keptAsOpened = !made;
  }
}

namespace {

std::string geometryText(const QWidget* w) {
  const QRect r = w->geometry();
  std::string text = std::to_string(r.x()) + "," + std::to_string(r.y()) + " " + std::to_string(r.width()) + "x" +
                     std::to_string(r.height());
  if (w->isMinimized()) text += " minimised";
  if (w->isMaximized()) text += " maximised";
  if (w->isHidden()) text += " hidden";
  return text;
}

}  // namespace

FRAME_PRINT PrintFrame(const CMainFrame* frame) {
  FRAME_PRINT out;
  if (!frame) return out;
  // The prefixes tell which parts are compared only where both prints hold them (the document
  // windows: one opened or closed is its document's or its view's change).
  for (const QToolBar* bar : frame->findChildren<QToolBar*>())
    out.parts["toolbar " + bar->windowTitle().toStdString()] =
        std::string(bar->isHidden() ? "hidden" : "shown") + " at " + std::to_string(int(frame->toolBarArea(const_cast<QToolBar*>(bar))));
  for (int slot = 0; slot < TW_PANEL_COUNT; ++slot)
    if (const QWidget* panel = frame->Panel(slot))
      out.parts["panel " + std::to_string(slot)] = panel->metaObject()->className() + std::string(" \"") +
                                                   panel->windowTitle().toStdString() + "\" " + (panel->isVisible() ? "shown" : "hidden");
  // Other windows of the program shown beside the frame (a modal one is met as a window of the run).
  std::map<std::string, int> shown;
  for (const QWidget* w : QApplication::topLevelWidgets()) {
    if (w == frame || !w->isVisible() || w->isModal() || !(w->windowType() == Qt::Window || w->windowType() == Qt::Dialog || w->windowType() == Qt::Tool))
      continue;
    ++shown[std::string("window ") + w->metaObject()->className() + " \"" + w->windowTitle().toStdString() + "\""];
  }
  for (const auto& [name, count] : shown) out.parts[name] = std::to_string(count) + " shown";
  if (const QMdiArea* area = frame->MdiArea()) {
    std::map<std::string, int> seen;
    for (const QMdiSubWindow* w : area->subWindowList()) {
      const std::string title = w->windowTitle().toStdString();
      const int n = ++seen[title];
      out.parts["document window " + title + (n > 1 ? " (" + std::to_string(n) + ")" : "")] = geometryText(w);
    }
  }
  out.parts["display: curve lengths"] = g_DrawSettings.m_bShowCurveLength ? "shown" : "hidden";
  return out;
}

std::vector<CHANGE> CompareFrames(const FRAME_PRINT& before, const FRAME_PRINT& after) {
  std::vector<CHANGE> out;
  const auto inBothOnly = [](const std::string& part) { return part.rfind("document window ", 0) == 0; };
  const std::string where = "the program's windows: ";
  for (const auto& [part, state] : before.parts) {
    const auto it = after.parts.find(part);
    if (it == after.parts.end()) {
      if (!inBothOnly(part)) out.push_back({CHANGE::Kind::ChangedWindow, where + part + " closed"});
    } else if (it->second != state) {
      out.push_back({CHANGE::Kind::ChangedWindow, where + part + " " + state + " -> " + it->second});
    }
  }
  for (const auto& [part, state] : after.parts)
    if (!before.parts.count(part) && !inBothOnly(part)) out.push_back({CHANGE::Kind::ChangedWindow, where + part + " " + state});
  return out;
}

}  // namespace twk::sweep
