#pragma once
// "FastSurfer Segmentation (95 regions)": the brain of a T1 volume labelled into anatomical regions
// by the public FastSurfer container run through the Docker command-line client, the labels
// brought back into the input's voxel grid by FreeSurfer's mri_label2vol inside the same image, and
// added as the layer "Seg_native" at 50 % opacity.
//
// On Linux:
// - the work folder, mounted into the container as "/work", is the option fastSurferFolder (empty:
//   "fastsurfer" in the temporary work folder); it holds "fs_src.nii", "fastsurfer_docker.log", the
//   output tree "fsout/one", the copied results and the converted "*_native.nii";
// - the client is "docker" (or "com.docker.cli") found on PATH;
// - the container runs as the running user ("--user <uid>:<gid>") so that the program can delete
//   what it wrote (a root user suits only engines that map file ownership);
// - "--gpus all" follows the option fastSurferGpu ("Use GPU in container", on by default); off, the
//   run asks FastSurfer for "--device cpu";
// - the conversion needs the FreeSurfer licence saved as "license.txt" in the work folder.
// Docker, the image and the programs inside it are outside components: only the command lines,
// files and exit codes are fixed here.
#include <cstdint>
#include <string>
#include <vector>

#include "CString.h"

class CDrawSet;
class CDrawView;

// In order: bias-field correction, cerebellum segmentation, hypothalamus segmentation, skip the
// conversion to the input's grid.
struct FastSurferRunFlags {
  uint8_t biasField = 1;
  uint8_t cerebellum = 1;
  uint8_t hypothalamus = 1;
  uint8_t skipNative = 0;
};

// What each conversion shares: the work folder, the progress flag, the client and the arguments
// that start every conversion container, and the last exit code.
struct LabelConvertContext {
  CString workFolder;
  bool show = false;
  CString client;
  std::vector<std::string> prefix;
  long exitCode = 0;
};

namespace twk::brain {

// The operand (WorkVolNonRoi, 3D) through the container into the layer "Seg_native"; true when the
// layer was added.
bool FastSurferSegment(CDrawSet& set, CDrawView* view);

}  // namespace twk::brain

// The work folder of the container runs (created when missing by the command).
CString FastSurferWorkFolder();

// The segmentation run; *exitCode is -1 until the container ends. On failure the "error:" sections
// of the container's log are shown in a stop box. True when every result file was copied.
bool RunFastSurfer_SegOnly(const FastSurferRunFlags& flags, const CString& workFolder, bool show, long* exitCode);
// The arguments of the segmentation run after the client (in the order the container expects).
std::vector<std::string> FastSurferSegArguments(const FastSurferRunFlags& flags, const CString& workFolder, bool gpu);

// "Seg.nii", "Cereb.nii" and the hypothalamus labels into the grid of "fs_src.nii".
bool ConvertToNativeCoords(const CString& workFolder, bool show);
// One conversion; a missing input counts as done. The exit code goes to the context.
bool ConvertLabelToNative(LabelConvertContext& context, const wchar_t* input, const wchar_t* label,
                          const wchar_t* output);

// The client's path on PATH ("docker", then "com.docker.cli"), or empty.
CString FindDockerCli();
// "" for an empty text; a text that starts and ends with a double quote as it is; else in quotes.
CString QuoteArg(const CString& text);
// True when the folder exists or was made (its parent first); false for an empty path.
bool EnsureFolderPath(const CString& folder);
// False when the source is missing; else a copy over the target.
bool CopyResultFile(const CString& source, const CString& target);
// The "error:" sections of the log's last MiB (a marker directly after a letter a-z is no marker),
// trimmed and joined by blank lines, at most its last 262,144 characters. True when any was found.
bool ExtractLogErrors(const CString& logPath, CString* text);
