#!/usr/bin/env bash
# The document folder batches in the real program, from the Applications menu: "Split Tarnwick
# Documents into NII folders" cancelled at its question keeps the target's files, and over two
# documents writes each case folder with its image and ROI files; "Calculate over\under segmentation error vs. Ground Truth" over two documents shows the
# same table as the headless batch made of that folder.
#   sourced by tests/support/program_test.sh with its data: <batch_test>
batch_test="$1"

fixtures="$folder/fixtures"
mkdir -p "$fixtures" "$folder/split_target"
TWK_BATCH_FIXTURES="$fixtures" QT_QPA_PLATFORM=offscreen TWK_TEST_TMP="$folder" "$batch_test" \
  --gtest_also_run_disabled_tests --gtest_filter='SegmentationErrorTable.DISABLED_WriteProgramFixture' \
  > "$folder/fixtures.log" 2>&1 || { cat "$folder/fixtures.log"; echo "the fixtures were not written"; exit 1; }
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

# Cancelled at its question the split leaves the target folder's files where they were.
mkdir -p "$folder/split_keep"
echo keep > "$folder/split_keep/keep.nii"
cat > "$folder/split_cancel.txt" <<SCRIPT
answer Cancel
menu-start Applications/Split Tarnwick Documents into NII folders
wait-dialog Specify Two Folders
type field1 $fixtures/split_source
type field2 $folder/split_keep
press OK
wait-idle
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/split_cancel.txt"
[ "$(cd "$folder/split_keep" && find . -type f | sort | tr '\n' ' ')" = "./keep.nii " ] ||
  { echo "the cancelled split changed its target"; exit 1; }

cat > "$folder/split.txt" <<SCRIPT
answer No
answer OK
menu-start Applications/Split Tarnwick Documents into NII folders
wait-dialog Specify Two Folders
type field1 $fixtures/split_source
type field2 $folder/split_target
press OK
wait-idle
expect-message 2 TWK files were successfully processed
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/split.txt"
listing="$(cd "$folder/split_target" && find . -type f | sort | tr '\n' ' ')"
expected="./case1/Img/ct.nii ./case1/ROI/core.nii ./case1/ROI/lesion.nii ./case2/Img/ct.nii ./case2/ROI/core.nii ./case2/ROI/lesion.nii "
[ "$listing" = "$expected" ] || { echo "the split wrote: $listing"; exit 1; }

# The text the program showed last (UTF-16 with a byte-order mark) as UTF-8.
shown_text() {
  local file
  file="$(find "$folder" -name NotepadTempFile.txt -newer "$1" | head -n 1)"
  [ -n "$file" ] || { echo "no text was shown" >&2; exit 1; }
  /usr/bin/python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], "rb").read().decode("utf-16"))' "$file"
}
touch "$folder/before_table"
cat > "$folder/table.txt" <<SCRIPT
files $fixtures/segerror
menu Applications/Calculate over\\under segmentation error vs. Ground Truth
wait-idle
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/table.txt"
shown_text "$folder/before_table" > "$folder/table_shown.txt"
cmp "$folder/table_shown.txt" "$fixtures/segerror_table.txt" ||
  { diff "$folder/table_shown.txt" "$fixtures/segerror_table.txt" | head; echo "the program's table differs"; exit 1; }
echo "the split and the segmentation error table ran from the menu"
