#!/usr/bin/env python3
"""Kidneys of known filtration rate, simulated forward with scipy's odeint, independently of the
program's exact convolutions.

The kidney is the two-compartment filtration model of renography, its tubules split between the
cortex and the medulla:
  arterial blood  the population input of Parker et al. (Magn Reson Med 2006;56:993), in mmol/L,
                  from LEAD seconds on; the arterial plasma is blood / (1 - HCT)
  kidney plasma   Vp dcp/dt = Fp (ca(t - delay) - cp), Vp = vpc Vc + vpm Vm the vascular plasma,
                  Fp the renal plasma flow: the plasma's mean transit time is Vp / Fp
  tubules         dQc/dt = GFR cp - kt Qc (cortex), dQm/dt = kt Qc - kout Qm (medulla)
  tissues         cortex = vpc cp + Qc / Vc, medulla = vpm cp + Qm / Vm (mmol/L)
The arterial curve is evaluated at every solver step, not from its samples, so a model that sees
the input only at the frames meets the study as a scanner would give it.

    kidney_filtration.py [Vc Vm]

prints, for every study of STUDIES (cortex and medulla volumes 100 and 50 mL unless given), a line
"study <name> <gfr mL/min> <plasma flow mL/min> <transit s> <delay s> <noise>" and then one line per
frame: time (s), arterial blood, cortex, medulla (mmol/L, noise included), and the noise of the
cortex and of the medulla in them. Noise, where asked, is Gaussian with the given fraction of each
kidney curve's peak as its spread, on the kidney curves (the population input is a formula, not a
measurement).
"""
import sys

import numpy as np
from scipy.integrate import odeint

HCT = 0.42
LEAD = 20.0  # s before the bolus arrives in the aorta: five frames or more
VPC, VPM = 0.20, 0.10  # plasma fractions of cortex and medulla
KT, KOUT = 0.03, 0.008  # tubular transit and outflow rates, 1/s

# name, GFR (mL/min), plasma transit (s; None: the plasma flow is 5 x GFR), delay (s), frame
# interval (s), duration (s), noise
STUDIES = [
    ("G20", 20.0, None, 2.0, 2.0, 300.0, 0.0),
    ("G40", 40.0, None, 1.0, 3.0, 450.0, 0.0),
    ("G60", 60.0, None, 3.0, 4.0, 600.0, 0.0),
    ("N15", 0.0, 15.0, 2.0, 2.0, 300.0, 0.0),
    ("N5", 0.0, 5.0, 2.0, 4.0, 600.0, 0.0),
    ("F20", 20.0, 0.25, 2.0, 2.0, 300.0, 0.0),
    ("F40", 40.0, 0.25, 1.0, 3.0, 450.0, 0.0),
    ("F60", 60.0, 0.25, 3.0, 4.0, 600.0, 0.0),
]
STUDIES += [(name + "n", g, tp, d, dt, T, 0.05) for name, g, tp, d, dt, T, _ in STUDIES]


def blood(t):
    """The population arterial blood curve (mmol/L) at times t (s); 0 before LEAD."""
    m = np.maximum(np.asarray(t, float) - LEAD, 0.0) / 60.0  # minutes
    gauss = lambda a, centre, sigma: a / (sigma * np.sqrt(2 * np.pi)) * np.exp(-(m - centre) ** 2 / (2 * sigma ** 2))
    c = gauss(0.809, 0.17046, 0.0563) + gauss(0.330, 0.365, 0.132) + \
        1.050 * np.exp(-0.1685 * m) / (1 + np.exp(-38.078 * (m - 0.483)))
    return np.where(np.asarray(t, float) > LEAD, c, 0.0)


def simulate(gfr, transit, delay, dt, duration, noise, vc, vm, seed):
    times = np.arange(0.0, duration + 1e-9, dt)
    vp = VPC * vc + VPM * vm
    fp = 5.0 * gfr / 60.0 if transit is None else vp / transit  # mL/s
    g = gfr / 60.0

    def f(y, t):
        cp, qc, qm = y
        ca = blood(t - delay) / (1 - HCT)
        return [fp * (ca - cp) / vp, g * cp - KT * qc, KT * qc - KOUT * qm]

    y = odeint(f, [0.0, 0.0, 0.0], times, rtol=1e-10, atol=1e-12, hmax=min(0.05, vp / fp / 4))
    cortex = VPC * y[:, 0] + y[:, 1] / vc
    medulla = VPM * y[:, 0] + y[:, 2] / vm
    noiseC, noiseM = np.zeros_like(cortex), np.zeros_like(medulla)
    if noise > 0:
        rng = np.random.default_rng(seed)
        noiseC = rng.normal(0.0, noise * cortex.max(), cortex.shape)
        noiseM = rng.normal(0.0, noise * medulla.max(), medulla.shape)
    return times, blood(times), cortex + noiseC, medulla + noiseM, noiseC, noiseM, fp * 60.0, vp / fp


def main():
    vc = float(sys.argv[1]) if len(sys.argv) > 1 else 100.0
    vm = float(sys.argv[2]) if len(sys.argv) > 2 else 50.0
    for seed, (name, gfr, transit, delay, dt, duration, noise) in enumerate(STUDIES):
        t, b, c, m, nc, nm, flow, tp = simulate(gfr, transit, delay, dt, duration, noise, vc, vm, 100 + seed)
        print("study %s %.17g %.17g %.17g %.17g %.17g" % (name, gfr, flow, tp, delay, noise))
        for row in zip(t, b, c, m, nc, nm):
            print("%.17g %.17g %.17g %.17g %.17g %.17g" % row)


if __name__ == "__main__":
    main()
