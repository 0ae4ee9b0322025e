# The head pairs that FLEXR 3D is measured on against elastix (the FLEXR accuracy test and
# bench_flexr): the ch2 head (mricron-data) at 1.5 mm over the box of its brain (ch2bet) as the
# target, and sources warped by known smooth fields (scipy, map_coordinates order 1).
#   flexr_head_pairs.py pairs                       writes the pairs into the current folder
#   flexr_head_pairs.py elastix PARAMS THREADS      the pairs, then elastix on each, into elastix.txt
#   flexr_head_pairs.py measure CASE                the figures of elastix's output in elx_CASE
# Files (x fastest): target, brain, target_classes; per pair CASE, CASE_truth (mm, target ->
# source, x y z per voxel) and CASE_classes; dims.txt. elastix.txt and elastix_CASE.txt hold per pair
# the mean and 95th percentile endpoint error inside the brain, the mean Dice of the three classes
# carried by the field (nearest neighbour), the smallest Jacobian determinant inside the brain and
# elastix's seconds (0 in measure mode).
import numpy as np, nibabel as nib, os, re, subprocess, sys, time
from scipy import ndimage as ndi
mode = sys.argv[1]
def make():
    global a
    T = '/usr/share/mricron/templates/'
    # Every volume samples the 1 mm head, smoothed once, at its own 1.5 mm positions (mm = 1 mm voxel
    # index), so that target and warped sources are alike in sharpness.
    head = ndi.gaussian_filter(np.asarray(nib.load(T + 'ch2.nii.gz').dataobj, dtype=np.float64), 0.5 * sp)
    bet = (np.asarray(nib.load(T + 'ch2bet.nii.gz').dataobj) > 0).astype(np.float64)
    idx = np.argwhere(bet > 0)
    lo = idx.min(0) - 2 * sp; hi = idx.max(0) + 2 * sp
    shape = tuple(int(v) for v in np.floor((hi - lo) / sp) + 1)
    origin = lo[:, None, None, None]
    def gridof(shape):
        return np.stack(np.meshgrid(*[np.arange(n) * sp for n in shape], indexing='ij'))
    def at(img, pmm):
        return ndi.map_coordinates(img, pmm, order=1, mode='nearest')
    g = gridof(shape)
    norm = 1000 / head.max()
    a = at(head, origin + g) * norm
    brain = at(bet, origin + g) > 0.5
    def save(name, arr, dt=np.float64):  # x fastest; vector fields (3, X, Y, Z) as x, y, z per voxel
        np.asarray(arr.T, dtype=dt).tofile(name + '.raw')
    # Three classes by k-means of the target's brain voxels (1D, started at the sextiles 1, 3 and 5).
    v = a[brain]; c = np.quantile(v, [1 / 6, 1 / 2, 5 / 6])
    for _ in range(100):
        lab = np.argmin(np.abs(v[:, None] - c[None, :]), 1)
        c = np.array([v[lab == k].mean() for k in range(3)])
    cuts = (c[:-1] + c[1:]) / 2
    cls = lambda x: np.digitize(x, cuts).astype(np.uint8)
    save('target', a); save('brain', brain, np.uint8); save('target_classes', cls(a), np.uint8)
    open('dims.txt', 'w').write('%d %d %d\n' % a.shape)
    centre = ((np.array(shape) - 1) * sp / 2)[:, None, None, None]
    cb = np.argwhere(brain) * sp
    def bumps(seed, peak, sigma, k):
        rng = np.random.default_rng(seed)
        cs = cb[rng.choice(len(cb), k)]; ds = rng.normal(size=(k, 3))
        def u(p):
            out = np.zeros_like(p)
            for cc, dv in zip(cs, ds):
                out += dv[:, None, None, None] * np.exp(-((p - cc[:, None, None, None]) ** 2).sum(0) / (2 * sigma ** 2))
            return out
        scale = peak / np.sqrt((u(g) ** 2).sum(0)).max()
        return lambda p: scale * u(p)
    def affine(deg, scales, shift, inner):
        t = np.deg2rad(deg); ct, st = np.cos(t), np.sin(t)
        A = np.array([[ct, -st, 0], [st, ct, 0], [0, 0, 1]]) @ np.diag(scales) - np.eye(3)
        sh = np.asarray(shift, float)[:, None, None, None]
        return lambda p: np.einsum('ij,j...->i...', A, p - centre) + sh + inner(p)
    def warp(u):
        # source(y) = head(y + w(y)) with w = -u(y + w): source(x + u(x)) = target(x)
        w = np.zeros_like(g)
        for _ in range(40):
            w = -u(g + w)
        return at(head, origin + g + w) * norm
    cases = {'bump6': bumps(1, 6.0, 16.0, 8), 'bump15': bumps(2, 15.0, 28.0, 9),
             'affine': affine(5.0, (1.03, 0.975, 1.02), (4.0, -2.0, 1.5), bumps(3, 6.0, 16.0, 8))}
    M = a[brain].max()
    def remap(x):
        # grey bright, white mid: through (0, 0), (CSF, CSF), (grey, 0.9 M), (white, 0.5 M), (M, 0.6 M)
        return np.interp(x, [0, c[0], c[1], c[2], max(M, c[2] + 1)], [0, c[0], 0.9 * M, 0.5 * M, 0.6 * M])
    for name, u in cases.items():
        src = warp(u)
        save(name, src); save(name + '_truth', u(g)); save(name + '_classes', cls(src), np.uint8)
        if name == 'bump6':
            save('remap6', remap(src)); save('remap6_truth', u(g)); save('remap6_classes', cls(src), np.uint8)

def figures(case, seconds):
    d = 'elx_' + case
    def field(name):
        return os.path.join(d, re.search(r'ElementDataFile = (\S+)', open(d + '/' + name + '.mhd').read()).group(1))
    f = np.fromfile(field('deformationField'), np.float32).reshape(shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    jac = np.fromfile(field('spatialJacobian'), np.float32).reshape(shape[::-1]).T
    u = np.fromfile(case + '_truth.raw').reshape(shape[::-1] + (3,)).transpose(3, 2, 1, 0)
    brain = np.fromfile('brain.raw', np.uint8).reshape(shape[::-1]).T > 0
    tc = np.fromfile('target_classes.raw', np.uint8).reshape(shape[::-1]).T
    e = np.sqrt(((f - u) ** 2).sum(0))[brain]
    sc = np.fromfile(case + '_classes.raw', np.uint8).reshape(shape[::-1]).T
    ix = [np.clip(np.rint(gg + f[i] / sp), 0, shape[i] - 1).astype(int)
          for i, gg in enumerate(np.meshgrid(*[np.arange(n) for n in shape], indexing='ij'))]
    carried = sc[ix[0], ix[1], ix[2]]
    dice = np.mean([2 * np.sum((tc == k) & (carried == k) & brain) / (np.sum((tc == k) & brain) + np.sum((carried == k) & brain))
                    for k in range(3)])
    return '%s %.6f %.6f %.6f %.6f %.3f\n' % (case, e.mean(), np.quantile(e, 0.95), dice, jac[brain].min(), seconds)
def transformix(case, threads):
    d = 'elx_' + case
    subprocess.run(['transformix', '-threads', threads, '-def', 'all', '-jac', 'all', '-tp', d + '/TransformParameters.0.txt',
                    '-out', d], capture_output=True, check=True)
sp = 1.5
if mode == 'measure':
    shape = tuple(int(v) for v in open('dims.txt').read().split())
    transformix(sys.argv[2], sys.argv[3] if len(sys.argv) > 3 else '1')
    open('elastix_%s.txt' % sys.argv[2], 'w').write(figures(sys.argv[2], 0))
    sys.exit(0)
make()
shape = a.shape
def mhd(name, arr):
    np.asarray(arr.T, dtype=np.float32).tofile(name + '.dat')
    with open(name + '.mhd', 'w') as f:
        f.write('ObjectType = Image\nNDims = 3\nDimSize = %d %d %d\nElementSpacing = %g %g %g\n' % (a.shape + (sp,) * 3))
        f.write('Offset = 0 0 0\nTransformMatrix = 1 0 0 0 1 0 0 0 1\nElementType = MET_FLOAT\nElementDataFile = %s.dat\n' % name)
mhd('fixed', a)
for case in ('bump6', 'bump15', 'remap6', 'affine'):
    mhd('moving_' + case, np.fromfile(case + '.raw').reshape(a.shape[::-1]).T)
    os.makedirs('elx_' + case, exist_ok=True)
if mode != 'elastix':
    sys.exit(0)
params_file, threads = sys.argv[2], sys.argv[3]
out = open('elastix.txt', 'w')
for case in ('bump6', 'bump15', 'remap6', 'affine'):
    d = 'elx_' + case
    t0 = time.time()
    if subprocess.run(['elastix', '-threads', threads, '-f', 'fixed.mhd', '-m', 'moving_%s.mhd' % case, '-p', params_file,
                       '-out', d], capture_output=True).returncode != 0:
        continue
    seconds = time.time() - t0
    transformix(case, threads)
    out.write(figures(case, seconds))
    out.flush()
