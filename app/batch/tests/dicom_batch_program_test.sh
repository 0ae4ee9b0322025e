#!/usr/bin/env bash
# The DICOM folder batches in the real program: "Convert DICOM subfolders to NIFTI files" and
# "Batch Fix DICOM Tags in Volume4D per NIH instructions" run from the menu bar on trees written by
# pydicom, their folders typed into the prompt; the files they write are read back.
#   sourced by tests/support/program_test.sh with its data: <fixtures script>
fixtures="$1"

/usr/bin/python3 "$fixtures" convert "$folder/convert_source"
mkdir -p "$folder/convert_target"
/usr/bin/python3 "$fixtures" pet "$folder/pet_source/case1" Dynamic '[11C]PIB' 100000 370 4 30000 30000 60000
mkdir -p "$folder/pet_target"

cat > "$folder/script.txt" <<SCRIPT
answer OK
menu-start File/DICOM/Convert DICOM subfolders to NIFTI files
wait-dialog Specify Two Folders
type field1 $folder/convert_source
type field2 $folder/convert_target
press OK
wait-idle
expect-message Ssuccessfully converted 3 volumes
expect-documents 0
menu-start System/Test/Batch Fix DICOM Tags in Volume4D per NIH instructions
wait-dialog Specify Two Folders
type field1 $folder/pet_source
type field2 $folder/pet_target
press OK
wait-idle
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
listing="$(cd "$folder/convert_target" && ls | tr '\n' ' ')"
[ "$listing" = "S_0.nii S_1.nii T.nii " ] || { echo "the conversion target holds: $listing"; exit 1; }
study="$folder/pet_target/case1/PATIENT_1/STUDY_1"
[ -d "$study" ] || { echo "no $study"; exit 1; }
[ ! -e "$folder/pet_target/FixTagTempDir" ] || { echo "the work folder stayed"; exit 1; }
times="$(for f in $(find "$study" -type f); do /usr/bin/python3 "$fixtures" tags "$f" 00200013 00080032; done | sort -t'|' -k1n | cut -d'|' -f2 | uniq | tr '\n' ' ')"
[ "$times" = "100000.000000 100030.000000 100100.000000 " ] || { echo "the acquisition times read: $times"; exit 1; }
echo "the conversion and the PET tag batch ran from the menu"
