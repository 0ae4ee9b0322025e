#!/usr/bin/env bash
# The lung curve display in the real program: the breathing phantom document (written by the lung
# display test; both lungs at opacity 0, so the view shows neither colour) opened from the File menu,
# "Display Lung Curves" from the Workflows menu; a screenshot holds pixels of both lungs' colours
# (red and blue) and no green, and with "Spline" set also green; "Report" shows the report through
# the text viewer.
#   sourced by tests/support/program_test.sh with its data: <lung_display_test>

TWK_LUNG_FIXTURES="$folder/fixture" QT_QPA_PLATFORM=offscreen TWK_TEST_TMP="$folder" "$1" \
  --gtest_also_run_disabled_tests --gtest_filter='*DISABLED_WriteProgramFixture' > "$folder/fixture.log" 2>&1 ||
  { tail -n 30 "$folder/fixture.log"; echo "the phantom document was not written"; exit 1; }
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"
touch "$folder/before"

cat > "$folder/script.txt" <<SCRIPT
files $folder/fixture/lungs.twk
menu File/Open Tarnwick document
expect-documents 1
wait-idle
screenshot $folder/document.png
menu-start Workflows > Lung (MR) > Display Lung Curves
wait-dialog CDlgLungDisplay
screenshot $folder/curves.png
press Spline
screenshot $folder/spline.png
press Report
press OK
expect-no-dialog CDlgLungDisplay
wait-idle
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
/usr/bin/python3 - "$folder" <<'PY'
import os, sys
import numpy as np
from PIL import Image
folder = sys.argv[1]
def count(name, rgb):
    image = np.asarray(Image.open(os.path.join(folder, name)).convert("RGB")).astype(int)
    return int(np.all(image == rgb, axis=2).sum())
red, blue, green = (255, 0, 0), (0, 0, 255), (0, 255, 0)
before = [count("document.png", c) for c in (red, blue)]
assert max(before) < 20, ("the view shows the lungs' colours", before)
curves = [count("curves.png", c) for c in (red, blue, green)]
assert curves[0] > 50 and curves[1] > 50, ("both lungs' curves", curves)
assert curves[2] < 20, ("green before the spline", curves)
spline = count("spline.png", green)
assert spline > 50, ("the spline overlay", spline)
print("pixels: red %d blue %d, spline green %d" % (curves[0], curves[1], spline))
PY
shown="$(find "$folder" -name NotepadTempFile.txt -newer "$folder/before" | head -n 1)"
[ -n "$shown" ] || { echo "no report was shown"; exit 1; }
/usr/bin/python3 -c 'import sys; t = open(sys.argv[1], "rb").read().decode("utf-16"); assert t.startswith("[Rgt and Lft] report for lungs Samples = 81"), t[:200]' "$shown"
echo "Display Lung Curves drew both lungs and the spline in the real program and showed its report"
