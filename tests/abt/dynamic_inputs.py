"""The inputs of the build test's dynamic group, computed in numpy from known parameter maps.

Each kinetic-model case is a 4D volume of W x H x D voxels whose curves follow the model's closed
form from smooth parameter maps; voxels with x < W / 2 are noise-free, the others carry seeded
Gaussian noise of the stated level (relative to the curve's first value). Layer 1 of the case
document is a ROI of every voxel. make_inputs.py writes, per case folder:
    <document stem>_data.im, <document stem>_roi.im   the layers (".im": dynamic records kept)
    <document stem>.params.npz                        the generating maps (x, y, z arrays)
    document.txt                                      how make_documents.sh builds the document
and the input-function files the case names. verify_references.py (dynamic_references.py) checks
the maps of a re-baseline run against the generating maps.

The cases with input functions, reference curves, PET curves or two T1rho components are written
by kinetic_inputs.py.
"""
import os

import numpy as np

import twkfile

W, H, D = 12, 10, 2
NOISY_FROM_X = W // 2

# DYNDIM codes of the ".im" dynamic records.
DYN_TIME, DYN_INVERSION_TIME, DYN_ECHO_TIME, DYN_BVALUE, DYN_FLIP_ANGLE, DYN_SPINLOCK_TIME = range(6)
AXIS_FIELD = {DYN_TIME: "time", DYN_INVERSION_TIME: "inversionTime", DYN_ECHO_TIME: "echoTime",
              DYN_BVALUE: "bValue", DYN_SPINLOCK_TIME: "spinLockTime"}


def ramp(low, high, axis=0):
    """A map rising linearly from low to high along x (axis 0), y (1) or z (2)."""
    x, y, z = np.meshgrid(np.arange(W), np.arange(H), np.arange(D), indexing="ij")
    c = (x / (W - 1), y / (H - 1), z / max(D - 1, 1))[axis]
    return low + (high - low) * c


def write_im(path, voxels, spacing=(2.0, 2.0, 4.0), modality=1, dyn=None, dyndim=0, kind=5):
    """A ".im" file of a real (kind 5) x, y, z[, t] array, or of a ROI (kind 1), with dynamic
    records (dicts of DYNCRD fields, one per time point)."""
    twkfile.write_im(path, voxels, spacing, kind=kind, modality=modality, dyn=dyn, dyndim=dyndim)


class Case:
    """One kinetic-model case: its folder, document, dynamic axis and closed form."""

    def __init__(self, model, variant, folder, document, axis, values, params, signal, checks, free=None, tr=None,
                 noise=0.01, extra=None, clean_tolerance=1e-3):
        self.model, self.variant, self.folder, self.document = model, variant, folder, document
        self.axis, self.values = axis, np.asarray(values, float)
        self.params = params          # name -> map (x, y, z)
        self.signal = signal          # (params, axis values) -> x, y, z, t array
        # map-file stem -> (parameter name, or function of the parameter maps and the written x, y, z, t
        # array, giving the expected map; the mean relative tolerance on the noisy voxels)
        self.checks = checks
        self.free = free              # the model's free parameters stored in the document
        self.tr = tr                  # the tissue repetition time stored in the document
        self.noise = noise
        self.extra = extra or {}      # further DYNCRD fields of every time point
        self.clean_tolerance = clean_tolerance  # largest relative error on the noise-free voxels

    def records(self):
        out = []
        for v in self.values:
            r = dict(self.extra)
            r[AXIS_FIELD[self.axis]] = v
            if self.axis == DYN_TIME:
                r["timeEnd"] = v
            out.append(r)
        return out


def mono(s0, rate, x):
    return s0[..., None] * np.exp(-rate[..., None] * x)


def cases():
    b = [0, 50, 100, 200, 400, 600, 800, 1000]
    b_ivim = [0, 10, 20, 40, 80, 120, 200, 400, 600, 800, 1000]
    te = np.arange(1, 13) * 0.012
    te_long = np.arange(1, 33) * 0.008
    ti = [0.05, 0.1, 0.2, 0.4, 0.7, 1.0, 1.5, 2.2, 3.2, 4.5]
    tsl = [0.0, 0.005, 0.01, 0.02, 0.03, 0.04, 0.06, 0.08]
    tsl_bi = [0.0, 0.002, 0.004, 0.008, 0.012, 0.016, 0.024, 0.032, 0.048, 0.064, 0.08, 0.1]
    s0 = ramp(800, 1200, 1)
    list_ = []

    # Signal measurements and the area under the curve: statistics of each written curve (population
    # moments, numpy's median, the trapezoid rule on the times), exact on every voxel.
    times = np.arange(24) * 3.0

    def bolus(p, x):
        u = np.clip((x - p["t0"][..., None]) / 6.0, 0, None)
        return 100 + p["A"][..., None] * u ** 2 * np.exp(2 - 2 * u)
    bolus_maps = {"A": ramp(50, 200), "t0": ramp(5, 20, 1)}

    def moment(d, k):
        c = d - d.mean(axis=-1, keepdims=True)
        return (c ** k).mean(axis=-1)
    list_.append(Case(0, 0, "M0_SignalMeasurements", "BP.twk", DYN_TIME, times, bolus_maps, bolus,
                      {"Max value": (lambda p, d: d.max(axis=-1), 1e-3),
                       "Median value": (lambda p, d: np.median(d, axis=-1), 1e-3),
                       "Mean value": (lambda p, d: d.mean(axis=-1), 1e-3),
                       "Value StdDev": (lambda p, d: d.std(axis=-1), 1e-3),
                       "Skewness": (lambda p, d: moment(d, 3) / moment(d, 2) ** 1.5, 1e-3)}))
    list_.append(Case(1, 0, "M1_Variation", "BP.twk", DYN_TIME, times, bolus_maps, bolus,
                      {"Curve integral by time": (lambda p, d: np.trapz(d, times, axis=-1), 1e-3)}))

    list_.append(Case(19, 0, "M19_ADC", "AdcVol.twk", DYN_BVALUE, b,
                      {"S0": s0, "ADC": ramp(0.0005, 0.002)},
                      lambda p, x: mono(p["S0"], p["ADC"], x), {"ADC": ("ADC", 0.05)}))

    def ddc(p, x):
        return p["S0"][..., None] * np.exp(-(x * p["DDC"][..., None]) ** p["alpha"][..., None])
    list_.append(Case(21, 0, "M21_DDC", "AdcVol.twk", DYN_BVALUE, b,
                      {"S0": s0, "DDC": ramp(0.001, 0.002), "alpha": ramp(0.6, 0.95, 1)},
                      ddc, {"DDC": ("DDC", 0.1), "alpha": ("alpha", 0.1)}))

    def kurtosis(p, x):
        dd, k = p["D"][..., None], p["K"][..., None]
        return p["S0"][..., None] * np.exp(-x * dd + (x * dd) ** 2 * k / 6)
    list_.append(Case(28, 0, "M28_Kurtosis", "Kurt.twk", DYN_BVALUE, [0, 250, 500, 750, 1000, 1250, 1500, 2000],
                      {"S0": s0, "D": ramp(0.001, 0.0018), "K": ramp(0.5, 1.2, 1)},
                      kurtosis, {"D corrected diffusion": ("D", 0.1), "K excess kurtosis": ("K", 0.3)}))

    list_.append(Case(16, 0, "M16_T2_T2star_Mapping", "0.twk", DYN_ECHO_TIME, te,
                      {"S0": s0, "T2": ramp(0.04, 0.12)},
                      lambda p, x: mono(p["S0"], 1 / p["T2"], x),
                      {"S0": ("S0", 0.05), "T2": ("T2", 0.05), "R2": (lambda p, d: 1 / p["T2"], 0.05)}))

    # The bi-exponential T2 and the T1rho models fit above a noise floor (their free parameter
    # "Noise", stored in the document): the curves carry that floor.
    floor = 1.0

    def biexp(p, x):
        f = p["f"][..., None]
        return floor + p["S0"][..., None] * (f * np.exp(-x / p["T2short"][..., None]) +
                                             (1 - f) * np.exp(-x / p["T2long"][..., None]))
    list_.append(Case(25, 0, "M25_T2_Biexponential", "0.twk", DYN_ECHO_TIME, te_long,
                      {"S0": s0, "T2short": ramp(0.015, 0.025), "T2long": ramp(0.08, 0.15, 1), "f": ramp(0.3, 0.5, 2)},
                      biexp, {"T2short": ("T2short", 0.3), "T2long": ("T2long", 0.3)},
                      free=[0.01, 3, 0.01, 3, floor]))

    def inversion(p, x, tr=10.0, modulus=False):
        t1 = p["T1"][..., None]
        s = p["M0"][..., None] * (1 - 2 * np.exp(-x / t1) + np.exp(-tr / t1))
        return np.abs(s) if modulus else s
    for variant, sub, name, modulus in ((0, "Signed", "IR_signed_Sample.twk", False),
                                        (1, "Modulus", "IR_ModulusSample.twk", True)):
        list_.append(Case(7, variant, "M7_T1mappingInversionRecovery/" + sub, name, DYN_INVERSION_TIME, ti,
                          {"M0": s0, "T1": ramp(0.5, 1.5)},
                          lambda p, x, m=modulus: inversion(p, x, modulus=m),
                          {"S0 spin": ("M0", 0.05), "T1 relaxation time (sec)": ("T1", 0.05)},
                          free=[variant, 20, 0], tr=10.0))

    for variant, t1rho in ((0, (0.03, 0.05)), (1, (0.045, 0.07))):
        list_.append(Case(26, variant, "M26_T1rho_MonoExp_var%d" % variant, "KneeT1rho_%d.twk" % (variant + 1),
                          DYN_SPINLOCK_TIME, tsl, {"S0": s0, "T1rho": ramp(*t1rho)},
                          lambda p, x: floor + mono(p["S0"], 1 / p["T1rho"], x),
                          {"T1rho": ("T1rho", 0.05), "R1rho": (lambda p, d: 1 / p["T1rho"], 0.05)}, free=[floor]))

    def ivim(p, x):
        f = p["f"][..., None]
        return p["S0"][..., None] * (f * np.exp(-x * p["Dp"][..., None]) + (1 - f) * np.exp(-x * p["Dt"][..., None]))
    # The free IVIM fit (model 18) stops on the interval optimiser's box at its default iterations:
    # 3 % on f and 0.6 % on Dt on noise-free curves (measured), hence its wider noise-free bound.
    for model, folder, dt, clean in ((17, "M17_IVIM_Segmented", (0.0008, 0.0016), 1e-3),
                                     (18, "M18_IVIM_Free", (0.001, 0.002), 0.05)):
        list_.append(Case(model, 0, folder, "BreastVol.twk", DYN_BVALUE, b_ivim,
                          {"S0": s0, "f": ramp(0.1, 0.3, 1), "Dt": ramp(*dt), "Dp": ramp(0.05, 0.1, 2)},
                          ivim, {("Dt component" if model == 17 else "Dt"): ("Dt", 0.2),
                                 ("f microcirculation fraction" if model == 17 else "f"): ("f", 0.3)},
                          clean_tolerance=clean))
    return list_


def write_case(root, case, rng):
    folder = os.path.join(root, "DIDU", case.folder)
    os.makedirs(folder, exist_ok=True)
    stem = case.document[:-4]
    clean = case.signal(case.params, case.values)
    noisy = clean + rng.normal(0, case.noise, clean.shape) * clean[..., :1]
    data = np.where((np.arange(W) >= NOISY_FROM_X)[:, None, None, None], noisy, clean)
    write_im(os.path.join(folder, stem + "_data.im"), data, dyn=case.records(), dyndim=case.axis)
    write_im(os.path.join(folder, stem + "_roi.im"), np.ones((W, H, D), np.uint8), kind=1)
    np.savez(os.path.join(folder, stem + ".params.npz"), **case.params)
    options = ["--model", str(case.model)]
    if case.free is not None:
        options += ["--free", ",".join(repr(float(v)) for v in case.free)]
    if case.tr is not None:
        options += ["--tr", repr(case.tr)]
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("%s %s %s_data.im %s_roi.im\n" % (" ".join(options), case.document, stem, stem))


def write_tac(root):
    """A time-activity curve of 30 points ("TestTac.txt"): a gamma-variate bolus on a plateau."""
    folder = os.path.join(root, "LoadTacAs4D")
    os.makedirs(folder, exist_ok=True)
    t = np.arange(30) * 4.0
    c = 1.5 + 40 * (t / 20) ** 2 * np.exp(-t / 10) + 0.01 * t
    with open(os.path.join(folder, "TestTac.txt"), "w") as f:
        for a, v in zip(t, c):
            f.write("%.17g %.17g\n" % (a, v))


def write_aggregate(root, rng):
    """A diffusion series whose b-values come in runs of repetitions (3, 2 and 4; the time axis
    itself is not aggregated)."""
    folder = os.path.join(root, "DynamicAggregate")
    os.makedirs(folder, exist_ok=True)
    bvalues = [0, 0, 0, 500, 500, 1000, 1000, 1000, 1000]
    base = ramp(100, 300) + ramp(0, 50, 1)
    data = np.stack([base * np.exp(-0.001 * b) + rng.normal(0, 5, base.shape) for b in bvalues], axis=-1)
    write_im(os.path.join(folder, "V0_data.im"), data,
             dyn=[{"time": 10.0 * k, "timeEnd": 10.0 * k, "bValue": b} for k, b in enumerate(bvalues)],
             dyndim=DYN_BVALUE)
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("V0.twk V0_data.im\n")


def write_ktrans_ve(root):
    """A Ktrans and a Ve map with a ROI, the document that is saved and reopened."""
    folder = os.path.join(root, "DIDU", "M8_KtransVe")
    os.makedirs(folder, exist_ok=True)
    write_im(os.path.join(folder, "Ktrans.im"), ramp(0.05, 0.4))
    write_im(os.path.join(folder, "Ve.im"), ramp(0.1, 0.5, 1))
    write_im(os.path.join(folder, "roi.im"), ramp(0, 1) > 0.3, kind=1)
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("KtransVe.twk Ktrans.im Ve.im roi.im\n")


def write_all(root, seed=60001):
    rng = np.random.default_rng(seed)
    for case in cases():
        write_case(root, case, rng)
    write_tac(root)
    write_aggregate(root, np.random.default_rng(seed + 1))
    write_ktrans_ve(root)
