# Simulates the kidney curves of the three GFR models with scipy's odeint, independently of the
# program's exact convolutions: the driving curve is interpolated linearly between its samples.
# Prints blocks "case <model> <gfr> <noise>" followed by one line per time point:
# time, input (arterial concentration or cortex enhancement), cortex, medulla.
import sys

import numpy as np
from scipy.integrate import odeint

times = np.arange(0.0, 302.0, 2.0)


def gamma(t, start, width):
    s = np.clip((t - start) / width, 0, None)
    return s * s * np.exp(2.0 - 2.0 * s)


aif = 6.0 * gamma(times, 10.0, 6.0) + 1.2 * gamma(times, 28.0, 14.0) + \
    0.8 * (1 - np.exp(-np.clip(times - 10.0, 0, None) / 40.0)) * np.exp(-times / 600.0)
# JZ3C cortex and medulla volumes, mL (arguments 2 and 3 when given)
VC = float(sys.argv[2]) if len(sys.argv) > 2 else 110.0
VM = float(sys.argv[3]) if len(sys.argv) > 3 else 45.0
VPC, VPM, KT, KOUT = 0.25, 0.08, 0.03, 0.008
VM2 = float(sys.argv[1])      # medulla volume of the enhancement models, mL
K2OUT = 0.01                  # JZ2C outflow rate, 1/s
rng = np.random.default_rng(7)


def jz3c(g):
    def f(q, t):
        ca = np.interp(t, times, aif)
        return [g * ca - KT * q[0], KT * q[0] - KOUT * q[1]]
    q = odeint(f, [0.0, 0.0], times, rtol=1e-11, atol=1e-13, hmax=0.5)
    return VPC * aif + q[:, 0] / VC, VPM * aif + q[:, 1] / VM


# The cortex enhancement that drives the enhancement models (a cortex curve of the JZ3C model).
ecortex = 100.0 * jz3c(45.0 / 60.0)[0]


def medulla(g, kout):
    def f(q, t):
        return [g * np.interp(t, times, ecortex) - kout * q[0]]
    return odeint(f, [0.0], times, rtol=1e-11, atol=1e-13, hmax=0.5)[:, 0] / VM2


def noisy(c, level):
    return c + rng.normal(0.0, level * np.max(np.abs(c)), c.shape) if level > 0 else c


for gfr in (20.0, 45.0, 70.0):
    g = gfr / 60.0
    for level in (0.0, 0.02):
        cc, cm = jz3c(g)
        print("case jz3c %g %g" % (gfr, level))
        for row in zip(times, aif, noisy(cc, level), noisy(cm, level)):
            print("%.17g %.17g %.17g %.17g" % row)
        for model, kout in (("br", 0.0), ("jz2c", K2OUT)):
            print("case %s %g %g" % (model, gfr, level))
            for row in zip(times, ecortex, noisy(ecortex, level), noisy(medulla(g, kout), level)):
                print("%.17g %.17g %.17g %.17g" % row)
