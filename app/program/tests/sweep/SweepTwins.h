#pragma once
// The void twin of the state of NaN and infinite real voxels, and the locality of the rows that work
// in space. The twin state holds the same real volumes with the stored void value (1e60) at every
// voxel the other holds NaN, +Inf or -Inf: both are undefined voxels, so a row given both must make
// the same of them. What a run made and told is taken in a canonical form (RUN_OUTPUTS), where every
// undefined value is one value: NaN, the infinities, a magnitude at or beyond 1e60 and the void of a
// 32-bit integer frame in a voxel; "nan", "inf", "undefined", "void" and such a number in a text.
//
// The twin check (CompareTwins): a layer one run made or changed has its counterpart, by document,
// set and name, in the other, of the same kind and grid, undefined where the other is undefined and
// equal elsewhere, and its display window equal; the messages and reports shown agree token by
// token; files written agree as layers (image files and documents read back), as tokens (text files)
// or byte for byte (any other file). Equal means equal: both runs read the same defined values in the
// same order on one thread, so no tolerance is taken. The canonical hash of a layer is compared
// first; its voxels are walked only where the hashes differ, to name the first voxel that differs.
//
// Locality (CompareLocality): a row whose work reaches a known number of voxels (kLocalRows) gives,
// on the voxels farther than that from any undefined voxel of the documents it ran on, what it gives
// on the real-valued volumes, which differ from the undefined state's only at the undefined voxels.
// The reach is a distance along each axis (the largest of the three: Chebyshev, in voxels). For the
// other rows the farthest such difference is measured and reported as information.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "CommandSweep.h"
#include "TwkTypes.h"

class CDrawDoc;
class CVol;
struct PR_VIEWFILT;

namespace twk::sweep {

// One layer as the twin check reads it: its voxels canonical (undefined ones NaN, -0 as 0).
struct TWIN_LAYER {
  // "<document>: <set> > <layer>" (a second layer of that name "#2"), or for a file written
  // "<label>/<path>", a document file's layers "<label>/<path>: <set> > <layer>".
  std::string where;
  bool output = false;  // the run made the layer or changed its voxels (every layer of a file written)
  int type = 0, bpv = 0;
  DIM3D dim{};
  uint64_t hash = 0;  // the kind, grid and canonical voxels
  std::vector<double> voxels;  // x fastest, then y, z and t
  bool windowed = false;       // a layer of a document: its display window follows
  double level = 0, width = 0;
};

// A text told or written, as tokens: numbers, words and single signs (TextTokens).
struct TWIN_TEXT {
  std::string where;  // "message 2", "report shown 1", a file's "<label>/<path>"
  std::vector<std::string> tokens;
};

// A file that is neither an image, a document nor a text: its bytes.
struct TWIN_FILE {
  std::string where;
  uint64_t size = 0, hash = 0;
};

// The places (x, y, z) that hold an undefined voxel in some time point of an image layer of the
// documents before the run, by the grid (width, height, depth) of the layer.
using UNDEFINED_PLACES = std::map<std::array<int, 3>, std::vector<std::array<int, 3>>>;

struct RUN_OUTPUTS {
  bool taken = false;
  std::string state;  // the state's name, for the faults' words
  std::vector<TWIN_LAYER> layers;  // every layer of the open documents after the run, and of the files written
  std::vector<TWIN_TEXT> texts;
  std::vector<TWIN_FILE> files;
  UNDEFINED_PLACES undefined;
};

// A value no number stands for: NaN, an infinity, or a magnitude at or beyond the void value.
bool UndefinedValue(double v);
// The layer's voxels canonical, with the display window where given.
TWIN_LAYER TwinLayer(const std::string& where, const CVol* vol, const PR_VIEWFILT* window);
// The layers of the open documents after a run, those new or of other voxels than before marked
// (by the prints taken before and after it; `after` must be of the documents still open).
void TakeLayers(const std::vector<DOC_PRINT>& before, const std::vector<DOC_PRINT>& after, RUN_OUTPUTS* out);
// The undefined places of the image layers of the documents.
UNDEFINED_PLACES UndefinedPlaces(const std::vector<CDrawDoc*>& docs);
// A text's tokens: a number ("-1.5e3", "nan", "-inf" among them), a word (letters, digits after
// them, '_' and the bytes of UTF-8 characters) or one other sign; white space parts them.
std::vector<std::string> TextTokens(const std::string& text);
// What the run told: each question as asked (its text, the details and the values its fields
// proposed: "question 2"), each message ("message 1") and each report shown ("report shown 1").
void TakeTold(const std::vector<QUESTION>& questions, const std::vector<std::string>& messages,
              const std::vector<std::string>& shown, RUN_OUTPUTS* out);
// A file the run wrote: an image file or a document read back as layers, a text file as tokens,
// any other file by its bytes.
void TakeFile(const std::string& where, const std::filesystem::path& path, RUN_OUTPUTS* out);

// The faults of a twin pair, each naming the layer, text or file and the first difference with both
// values; `first` is the run on NaN and infinite voxels, `second` its void twin.
std::vector<std::string> CompareTwins(const RUN_OUTPUTS& first, const RUN_OUTPUTS& second);

// The rows whose work is local in space, each with its reach in voxels and the reason, by menu path or
// operation (CommandTable.h).
struct LOCAL_ROW {
  const char* row;
  int reach;
  const char* reason;
};
// The row's reach, or -1 for a row not in the table.
int LocalReach(int rowId);
std::vector<std::string> LocalRowsTable();

// The rows whose twin faults are reported as known, not as failures, each with the reason: a fault
// of the row found by the twin check and left for its own mend.
struct TWIN_EXCUSE {
  const char* row;
  const char* reason;
};
// The reason a row's twin faults are excused, or nullptr.
const char* TwinExcuse(int rowId);
std::vector<std::string> TwinExcusesTable();

// How far a layer of the undefined run differs from the same layer of the real-valued run.
struct SPREAD {
  std::string where;
  int64_t voxels = 0;  // voxels that differ
  int farthest = -1;   // the largest distance from an undefined place at which one differs (-1: none)
  int most = 0;        // the largest distance any voxel of the grid lies from one
};
// With reach >= 0, the faults of the layers the undefined run made or changed that differ from the
// real-valued run's farther than reach from an undefined place (first such voxel, both values); the
// spread of each layer so compared goes into spreads. Layers on no grid of the undefined places, or
// without a counterpart of the same grid in the real-valued run, are not compared.
std::vector<std::string> CompareLocality(const RUN_OUTPUTS& undefined, const RUN_OUTPUTS& real, int reach,
                                         std::vector<SPREAD>* spreads = nullptr);

}  // namespace twk::sweep
