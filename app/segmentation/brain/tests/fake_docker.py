#!/usr/bin/python3
"""A stand-in for the Docker client in the container segmentation tests, placed first on PATH as
"docker". It appends its arguments (one JSON list a line) to $FAKE_DOCKER_ARGV and acts as the
container would:

  segmentation run ("--sid" present): reads the bind mount's source, writes into
      <source>/fsout/one/mri a conformed 1 mm 256^3 grid (LIA, as the image conforms): orig.nii,
      Seg.nii, Cereb.nii (unless $FAKE_DOCKER_SKIP names it) and hypothalamus.HypVINN.nii.gz;
      prints the lines of $FAKE_DOCKER_LOG (separated by "|") and exits with $FAKE_DOCKER_EXIT.
  conversion ("--entrypoint" present): parses --seg, --temp, --o from the "-lc" script, writes the
      labels resampled into the --temp grid (nearest neighbour through both affines, scipy) and the
      same labels as <source>/expected_<o>.npy (x fastest); exits with $FAKE_DOCKER_CONVERT_EXIT.
"""
import json
import os
import shlex
import sys

import nibabel as nib
import numpy as np
from scipy import ndimage

CONFORMED = np.array([[-1.0, 0, 0, 128.0], [0, 0, 1.0, -128.0], [0, -1.0, 0, 128.0], [0, 0, 0, 1.0]])


def labels_of(world):
    """Labels 0..40 as a function of world coordinates (mm): blocks of 6 mm inside a sphere."""
    x, y, z = world
    inside = x * x + y * y + z * z <= 70.0 ** 2
    lab = 1 + (np.floor(x / 6.0) + 3 * np.floor(y / 6.0) + 7 * np.floor(z / 6.0)).astype(np.int64) % 40
    return np.where(inside, lab, 0).astype(np.int16)


def mount_source(argv):
    mount = argv[argv.index("--mount") + 1]
    for part in mount.split(","):
        if part.startswith("source="):
            return part[len("source="):]
    sys.exit("no bind mount source")


def segment(argv):
    src = mount_source(argv)
    mri = os.path.join(src, "fsout", "one", "mri")
    os.makedirs(mri, exist_ok=True)
    skip = os.environ.get("FAKE_DOCKER_SKIP", "")
    i, j, k = np.ogrid[0:256, 0:256, 0:256]
    world = [CONFORMED[r, 0] * i + CONFORMED[r, 1] * j + CONFORMED[r, 2] * k + CONFORMED[r, 3] for r in range(3)]
    lab = labels_of(world)
    outputs = {"orig.nii": (lab > 0).astype(np.uint8) * 100, "Seg.nii": lab, "Cereb.nii": (lab % 3).astype(np.int16),
               "hypothalamus.HypVINN.nii.gz": (lab % 5).astype(np.int16)}
    for name, data in outputs.items():
        if name != skip:
            nib.save(nib.Nifti1Image(data, CONFORMED), os.path.join(mri, name))
    for line in os.environ.get("FAKE_DOCKER_LOG", "").split("|"):
        if line:
            print(line)
    sys.stdout.flush()
    return int(os.environ.get("FAKE_DOCKER_EXIT", "0"))


def convert(argv):
    src = mount_source(argv)
    words = shlex.split(argv[argv.index("-lc") + 1].split(";", 1)[1])
    opt = {words[n]: words[n + 1] for n in range(len(words) - 1) if words[n].startswith("--")}
    local = lambda p: os.path.join(src, p[len("/work/"):])
    code = int(os.environ.get("FAKE_DOCKER_CONVERT_EXIT", "0"))
    if code:
        return code
    seg = nib.load(local(opt["--seg"]))
    temp = nib.load(local(opt["--temp"]))
    shape = temp.shape[:3]
    i, j, k = np.ogrid[0:shape[0], 0:shape[1], 0:shape[2]]
    to_seg = np.linalg.inv(seg.affine) @ temp.affine
    coords = np.array([np.broadcast_to(to_seg[r, 0] * i + to_seg[r, 1] * j + to_seg[r, 2] * k + to_seg[r, 3], shape) for r in range(3)])
    out = ndimage.map_coordinates(np.asanyarray(seg.dataobj), coords, order=0, mode="constant", cval=0).astype(np.int16)
    nib.save(nib.Nifti1Image(out, temp.affine), local(opt["--o"]))
    np.save(os.path.join(src, "expected_" + os.path.basename(opt["--o"]) + ".npy"), np.ascontiguousarray(out.transpose(2, 1, 0)))
    return 0


def main():
    argv = sys.argv[1:]
    with open(os.environ["FAKE_DOCKER_ARGV"], "a") as f:
        f.write(json.dumps(argv) + "\n")
    if "--entrypoint" in argv:
        return convert(argv)
    if "--sid" in argv:
        return segment(argv)
    return 2


if __name__ == "__main__":
    sys.exit(main())
