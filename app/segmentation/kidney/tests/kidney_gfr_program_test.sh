#!/usr/bin/env bash
# The case-folder GFR in the real program: the five documents of a left kidney (written by the GFR
# test from a kidney scipy simulates with GFR 40 mL/min), a volume opened so that the Workflows menu
# shows, "PALVEN3D > GFR (model JZ3C): Left kidney" from the menu with the case folder picked; the
# "PALVEN GFR Calculation" window shows the left kidney's paths, "GFR" shows the result window with
# the report, whose OK puts the report on the clipboard.
#   sourced by tests/support/program_test.sh with its data: <kidney_gfr_test>

case_folder="$folder/case"
TWK_KIDNEY_FIXTURES="$case_folder" QT_QPA_PLATFORM=offscreen TWK_TEST_TMP="$folder" "$1" \
  --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_WriteProgramFixture' > "$folder/fixture.log" 2>&1 ||
  { tail -n 30 "$folder/fixture.log"; echo "the case folder was not written"; exit 1; }
volume="$folder/slice.nii"
/usr/bin/python3 - "$volume" <<'PY'
import sys
import numpy as np
import nibabel as nib
x, y, z = np.mgrid[:32, :32, :4]
nib.save(nib.Nifti1Image((100 + 10 * ((x + y + z) % 5)).astype(np.int16), np.eye(4)), sys.argv[1])
PY
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
files $volume
menu File/Open Image
expect-documents 1
files $case_folder
menu-start Workflows > PALVEN3D > GFR (model JZ3C): Left kidney
wait-dialog CDlgPalvenGFR
expect-answers-used
press GFR
wait-dialog CDlgGfrResult
expect-label Report GFR = 
press OK
expect-clipboard GFR = 
expect-no-dialog CDlgGfrResult
press OK
expect-no-dialog CDlgPalvenGFR
wait-idle
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "the GFR window and its result window ran from the Workflows menu; OK put the report on the clipboard"
