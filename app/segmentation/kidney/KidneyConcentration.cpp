/*
 * Converts the dynamic signal of a kidney DCE case folder into concentration curves, for the left
 * or right kidney or the aorta. TW_KidneyDCE_ConcConv first asks for the folder and remembers it.
 * An Init function then fills a dialog record from the files in that folder and fails with a
 * message if a required file is missing. The record is next shown by an installed view callback,
 * or by a plain value prompt when none is installed. Only if that is accepted does the matching Ok
 * function run VA_CalConcDCE once per ROI, writing a text file into the folder.
 */
#include "KidneyConcentration.h"

#include <utility>
#include <vector>

#include "DocMessages.h"
#include "FilePickers.h"
#include "PfHolder.h"
#include "TwkMem.h"
#include "TwkUi.h"
#include "paths/FilePaths.h"
#include "renal/DceConcentration.h"

// Starts the folder picker and is overwritten only when a folder is actually picked; it persists
// between calls.
CString g_KidneyDceCaseFolder;

namespace {

// Empty until installed: the Dlg functions test the callback and fall back to the headless
// prompts.
TW_KIDNEYCONCDCEVIEW g_kidneyView;
TW_AORTACONCDCEVIEW g_aortaView;

const wchar_t* kKidneyInit = L"CDlgKidneyConcDCE::OnInitDialog";
const wchar_t* kAortaInit = L"CDlgAortaConcDCE::OnInitDialog";

// Returns false so that callers can report and fail in one return statement.
bool stop(const wchar_t* name, const wchar_t* text) {
  twk::doc::message(name, text);
  return false;
}

CString in(const CString& folder, const wchar_t* name) { return PR_JoinPath(folder, name); }

// The headless form of the dialogs: the fields as one value prompt under the caption.
bool askKidney(TW_KIDNEYCONCDCEDLG* d) {
  // The read-back below uses these positions, so inserting a field shifts every f[] index after
  // it.
  std::vector<twk::PromptField> f = {
      twk::PromptField::string(L"Case folder", d->caseFolder),
      twk::PromptField::string(L"Perfusion registered", d->perfusion),
      twk::PromptField::string(L"Baseline registered", d->baseline),
      twk::PromptField::string(L"Proton density registered", d->protonDensity),
      twk::PromptField::string(L"Cortex ROI", d->cortexRoi),
      twk::PromptField::string(L"Medula ROI", d->medullaRoi),
      twk::PromptField::string(L"Parenchyma ROI", d->parenchymaRoi),
      twk::PromptField::real(L"Gadoteridol specific relaxivity", d->relaxivity),
      twk::PromptField::real(L"Inversion time (msec)", d->inversionTime),
      twk::PromptField::check(L"Voxel-based conversion", d->voxelBased)};
  // On cancel the record keeps the values Init gave it.
  if (!twk::ui().askValues(d->caption, f)) return false;
  d->caseFolder = f[0].text;
  d->perfusion = f[1].text;
  d->baseline = f[2].text;
  d->protonDensity = f[3].text;
  d->cortexRoi = f[4].text;
  d->medullaRoi = f[5].text;
  d->parenchymaRoi = f[6].text;
  d->relaxivity = f[7].number;
  d->inversionTime = f[8].number;
  // A check field reports through number; any non-zero value means checked.
  d->voxelBased = f[9].number != 0;
  return true;
}

bool askAorta(TW_AORTACONCDCEDLG* d) {
  std::vector<twk::PromptField> f = {twk::PromptField::string(L"Case folder", d->caseFolder),
                                     twk::PromptField::string(L"Perfusion original", d->perfusion),
                                     twk::PromptField::string(L"Baseline original", d->baseline),
                                     twk::PromptField::string(L"Proton density original", d->protonDensity),
                                     twk::PromptField::string(L"Aorta ROI", d->aortaRoi),
                                     twk::PromptField::real(L"Gadoteridol specific relaxivity", d->relaxivity),
                                     twk::PromptField::real(L"Inversion time (msec)", d->inversionTime),
                                     twk::PromptField::check(L"Voxel-based conversion", d->voxelBased)};
  // Relaxivity is limited to 0–1000 and inversion time to 0–100000 ms. The kidney prompt sets no
  // limits.
  f[5].minimum = 0;
  f[5].maximum = 1000;
  f[6].minimum = 0;
  f[6].maximum = 100000;
  // The caption is fixed here, while the kidney prompt uses the caption built by Init.
  if (!twk::ui().askValues(L"Aorta DCR: Calculate Concentration", f)) return false;
  d->caseFolder = f[0].text;
  d->perfusion = f[1].text;
  d->baseline = f[2].text;
  d->protonDensity = f[3].text;
  d->aortaRoi = f[4].text;
  d->relaxivity = f[5].number;
  d->inversionTime = f[6].number;
  d->voxelBased = f[7].number != 0;
  return true;
}

}  // namespace

// Installing an empty callback brings back the headless prompt.
void TW_SetKidneyConcDCEView(TW_KIDNEYCONCDCEVIEW view) { g_kidneyView = std::move(view); }
void TW_SetAortaConcDCEView(TW_AORTACONCDCEVIEW view) { g_aortaView = std::move(view); }

bool TW_KidneyConcDCE_Init(TW_KIDNEYCONCDCEDLG* d) {
  // Only organ 1 is the left kidney; any other value is treated as the right kidney with prefix
  // "RK_".
  const bool left = d->organ == 1;
  const wchar_t* prefix = left ? L"LK_" : L"RK_";
  // The original series is unprefixed. Registered files sit beside it with the prefix, for example
  // <folder>/LK_Perfusion.time.
  const CString original = in(d->caseFolder, L"Perfusion.time");
  if (!PR_FileExists(original)) return stop(kKidneyInit, L"Original Perfusion is missing");
  d->prefixPath = in(d->caseFolder, prefix);
  d->perfusion = d->prefixPath + L"Perfusion.time";
  if (!PR_FileExists(d->perfusion)) return stop(kKidneyInit, L"Registered Perfusion is missing");
  twk::PfHolder<int> indices;
  int count = 0;
  if (!RAW_FindIndenticalTimepoints(original, d->perfusion, &indices.p, &count)) return false;
  // common is 0-based, and the caption shows common + 1: an identical time point at index 4 reads
  // "time=5".
  const int common = count == 1 ? indices[0] : -1;
  // No identical time point, or more than one, fails the check.
  if (count != 1) return stop(kKidneyInit, L"Volumes appear not to be registered properly");
  d->baseline = d->prefixPath + L"Baseline.time";
  if (!PR_FileExists(d->baseline)) return stop(kKidneyInit, L"Registered Baseline is missing");
  d->protonDensity = d->prefixPath + L"ProtonDensity.time";
  if (!PR_FileExists(d->protonDensity)) return stop(kKidneyInit, L"Registered Proton Density is missing");
  // Each ROI is optional: a missing file yields an empty path, which Ok skips. "MedulaRoi.im" is
  // the name looked for.
  const auto roi = [&](const wchar_t* name) {
    const CString path = d->prefixPath + name;
    return PR_FileExists(path) ? path : CString();
  };
  d->cortexRoi = roi(L"CortexRoi.im");
  d->medullaRoi = roi(L"MedulaRoi.im");
  d->parenchymaRoi = roi(L"ParenchymaRoi.im");
  d->caption = FmtStr(L"%s Kidney Concentration Conversion at time=%u", left ? L"Left" : L"Right", unsigned(common + 1));
  // Init always resets relaxivity and inversion time to these defaults.
  d->relaxivity = 4.1;
  d->inversionTime = 300.0;
  return true;
}

bool TW_KidneyConcDCE_Ok(const TW_KIDNEYCONCDCEDLG& d) {
  // Converts the prompt's milliseconds to seconds: 300 ms gives 0.3.
  const double ti = d.inversionTime * 0.001;
  const struct {
    const CString& roi;
    const wchar_t* label;
    const wchar_t* output;
  } regions[] = {{d.cortexRoi, L"Cortex", L"CortexConc.txt"},
                 {d.medullaRoi, L"Medula", L"MedulaConc.txt"},
                 {d.parenchymaRoi, L"Parenchyma", L"ParenchymaConc.txt"}};
  const CString prefix = d.organ == 1 ? L"LK_" : L"RK_";
  // ROIs run in the order cortex, medulla, parenchyma. The first failure stops the rest, but files
  // already written stay. If all three are empty, the result is true with nothing computed.
  for (const auto& r : regions) {
    if (r.roi.IsEmpty()) continue;
    if (!VA_CalConcDCE(d.protonDensity, d.baseline, d.perfusion, r.roi, d.voxelBased, d.relaxivity, ti,
                       prefix + r.label, d.prefixPath + r.output, true))
      return stop(L"CDlgKidneyConcDCE::OnOK", FmtStr(L"Concentration of %s%s could not be calculated",
                                                      prefix.GetString(), r.label));
  }
  return true;
}

bool TW_AortaConcDCE_Init(TW_AORTACONCDCEDLG* d) {
  d->perfusion = in(d->caseFolder, L"AoPerfusion.time");
  d->baseline = in(d->caseFolder, L"AoBaseline.time");
  d->protonDensity = in(d->caseFolder, L"AoProtonDensity.time");
  d->aortaRoi = in(d->caseFolder, L"AoRoi.im");
  // The paths are set before any check, and the first missing file is the only one reported.
  if (!PR_FileExists(d->perfusion)) return stop(kAortaInit, L"Aorta Perfusion is missing");
  if (!PR_FileExists(d->baseline)) return stop(kAortaInit, L"Aorta Baseline is missing");
  if (!PR_FileExists(d->protonDensity)) return stop(kAortaInit, L"Aorta Proton Density is missing");
  if (!PR_FileExists(d->aortaRoi)) return stop(kAortaInit, L"Aorta ROI is missing");
  d->relaxivity = 4.1;
  d->inversionTime = 300.0;
  return true;
}

bool TW_AortaConcDCE_Ok(const TW_AORTACONCDCEDLG& d) {
  // An aorta ROI cleared in the prompt ends successfully with nothing computed.
  if (d.aortaRoi.IsEmpty()) return true;
  if (!VA_CalConcDCE(d.protonDensity, d.baseline, d.perfusion, d.aortaRoi, d.voxelBased, d.relaxivity,
                     d.inversionTime * 0.001, L"Aorta", in(d.caseFolder, L"AortaConc.txt"), true))
    return stop(L"CDlgAortaConcDCE::OnOK", L"Concentration of Aorta could not be calculated");
  return true;
}

bool TW_DlgKidneyConcDCE(int organ) {
  TW_KIDNEYCONCDCEDLG d;
  d.organ = organ;
  d.caseFolder = g_KidneyDceCaseFolder;
  if (!TW_KidneyConcDCE_Init(&d)) return false;
  // A declined dialog returns false without a message, and Ok never runs.
  const bool ok = g_kidneyView ? g_kidneyView(&d) : askKidney(&d);
  return ok && TW_KidneyConcDCE_Ok(d);
}

bool TW_DlgAortaConcDCE() {
  TW_AORTACONCDCEDLG d;
  d.caseFolder = g_KidneyDceCaseFolder;
  if (!TW_AortaConcDCE_Init(&d)) return false;
  const bool ok = g_aortaView ? g_aortaView(&d) : askAorta(&d);
  return ok && TW_AortaConcDCE_Ok(d);
}

bool TW_KidneyDCE_ConcConv(int organ) {
  // This check comes before the folder picker, so an invalid organ never asks for a folder.
  if (organ < 1 || organ > 3) return stop(L"TW_KidneyDCE_ConcConv", L"Invalid organ type is specified");
  CString folder = g_KidneyDceCaseFolder;
  // Cancelling the picker leaves g_KidneyDceCaseFolder unchanged.
  if (!TW_SpecifyFolder(&folder)) return false;
  g_KidneyDceCaseFolder = folder;
  return organ == 3 ? TW_DlgAortaConcDCE() : TW_DlgKidneyConcDCE(organ);
}
