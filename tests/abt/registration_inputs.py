"""The inputs of the build test's registration group, computed in numpy from scenes with known motion.

Every image is a scene sampled at its voxels: smooth organs (ellipsoids with soft edges), texture
blobs and bright markers, all defined in millimetres, so that a moved or warped copy is the same
scene sampled through the known motion (no resampling of another image). The markers sit in the
air near the corners of the field of view, away from anything that changes between time points;
verify_references.py finds them in the references (intensity centroids), fits the rigid motion
that the registration left between them and the target's, and measures it at the corners of the
box of the ROI that the test registers within (truth.npz holds both sets of points).

make_inputs.py calls write_all(root); per test folder this module writes
    the layer images (".im": voxel kind, modality, orientation, image positions and dynamic
        records kept), the landmark lists and transform files the tests read, DICOM files where a
        test needs DICOM headers (the mosaic), and <folder>/truth.npz: what the checks compare with;
    registration_documents.txt (root): one line per input document, "<folder> <document> <layer
        source>...", from which make_registration_documents.sh makes the documents with
        build/bin/twk_abt_document.

Folders (the data-tree names of the tests):
    RegWithInitTransform/           knee pair, femur ROI, landmark transform file KneeLandmarks.vtf
    PALVEN3D/Kidney4Dreg/           4D kidney study with its right-kidney ROI
    MosaicReg/                      DTI mosaic (DICOM, 3 x 3 tiles) and the kidney's outlines
    FDG_MOCO/                       two-frame FDG PET with its brain mask
    PetWorkflow/RegisterPET4DtoMR4D_NoROIs/   a 4D PET and an MR study of one head
    Workflow_BreastLesion/          T1 anatomy with its lesion ROI and a diffusion EPI over b-values
    FLEXR_Jacobian/                head pair under a smooth warp
    FLEXR/CTLUNG/                   expiration and inspiration lung CT with paired landmarks
    FLEXR/MCSEG/                    4D lung MR breathing, with the right lung of its first time point
    FLEXR/NeckMotionCorrection/     DCE neck series of 38 time points moving between frames
"""
import os

import numpy as np

from twkfile import write_im

ROI, INTEGER, REAL = 1, 4, 5
CT, MR, PET = 0, 1, 2
DYN_TIME, DYN_BVALUE = 0, 3


# ---------------------------------------------------------------- files

def write_vtf(path, kind, matrix, source_shape, source_spacing, target_shape, target_spacing):
    """A ".vtf" transform file (platform/basalt/registration/TransformFiles.h) of a 4 x 4 index
    matrix (target voxel -> source voxel)."""
    lines = ["Tarnwick volume transform 1", "type %d" % kind, "degree 1", "timepoints 1",
             "source %d %d %d 1 %s" % (tuple(source_shape) + (" ".join("%.17g" % s for s in source_spacing),)),
             "target %d %d %d 1 %s" % (tuple(target_shape) + (" ".join("%.17g" % s for s in target_spacing),)),
             "coefficients 16"]
    lines += [" ".join("%.17g" % v for v in row) for row in matrix]
    lines.append("end")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def write_vroi_list(path, points):
    """Landmarks (voxel indices x, y, z) as a vector-ROI file, labelled LM01, LM02, ...: each a box
    two voxels wide whose centre less half a voxel is the landmark (as the program reads it)."""
    lines = ["Number of ROIs=%d" % len(points)]
    for k, p in enumerate(points):
        lines += ["Roi Label=LM%02d" % (k + 1), "color=65280", "t0=0", "t1=0"]
        for axis, c in zip("xyz", p):
            lines += ["%s0=%.6f" % (axis, c - 0.5), "%s1=%.6f" % (axis, c + 1.5)]
    with open(path, "wb") as f:
        f.write("".join(line + "\n" for line in lines).encode("utf-16-le"))


# ---------------------------------------------------------------- scenes

class Grid:
    """A voxel grid placed in patient millimetres (axial: x, y, z along the axes)."""

    def __init__(self, shape, spacing, origin=(0.0, 0.0, 0.0)):
        self.shape, self.spacing, self.origin = tuple(shape), np.asarray(spacing, float), np.asarray(origin, float)

    def points(self):
        """The patient coordinates of every voxel centre, (x, y, z, 3)."""
        axes = [o + s * np.arange(n) for o, s, n in zip(self.origin, self.spacing, self.shape)]
        return np.stack(np.meshgrid(*axes, indexing="ij"), -1)

    def index_of(self, mm):
        return (np.asarray(mm) - self.origin) / self.spacing

    def mm_of(self, index):
        return self.origin + np.asarray(index) * self.spacing

    def positions(self):
        return [tuple(self.origin + np.array([0.0, 0.0, k * self.spacing[2]])) for k in range(self.shape[2])]

    def centre(self):
        return self.origin + (np.array(self.shape) - 1) / 2.0 * self.spacing


def sigmoid(v):
    return 0.5 * (1.0 + np.tanh(0.5 * v))


def ellipsoid(centre, radii, value, edge=0.8):
    return ("ellipsoid", np.asarray(centre, float), np.asarray(radii, float), float(value), float(edge))


def blob(centre, sigma, value):
    return ("blob", np.asarray(centre, float), np.asarray(sigma, float) * np.ones(3), float(value))


def evaluate(scene, pts):
    """The scene's value at the points (..., 3) in mm."""
    out = np.zeros(pts.shape[:-1])
    for item in scene:
        if item[0] == "ellipsoid":
            _, c, r, v, e = item
            q = np.sqrt((((pts - c) / r) ** 2).sum(-1))
            out += v * sigmoid((1.0 - q) * r.min() / e)
        else:
            _, c, s, v = item
            out += v * np.exp(-0.5 * (((pts - c) / s) ** 2).sum(-1))
    return out


def inside(item, pts):
    """Whether the points lie in an ellipsoid of the scene (its ROI)."""
    _, c, r = item[:3]
    return (((pts - c) / r) ** 2).sum(-1) <= 1.0


def texture(rng, centre, radii, count, sigma=(1.6, 3.0), amplitude=250.0):
    """Blobs of random size and sign inside an ellipsoid: structure for the measures."""
    items = []
    while len(items) < count:
        p = rng.uniform(-1, 1, 3)
        if (p ** 2).sum() > 0.8:
            continue
        items.append(blob(np.asarray(centre) + p * np.asarray(radii), rng.uniform(*sigma),
                          amplitude * rng.choice([-1.0, 1.0]) * rng.uniform(0.5, 1.0)))
    return items


def box_corners(mask, grid):
    """The eight corners (mm) of the bounding box of a mask's voxels."""
    where = np.argwhere(mask)
    low, high = where.min(0), where.max(0)
    corners = [[(low, high)[(k >> a) & 1][a] for a in range(3)] for k in range(8)]
    return np.array([grid.mm_of(c) for c in corners])


def markers(points, grid, value=1400.0):
    """Bright markers at the points (mm), about one voxel wide on every axis."""
    return [("blob", np.asarray(p, float), 0.9 * grid.spacing, float(value)) for p in points]


def fov_corners(grid, inset):
    """The eight corners (mm) of the grid's field of view moved inwards by inset (mm per axis):
    where the markers go, in the air about the body, away from anything that changes over time."""
    low = grid.origin + np.asarray(inset, float)
    high = grid.mm_of(np.array(grid.shape) - 1) - np.asarray(inset, float)
    return np.array([[(low, high)[(k >> a) & 1][a] for a in range(3)] for k in range(8)])


def rotation(degrees):
    """The rotation of three angles (degrees about x, y, z)."""
    ax, ay, az = np.radians(degrees)
    rx = np.array([[1, 0, 0], [0, np.cos(ax), -np.sin(ax)], [0, np.sin(ax), np.cos(ax)]])
    ry = np.array([[np.cos(ay), 0, np.sin(ay)], [0, 1, 0], [-np.sin(ay), 0, np.cos(ay)]])
    rz = np.array([[np.cos(az), -np.sin(az), 0], [np.sin(az), np.cos(az), 0], [0, 0, 1]])
    return rz @ ry @ rx


def rigid(degrees, shift, about):
    """A rigid motion of the patient (mm -> mm) as (R, t): x -> R x + t, turning about a point."""
    r = rotation(degrees)
    about = np.asarray(about, float)
    return r, about + np.asarray(shift, float) - r @ about


def moved(pts, motion):
    """The scene points seen at pts after the motion: the motion's inverse applied to pts."""
    r, t = motion
    return (pts - t) @ r   # R^T (p - t), row vectors


def sample(scene, grid, motion=None, warp=None, noise=0.0, rng=None, clip=(0, 4000), kind=INTEGER):
    """The scene sampled on the grid, seen through a rigid motion or a warp (a function of mm
    points giving the scene points), with seeded noise; integers rounded and clipped."""
    pts = grid.points()
    if motion is not None:
        pts = moved(pts, motion)
    if warp is not None:
        pts = warp(pts)
    image = evaluate(scene, pts)
    if noise:
        image = image + rng.normal(0, noise, image.shape)
    if kind == REAL:
        return image
    return np.clip(np.round(image), *clip).astype(np.int64)


def motion_matrix(motion):
    """A rigid motion (R, t) as a 4 x 4 matrix of patient millimetres."""
    m = np.eye(4)
    m[:3, :3], m[:3, 3] = motion
    return m


def index_matrix(motion, target, source):
    """The 4 x 4 matrix of target voxel indices to source voxel indices of a rigid patient motion
    (a target point p shows the scene point that the source has at R p + t)."""
    r, t = motion
    m = np.eye(4)
    m[:3, :3] = np.diag(1.0 / source.spacing) @ r @ np.diag(target.spacing)
    m[:3, 3] = (r @ target.origin + t - source.origin) / source.spacing
    return m


def invert_warp(forward, pts, steps=30):
    """The points y with forward(y) = pts (a smooth warp close to the identity), by fixed-point
    iteration y <- y - (forward(y) - pts)."""
    y = pts.copy()
    for _ in range(steps):
        y = y - (forward(y) - pts)
    return y


def bumps(items):
    """A smooth displacement field (mm -> mm): a sum of Gaussian bumps (centre, sigma, vector)."""
    def field(pts):
        out = np.zeros_like(pts)
        for c, s, v in items:
            g = np.exp(-0.5 * (((pts - np.asarray(c)) / s) ** 2).sum(-1))
            out += g[..., None] * np.asarray(v, float)
        return out
    return field


def jacobian_det(func, pts, h=0.01):
    """det of the derivative of a map (mm -> mm) at the points, by central differences."""
    columns = []
    for a in range(3):
        e = np.zeros(3)
        e[a] = h
        columns.append((func(pts + e) - func(pts - e)) / (2 * h))
    return np.linalg.det(np.stack(columns, -1))


def listing_line(folder, document, *layers, vroi=None):
    words = [folder, document] + list(layers)
    if vroi:
        words += ["--vroi", vroi]
    return " ".join(words)


# ---------------------------------------------------------------- the tests' inputs

def write_init_transform(root, rng):
    """AutoFocus from an initial transform: a knee (femur with its ROI) and the same knee moved
    rigidly beyond the test's search ranges (6.5 mm along x, 4 degrees about z, where it searches 5
    mm and 3 degrees); KneeLandmarks.vtf is the rigid fit to ten femur landmarks read with about
    half a millimetre of error, so that the search starts near and has to finish the alignment."""
    folder = "RegWithInitTransform"
    path = os.path.join(root, folder)
    grid = Grid((56, 56, 22), (0.9, 0.9, 2.0))
    c = grid.centre()
    femur = ellipsoid(c + [0, -1, 0], (8.5, 7.5, 11), 320)
    scene = [ellipsoid(c, (13.5, 13.5, 30), 240), femur, ellipsoid(c + [4, -4, -6], (4.5, 4, 5), 260)]
    scene += texture(rng, femur[1], femur[2], 28, amplitude=260)
    roi = inside(femur, grid.points())
    corners = box_corners(roi, grid)
    spots = fov_corners(grid, (11.0, 11.0, 8.0))
    scene += markers(spots, grid)
    motion = rigid((1.5, -1.0, 4.0), (6.5, -3.5, 2.5), c)
    target = sample(scene, grid, noise=3, rng=rng)
    source = sample(scene, grid, motion=motion, noise=3, rng=rng)
    write_im(os.path.join(path, "KneeTarget_image.im"), target, grid.spacing)
    write_im(os.path.join(path, "KneeTarget_femur.im"), roi, grid.spacing, kind=ROI)
    write_im(os.path.join(path, "KneeSource_image.im"), source, grid.spacing)
    # Landmarks in the femur (mm), read on the source with an error; the rigid fit (Kabsch).
    marks = femur[1] + rng.uniform(-0.7, 0.7, (10, 3)) * femur[2]
    r, t = motion
    read = marks @ r.T + t + rng.normal(0, 0.5, marks.shape)
    pc, qc = marks.mean(0), read.mean(0)
    u, _, vt = np.linalg.svd((marks - pc).T @ (read - qc))
    fit_r = vt.T @ np.diag([1, 1, np.sign(np.linalg.det(vt.T @ u.T))]) @ u.T
    fit = (fit_r, qc - fit_r @ pc)
    write_vtf(os.path.join(path, "KneeLandmarks.vtf"), 1, index_matrix(fit, grid, grid), grid.shape,
              grid.spacing, grid.shape, grid.spacing)
    np.savez(os.path.join(path, "truth.npz"), corners=corners, markers=spots, spacing=grid.spacing, origin=grid.origin,
             motions=np.array([motion_matrix(motion)]))
    return [listing_line(folder, "KneeTarget.twk", "KneeTarget_image.im", "KneeTarget_femur.im"),
            listing_line(folder, "KneeSource.twk", "KneeSource_image.im")]


KIDNEY_MOTION = [((0, 0, 0), (0, 0, 0)), ((0, 0, 1.0), (0.8, 4.5, 1.0)), ((0, 0, -1.5), (-0.6, 7.0, 1.8)),
                 ((0, 0, 0.5), (0.5, 2.5, -1.0)), ((0, 0, 1.2), (1.2, 5.5, 0.6))]


def write_kidney4d(root, rng):
    """A 4D kidney study: five time points of a right kidney taking up contrast that moves with
    breathing (up to 7 mm head to feet, a degree or so in the plane); the ROI is the kidney of the
    first time point."""
    folder = "PALVEN3D/Kidney4Dreg"
    path = os.path.join(root, folder)
    grid = Grid((40, 34, 14), (1.6, 1.6, 2.0))
    c = grid.centre()
    kidney = ellipsoid(c + [-6, 0, 0], (10, 13, 9), 1)
    medulla = ellipsoid(kidney[1], (5, 8, 5), 1)
    roi = inside(kidney, grid.points())
    corners = box_corners(roi, grid)
    spots = fov_corners(grid, (8.0, 13.0, 6.0))
    structure = texture(rng, kidney[1], kidney[2], 30, sigma=(1.6, 2.6), amplitude=200)
    frames, motions = [], []
    for t, (degrees, shift) in enumerate(KIDNEY_MOTION):
        motions.append(motion_matrix(rigid(degrees, shift, kidney[1])))
        # The kidney takes up contrast as a whole: its pattern stays, its signal rises by 40 %.
        uptake = 1.0 + 0.4 * min(t, 2) / 2.0
        scene = [ellipsoid(c, (24, 18, 40), 180), ellipsoid(c + [13, 3, 0], (9, 11, 12), 140),
                 kidney[:3] + (300 * uptake,) + kidney[4:], medulla[:3] + (120 * uptake,) + medulla[4:]]
        scene += [b[:3] + (b[3] * uptake,) for b in structure] + markers(spots, grid)
        frames.append(sample(scene, grid, motion=rigid(degrees, shift, kidney[1]), noise=4, rng=rng))
    data = np.stack(frames, -1)
    write_im(os.path.join(path, "KidneyDCE4D_data.im"), data, grid.spacing,
             dyn=[{"time": 20.0 * t, "timeEnd": 20.0 * t} for t in range(data.shape[3])])
    write_im(os.path.join(path, "KidneyDCE4D_rightkidney.im"), roi, grid.spacing, kind=ROI)
    np.savez(os.path.join(path, "truth.npz"), corners=corners, markers=spots, spacing=grid.spacing, origin=grid.origin,
             motions=np.array(motions))
    # The reference lies in the subfolder "Results".
    os.makedirs(os.path.join(path, "Results"), exist_ok=True)
    return [listing_line(folder, "KidneyDCE4D.twk", "KidneyDCE4D_data.im", "KidneyDCE4D_rightkidney.im")]


MOSAIC_TILE, MOSAIC_SLICES, MOSAIC_TIMES, MOSAIC_SPACING = 32, 9, 6, 2.0


def mosaic_shifts(rng):
    """The in-slice shift (pixels x, y) of every time point and slice; none at the first."""
    shifts = rng.uniform(-2.0, 2.0, (MOSAIC_TIMES, MOSAIC_SLICES, 2)).round(2)
    shifts[0] = 0
    return shifts


def write_mosaic(root, rng):
    """An in-slice DTI mosaic of a kidney: six acquisitions (b = 0 and five directions at 800) of
    nine slices tiled 3 x 3, each slice of each acquisition shifted in its plane by a known amount;
    the kidney's outlines on the first acquisition are the ROI, four markers lie in the air at the
    corners of every tile. Written as DICOM mosaics (the program reads the number of tiles from the
    header) and the ROI as an image."""
    import dicom_series as ds_
    from scipy import ndimage
    folder = "MosaicReg"
    path = os.path.join(root, folder)
    os.makedirs(path, exist_ok=True)
    n, side, tiles = MOSAIC_TILE, 3, MOSAIC_SLICES
    shifts = mosaic_shifts(rng)
    y, x = np.mgrid[0:n, 0:n].astype(float) * MOSAIC_SPACING
    pts2 = np.stack([x, y, np.zeros_like(x)], -1)
    c = np.array([(n - 1) / 2.0 * MOSAIC_SPACING, (n - 1) / 2.0 * MOSAIC_SPACING, 0])
    slice_scenes, outlines, spots, boxes = [], [], [], []
    for s in range(tiles):
        radii = np.array([14 + 2 * np.sin(s), 20 - abs(s - 4), 50.0])
        kidney = ellipsoid(c + [-3, 1, 0], radii, 1)
        medulla = ellipsoid(kidney[1] + [-2, 0, 0], radii * [0.5, 0.6, 1], 1)
        hilum = ellipsoid(kidney[1] + [radii[0] * 0.75, 2, 0], (4, 5, 50), 1)
        blobs = texture(rng, kidney[1] * [1, 1, 0], radii * [1, 1, 0.01], 18, sigma=(1.8, 2.6), amplitude=260)
        spot = [c + [dx, dy, 0] for dx in (-21, 21) for dy in (-21, 21)]
        slice_scenes.append((kidney, medulla, hilum, blobs, spot))
        mask = inside(kidney, pts2)
        outlines.append(mask & ~ndimage.binary_erosion(mask))
        spots.append(spot)
        rows, columns = np.nonzero(mask)
        boxes.append([[x, y] for x in (columns.min(), columns.max()) for y in (rows.min(), rows.max())])
    scale = [1.0, 0.55, 0.5, 0.62, 0.52, 0.58]
    mosaics = []
    for t in range(MOSAIC_TIMES):
        image = np.zeros((n * side, n * side))
        for s in range(tiles):
            kidney, medulla, hilum, blobs, spot = slice_scenes[s]
            scene = [ellipsoid(c, (24, 24, 60), 150 * scale[t] + 40),
                     kidney[:3] + (520 * scale[t],) + kidney[4:], medulla[:3] + (-200 * scale[t],) + medulla[4:],
                     hilum[:3] + (-380 * scale[t],) + hilum[4:]]
            scene += [b[:3] + (b[3] * scale[t],) for b in blobs]
            scene += [("blob", p, np.array([1.8, 1.8, 1.0]), 1200.0) for p in spot]
            shift = np.array([shifts[t, s, 0], shifts[t, s, 1], 0]) * MOSAIC_SPACING
            tile = evaluate(scene, pts2 - shift) + rng.normal(0, 3, (n, n))
            r0, c0 = (s // side) * n, (s % side) * n
            image[r0:r0 + n, c0:c0 + n] = tile   # rows y, columns x
        mosaics.append(np.clip(np.round(image), 0, 4000).astype(np.int32))
    for t, image in enumerate(mosaics):
        d = ds_.dataset(ds_.MR, "MR", "mosaic", "dti", 9, "DTI mosaic", t + 1, ("mosaic", t))
        ds_.place(d, [-(n * side) / 2.0 * MOSAIC_SPACING + (side - 1) * n / 2.0 * MOSAIC_SPACING,
                      -(n * side) / 2.0 * MOSAIC_SPACING + (side - 1) * n / 2.0 * MOSAIC_SPACING, -16.0],
                  spacing=(MOSAIC_SPACING, MOSAIC_SPACING), thickness=4.0)
        d.SpacingBetweenSlices = 4.0
        d.ImageType = ["ORIGINAL", "PRIMARY", "DIFFUSION", "NONE", "MOSAIC"]
        d.AcquisitionTime = "1040%02d.000000" % t
        d.ContentTime = d.AcquisitionTime
        d.TemporalPositionIdentifier = t + 1
        d.NumberOfTemporalPositions = MOSAIC_TIMES
        d.TriggerTime = 5000.0 * t
        d.RepetitionTime = 4000
        d.EchoTime = 70
        block = d.private_block(0x0019, "SIEMENS MR HEADER", create=True)
        block.add_new(0x0A, "US", tiles)
        ds_.pixels(d, image)
        ds_.save(d, os.path.join(path, "dicom", "DTI_%04d.dcm" % (t + 1)))
    roi = np.zeros((n * side, n * side), bool)
    for s in range(tiles):
        r0, c0 = (s // side) * n, (s % side) * n
        roi[r0:r0 + n, c0:c0 + n] = outlines[s]
    write_im(os.path.join(path, "KidneyMosaicDti_outlines.im"), roi.T[:, :, None], (MOSAIC_SPACING, MOSAIC_SPACING, 4.0),
             kind=ROI)
    np.savez(os.path.join(path, "truth.npz"), shifts=shifts, spots=np.array(spots)[:, :, :2] / MOSAIC_SPACING,
             corners=np.array(boxes, float), tile=n, side=side, tiles=tiles)
    return [listing_line(folder, "KidneyMosaicDti.twk", "--dicom", "dicom/DTI_0001.dcm", "KidneyMosaicDti_outlines.im")]


def write_fdg(root, rng):
    """Two frames of a brain FDG PET, the second moved rigidly (4 degrees, 4.7 mm), with the brain
    mask as the ROI."""
    folder = "FDG_MOCO"
    path = os.path.join(root, folder)
    grid = Grid((36, 36, 16), (2.5, 2.5, 2.5))
    c = grid.centre()
    brain = ellipsoid(c, (28, 33, 14), 500)
    scene = [ellipsoid(c, (34, 38, 22), 150), brain, ellipsoid(c, (22, 27, 10), 400),
             ellipsoid(c + [0, -3, 0], (5, 11, 5), -500)]
    scene += texture(rng, c, (24, 29, 11), 24, sigma=(2.5, 4.0), amplitude=300)
    roi = inside(brain, grid.points())
    corners = box_corners(roi, grid)
    spots = fov_corners(grid, (12.0, 12.0, 8.0))
    scene += markers(spots, grid, value=2500)
    motion = rigid((0, 2.0, 4.0), (3.5, -2.5, 2.0), c)
    frames = [sample(scene, grid, noise=6, rng=rng), sample(scene, grid, motion=motion, noise=6, rng=rng)]
    write_im(os.path.join(path, "FDG_2tms_data.im"), np.stack(frames, -1), grid.spacing, modality=PET,
             dyn=[{"time": 1800.0 + 300 * t, "timeEnd": 2100.0 + 300 * t} for t in range(2)])
    write_im(os.path.join(path, "FDG_2tms_brainmask.im"), roi, grid.spacing, kind=ROI, modality=PET)
    np.savez(os.path.join(path, "truth.npz"), corners=corners, markers=spots, spacing=grid.spacing, origin=grid.origin,
             motions=np.array([np.eye(4), motion_matrix(motion)]))
    return [listing_line(folder, "FDG_2tms.twk", "FDG_2tms_data.im", "FDG_2tms_brainmask.im")]


def head_scene(rng, c, scale=1.0):
    """A head: scalp, skull, grey and white matter, ventricles (MR T1 contrast)."""
    scene = [ellipsoid(c, np.array([36, 42, 30]) * scale, 260), ellipsoid(c, np.array([33, 39, 27]) * scale, -230),
             ellipsoid(c, np.array([30, 36, 24]) * scale, 520), ellipsoid(c, np.array([24, 30, 18]) * scale, 200),
             ellipsoid(c + [-5, -4, 2], np.array([3, 9, 5]) * scale, -560),
             ellipsoid(c + [5, -4, 2], np.array([3, 9, 5]) * scale, -560)]
    return scene


def write_pet_mr(root, rng):
    """A head's MR (a 3D T1 and a dynamic series of two time points) and its PET (two frames), one
    patient frame; the PET was taken with the head moved by 3 degrees and 3.5 mm."""
    folder = "PetWorkflow/RegisterPET4DtoMR4D_NoROIs"
    path = os.path.join(root, folder)
    mr_grid = Grid((40, 46, 28), (2.0, 2.0, 2.0), (-39.0, -45.0, -27.0))
    pet_grid = Grid((28, 32, 18), (3.0, 3.0, 3.0), (-40.5, -46.5, -25.5))
    c = np.array([0.0, 0.0, 0.0])
    mr = head_scene(rng, c)
    mr += texture(rng, c, (22, 28, 16), 14, sigma=(2.5, 3.5), amplitude=120)
    brain = ellipsoid(c, (30, 36, 24), 1)
    pet = [ellipsoid(c, (36, 42, 30), 60), ellipsoid(c, (30, 36, 24), 900), ellipsoid(c, (24, 30, 18), -500),
           ellipsoid(c + [-5, -4, 2], (3, 9, 5), -300), ellipsoid(c + [5, -4, 2], (3, 9, 5), -300)]
    pet += texture(rng, c, (26, 32, 20), 10, sigma=(3.0, 4.0), amplitude=150)
    motion = rigid((0, 1.0, 3.0), (2.5, -2.0, 1.5), c)
    t1 = sample(mr, mr_grid, noise=4, rng=rng)
    dynamic = np.stack([sample(mr, mr_grid, noise=4, rng=rng), sample(mr, mr_grid, noise=4, rng=rng) + 40], -1)
    frames = np.stack([sample(pet, pet_grid, motion=motion, noise=8, rng=rng),
                       np.clip(np.round(sample(pet, pet_grid, motion=motion, noise=8, rng=rng) * 1.15), 0, 4000)], -1)
    write_im(os.path.join(path, "MR-4D_t1-t2_T1.im"), t1, mr_grid.spacing, positions=mr_grid.positions())
    write_im(os.path.join(path, "MR-4D_t1-t2_dynamic.im"), dynamic, mr_grid.spacing, positions=mr_grid.positions(),
             dyn=[{"time": 60.0 * t, "timeEnd": 60.0 * t} for t in range(2)])
    write_im(os.path.join(path, "PT-4D_t37-t38_data.im"), frames, pet_grid.spacing, modality=PET,
             positions=pet_grid.positions(), dyn=[{"time": 3600.0 + 300 * t, "timeEnd": 3900.0 + 300 * t}
                                                  for t in range(2)])
    np.savez(os.path.join(path, "truth.npz"), brain_centre=brain[1], brain_radii=brain[2],
             rotation=motion[0], translation=motion[1])
    return [listing_line(folder, "MR-4D_t1-t2.twk", "MR-4D_t1-t2_T1.im", "MR-4D_t1-t2_dynamic.im"),
            listing_line(folder, "PT-4D_t37-t38.twk", "PT-4D_t37-t38_data.im")]


def write_breast(root, rng):
    """A breast lesion: the T1 anatomy with the lesion's ROI, and a diffusion EPI (b = 0, 400, 800
    s/mm2) of coarser voxels over the same region, taken with the breast moved by 3.5 mm."""
    folder = "Workflow_BreastLesion"
    path = os.path.join(root, folder)
    anatomy = Grid((48, 40, 16), (1.0, 1.0, 2.5), (-23.5, -19.5, -18.75))
    epi = Grid((24, 20, 8), (2.0, 2.0, 5.0), (-23.0, -19.0, -17.5))
    c = np.array([0.0, 0.0, 0.0])
    lesion = ellipsoid(c + [3, -2, 1], (5.5, 5.0, 5.0), 1)
    glands = texture(rng, c, (16, 14, 12), 14, sigma=(2.0, 3.5), amplitude=1)
    t1 = [ellipsoid(c, (40, 40, 40), 650), lesion[:3] + (-250,) + lesion[4:]]
    t1 += [g[:3] + (-abs(g[3]) * 280,) for g in glands]
    motion = rigid((0, 0, 0), (2.0, -2.8, 1.0), c)
    bvalues = [0.0, 400.0, 800.0]
    frames = []
    for b in bvalues:
        scene = [ellipsoid(c, (40, 40, 40), 90), lesion[:3] + (700 * np.exp(-b * 0.8e-3),) + lesion[4:]]
        scene += [g[:3] + (abs(g[3]) * 420 * np.exp(-b * 1.9e-3),) for g in glands]
        frames.append(sample(scene, epi, motion=motion, noise=3, rng=rng))
    roi = inside(lesion, anatomy.points())
    write_im(os.path.join(path, "V_wRoi_T1.im"), sample(t1, anatomy, noise=4, rng=rng), anatomy.spacing,
             positions=anatomy.positions())
    write_im(os.path.join(path, "V_wRoi_lesion.im"), roi, anatomy.spacing, kind=ROI, positions=anatomy.positions())
    write_im(os.path.join(path, "EPI_dwi.im"), np.stack(frames, -1), epi.spacing, positions=epi.positions(),
             dyn=[{"bValue": b} for b in bvalues], dyndim=DYN_BVALUE)
    np.savez(os.path.join(path, "truth.npz"), lesion=lesion[1], rotation=motion[0], translation=motion[1])
    return [listing_line(folder, "V_wRoi.twk", "V_wRoi_T1.im", "V_wRoi_lesion.im"),
            listing_line(folder, "EPI.twk", "EPI_dwi.im")]


JACOBIAN_BUMPS = [((-8.0, 6.0, 2.0), 11.0, (3.0, -1.5, 1.0)), ((9.0, -7.0, -3.0), 10.0, (-2.0, 2.5, 0.5)),
                  ((2.0, 12.0, 6.0), 9.0, (1.0, 1.5, -2.0))]


def write_flexr_jacobian(root, rng):
    """A head and the same head under a smooth warp of three bumps (up to about 3.5 mm): the source
    shows at y the scene point y + w(y). The target carries the head ROI."""
    folder = "FLEXR_Jacobian"
    path = os.path.join(root, folder)
    grid = Grid((36, 40, 22), (2.2, 2.2, 2.2), (-38.5, -42.9, -23.1))
    c = np.zeros(3)
    scene = head_scene(rng, c) + texture(rng, c, (24, 30, 18), 40, sigma=(2.0, 3.5), amplitude=200)
    w = bumps(JACOBIAN_BUMPS)
    target = sample(scene, grid, noise=3, rng=rng)
    source = sample(scene, grid, warp=lambda p: p + w(p), noise=3, rng=rng)
    roi = inside(ellipsoid(c, (36, 42, 30), 1), grid.points())
    write_im(os.path.join(path, "Target_image.im"), target, grid.spacing, positions=grid.positions())
    write_im(os.path.join(path, "Target_head.im"), roi, grid.spacing, kind=ROI, positions=grid.positions())
    write_im(os.path.join(path, "Source_image.im"), source, grid.spacing, positions=grid.positions())
    return [listing_line(folder, "Source.twk", "Source_image.im"),
            listing_line(folder, "Target.twk", "Target_image.im", "Target_head.im")]


def flexr_jacobian_truth(root):
    """The target grid's target-to-source map (mm) of the Jacobian case and its Jacobian
    determinant: phi = (y -> y + w(y))^-1."""
    grid = Grid((36, 40, 22), (2.2, 2.2, 2.2), (-38.5, -42.9, -23.1))
    w = bumps(JACOBIAN_BUMPS)
    pts = grid.points()
    phi = invert_warp(lambda y: y + w(y), pts)
    det = 1.0 / jacobian_det(lambda y: y + w(y), phi)
    return grid, phi, det


def lung_warp(amplitude, lateral, centre):
    """Breathing (mm -> mm): the lung bases move towards the feet by up to amplitude and the lungs
    widen by up to lateral, smoothly, more at the base; gives the scene point of an inspiration
    point seen in expiration."""
    centre = np.asarray(centre, float)

    def w(p):
        rel = p - centre
        g = np.exp(-0.5 * ((rel[..., 2] + 30.0) / 28.0) ** 2) * np.exp(-0.5 * ((rel[..., 0] ** 2 + rel[..., 1] ** 2)
                                                                             / 60.0 ** 2))
        out = np.zeros_like(p)
        out[..., 2] = -amplitude * g
        out[..., 0] = lateral * np.tanh(rel[..., 0] / 40.0) * g
        out[..., 1] = 0.5 * lateral * np.tanh(rel[..., 1] / 40.0) * g
        return out
    return w


CT_GRID = ((44, 36, 26), (3.5, 3.5, 4.0), (-75.25, -61.25, -50.0))


def lung_scene(rng, c):
    """A chest CT in unsigned values (HU + 1024): body, two lungs with vessels, the spine."""
    left, right = ellipsoid(c + [-33, 0, 4], (24, 30, 40), 1), ellipsoid(c + [33, 0, 4], (24, 30, 40), 1)
    scene = [ellipsoid(c, (72, 58, 70), 1064), ellipsoid(c + [0, 36, 0], (9, 9, 80), 400)]
    scene += [l[:3] + (-890,) + l[4:] for l in (left, right)]
    vessels = []
    for lung in (left, right):
        vessels += texture(rng, lung[1], lung[2], 26, sigma=(2.6, 4.0), amplitude=1)
    scene += [v[:3] + (700 * abs(v[3]),) for v in vessels]
    return scene, (left, right), vessels


def write_flexr_ctlung(root, rng):
    """Lung CT at expiration (source) and inspiration (target), each with its lung ROI and 20
    landmarks at vessels paired by label: the inspiration point p is the expiration's phi(p)."""
    folder = "FLEXR/CTLUNG"
    path = os.path.join(root, folder)
    grid = Grid(*CT_GRID)
    c = np.zeros(3)
    scene, lungs, vessels = lung_scene(rng, c)
    w = lung_warp(9.0, 3.0, c)
    target = sample(scene, grid, noise=6, rng=rng)
    source = sample(scene, grid, warp=lambda p: p + w(p), noise=6, rng=rng)
    pts = grid.points()
    roi_t = inside(lungs[0], pts) | inside(lungs[1], pts)
    warped = pts + w(pts)
    roi_s = inside(lungs[0], warped) | inside(lungs[1], warped)
    picks = rng.choice(len(vessels), 20, replace=False)
    target_marks = np.round(grid.index_of(np.array([vessels[k][1] for k in picks])), 1)
    phi = invert_warp(lambda y: y + w(y), grid.mm_of(target_marks))
    source_marks = np.round(grid.index_of(phi), 1)
    write_im(os.path.join(path, "CT_Inspiration_image.im"), target, grid.spacing, modality=CT,
             positions=grid.positions())
    write_im(os.path.join(path, "CT_Inspiration_lungs.im"), roi_t, grid.spacing, kind=ROI, modality=CT,
             positions=grid.positions())
    write_im(os.path.join(path, "CT_Expiration_image.im"), source, grid.spacing, modality=CT,
             positions=grid.positions())
    write_im(os.path.join(path, "CT_Expiration_lungs.im"), roi_s, grid.spacing, kind=ROI, modality=CT,
             positions=grid.positions())
    write_vroi_list(os.path.join(path, "CT_Inspiration_list.vroi"), target_marks)
    write_vroi_list(os.path.join(path, "CT_Expiration_list.vroi"), source_marks)
    return [listing_line(folder, "CT_Expiration.twk", "CT_Expiration_image.im", "CT_Expiration_lungs.im",
                         vroi="CT_Expiration_list.vroi"),
            listing_line(folder, "CT_Inspiration.twk", "CT_Inspiration_image.im", "CT_Inspiration_lungs.im",
                         vroi="CT_Inspiration_list.vroi")]


def ctlung_truth():
    """The CT lung case's target-to-source map (mm) on the target grid and the grid."""
    grid = Grid(*CT_GRID)
    w = lung_warp(9.0, 3.0, np.zeros(3))
    return grid, lambda pts: invert_warp(lambda y: y + w(y), pts)


MCSEG_GRID = ((36, 32, 10), (3.0, 3.0, 6.0), (-52.5, -46.5, -27.0))
MCSEG_BREATH = [0.0, 5.0, 9.0, 3.5]


def write_flexr_mcseg(root, rng):
    """A 4D lung MR of four time points breathing (the lung bases 0, 5, 9 and 3.5 mm towards the
    feet), with the right lung of the first time point as the ROI."""
    folder = "FLEXR/MCSEG"
    path = os.path.join(root, folder)
    grid = Grid(*MCSEG_GRID)
    c = np.zeros(3)
    right, left = ellipsoid(c + [-22, 0, 3], (16, 22, 26), 1), ellipsoid(c + [22, 0, 3], (16, 22, 26), 1)
    scene = [ellipsoid(c, (50, 44, 60), 620), right[:3] + (-560,) + right[4:], left[:3] + (-560,) + left[4:]]
    scene += texture(rng, c, (46, 40, 26), 30, sigma=(3.0, 5.0), amplitude=120)
    scene += [v[:3] + (200 * abs(v[3]),) for v in texture(rng, right[1], right[2], 10, sigma=(3.0, 4.0), amplitude=1)]
    scene += [v[:3] + (200 * abs(v[3]),) for v in texture(rng, left[1], left[2], 10, sigma=(3.0, 4.0), amplitude=1)]
    frames = []
    for a in MCSEG_BREATH:
        w = lung_warp(a, 0.3 * a, c + [0, 0, -6])
        frames.append(sample(scene, grid, warp=lambda p, w=w: p + w(p), noise=5, rng=rng))
    roi = inside(right, grid.points())
    write_im(os.path.join(path, "LungMRI4D_data.im"), np.stack(frames, -1), grid.spacing,
             dyn=[{"time": 0.5 * t, "timeEnd": 0.5 * t} for t in range(len(frames))])
    write_im(os.path.join(path, "LungMRI4D_rightlung.im"), roi, grid.spacing, kind=ROI)
    return [listing_line(folder, "LungMRI4D.twk", "LungMRI4D_data.im", "LungMRI4D_rightlung.im")]


def mcseg_truth():
    """The right lung of each time point of the MCSEG case (x, y, z, t)."""
    grid = Grid(*MCSEG_GRID)
    c = np.zeros(3)
    right = ellipsoid(c + [-22, 0, 3], (16, 22, 26), 1)
    pts = grid.points()
    masks = []
    for a in MCSEG_BREATH:
        w = lung_warp(a, 0.3 * a, c + [0, 0, -6])
        masks.append(inside(right, pts + w(pts)))
    return np.stack(masks, -1)


NECK_GRID = ((28, 28, 6), (2.0, 2.0, 4.0), (-27.0, -27.0, -10.0))
NECK_TIMES = 38


def neck_motion(rng):
    """The shift (mm) of every time point of the neck series; none at the first."""
    shifts = np.round(rng.uniform(-1.6, 1.6, (NECK_TIMES, 3)) * [1, 1, 0.5], 2)
    shifts[0] = 0
    return shifts


def write_flexr_neck(root, rng):
    """A DCE-MRI of the neck: 38 time points (8-bit voxels) in which the carotids enhance after the
    fifth and a node slowly, the neck moving by up to 1.6 mm between time points; four markers lie
    in the air beside the neck, and the ROI that bounds the work is the whole field of view."""
    folder = "FLEXR/NeckMotionCorrection"
    path = os.path.join(root, folder)
    grid = Grid(*NECK_GRID)
    c = np.zeros(3)
    shifts = neck_motion(rng)
    base = [ellipsoid(c, (20, 16, 30), 70), ellipsoid(c + [0, 8, 0], (5, 4, 30), 40)]
    base += texture(rng, c, (17, 13, 10), 18, sigma=(2.0, 3.0), amplitude=18)
    spots = [c + [dx, dy, 0] for dx in (-19, 19) for dy in (-19, 19)]
    base += [("blob", p, np.array([1.8, 1.8, 3.6]), 200.0) for p in spots]
    frames = []
    for t in range(NECK_TIMES):
        enhance = 0.0 if t < 5 else 1.0 - np.exp(-(t - 5) / 4.0)
        scene = base + [ellipsoid(c + [-9, -3, 0], (3, 3, 30), 110 * enhance),
                        ellipsoid(c + [9, -3, 0], (3, 3, 30), 110 * enhance),
                        ellipsoid(c + [5, 7, 0], (4, 4, 6), 60 * t / (NECK_TIMES - 1))]
        frames.append(sample(scene, grid, motion=(np.eye(3), shifts[t]), noise=2, rng=rng, clip=(0, 255)))
    write_im(os.path.join(path, "NeckDCE_data.im"), np.stack(frames, -1), grid.spacing, bits=8,
             dyn=[{"time": 6.0 * t, "timeEnd": 6.0 * t} for t in range(NECK_TIMES)])
    write_im(os.path.join(path, "NeckDCE_neck.im"), np.ones(grid.shape, bool), grid.spacing, kind=ROI)
    np.savez(os.path.join(path, "truth.npz"), shifts=shifts, spots=np.array(spots), spacing=grid.spacing,
             origin=grid.origin)
    return [listing_line(folder, "NeckDCE.twk", "NeckDCE_data.im", "NeckDCE_neck.im")]


def write_all(root):
    """Every input of the registration group, and the listing of its input documents."""
    lines = []
    lines += write_init_transform(root, np.random.default_rng(60201))
    lines += write_kidney4d(root, np.random.default_rng(60202))
    lines += write_mosaic(root, np.random.default_rng(60203))
    lines += write_fdg(root, np.random.default_rng(60204))
    lines += write_pet_mr(root, np.random.default_rng(60205))
    lines += write_breast(root, np.random.default_rng(60206))
    lines += write_flexr_jacobian(root, np.random.default_rng(60207))
    lines += write_flexr_ctlung(root, np.random.default_rng(60208))
    lines += write_flexr_mcseg(root, np.random.default_rng(60209))
    lines += write_flexr_neck(root, np.random.default_rng(60210))
    with open(os.path.join(root, "registration_documents.txt"), "w", encoding="utf-8") as f:
        f.write("# <folder> <document> <layer image | --dicom <file of the series>>... [--vroi <landmark file>]\n")
        f.write("".join(line + "\n" for line in lines))
