/*
 * Captures what a run of a command row leaves behind and compares two such runs. TakeLayers,
 * TakeFile and TakeTold fill a RUN_OUTPUTS: layers become every voxel as a double, with void
 * voxels as NaN, plus a hash; texts become tokens from TextTokens; other files become a size and a
 * hash. CompareTwins pairs the two runs' outputs by name, or by counterpart when only the counters
 * in names differ. It reports the first differing voxel, token or byte count, with run times
 * masked so they never count. CompareLocality takes the grids of undefined voxels gathered by
 * UndefinedPlaces and reports differences that lie farther from any undefined voxel than the reach
 * listed for the row.
 */
#include "SweepTwins.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>

#include "CommandTable.h"
#include "DocumentFile.h"
#include "DrawDoc.h"
#include "DrawSet.h"
#include "DrawVol.h"
#include "ViewFilt.h"
#include "Vol.h"
#include "dicom/DicomVolume.h"
#include "io/ImageFiles.h"
#include "volume/Frame.h"
#include "volume/VoxelAccess.h"

namespace twk::sweep {

namespace {

// The single NaN that every undefined value is stored as, so comparisons go through isnan and the
// hashed bytes of an undefined voxel are always the same.
constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();

// "%.17g" gives enough digits that two different doubles never print alike (0.1 prints as
// 0.10000000000000001); NaN prints as the word "undefined".
std::string number(double v) {
  if (std::isnan(v)) return "undefined";
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", v);
  return text;
}

std::wstring wide(const std::filesystem::path& path) { return path.wstring(); }

// The words a text gives for a value no number stands for.
bool undefinedWord(std::string word) {
  // Lowercasing first lets "NaN", "INF" and "Infinity" match, and dropping one leading sign lets
  // "-inf" and "+nan" match.
  for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (!word.empty() && (word[0] == '-' || word[0] == '+')) word.erase(0, 1);
  return word == "nan" || word == "inf" || word == "infinity" || word == "undefined" || word == "void" || word == "-nan(ind)" ||
         word == "nan(ind)";
}

// A token's value where it is a number (or a word of no number: NaN); false for any other token.
bool tokenValue(const std::string& token, double* value) {
  // Undefined words are checked before the digit test, because "inf" and "nan" start with letters
  // and would otherwise be rejected as words.
  if (undefinedWord(token)) {
    *value = kUndefined;
    return true;
  }
  if (token.empty()) return false;
  const char c = token[0];
  const bool starts = std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+';
  if (!starts) return false;
  char* end = nullptr;
  const double v = std::strtod(token.c_str(), &end);
  // The whole token must parse: for "1.5abc", strtod stops at 'a', so the token counts as a word
  // and not as a number.
  if (!end || *end != '\0') return false;
  *value = UndefinedValue(v) ? kUndefined : v;
  return true;
}

// Numbers compare by value, so "1" matches "1.0" and any two undefined tokens match ("nan" and
// "inf"). A number never matches a word, and two words must be the same text.
bool sameToken(const std::string& a, const std::string& b) {
  double x = 0, y = 0;
  const bool nx = tokenValue(a, &x), ny = tokenValue(b, &y);
  if (nx && ny) return (std::isnan(x) && std::isnan(y)) || x == y;
  return !nx && !ny && a == b;
}

// Up to six tokens on each side of `at`: at = 10 joins tokens 4 to 16, and at = 2 joins tokens 0
// to 8.
std::string context(const std::vector<std::string>& tokens, size_t at) {
  std::string out;
  const size_t from = at > 6 ? at - 6 : 0;
  for (size_t i = from; i < tokens.size() && i < at + 7; ++i) out += (out.empty() ? "" : " ") + tokens[i];
  return out;
}

// The distance of each place of a grid from the nearest undefined place (Chebyshev, in voxels).
std::vector<int> distances(const std::array<int, 3>& grid, const std::vector<std::array<int, 3>>& places) {
  // The count is computed in 64 bits so a large grid cannot overflow int.
  const int64_t n = int64_t(grid[0]) * grid[1] * grid[2];
  std::vector<int> d(size_t(n), std::numeric_limits<int>::max());
  for (int z = 0; z < grid[2]; ++z)
    for (int y = 0; y < grid[1]; ++y)
      for (int x = 0; x < grid[0]; ++x) {
        // Brute force over every place, voxels times places. For a place at (0,0,0) and a voxel at
        // (3,1,2) the distance is max(3,1,2) = 3. With no places, every cell keeps int max.
        int best = std::numeric_limits<int>::max();
        for (const auto& p : places)
          best = std::min(best, std::max({std::abs(x - p[0]), std::abs(y - p[1]), std::abs(z - p[2])}));
        // x varies fastest, then y, then z, the order of one time point in TwinLayer, so voxel i
        // of a layer maps to cell i modulo the grid size.
        d[size_t((int64_t(z) * grid[1] + y) * grid[0] + x)] = best;
      }
  return d;
}

// Unlike ==, two NaNs count as equal here; +0 and -0 are equal under ==.
bool sameValue(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// The first layer with exactly that name, or nullptr when there is none.
const TWIN_LAYER* findLayer(const RUN_OUTPUTS& outputs, const std::string& where) {
  for (const TWIN_LAYER& l : outputs.layers)
    if (l.where == where) return &l;
  return nullptr;
}

// A name with each run of digits one sign: a document or layer named by a counter of the
// process ("rotated_12", "rotated_13") is the same output of a run made later.
std::string digitsMasked(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) {
      out += name[i];
      continue;
    }
    // One '#' per run of digits: the inner loop skips the rest of the run, so "ROI_12_Z_3" becomes
    // "ROI_#_Z_#".
    out += '#';
    while (i + 1 < name.size() && std::isdigit(static_cast<unsigned char>(name[i + 1]))) ++i;
  }
  return out;
}

// The runs of digits of a name.
std::vector<std::string> digitRuns(const std::string& name) {
  // "ROI_12_Z_3" gives {"12", "3"}. Runs are kept as text, so "07" and "7" differ.
  std::vector<std::string> out;
  // A digit that follows a digit extends the last run, which the digit before it already started.
  for (size_t i = 0; i < name.size(); ++i)
    if (std::isdigit(static_cast<unsigned char>(name[i])) && (i == 0 || !std::isdigit(static_cast<unsigned char>(name[i - 1]))))
      out.emplace_back(1, name[i]);
    else if (std::isdigit(static_cast<unsigned char>(name[i])))
      out.back() += name[i];
  return out;
}

// The counterpart in `in` of a layer of `own`: of the same name, else, of the outputs whose names
// differ in their counters alone and have no layer of their name in `own`, the one whose digits
// differ least ("ROI_2_Z_17" for "ROI_2_Z_16", not "ROI_1_Z_17").
const TWIN_LAYER* counterpart(const RUN_OUTPUTS& in, const RUN_OUTPUTS& own, const std::string& where) {
  if (const TWIN_LAYER* same = findLayer(in, where)) return same;
  const std::string masked = digitsMasked(where);
  const std::vector<std::string> runs = digitRuns(where);
  const TWIN_LAYER* best = nullptr;
  size_t fewest = 0;
  for (const TWIN_LAYER& l : in.layers) {
    // Skipped are layers that are not outputs, names of another shape, and names that `own` also
    // has, since those are paired by their own name.
    if (!l.output || digitsMasked(l.where) != masked || findLayer(own, l.where)) continue;
    const std::vector<std::string> other = digitRuns(l.where);
    size_t differ = 0;
    // The masks are equal, so both names have the same number of runs, compared position by
    // position: "ROI_2_Z_16" against "ROI_2_Z_17" gives 1, and against "ROI_1_Z_17" gives 2.
    for (size_t i = 0; i < runs.size() && i < other.size(); ++i) differ += runs[i] != other[i];
    // Ties keep the earliest layer in the order of `in.layers`.
    if (!best || differ < fewest) best = &l, fewest = differ;
  }
  return best;
}

// The tokens with the measures of the run itself made one token: the number after "elapsed" (its
// time) or "peak" (its memory) within three tokens, told as "time (sec) = ", or before the unit
// "s" alone ("1 documents, 3.138 s"), which differ between any two runs.
std::vector<std::string> measuresMasked(std::vector<std::string> tokens) {
  const auto lower = [](std::string word) {
    for (char& c : word) c = char(std::tolower(static_cast<unsigned char>(c)));
    return word;
  };
  // How many more tokens may still hold the measured number after a keyword; 0 means no search is
  // open.
  int after = 0;
  for (size_t i = 0; i < tokens.size(); ++i) {
    std::string& token = tokens[i];
    const std::string word = lower(token);
    double value = 0;
    // A number directly before the token "s": "3.138 s" becomes "<measured> s". This branch is
    // tried before the keyword branches.
    if (i + 1 < tokens.size() && tokens[i + 1] == "s" && tokenValue(token, &value)) {
      token = "<measured>";
    } else if (word == "elapsed" || word == "peak") {
      // For "elapsed : 2.5", the ':' spends one of the three tokens and "2.5" is masked.
      after = 3;
    } else if (word == "time" && i + 4 < tokens.size() && tokens[i + 1] == "(" && lower(tokens[i + 2]) == "sec" &&
               tokens[i + 3] == ")" && tokens[i + 4] == "=") {
      // Five, because the four tokens "(", "sec", ")" and "=" each spend one, which leaves one for
      // the number right after "=".
      after = 5;
    } else if (after > 0 && tokenValue(token, &value)) {
      token = "<measured>";
      after = 0;
    } else if (after > 0) {
      // A word that is not a number spends one token of the search, so a number more than three
      // words after "elapsed" stays.
      --after;
    }
  }
  return tokens;
}

// A text with the cells of a table's "seconds" column (tab-separated lines under a header that
// names it) made one word: the time each line of the run took, which differs between any two runs.
std::string timedColumnsMasked(const std::string& text) {
  std::string out;
  // The index of the "seconds" cell in the last header row, or -1 while no table is open.
  int column = -1;
  size_t start = 0;
  // The `<=` also handles a last line with no newline and the empty text. For "a\n", the final
  // pass reads an empty line and adds nothing, so the output stays "a\n".
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.find('\t') != std::string::npos) {
      std::vector<std::string> cells;
      size_t from = 0;
      // Each tab splits the line, and empty cells are kept so column indexes line up with the
      // header; the text after the last tab is the final cell.
      for (size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) cells.push_back(line.substr(from, tab - from));
      cells.push_back(line.substr(from));
      const auto named = std::find(cells.begin(), cells.end(), "seconds");
      double value = 0;
      // A header row such as "name\tseconds\tvoxels" sets column = 1; the header itself stays as
      // it is.
      if (named != cells.end()) {
        column = int(named - cells.begin());
      } else if (column >= 0 && column < int(cells.size()) && tokenValue(cells[size_t(column)], &value)) {
        cells[size_t(column)] = "<measured>";
        line.clear();
        for (size_t i = 0; i < cells.size(); ++i) line += (i ? "\t" : "") + cells[i];
      } else {
        // A row with no number in that column closes the table, so later rows stay unmasked until
        // a new header appears.
        column = -1;
      }
    } else {
      column = -1;
    }
    out += line;
    // A newline is added back only where the text had one, so a text without a final newline keeps
    // that form.
    if (end < text.size()) out += '\n';
    start = end + 1;
  }
  return out;
}

std::string voxelName(const TWIN_LAYER& l, size_t i) {
  const int64_t w = l.dim.w, h = l.dim.h, d = l.dim.d;
  // x varies fastest, then y, z and t. With w=4, h=3, d=2, i=29 gives x=1, y=7%3=1, z=2%2=0,
  // t=29/24=1, and ((1*2+0)*3+1)*4+1 = 29.
  const int64_t x = int64_t(i) % w, y = int64_t(i) / w % h, z = int64_t(i) / (w * h) % d, t = int64_t(i) / (w * h * d);
  return "voxel (" + std::to_string(x) + ", " + std::to_string(y) + ", " + std::to_string(z) + ", " + std::to_string(t) + ")";
}

// The run's own label when it has one, else the fallback words.
std::string stateOf(const RUN_OUTPUTS& o, const char* fallback) { return o.state.empty() ? fallback : o.state; }

// The rows whose work is local in space, with their reach in voxels along each axis, as the sweep
// answers them (the values their questions propose, the records' defaults).
const LOCAL_ROW kLocalRows[] = {
    {"Volume > Smooth over (optional) ROI", 2,
     "the default kernel: uniform, radius 2 voxels, in 3D, its sums over the defined voxels within it"},
    {"ROI > Local Otsu threshold to ROI", 5,
     "each voxel's level from the histogram of the disk of the proposed radius, 5 voxels, about it in its slice"},
    {"Volume > Voxel Value Conversion > Change VOID to Specified Signal", 0,
     "voxel by voxel: the undefined voxels alone take the value given"},
    {"Volume > Voxel Value Conversion > Replace Signal Value over ROI", 0,
     "voxel by voxel: a voxel of the value given, within the ROI, takes the replacement"},
    {"Volume > Copy voxels from current timepoint to target timepoint", 0,
     "voxel by voxel: each voxel of the target time point takes the current time point's at the same place"},
};

// The rows whose void twin gives other outputs than their run on NaN and infinite voxels, found by
// the twin check and not yet mended: their faults are listed in the report, not failed.
const TWIN_EXCUSE kTwinExcuses[] = {
    {"File > Save Active Layer As Image",
     "the file formats have no mark of the stored void value, so its 1e60 voxels are asked a value (NaN proposed) "
     "while NaN and infinite voxels are written as they stand: the run on the void value asks one question more, "
     "and with the value proposed both files hold the same undefined voxels"},
    {"Workflows > Breast BPE map analysis > FGT Segmentation",
     "the FGT region holds the undefined voxels of the whole breast on NaN and infinite voxels and not on the void "
     "value (voxel (8, 8, 4): 1 and 0)"},
    {"Workflows > Breast-MR  FGT > Segment Chest Wall with MapFit",
     "as Segment Whole Breast with MapFit: its state's seed contour from \"Sagittal: Chest Wall AutoSeed HR\" differs "
     "on the void value, and MapFit refuses that one (\"Invalid seed\")"},
    {"Workflows > Breast-MR  FGT > Segment Whole Breast with MapFit",
     "its state's seed contour is made by \"Sagittal: Chest Wall AutoSeed HR\" on the same volumes, which gives "
     "another contour on the void value than on NaN and infinite voxels: MapFit refuses that one (\"Invalid seed\")"},
};

const TWIN_EXCUSE* excuseOf(int rowId) {
  // A row id of 0 finds no row. The match is on the full menu path.
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return nullptr;
  const std::string path = TW_RowMenuPath(row);
  for (const TWIN_EXCUSE& e : kTwinExcuses)
    if (path == e.row) return &e;
  return nullptr;
}

}  // namespace

// The excuse text for a row listed in kTwinExcuses, or nullptr when the row is not excused.
const char* TwinExcuse(int rowId) {
  const TWIN_EXCUSE* e = excuseOf(rowId);
  return e ? e->reason : nullptr;
}

// One "menu path: reason" line per excuse, in table order.
std::vector<std::string> TwinExcusesTable() {
  std::vector<std::string> out;
  for (const TWIN_EXCUSE& e : kTwinExcuses) out.push_back(std::string(e.row) + ": " + e.reason);
  return out;
}

bool UndefinedValue(double v) { return twk::isUndefinedReal(v); }

TWIN_LAYER TwinLayer(const std::string& where, const CVol* vol, const PR_VIEWFILT* window) {
  TWIN_LAYER l;
  l.where = where;
  // The window is recorded only when one is given. An undefined level or width becomes NaN, so
  // sameValue counts two of them as equal.
  if (window) {
    l.windowed = true;
    l.level = UndefinedValue(window->level) ? kUndefined : window->level;
    l.width = UndefinedValue(window->width) ? kUndefined : window->width;
  }
  const FRAME* f = vol ? vol->frame : nullptr;
  // Without a frame or its data, the layer keeps only its name and window.
  if (!f || !f->data) return l;
  l.type = f->type;
  l.bpv = f->bpv;
  l.dim = f->dim;
  // A time count of 0 or less is read as one time point.
  const int64_t t = std::max(1, f->dim.t);
  l.voxels.reserve(size_t(int64_t(f->dim.w) * f->dim.h * f->dim.d * t));
  for (int64_t k = 0; k < t; ++k)
    for (int64_t z = 0; z < f->dim.d; ++z)
      for (int64_t y = 0; y < f->dim.h; ++y)
        for (int64_t x = 0; x < f->dim.w; ++x) {
          // t changes slowest and x fastest, the order that voxelName decodes.
          const double v = twk::voxelValue(f, x, y, z, k);
          // Void voxels, as the frame defines them, become the single NaN. Adding 0.0 turns -0.0
          // into +0.0, so the sign of a zero cannot change the hashed bytes.
          l.voxels.push_back(twk::isVoidVoxel(f, v) ? kUndefined : v + 0.0);
        }
  // Kind and grid are hashed before the values, so the same values on another grid or type give
  // another hash.
  WORD_HASH h;
  const int32_t kind[6] = {l.type, l.bpv, l.dim.w, l.dim.h, l.dim.d, l.dim.t};
  h.add(kind, sizeof kind);
  h.add(l.voxels.data(), l.voxels.size() * sizeof(double));
  l.hash = h.get();
  return l;
}

void TakeLayers(const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after, RUN_OUTPUTS* out) {
  std::set<std::pair<const CDrawVol*, uint64_t>> had;
  // Records each layer's voxels field from before the run, keyed by its object pointer and serial.
  std::map<std::pair<const CDrawVol*, uint64_t>, uint64_t> voxelsBefore;
  for (const DOC_PRINT& d : before)
    for (const OBJECT_PRINT& o : d.objects)
      for (const LAYER_PRINT& l : o.layers) voxelsBefore[{l.id, l.serial}] = l.voxels;
  std::map<std::string, int> seen;
  // Every layer present after the run is taken, not only the changed ones: unchanged layers can
  // still be counterparts or locality partners.
  for (const DOC_PRINT& d : after)
    for (const OBJECT_PRINT& o : d.objects)
      for (const LAYER_PRINT& l : o.layers) {
        // Names take the form "document: object > layer". A repeated name gets " #2", " #3" in the
        // order visited, and a layer with no id still takes a number.
        std::string where = d.title + ": " + o.name + " > " + l.name;
        if (const int n = ++seen[where]; n > 1) where += " #" + std::to_string(n);
        const CDrawVol* layer = l.id;
        if (!layer) continue;
        TWIN_LAYER twin = TwinLayer(where, layer->GetVol(), &layer->filter);
        const auto was = voxelsBefore.find({l.id, l.serial});
        // An output is a layer that was absent before the run, by id and serial, or whose recorded
        // voxels field changed.
        twin.output = was == voxelsBefore.end() || was->second != l.voxels;
        out->layers.push_back(std::move(twin));
      }
}

UNDEFINED_PLACES UndefinedPlaces(const std::vector<CDrawDoc*>& docs) {
  std::map<std::array<int, 3>, std::set<std::array<int, 3>>> places;
  for (const CDrawDoc* doc : docs)
    for (const CDrawObj* obj : doc->objects) {
      // Only layers of a set are scanned, and ROI layers and kinds other than FRM_REAL or 32-bit
      // FRM_INT are skipped.
      if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
      const auto* set = static_cast<const CDrawSet*>(obj);
      for (int i = 0; i < set->NumLayers(); ++i) {
        const CVol* vol = set->GetLayer(i) ? set->GetLayer(i)->GetVol() : nullptr;
        const FRAME* f = vol ? vol->frame : nullptr;
        if (!f || !f->data || vol->IsROI()) continue;
        if (f->type != FRM_REAL && !(f->type == FRM_INT && f->bpv == 32)) continue;
        // Places are gathered per w×h×d grid as a union over documents, layers and time points;
        // the set drops repeats and keeps them sorted.
        const std::array<int, 3> grid{f->dim.w, f->dim.h, f->dim.d};
        for (int t = 0; t < std::max(1, f->dim.t); ++t)
          for (int z = 0; z < f->dim.d; ++z)
            for (int y = 0; y < f->dim.h; ++y)
              for (int x = 0; x < f->dim.w; ++x)
                if (twk::isVoidVoxel(f, twk::voxelValue(f, x, y, z, t))) places[grid].insert({x, y, z});
      }
    }
  UNDEFINED_PLACES out;
  for (const auto& [grid, set] : places) out[grid].assign(set.begin(), set.end());
  return out;
}

std::vector<std::string> TextTokens(const std::string& text) {
  std::vector<std::string> out;
  // Bytes from 0x80 up count as word bytes, so UTF-8 letters stay inside their word.
  const auto wordByte = [](unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; };
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Whitespace and NUL separate tokens and are not kept.
    if (std::isspace(c) || c == 0) {
      ++i;
      continue;
    }
    // A sign is considered only when a byte follows it. Then "x-5" yields "x" and "-5", with the
    // sign joined to the number.
    const bool sign = (c == '-' || c == '+') && i + 1 < text.size();
    const unsigned char next = sign ? static_cast<unsigned char>(text[i + 1]) : c;
    const unsigned char after = sign && i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    // A number: digits, a point before digits, or a sign before either.
    if (std::isdigit(next) || (next == '.' && (sign ? std::isdigit(after) : i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))))) {
      const char* start = text.c_str() + i;
      char* end = nullptr;
      // Only the end pointer is used; the parsed value is discarded.
      std::strtod(start, &end);
      // strtod takes "0x1f" as hexadecimal and "1e" as far as "1": the decimal form only.
      size_t n = size_t(end - start);
      const size_t hex = std::string(start, n).find_first_of("xX");
      // "0x1f" is cut at the 'x', giving "0", and "x1f" is read as a word on the next pass.
      if (hex != std::string::npos) n = hex;
      // At least one byte is taken, so the loop always moves forward.
      out.emplace_back(start, std::max<size_t>(n, 1));
      i += std::max<size_t>(n, 1);
      continue;
    }
    // A word (a signed "inf" or "nan" as one token).
    if (wordByte(next) && (!sign || std::isalpha(next))) {
      size_t j = sign ? i + 1 : i;
      while (j < text.size() && wordByte(static_cast<unsigned char>(text[j]))) ++j;
      std::string word = text.substr(i, j - i);
      // A signed word stays whole only when it is an undefined word such as "-inf". Otherwise the
      // sign becomes its own token and the word is read on the next pass.
      if (sign && !undefinedWord(word)) {
        out.emplace_back(1, char(c));
        ++i;
        continue;
      }
      out.push_back(std::move(word));
      i = j;
      continue;
    }
    // Any other byte, such as "(" or "=", is a token of its own.
    out.emplace_back(1, char(c));
    ++i;
  }
  return out;
}

void TakeTold(const std::vector<QUESTION>& questions, const std::vector<std::string>& messages,
              const std::vector<std::string>& shown, RUN_OUTPUTS* out) {
  // Texts are named by position, "question 1" onward, so the Nth question of one run is compared
  // with the Nth of the other.
  for (size_t i = 0; i < questions.size(); ++i) {
    const QUESTION& q = questions[i];
    std::string text = q.text + "\n" + q.details;
    for (const twk::PromptField& f : q.fields) {
      text += "\n" + f.label.toUtf8() + " ";
      // Number fields go through number(), so an undefined value appears as the word "undefined".
      text += f.kind == twk::PromptField::Kind::Text ? f.text.toUtf8() : number(f.number);
    }
    out->texts.push_back({"question " + std::to_string(i + 1), TextTokens(text)});
  }
  for (size_t i = 0; i < messages.size(); ++i)
    out->texts.push_back({"message " + std::to_string(i + 1), TextTokens(timedColumnsMasked(messages[i]))});
  for (size_t i = 0; i < shown.size(); ++i)
    out->texts.push_back({"report shown " + std::to_string(i + 1), TextTokens(timedColumnsMasked(shown[i]))});
}

void TakeFile(const std::string& where, const std::filesystem::path& path, RUN_OUTPUTS* out) {
  const std::wstring w = wide(path);
  // A document: its layers.
  if (TW_IsTarnwickDocumentFile(w.c_str())) {
    // The document is loaded without a view and freed when `doc` leaves scope.
    std::unique_ptr<CDrawDoc> doc(TW_LoadDocumentNoView(w.c_str(), false));
    if (doc) {
      std::map<std::string, int> seen;
      for (const CDrawObj* obj : doc->objects) {
        if (!obj || obj->Kind() != DRAWOBJ_SET) continue;
        const auto* set = static_cast<const CDrawSet*>(obj);
        for (int i = 0; i < set->NumLayers(); ++i) {
          const CDrawVol* layer = set->GetLayer(i);
          if (!layer || !layer->GetVol()) continue;
          // Keys have the form "where: set > volume", and repeats are numbered as in TakeLayers.
          std::string key = where + ": " + set->name.toUtf8() + " > " + layer->GetVol()->name.toUtf8();
          if (const int n = ++seen[key]; n > 1) key += " #" + std::to_string(n);
          TWIN_LAYER twin = TwinLayer(key, layer->GetVol(), &layer->filter);
          // Every layer of a written file counts as an output.
          twin.output = true;
          out->layers.push_back(std::move(twin));
        }
      }
      // Only a document that loads returns here; if loading fails, the file falls through to the
      // image and byte checks.
      return;
    }
  }
  // An image file: its volume.
  int kind = 0;
  if (VA_GetImageFileType(w.c_str(), &kind) && kind >= 1 && kind <= 8) {
    CVol* vol = nullptr;
    // Kind 1 goes to the DICOM loader as a one-file list, and kinds 2 to 8 go to
    // VA_RAW_LoadVolume.
    if (kind == 1) {
      const wchar_t* files[1] = {w.c_str()};
      vol = VA_LoadDicomVolume(files, 1, false);
    } else {
      vol = VA_RAW_LoadVolume(w.c_str(), nullptr, nullptr, nullptr, false);
    }
    if (vol) {
      TWIN_LAYER twin = TwinLayer(where, vol, nullptr);
      twin.output = true;
      out->layers.push_back(std::move(twin));
      // TwinLayer has already copied the values, so the volume is freed right after.
      delete vol;
      return;
    }
  }
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A text: UTF-16 (its byte-order mark first) read as its characters, else bytes without NUL.
  if (bytes.size() >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
    std::string narrow;
    // Characters are read as little-endian pairs. One above 0xFF becomes byte 0x80, a word byte,
    // without being decoded, and an odd last byte is dropped.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2) narrow += bytes[i + 1] == 0 ? bytes[i] : char(0x80);
    out->texts.push_back({where, TextTokens(timedColumnsMasked(narrow))});
    return;
  }
  // Text without NUL is tokenised as it stands.
  if (bytes.find('\0') == std::string::npos) {
    out->texts.push_back({where, TextTokens(timedColumnsMasked(bytes))});
    return;
  }
  // Anything else is kept only as its size and hash.
  WORD_HASH h;
  h.add(bytes.data(), bytes.size());
  out->files.push_back({where, bytes.size(), h.get()});
}

std::vector<std::string> CompareTwins(const RUN_OUTPUTS& first, const RUN_OUTPUTS& second) {
  std::vector<std::string> out;
  const std::string a = stateOf(first, "the first run"), b = stateOf(second, "its twin");
  // Layers: each made or changed by either run, with its counterpart.
  std::set<std::string> compared;
  // Both runs are scanned, so an output that exists on the second run alone is reported too.
  for (const RUN_OUTPUTS* side : {&first, &second})
    for (const TWIN_LAYER& l : side->layers) {
      // Each name is compared once. Layers that are not outputs are skipped here, but they can
      // still be found as counterparts.
      if (!l.output || !compared.insert(l.where).second) continue;
      const TWIN_LAYER* other = counterpart(side == &first ? second : first, *side, l.where);
      // Marking the counterpart's name keeps the pass over the other run from reporting the same
      // pair again.
      if (other) compared.insert(other->where);
      // x is always the first run's layer and y the second's, whichever side found the pair.
      const TWIN_LAYER* x = side == &first ? &l : other;
      const TWIN_LAYER* y = side == &first ? other : &l;
      if (!x || !y) {
        out.push_back(l.where + ": made on " + (x ? a : b) + ", no such layer on " + (x ? b : a));
        continue;
      }
      // When the kind or grid differs, only that is reported and the values are not compared.
      if (x->type != y->type || x->bpv != y->bpv || x->dim.w != y->dim.w || x->dim.h != y->dim.h || x->dim.d != y->dim.d ||
          x->dim.t != y->dim.t) {
        out.push_back(l.where + ": a layer of kind " + std::to_string(x->type) + "/" + std::to_string(x->bpv) + " and grid " +
                      std::to_string(x->dim.w) + "x" + std::to_string(x->dim.h) + "x" + std::to_string(x->dim.d) + "x" +
                      std::to_string(x->dim.t) + " on " + a + ", of kind " + std::to_string(y->type) + "/" + std::to_string(y->bpv) +
                      " and grid " + std::to_string(y->dim.w) + "x" + std::to_string(y->dim.h) + "x" + std::to_string(y->dim.d) + "x" +
                      std::to_string(y->dim.t) + " on " + b);
        continue;
      }
      // The first voxel in order whose value differs is the one reported.
      if (x->hash != y->hash || x->voxels.size() != y->voxels.size()) {
        for (size_t i = 0; i < x->voxels.size() && i < y->voxels.size(); ++i)
          if (!sameValue(x->voxels[i], y->voxels[i])) {
            out.push_back(l.where + ": " + voxelName(*x, i) + " is " + number(x->voxels[i]) + " on " + a + " and " +
                          number(y->voxels[i]) + " on " + b);
            break;
          }
        continue;
      }
      // The windows are compared only when both layers have one and their values matched.
      if (x->windowed && y->windowed && (!sameValue(x->level, y->level) || !sameValue(x->width, y->width)))
        out.push_back(l.where + ": its display window is level " + number(x->level) + ", width " + number(x->width) + " on " + a +
                      " and level " + number(y->level) + ", width " + number(y->width) + " on " + b);
    }
  // Texts: the values told in the same words.
  std::map<std::string, const TWIN_TEXT*> texts;
  // Second-run texts are keyed by name. Matched entries are erased below, so what remains exists
  // only on the second run.
  for (const TWIN_TEXT& t : second.texts) texts[t.where] = &t;
  for (const TWIN_TEXT& told : first.texts) {
    const auto it = texts.find(told.where);
    if (it == texts.end()) {
      out.push_back(told.where + ": \"" + context(told.tokens, 0) + "\" on " + a + ", nothing on " + b);
      continue;
    }
    // Run measures are masked on both sides before any token is compared.
    const std::vector<std::string> t = measuresMasked(told.tokens), u = measuresMasked(it->second->tokens);
    texts.erase(it);
    const size_t n = std::min(t.size(), u.size());
    size_t at = 0;
    while (at < n && sameToken(t[at], u[at])) ++at;
    // For "a 1 b" against "a 1.0 b c", all three shared tokens match, but the lengths differ, so
    // token 4 is reported as "" and "c".
    if (at == n && t.size() == u.size()) continue;
    out.push_back(told.where + ": \"" + context(t, at) + "\" on " + a + ", \"" + context(u, at) + "\" on " + b + " (token " +
                  std::to_string(at + 1) + ": \"" + (at < t.size() ? t[at] : "") + "\" and \"" + (at < u.size() ? u[at] : "") + "\")");
  }
  for (const auto& [where, t] : texts) out.push_back(where + ": \"" + context(t->tokens, 0) + "\" on " + b + ", nothing on " + a);
  // Other files: their bytes.
  std::map<std::string, const TWIN_FILE*> files;
  for (const TWIN_FILE& f : second.files) files[f.where] = &f;
  for (const TWIN_FILE& f : first.files) {
    const auto it = files.find(f.where);
    if (it == files.end()) {
      out.push_back(f.where + ": written on " + a + ", not on " + b);
      continue;
    }
    // Files with the same name differ when their sizes or hashes differ.
    if (it->second->size != f.size || it->second->hash != f.hash)
      out.push_back(f.where + ": " + std::to_string(f.size) + " bytes on " + a + ", " + std::to_string(it->second->size) +
                    " other bytes on " + b);
    files.erase(it);
  }
  for (const auto& [where, f] : files) out.push_back(where + ": written on " + b + ", not on " + a);
  return out;
}

int LocalReach(int rowId) {
  // Returns -1 when there is no row or the row is not listed. A match is on the menu path or the
  // operation name, and `*r.row` skips entries with an empty name.
  const TW_COMMAND_ROW* row = rowId ? TW_FindCommandRow(rowId) : nullptr;
  if (!row) return -1;
  const std::string path = TW_RowMenuPath(row), operation = row->operation ? row->operation : "";
  for (const LOCAL_ROW& r : kLocalRows)
    if (*r.row && (path == r.row || operation == r.row)) return r.reach;
  return -1;
}

std::vector<std::string> LocalRowsTable() {
  std::vector<std::string> out;
  // One line per listed row: its name, its reach and why.
  for (const LOCAL_ROW& r : kLocalRows)
    if (*r.row) out.push_back(std::string(r.row) + ": " + std::to_string(r.reach) + " voxels: " + r.reason);
  return out;
}

std::vector<std::string> CompareLocality(const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& real, int reach,
                                         std::vector<SPREAD>* spreads) {
  std::vector<std::string> out;
  std::map<std::array<int, 3>, std::vector<int>> distanceOf;
  for (const TWIN_LAYER& l : undefined.layers) {
    if (!l.output) continue;
    const std::array<int, 3> grid{l.dim.w, l.dim.h, l.dim.d};
    // The undefined places come from the undefined run's map for the same w×h×d grid.
    const auto places = undefined.undefined.find(grid);
    const TWIN_LAYER* r = findLayer(real, l.where);
    // A layer is skipped when its grid has no undefined voxels, when the real run has no layer of
    // that name, or when their shapes or voxel counts differ.
    if (places == undefined.undefined.end() || places->second.empty() || !r || r->dim.w != l.dim.w || r->dim.h != l.dim.h ||
        r->dim.d != l.dim.d || r->dim.t != l.dim.t || r->voxels.size() != l.voxels.size())
      continue;
    auto d = distanceOf.find(grid);
    // The distances of a grid are computed once and reused for every layer on it.
    if (d == distanceOf.end()) d = distanceOf.emplace(grid, distances(grid, places->second)).first;
    const size_t inGrid = d->second.size();
    SPREAD s;
    s.where = l.where;
    // `most` is the largest distance anywhere in the grid: how far a difference could possibly
    // lie.
    s.most = inGrid ? *std::max_element(d->second.begin(), d->second.end()) : 0;
    size_t first = l.voxels.size();
    for (size_t i = 0; i < l.voxels.size(); ++i) {
      if (sameValue(l.voxels[i], r->voxels[i])) continue;
      // i modulo the grid size puts every time point on the same spatial place.
      const int far = d->second[i % inGrid];
      ++s.voxels;
      s.farthest = std::max(s.farthest, far);
      // Only the first voxel beyond the reach is reported. With reach 2 and one undefined voxel at
      // (0,0,0), a difference at (3,0,0) lies 3 away and is reported. A reach of -1 reports none,
      // but the spread is still measured.
      if (reach >= 0 && far > reach && first == l.voxels.size()) first = i;
    }
    if (first < l.voxels.size())
      out.push_back(l.where + ": " + voxelName(l, first) + ", " + std::to_string(d->second[first % inGrid]) +
                    " voxels from an undefined one (the row reaches " + std::to_string(reach) + "), is " + number(l.voxels[first]) +
                    " on " + stateOf(undefined, "the undefined voxels") + " and " + number(r->voxels[first]) + " on " +
                    stateOf(real, "the real-valued volumes"));
    // A spread is kept for every layer that was compared, even one with no differing voxel.
    if (spreads) spreads->push_back(s);
  }
  return out;
}

}  // namespace twk::sweep
