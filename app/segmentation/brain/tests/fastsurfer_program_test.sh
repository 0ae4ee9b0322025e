#!/usr/bin/env bash
# The container segmentation in the real program: a nibabel-written T1-like head is opened and
# "FastSurfer Segmentation (95 regions)" runs from the AI\DL menu with the fake Docker client
# (fake_docker.py) first on PATH and the licence in the work folder ("fastsurfer" in the temporary
# work folder); the set gains "Seg_native", the client was called once to segment and three times to
# convert, the input written for the container is gone and the native labels are the fake's.
#   sourced by tests/support/program_test.sh with its data: <fake_docker.py>

mkdir -p "$folder/bin" "$folder/Temp/fastsurfer"
cp "$1" "$folder/bin/docker"
chmod 755 "$folder/bin/docker"
echo "licence" > "$folder/Temp/fastsurfer/license.txt"
printf 'Temp Folder:=%s\nImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' "$folder/Temp" \
  > "$folder/TarnwickConfig.txt"
volume="$folder/t1.nii"
/usr/bin/python3 - "$volume" <<'PY'
import sys
import numpy as np
import nibabel as nib
x, y, z = np.mgrid[:40, :48, :36]
data = 100 + (x + y + z) % 7 + np.where((x - 20)**2 + (y - 24)**2 + (z - 18)**2 < 150, 300, 0)
affine = np.diag([1.2, 1.1, 2.0, 1.0])
affine[:3, 3] = [-24, -26, -30]
nib.save(nib.Nifti1Image(data.astype(np.int16), affine), sys.argv[1])
PY

cat > "$folder/script.txt" <<SCRIPT
files $volume
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1
menu AI\\DL > FastSurfer Segmentation (95 regions)
wait-idle
expect-layers 2
expect-layer 1 Seg_native
expect-answers-used
set-modified
answer No
menu File/Exit
SCRIPT
export PATH="$folder/bin:$PATH" FAKE_DOCKER_ARGV="$folder/argv.jsonl"
program_run "$folder/script.txt"
/usr/bin/python3 - "$folder" <<'PY'
import json, os, sys
import numpy as np
import nibabel as nib
folder = sys.argv[1]
work = os.path.join(folder, "Temp", "fastsurfer")
calls = [json.loads(l) for l in open(os.path.join(folder, "argv.jsonl"))]
assert len(calls) == 4, len(calls)
assert "--sid" in calls[0] and all("--entrypoint" in c for c in calls[1:]), calls
assert not os.path.exists(os.path.join(work, "fs_src.nii")), "the container's input was left"
native = np.asanyarray(nib.load(os.path.join(work, "Seg_native.nii")).dataobj)
expected = np.load(os.path.join(work, "expected_Seg_native.nii.npy")).transpose(2, 1, 0)
assert native.shape == (40, 48, 36) and np.array_equal(native, expected), native.shape
print("labels:", len(np.unique(native)))
PY
echo "FastSurfer Segmentation ran from the menu with the fake client and added Seg_native"
