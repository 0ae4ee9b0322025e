#!/usr/bin/env bash
# The CT brain atrophy batch in the real program: pydicom-written head CT studies
# (brain_study_phantoms.py ct), "CT Brain Atrophy Batch Analysis" from the Applications menu with its
# dialog filled by the script (the dialog's defaults, the program's own mask folder and log), the
# summary answered; the log equals the one the offscreen batch wrote over the same studies, and the
# five mask documents are written.
#   sourced by tests/support/program_test.sh with its data: <ct_atrophy_test> <phantom script>
#                              <program kit> <brain_study_phantoms.py>
ct_test="$1"

/usr/bin/python3 "$2" ct "$folder/ct"
TWK_CT_FIXTURES="$folder" QT_QPA_PLATFORM=offscreen TWK_TEST_TMP="$folder" "$ct_test" \
  --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_WriteProgramFixture' > "$folder/fixture.log" 2>&1 ||
  { tail -n 30 "$folder/fixture.log"; echo "the offscreen run failed"; exit 1; }
mkdir -p "$folder/Temp" "$folder/masks"
printf 'Temp Folder:=%s\nImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' "$folder/Temp" \
  > "$folder/TarnwickConfig.txt"

cat > "$folder/script.txt" <<SCRIPT
answer OK
accept-dialog CT Brain Atrophy Batch Analysis = $folder/ct/dicom 12 20 360 500 1150 6 7 0.5 1040 $folder/masks $folder/program_log.txt
menu Applications > CT > CT Brain Atrophy Batch Analysis
wait-idle
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
[ -f "$folder/program_log.txt" ] || { echo "the program wrote no log"; exit 1; }
cmp "$folder/program_log.txt" "$folder/offscreen_log.txt" ||
  { diff "$folder/program_log.txt" "$folder/offscreen_log.txt" | head; echo "the program's log differs"; exit 1; }
masks="$(ls "$folder/masks" | grep -c '_masks\.twk$' || true)"
[ "$masks" -eq 5 ] || { ls "$folder/masks"; echo "$masks mask documents"; exit 1; }
[ ! -e "$folder/Temp/TempFileRef" ] || { echo "the reference folder was left"; exit 1; }
echo "the CT atrophy batch ran from the Applications menu and wrote the offscreen run's log"
