#!/usr/bin/env bash
# Float images holding NaN and infinite voxels in the real program (undefined_voxels.py writes
# them with nibabel, numpy and pydicom): the 64 x 64 x 16 NIfTI with a patch of NaN opens through
# File > Open Image and its view is drawn; a NIfTI of NaN only is refused naming the file; and
# one volume of fractional values with NaN, +Inf and -Inf voxels, as NIfTI, MGH, NRRD, NumPy and a
# float DICOM series, is opened, drawn, measured by the Layers panel's "ROI Stats 3D" (count,
# minimum, maximum and mean of the defined voxels only), exported as NIfTI, saved as a document,
# reopened from it and exported again: both exports hold every NaN and infinity as it was.
#   sourced by tests/support/program_test.sh; $1: undefined_voxels.py

fixtures="$1"
data="$folder/data"
/usr/bin/python3 "$fixtures" make "$data"

# The file of the fault: a NaN patch made the first paint take a colour of int(NaN).
cat > "$folder/patch.txt" <<SCRIPT
files $data/nan_patch.nii
menu File/Open Image
expect-documents 1
expect-view-content
files $data/all_nan.nii
answer OK
menu File/Open Image
expect-message LoadVolFile : No defined voxels : $data/all_nan.nii
expect-documents 1
menu File/Exit
SCRIPT
program_run "$folder/patch.txt"

# Opens one format's file (lines of its own for the DICOM series), then measures, exports, saves
# (the DICOM series after its question about the patient's details, answered "Deidentify and
# Save"), reopens and exports again.
measure_and_save() {
  local name="$1" open_lines="$2" save_lines="${3:-menu File/Save As Tarnwick Document}"
  cat > "$folder/$name.txt" <<SCRIPT
$open_lines
expect-documents 1
expect-view-content
$(roi_stats_3d_lines)
files $folder/$name-export.nii
answer No
press Save Image
expect-answers-used
files $folder/$name.twk
$save_lines
menu View/Close Document
expect-documents 0
files $folder/$name.twk
menu File/Open Tarnwick document
expect-documents 1
expect-view-content
menu Edit/Edit drawing object properties
expect-layers 1
files $folder/$name-reopened.nii
answer No
press Save Image
expect-answers-used
menu File/Exit
SCRIPT
  rm -f "$folder/Temp/RoiStats3D.txt"
  program_run "$folder/$name.txt"
  /usr/bin/python3 "$fixtures" stats "$folder/Temp/RoiStats3D.txt" "$data"
  /usr/bin/python3 "$fixtures" kept "$folder/$name-export.nii" "$data"
  /usr/bin/python3 "$fixtures" kept "$folder/$name-reopened.nii" "$data"
  echo "$name: opened, drawn, measured over its defined voxels, exported and saved with its NaN and infinities"
}

for format in nii mgh nrrd npy; do
  measure_and_save "$format" "files $data/values.$format
menu File/Open Image"
done
# The float series is loaded from the DICOM browser.
measure_and_save dicom "files $data/values_dicom
menu-start File/Open DICOM folder : Single Document
wait-dialog DICOM Tree
wait-idle
select-row T1 map
press Load
wait-idle" "menu-start File/Save As Tarnwick Document
wait-dialog Protected Health Info is present
press Deidentify and Save
wait-idle"
