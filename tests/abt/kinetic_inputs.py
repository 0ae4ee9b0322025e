"""The inputs of the kinetic-model cases that take input functions, reference curves or many
components: the time of active rise, the Tofts, renal, dual-input, exchange, filtration and uptake
perfusion models, the reference-region model, the PET models (MRTM2, the reversible and both
irreversible two-tissue forms) and the bi-exponential T1rho model, computed in numpy from known
parameter maps.

Every case is a 4D volume of W x H x D voxels (fewer rows for the densely sampled ones) whose
curves follow the model's closed form from smooth parameter maps: voxels with x < W / 2 are
noise-free, the others carry seeded Gaussian noise of the stated level relative to the largest
change of the voxel's curve. Layer 1 of the case document is a ROI of every voxel.

Input functions and reference curves are piecewise linear between their samples, which lie on the
frame times: the models take them so, and the curves are computed from them exactly (the
convolution of a piecewise-linear curve with an exponential in closed form, compartment systems by
their eigenvalues). Signals of the perfusion cases are S = S0 + r1 C ("absolute enhancement", the
conversion the case documents carry, haematocrit 0.45 for plasma inputs), with the concentration 0
over the baseline frames; PET curves and T1rho signals are taken as they are.

make_inputs.py writes, per case folder (as dynamic_inputs.py does):
    <stem>_data.im, <stem>_roi.im   the layers
    <stem>.params.npz               the generating maps
    <curve files>                   the input functions and reference curves, in slot order
    document.txt                    how make_dynamic_documents.sh builds the document (model, free
                                    parameters, conversions, curves)
kinetic_references.py checks the maps of a re-baseline run against the generating maps.
"""
import os

import numpy as np

from dynamic_inputs import DYN_SPINLOCK_TIME, DYN_TIME, write_im

W, H, D = 8, 6, 2
NOISY_FROM_X = W // 2
MR, PET = 1, 2
R1 = 50.0     # the relaxivity of the conversions: signal units per mM
HCT = 0.45    # the haematocrit of the plasma inputs' conversion


def ramp(low, high, axis=0, shape=(W, H, D)):
    """A map rising linearly from low to high along x (axis 0), y (1) or z (2)."""
    grid = np.meshgrid(*[np.arange(n) for n in shape], indexing="ij")
    c = grid[axis] / max(shape[axis] - 1, 1)
    return low + (high - low) * c


def exp_convolution(rate, values, times):
    """The integral from times[0] to each time of values(s) exp(-rate (t - s)) ds, values linear
    between the times (exact per interval); rate a map (any shape) or a number, values one curve
    or curves of the map's shape with time last. rate 0 gives the running integral."""
    rate = np.asarray(rate, dtype=float)
    values = np.asarray(values, dtype=float)
    shape = np.broadcast_shapes(rate.shape, values.shape[:-1])
    out = np.zeros(shape + (len(times),))
    for i in range(1, len(times)):
        h = times[i] - times[i - 1]
        u = rate * h
        small = np.abs(u) < 1e-3
        us = np.where(small, 1.0, u)
        e = np.exp(-u)
        # the weights of the interval's two end values
        w1 = np.where(small, h * (0.5 - u / 6 + u * u / 24), h * (us - 1 + e) / (us * us))
        w0 = np.where(small, h * (0.5 - u / 3 + u * u / 8), h * (-np.expm1(-us)) / us - w1)
        out[..., i] = out[..., i - 1] * e + w0 * values[..., i - 1] + w1 * values[..., i]
    return out


def running_integral(values, times):
    """The integral from times[0] of a piecewise-linear curve (the trapezoid rule is exact)."""
    steps = (values[..., 1:] + values[..., :-1]) / 2 * np.diff(times)
    return np.concatenate([np.zeros(values.shape[:-1] + (1,)), np.cumsum(steps, axis=-1)], axis=-1)


def compartments(matrix, inflow, weights, values, times):
    """The output weights . x of the linear system x' = matrix x + inflow u(t), x(0) = 0, for the
    piecewise-linear input u: matrix (..., k, k), inflow and weights (..., k) per voxel. Each
    eigenvalue -a of the matrix contributes its residue times exp_convolution(a, u)."""
    mu, vectors = np.linalg.eig(matrix)
    left = np.linalg.inv(vectors)
    out = 0
    for j in range(mu.shape[-1]):
        residue = np.einsum("...i,...i->...", weights, vectors[..., :, j]) * \
            np.einsum("...i,...i->...", left[..., j, :], inflow)
        out = out + np.real(residue)[..., None] * exp_convolution(-np.real(mu[..., j]), values, times)
    return out


def matrix(*rows):
    """A per-voxel matrix (..., k, k) from rows of maps or numbers."""
    shape = np.broadcast_shapes(*[np.shape(v) for row in rows for v in row])
    return np.stack([np.stack([np.broadcast_to(v, shape) for v in row], axis=-1) for row in rows], axis=-2)


def vector(*values):
    """A per-voxel vector (..., k) from maps or numbers."""
    shape = np.broadcast_shapes(*[np.shape(v) for v in values])
    return np.stack([np.broadcast_to(v, shape) for v in values], axis=-1)


def bolus(times, start, width, amplitude, plateau, rise, washout):
    """A first-pass peak (gamma variate of peak `amplitude` at start + width) on a slow rise to
    `plateau` that washes out with time constant `washout`; 0 before start."""
    s = np.clip(np.asarray(times, float) - start, 0, None)
    return amplitude * (s / width) * np.exp(1 - s / width) + plateau * (1 - np.exp(-s / rise)) * np.exp(-s / washout)


# --- the perfusion cases: plasma inputs and tissue curves in concentration (mM) ---

DCE_TIMES = np.arange(90) * 2.0                          # 2 s frames; the inputs start at 10 s
ARTERIAL = bolus(DCE_TIMES, 10.0, 4.0, 5.0, 1.2, 8.0, 300.0)
PORTAL = bolus(DCE_TIMES, 16.0, 9.0, 1.8, 1.0, 14.0, 400.0)
LLS_TIMES = np.arange(300) * 0.5                         # the linear fit integrates the frames


def tofts_extended(p, cp, t):
    """Va Cp + (1 - Va) Ktrans integral of Cp exp(-Ktrans/ve (t - s)); Ktrans per minute."""
    k = p["Ktrans"] / 60
    return p["Va"][..., None] * cp + ((1 - p["Va"]) * k)[..., None] * exp_convolution(k / p["ve"], cp, t)


def renal_filter(p, cp, t):
    """k integral of A exp(-k (t - s)), k = RPF / vACx: the input through a first-order filter."""
    k = p["RPF"] / p["vACx"]
    return k[..., None] * exp_convolution(k, cp, t)


def dual_input(p, inputs, t):
    """K integral of (f Aa + (1 - f) Ap) exp(-k (t - s)), K per second, k = K / ve."""
    aa, ap = inputs
    f = p["f"][..., None]
    return p["K"][..., None] * exp_convolution(p["K"] / p["ve"], f * aa + (1 - f) * ap, t)


def exchange(p, cp, t):
    """Two-compartment exchange: vp Cp' = Fp (Ca - Cp) + PS (Ce - Cp), ve Ce' = PS (Cp - Ce),
    C = vp Cp + ve Ce; Fp and PS per minute."""
    vp, ve, fp, ps = p["vp"], p["ve"], p["Fp"] / 60, p["PS"] / 60
    system = matrix([-(fp + ps) / vp, ps / vp], [ps / ve, -ps / ve])
    return compartments(system, vector(fp / vp, 0), vector(vp, ve), cp, t)


def filtration(p, cp, t):
    """Two-compartment filtration: the plasma drains by its flow only (vp Cp' = Fp (Ca - Cp)), the
    extravascular space fills from it and drains with Te = ve / PS (ve Ce' = PS (Cp - Ce))."""
    vp, ve, fp, ps = p["vp"], p["ve"], p["Fp"] / 60, p["PS"] / 60
    system = matrix([-fp / vp, 0], [ps / ve, -ps / ve])
    return compartments(system, vector(fp / vp, 0), vector(vp, ve), cp, t)


def uptake(p, cp, t):
    """Tissue uptake: vp Cp' = Fp (Ca - Cp) - PS Cp, the tracer taken up never leaves (Ce' = PS Cp)."""
    vp, fp, ps = p["vp"], p["Fp"] / 60, p["PS"] / 60
    system = matrix([-(fp + ps) / vp, 0], [ps, 0])
    return compartments(system, vector(fp / vp, 0), vector(vp, 1), cp, t)


REFERENCE = 0.15 / 60, 0.12   # the reference tissue's Ktrans (per second) and ve (the model's defaults)


def reference_region(p, cr, t):
    """The tissue of Tofts parameters (Ktrans per minute, ve) in terms of the reference tissue's
    curve Cr: (Ktrans / KtransRR) [(KtransRR / veRR - kep) integral of Cr exp(-kep (t - s)) + Cr]."""
    k, kep = p["Ktrans"] / 60, p["Ktrans"] / 60 / p["ve"]
    kr, ver = REFERENCE
    return (k / kr)[..., None] * (((kr / ver) - kep)[..., None] * exp_convolution(kep, cr, t) + cr)


# --- the PET cases: activity curves as they are ---

PET_TIMES = np.arange(90) * 30.0                         # 30 s frames
PET_DENSE_TIMES = np.arange(181) * 5.0                   # the long form fits on a grid of at most 5 s
MRTM2_TIMES = np.arange(60) * 60.0                       # 1 min frames


def pet_input(times):
    return bolus(times, 20.0, 30.0, 300.0, 25.0, 20.0, 1500.0)


K2_REFERENCE = 0.022 / 60                                # k2' of the reference tissue, per second


def mrtm2_reference(times):
    """The reference tissue's curve: a one-tissue response (K1' 0.1, k2' 0.022 per minute) of the input."""
    return 0.1 / 60 * exp_convolution(K2_REFERENCE, pet_input(times), times)


def srtm(p, cr, t):
    """The target tissue in terms of the reference curve: R1 Cr + R1 (k2' - k2a) integral of
    Cr exp(-k2a (t - s)), k2a = R1 k2' / (1 + BPnd)."""
    r1 = p["R1"]
    k2a = r1 * K2_REFERENCE / (1 + p["BPnd"])
    return r1[..., None] * cr + (r1 * (K2_REFERENCE - k2a))[..., None] * exp_convolution(k2a, cr, t)


def two_tissue(p, cp, t, blood=0.0):
    """C1' = K1 Cp - (k2 + k3) C1 + k4 C2, C2' = k3 C1 - k4 C2, C = (1 - blood) (C1 + C2); rates per
    minute (k4 absent: the irreversible form)."""
    K1, k2, k3 = p["K1"] / 60, p["k2"] / 60, p["k3"] / 60
    k4 = p["k4"] / 60 if "k4" in p else 0
    system = matrix([-(k2 + k3), k4], [k3, -k4])
    return (1 - blood) * compartments(system, vector(K1, 0), vector(1, 1), cp, t)


def ki(p, d):
    return p["K1"] * p["k3"] / (p["k2"] + p["k3"])


# --- the signal models ---

TSL_BI = np.array([0, 2, 4, 6, 8, 12, 16, 24, 32, 48, 64, 80, 100]) * 1e-3
FLOOR = 1.0


def t1rho_bi(p, x):
    f = p["fS"][..., None]
    return FLOOR + p["S0"][..., None] * (f * np.exp(-x / p["T1rhoS"][..., None]) +
                                         (1 - f) * np.exp(-x / p["T1rhoL"][..., None]))


def active_rise(p, x):
    """0 until t0, a straight rise to the peak P over `rise` seconds, then the plateau P: the rise
    from 20 % to 95 % of P takes 0.75 rise, its slope is P / rise."""
    return p["P"][..., None] * np.clip((x - p["t0"][..., None]) / p["rise"][..., None], 0, 1)


class KineticCase:
    """One kinetic-model case: its folder and document, frames, generating maps and curve."""

    def __init__(self, model, variant, folder, document, times, params, curve, checks, axis=DYN_TIME,
                 modality=MR, shape=(W, H, D), signal=None, inputs=(), free=None, conversions=None, noise=0.01,
                 clean_tolerance=1e-3, ratios=None):
        self.model, self.variant, self.folder, self.document = model, variant, folder, document
        self.times, self.axis, self.modality, self.shape = np.asarray(times, float), axis, modality, shape
        self.params = params      # name -> map
        self.curve = curve        # (params, times) -> the voxel curves (x, y, z, t), noise-free
        # map-file stem -> (parameter name, or function of the maps and the written curves giving the
        # expected map; the largest mean relative error on the noisy voxels)
        self.checks = checks
        # (numerator stem, denominator stem) -> (expected ratio of the maps as a function of the maps,
        # tolerance): for outputs the model determines only as a ratio
        self.ratios = ratios or {}
        self.inputs = inputs      # (file name, values at the frame times, conversion) per slot
        self.free = free
        self.conversions = conversions  # (tissue, input function): (method, r1, haematocrit) or None
        self.noise = noise
        self.clean_tolerance = clean_tolerance

    def noisy_from(self):
        return self.shape[0] // 2

    def records(self):
        if self.axis == DYN_TIME:
            return [{"time": v, "timeEnd": v} for v in self.times]
        return [{"spinLockTime": v} for v in self.times]


def enhancement(concentration, s0):
    """The absolute-enhancement signal of a tissue concentration."""
    return s0[..., None] + R1 * concentration


def plasma_signal(cp, s0):
    """The signal of a plasma input under the input conversion (haematocrit HCT)."""
    return s0 + R1 * (1 - HCT) * cp


def cases():
    out = []
    dce = (2, R1, 0.0), (2, R1, HCT)
    s0 = ramp(80, 120, 1)
    t = DCE_TIMES
    arterial = ("Arterial.txt", plasma_signal(ARTERIAL, 150.0))

    # Time of active rise: plain signal, a rise of 30..60 s from 10..20 s on 1 s frames (the 20 % and
    # 95 % crossings fall between frames on the rise itself, so the model's interpolation is exact).
    out.append(KineticCase(5, 0, "M5_CustomTimeOfActiveRise", "Sample.twk", np.arange(90) * 1.0,
                           {"P": ramp(50, 150, 1), "t0": ramp(10, 20, 2), "rise": ramp(30, 60)}, active_rise,
                           {"Active rise time": (lambda p, d: 0.75 * p["rise"], 0.05),
                            "Slope": (lambda p, d: p["P"] / p["rise"], 0.05)}))

    out.append(KineticCase(9, 0, "M9_ExtendedTofts", "KtransVeVa.twk", t,
                           {"S0": s0, "Ktrans": ramp(0.1, 0.4), "ve": ramp(0.2, 0.5, 1), "Va": ramp(0.02, 0.08, 2)},
                           lambda p, x: enhancement(tofts_extended(p, ARTERIAL, x), p["S0"]),
                           {"K-trans": ("Ktrans", 0.02), "Ve": ("ve", 0.02), "Va": ("Va", 0.05)},
                           inputs=[arterial], conversions=dce))

    # The renal filter is determined by its rate k = RPF / vACx alone: the maps are checked as that ratio.
    out.append(KineticCase(10, 0, "M10_RPFintegration", "Sample_RPF.twk", t,
                           {"S0": s0, "RPF": ramp(0.04, 0.1), "vACx": ramp(1.0, 2.0, 1)},
                           lambda p, x: enhancement(renal_filter(p, ARTERIAL, x), p["S0"]), {},
                           inputs=[("Arterial.txt", plasma_signal(ARTERIAL, 150.0))], conversions=dce,
                           ratios={("RPF", "vACx"): (lambda p: p["RPF"] / p["vACx"], 0.02)}))

    out.append(KineticCase(15, 0, "M15_DCDI", "HDCDI.twk", t,
                           {"S0": s0, "K": ramp(0.004, 0.015), "ve": ramp(0.2, 0.4, 1), "f": ramp(0.15, 0.4, 2)},
                           lambda p, x: enhancement(dual_input(p, (ARTERIAL, PORTAL), x), p["S0"]),
                           {"k_trans": (lambda p, d: p["K"] * 60, 0.02), "V_e": ("ve", 0.02), "ArtFract": ("f", 0.05)},
                           inputs=[arterial, ("Portal.txt", plasma_signal(PORTAL, 140.0))], conversions=dce,
                           free=[0.001, 0.05, 0.005, 0.5]))

    exchange_maps = {"S0": s0, "vp": ramp(0.03, 0.1), "ve": ramp(0.1, 0.3, 1), "Fp": ramp(0.4, 1.0, 2),
                     "PS": ramp(0.1, 0.25, 1)}
    out.append(KineticCase(43, 0, "M43_2CXM_GridSimplex", "GraspVol.twk", t, exchange_maps,
                           lambda p, x: enhancement(exchange(p, ARTERIAL, x), p["S0"]),
                           {"vp": ("vp", 0.03), "ve": ("ve", 0.02), "Fp": ("Fp", 0.03), "PS": ("PS", 0.04)},
                           inputs=[arterial], conversions=dce))
    lls_shape = (W, 2, D)
    lls_input = bolus(LLS_TIMES, 10.0, 4.0, 5.0, 1.2, 8.0, 300.0)
    out.append(KineticCase(45, 0, "M45_2CXM_LLS", "GraspVol.twk", LLS_TIMES,
                           {"S0": ramp(80, 120, 1, lls_shape), "vp": ramp(0.03, 0.1, 0, lls_shape),
                            "ve": ramp(0.1, 0.3, 1, lls_shape), "Fp": ramp(0.4, 1.0, 2, lls_shape),
                            "PS": ramp(0.1, 0.25, 1, lls_shape)},
                           lambda p, x: enhancement(exchange(p, lls_input, x), p["S0"]),
                           {"vp": ("vp", 0.03), "ve": ("ve", 0.02), "Fp": ("Fp", 0.04), "PS": ("PS", 0.03)},
                           shape=lls_shape,
                           inputs=[("Arterial.txt", plasma_signal(lls_input, 150.0))], conversions=dce))
    out.append(KineticCase(46, 0, "M46_2CFM_GridSimplex", "GraspVol.twk", t,
                           {"S0": s0, "vp": ramp(0.03, 0.1), "ve": ramp(0.1, 0.25, 1), "Fp": ramp(0.4, 1.0, 2),
                            "PS": ramp(0.1, 0.3, 1)},
                           lambda p, x: enhancement(filtration(p, ARTERIAL, x), p["S0"]),
                           {"vp": ("vp", 0.3), "ve": ("ve", 0.12), "Fp": ("Fp", 0.03), "PS": ("PS", 0.12)},
                           inputs=[arterial], conversions=dce))
    out.append(KineticCase(47, 0, "M47_TUM_GridSimplex", "GraspVol.twk", t,
                           {"S0": s0, "vp": ramp(0.03, 0.1), "Fp": ramp(0.4, 1.0, 1), "PS": ramp(0.03, 0.1, 2)},
                           lambda p, x: enhancement(uptake(p, ARTERIAL, x), p["S0"]),
                           {"vp": ("vp", 0.02), "Fp": ("Fp", 0.02), "PS": ("PS", 0.02),
                            "Ktrans": (lambda p, d: p["Fp"] * p["PS"] / (p["Fp"] + p["PS"]), 0.02)},
                           inputs=[arterial], conversions=dce))

    # The reference region: the reference tissue's curve (a Tofts response of the input with the
    # model's default reference parameters) stands for the input; its conversion without haematocrit.
    reference = REFERENCE[0] * exp_convolution(REFERENCE[0] / REFERENCE[1], ARTERIAL, t)
    out.append(KineticCase(49, 0, "M49_MR_DCE_ReferenceRegion", "RR49.twk", t,
                           {"S0": s0, "Ktrans": ramp(0.1, 0.5), "ve": ramp(0.15, 0.45, 1)},
                           lambda p, x: enhancement(reference_region(p, reference, x), p["S0"]),
                           {"Ktrans": ("Ktrans", 0.02), "ve": ("ve", 0.02)},
                           inputs=[("Reference.txt", 120.0 + R1 * reference)], conversions=((2, R1, 0.0), (2, R1, 0.0))))

    # PET: the curves as they are (conversion 0); the inputs on the frame times.
    mrtm2_reference_curve = mrtm2_reference(MRTM2_TIMES)
    out.append(KineticCase(31, 0, "M31_MRTM2", "PetMRTM2.twk", MRTM2_TIMES,
                           {"R1": ramp(0.8, 1.4), "BPnd": ramp(0.5, 3.0, 1)},
                           lambda p, x: srtm(p, mrtm2_reference_curve, x),
                           {"BPnd - binding potential": ("BPnd", 0.03), "R1- relative radioligand delivery": ("R1", 0.01)},
                           modality=PET, inputs=[("Reference.txt", mrtm2_reference_curve)],
                           conversions=((0, 1.0, 0.0), (0, 1.0, 0.0))))
    pet = pet_input(PET_TIMES)
    out.append(KineticCase(32, 0, "M32_FDG_2CM", "PetV_M32.twk", PET_TIMES,
                           {"K1": ramp(0.06, 0.15), "k2": ramp(0.1, 0.3, 1), "k3": ramp(0.04, 0.1, 2),
                            "k4": ramp(0.008, 0.025, 1)},
                           lambda p, x: two_tissue(p, pet, x),
                           {"K1": ("K1", 0.02), "k2": ("k2", 0.05), "k3": ("k3", 0.07), "k4": ("k4", 0.15)},
                           modality=PET, inputs=[("PET_Aif.txt", pet)], conversions=((0, 1.0, 0.0), (0, 1.0, 0.0))))
    def irreversible(shape=(W, H, D)):
        return {"K1": ramp(0.06, 0.15, 0, shape), "k2": ramp(0.1, 0.3, 1, shape), "k3": ramp(0.04, 0.1, 2, shape)}
    out.append(KineticCase(33, 0, "M33_Sokoloff_short", "PetV.twk", PET_TIMES, irreversible(),
                           lambda p, x: two_tissue(p, pet, x, blood=0.045),
                           {"K1": ("K1", 0.02), "k2": ("k2", 0.03), "k3": ("k3", 0.03), "Ki": (ki, 0.01)},
                           modality=PET, inputs=[("PET_Aif_0dot3.txt", pet)],
                           conversions=((0, 1.0, 0.0), (0, 1.0, 0.0))))
    dense = pet_input(PET_DENSE_TIMES)
    out.append(KineticCase(34, 0, "M34_Sokoloff_long", "PetV.twk", PET_DENSE_TIMES, irreversible((W, 4, D)),
                           lambda p, x: two_tissue(p, dense, x),
                           {"K1": ("K1", 0.01), "k2": ("k2", 0.03), "k3": ("k3", 0.05)},
                           modality=PET, shape=(W, 4, D), inputs=[("PET_Aif_0dot3.txt", dense)],
                           conversions=((0, 1.0, 0.0), (0, 1.0, 0.0))))

    # Bi-exponential T1rho above the noise floor (the model's "Noise"), two knee series.
    for variant, short, long_, fraction in ((0, (0.004, 0.008), (0.04, 0.06), (0.3, 0.5)),
                                            (1, (0.006, 0.01), (0.05, 0.08), (0.4, 0.6))):
        out.append(KineticCase(50, variant, "M50_T1rho_Biexp_var%d" % variant, "KneeT1rho_%d.twk" % (variant + 1),
                               TSL_BI, {"S0": ramp(800, 1200, 1), "T1rhoS": ramp(*short), "T1rhoL": ramp(*long_, 1),
                                        "fS": ramp(*fraction, 2)},
                               t1rho_bi, {"T1rhoS": ("T1rhoS", 0.15), "T1rhoL": ("T1rhoL", 0.12), "fS": ("fS", 0.12),
                                          "fL": (lambda p, d: 1 - p["fS"], 0.12)},
                               axis=DYN_SPINLOCK_TIME, free=[FLOOR, 4, 25, 0.1]))
    return out


def write_curve(path, times, values):
    with open(path, "w") as f:
        for a, v in zip(times, values):
            f.write("%.17g %.17g\n" % (a, v))


def write_case(root, case, rng):
    folder = os.path.join(root, "DIDU", case.folder)
    os.makedirs(folder, exist_ok=True)
    stem = case.document[:-4]
    clean = case.curve(case.params, case.times)
    change = np.abs(clean - clean[..., :1]).max(axis=-1, keepdims=True)
    noisy = clean + rng.normal(0, case.noise, clean.shape) * change
    x = np.arange(case.shape[0])[:, None, None, None]
    data = np.where(x >= case.noisy_from(), noisy, clean)
    write_im(os.path.join(folder, stem + "_data.im"), data, modality=case.modality, dyn=case.records(),
             dyndim=case.axis)
    write_im(os.path.join(folder, stem + "_roi.im"), np.ones(case.shape, np.uint8), modality=case.modality, kind=1)
    np.savez(os.path.join(folder, stem + ".params.npz"), **case.params)
    options = ["--model", str(case.model)]
    if case.free is not None:
        options += ["--free", ",".join(repr(float(v)) for v in case.free)]
    if case.conversions:
        for name, record in zip(("--tissue-conc", "--ifunc-conc"), case.conversions):
            options += [name, ",".join(repr(float(v)) for v in record)]
    for name, values in case.inputs:
        write_curve(os.path.join(folder, name), case.times - case.times[0], values)
        options += ["--ifunc", name]
    with open(os.path.join(folder, "document.txt"), "w") as f:
        f.write("%s %s %s_data.im %s_roi.im\n" % (" ".join(options), case.document, stem, stem))


def write_all(root, seed=60201):
    # Each case draws its noise from a generator of its own, so that a change to one case leaves the others.
    for case in cases():
        write_case(root, case, np.random.default_rng([seed, case.model, case.variant]))
