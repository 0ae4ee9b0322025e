#!/usr/bin/env bash
# The input documents of the build test, made from the inputs (make_inputs.py) by the real program
# under Xvfb, as a user would: open the image, save it as a Tarnwick document.
#   tests/abt/make_documents.sh [<data root>]     (default: tests/abt; the program: ./build/bin/tarnwick
#                                                 or $TARNWICK)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${1:-$here}" && pwd)"
build="${BUILD:-$here/../../build}"
program="${TARNWICK:-$build/bin/tarnwick}"
plugin="$(find "$build" -name 'libKinmodels.so' -print -quit)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/program"
cp "$program" "$work/program/tarnwick"
ln -s "$plugin" "$work/program/libKinmodels.so"
printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:740:720\n' > "$work/program/Tarnwick.ini"
rm -f "$root/TwkSaveLoad_1/Original.twk" "$root/VolLinearConversion/VolLinearConv_Int.twk" \
  "$root/VolLinearConversion/VolLinearConv_Real.twk" "$root/PET_ridges/pet_tau.twk"
rm -f "$root/Radiomics2D/KidneyINT.twk" "$root/Radiomics2D/PetFDG4D_cropped.twk"
rm -f "$root/Vol4D_PCA/V4D.twk" "$root/LungSegCurrTm3D/LungMri.twk"
lm="$root/QM24_RegistrationManual"
rm -f "$lm/Prostate_MRI_LM.vroi" "$lm/Prostate_US_LM.vroi" "$lm/MonkeyTarget_3landmarks.twk" \
  "$lm/MonkeySource_3landmarks.twk" "$lm/mprage.twk" "$lm/pet.twk" "$root/MouseHolder/MouseHolder_Coronal.twk"
# The linear conversions (coefficient, bias, low and high limits) are those verify_references.py
# checks: 1.5 x + 20 within 0..10000 on the integer image, 0.75 x - 3.5 within -100..1000000 on the real one.
cat > "$work/script.txt" <<SCRIPT
files $root/TwkSaveLoad_1/source.nii
menu File/Open Image
expect-documents 1
files $root/TwkSaveLoad_1/Original.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/VolLinearConversion/source_int.nii
menu File/Open Image
expect-documents 2
accept-dialog Linear Converison = 1.5 20 0 10000
menu Volume > Voxel Value Conversion > Linear conversion over ROI
files $root/VolLinearConversion/VolLinearConv_Int.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/VolLinearConversion/source_real.nii
menu File/Open Image
expect-documents 3
accept-dialog Linear Converison = 0.75 -3.5 -100 1000000
menu Volume > Voxel Value Conversion > Linear conversion over ROI
files $root/VolLinearConversion/VolLinearConv_Real.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/PET_ridges/pet_tau.nii
menu File/Open Image
expect-documents 4
files $root/PET_ridges/pet_tau.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/Radiomics2D/kidney_int.nii
menu File/Open Image
expect-documents 5
accept-dialog Specify signal range = 20 200
menu ROI/Threshold to ROI by Signal interval
files $root/Radiomics2D/KidneyINT.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/Radiomics2D/pet_fdg4d.nii
accept-dialog Specify Modality
menu File/Open Image
expect-documents 6
accept-dialog Specify signal range = 8000 200000
answer No
menu ROI/Threshold to ROI by Signal interval
files $root/Radiomics2D/PetFDG4D_cropped.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/Vol4D_PCA/V4D.nii
menu-start File/Open Image
wait-dialog Specify Modality
choose MR
press OK
wait-idle
expect-documents 7
files $root/Vol4D_PCA/V4D.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/LungSegCurrTm3D/LungMri.nii
menu-start File/Open Image
wait-dialog Specify Modality
choose MR
press OK
wait-idle
expect-documents 8
files $root/LungSegCurrTm3D/LungMri.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $lm/prost_MRI.img
menu File/Open Image
expect-documents 9
files $lm/prost_MRI_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/Prostate_MRI_LM.vroi
menu Vector > Save Vector ROIs
expect-answers-used
files $lm/prost_US.img
menu File/Open Image
expect-documents 10
files $lm/prost_US_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/Prostate_US_LM.vroi
menu Vector > Save Vector ROIs
expect-answers-used
files $lm/MonkeyTarget.nii
menu File/Open Image
expect-documents 11
files $lm/MonkeyTarget_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/MonkeyTarget_3landmarks.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $lm/MonkeySource.nii
menu File/Open Image
expect-documents 12
files $lm/MonkeySource_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/MonkeySource_3landmarks.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $lm/mprage.nii
menu File/Open Image
expect-documents 13
files $lm/mprage_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/mprage.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $lm/pet.nii
menu File/Open Image
expect-documents 14
files $lm/pet_list.vroi
menu Vector > Load Vector ROIs
expect-answers-used
files $lm/pet.twk
menu File/Save As Tarnwick Document
expect-answers-used
files $root/MouseHolder/MouseHolder_Coronal.nii
menu File/Open Image
expect-documents 15
files $root/MouseHolder/MouseHolder_Coronal.twk
menu File/Save As Tarnwick Document
expect-answers-used
answer No
answer No
menu File/Exit
SCRIPT
(cd "$work/program" &&
  env LD_LIBRARY_PATH="$(dirname "$program")${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" QT_QPA_PLATFORM=xcb \
    TARNWICK_SCRIPT="$work/script.txt" timeout 120 bash "$here/../support/run_in_xvfb.sh" ./tarnwick)
ls -l "$root/TwkSaveLoad_1/Original.twk" "$root/VolLinearConversion/"*.twk "$root/PET_ridges/pet_tau.twk" \
  "$root/Radiomics2D/"*.twk
ls -l "$root/Vol4D_PCA/V4D.twk" "$root/LungSegCurrTm3D/LungMri.twk" "$lm/"*_LM.vroi "$lm/"*.twk \
  "$root/MouseHolder/MouseHolder_Coronal.twk"
# The dynamic group's case documents, among them DIDU/M0_SignalMeasurements/BP.twk, which the core
# dialogs' test also opens.
bash "$here/make_dynamic_documents.sh" "$root"
# The registration group's documents (registration_inputs.py lists them).
bash "$here/make_registration_documents.sh" "$root"
