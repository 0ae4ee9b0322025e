#!/usr/bin/env bash
# The folder batches in the real program, from the menu bar: "Parametric Map Batch Feature
# Analysis (BM3)" over a folder of two documents (two real maps, two ROIs each) shows the same table
# as the headless batch made of that folder; "Motion Correction of TWK Folder" over a folder of five
# 4D documents (one without the "whole breast" ROI) writes four documents into the target folder,
# keeps the target's other file, and reports "4 out of 5" naming the skipped file.
#   sourced by tests/support/program_test.sh with its data: <batch_test>
batch_test="$1"

fixtures="$folder/fixtures"
mkdir -p "$fixtures" "$folder/moco_target"
TWK_BATCH_FIXTURES="$fixtures" QT_QPA_PLATFORM=offscreen TWK_TEST_TMP="$folder" "$batch_test" \
  --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_WriteProgramFixture' > "$folder/fixtures.log" 2>&1 ||
  { cat "$folder/fixtures.log"; echo "the fixtures were not written"; exit 1; }
echo "keep" > "$folder/moco_target/notes.txt"
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

# The text the program showed last (UTF-16 with a byte-order mark) as UTF-8.
shown_text() {
  local file
  file="$(find "$folder" -name NotepadTempFile.txt -newer "$1" | head -n 1)"
  [ -n "$file" ] || { echo "no text was shown" >&2; exit 1; }
  /usr/bin/python3 -c 'import sys; sys.stdout.write(open(sys.argv[1], "rb").read().decode("utf-16"))' "$file"
}

touch "$folder/before_features"
cat > "$folder/features.txt" <<SCRIPT
files $fixtures/features
menu-start Dynamic Analysis/Parametric Map Batch Feature Analysis (BM3)
wait-dialog Parametric Map Batch Feature Analysis
press OK
wait-idle
expect-answers-used
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/features.txt"
shown_text "$folder/before_features" > "$folder/features_shown.txt"
cmp "$folder/features_shown.txt" "$fixtures/features_table.txt" ||
  { diff "$folder/features_shown.txt" "$fixtures/features_table.txt" | head; echo "the program's table differs"; exit 1; }

touch "$folder/before_moco"
cat > "$folder/moco.txt" <<SCRIPT
menu-start Dynamic Analysis/Motion Correction of TWK Folder
wait-dialog Specify Two Folders
type field1 $fixtures/moco_source
type field2 $folder/moco_target
press OK
wait-dialog Specify String
type field1 whole breast
press OK
wait-dialog FLEXR  Motion Correction
press OK
wait-idle
expect-documents 0
menu File/Exit
SCRIPT
program_run "$folder/moco.txt"
report="$(shown_text "$folder/before_moco")"
expected="TWK folder MOCO
4 out of 5 files were processed OK
Failed to find the whole breast layer in $fixtures/moco_source/case3.twk"
[ "$report" = "$expected" ] || { printf 'the report reads:\n%s\n' "$report"; exit 1; }
listing="$(cd "$folder/moco_target" && ls | tr '\n' ' ')"
[ "$listing" = "case1.twk case2.twk case4.twk case5.twk notes.txt " ] || { echo "the target holds: $listing"; exit 1; }
echo "the feature table and the folder motion correction ran from the menu"
