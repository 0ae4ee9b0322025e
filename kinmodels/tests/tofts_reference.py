"""Least-squares minima of the extended Tofts fit's cost (model 9) in the signal domain by scipy, the
independent reference of the Tofts sweeps.

Reads one JSON record from stdin:
  times    the acquisition times from the first, seconds;
  input    the input function at those times;
  spgr     [TR (s), flip angle (degrees), pre-contrast T1 (s), relaxivity r1 (1/(mM s))] of the
           spoiled gradient-echo conversion;
  box      [low, high] of Ktrans (per second), ve and vp;
  curves   the measured signals; m0: each curve's equilibrium magnetisation (from its baseline);
  fits     optional: (Ktrans per second, ve, vp) per curve, whose cost is recomputed.
The cost is the root mean squared difference between the measured signal and the signal of
vp Cp + (1 - vp) Ktrans integral of Cp(s) exp(-Ktrans / ve (t - s)) ds, the input piecewise linear.
Writes one line per curve, "minimum", the lowest cost found and its parameters, then one line per
given fit, "fit" and its cost.

The minimum is searched densely: a grid evenly spaced in the logarithms of Ktrans and ve and in vp,
whose best points start scipy.optimize.least_squares (trust region reflective, within the box, in the
logarithms of Ktrans and ve); the lowest end is the minimum.
"""
import json
import math
import multiprocessing
import os
import sys

import numpy as np
from scipy.optimize import least_squares
from scipy.signal import lfilter

GRID = (24, 24, 12)  # Ktrans, ve, vp
STARTS = 8


def convolution_one(rate, x, t):
    """The same for one rate on uniform times, as a first-order recursive filter."""
    h = t[1] - t[0]
    z = rate * h
    e = math.exp(-z)
    if abs(z) < 1e-4:
        w0, w1 = h * (0.5 - z / 3 + z * z / 8), h * (0.5 - z / 6 + z * z / 24)
    else:
        w1 = h * (z - 1 + e) / (z * z)
        w0 = h * (1 - e) / z - w1
    y = lfilter([w1, w0], [1.0, -e], x)
    if x[0] != 0:
        y = y - w1 * x[0] * e ** np.arange(len(t))
    return y


def convolution(rates, x, t):
    """Integral of x (piecewise linear over t) times exp(-rate (t_i - s)) from t_0 to each t_i, for
    an array of rates (one row per rate)."""
    rates = np.asarray(rates, float)[:, None]
    out = np.zeros((rates.shape[0], len(t)))
    for i in range(1, len(t)):
        h = t[i] - t[i - 1]
        z = rates[:, 0] * h
        e = np.exp(-z)
        small = np.abs(z) < 1e-4
        zs = np.where(small, 1.0, z)
        w1 = np.where(small, h * (0.5 - z / 6 + z * z / 24), h * (zs - 1 + e) / (zs * zs))
        w0 = np.where(small, h * (0.5 - z / 3 + z * z / 8), h * (1 - e) / zs - w1)
        out[:, i] = out[:, i - 1] * e + w0 * x[i - 1] + w1 * x[i]
    return out


class Tofts:
    def __init__(self, case):
        self.t = np.asarray(case["times"], float)
        self.cp = np.asarray(case["input"], float)
        tr, flip, t10, r1 = case["spgr"]
        self.tr, self.r1, self.r10 = tr, r1, 1 / t10
        self.sin, self.cos = math.sin(math.radians(flip)), math.cos(math.radians(flip))
        h = np.diff(self.t)
        self.uniform = bool(np.allclose(h, h[0], rtol=1e-12, atol=0))
        self.grid = None

    def grid_conc(self, box):
        """The start grid (evenly spaced in the logarithms of Ktrans and ve, and in vp), its
        concentration rows and the parts of their signal that do not depend on m0 (1 - e and
        1 - e cos), computed once: they do not depend on the curve."""
        if self.grid is None:
            lo = np.array([math.log(box[0][0]), math.log(box[1][0]), box[2][0]])
            hi = np.array([math.log(box[0][1]), math.log(box[1][1]), box[2][1]])
            axes = [np.linspace(lo[i], hi[i], GRID[i]) for i in range(3)]
            mesh = np.meshgrid(*axes, indexing="ij")
            z = np.stack([m.ravel() for m in mesh], 1)
            p = np.column_stack([np.exp(z[:, 0]), np.exp(z[:, 1]), z[:, 2]])
            conc = self.conc(p)
            e = self.relaxation(conc)
            self.grid = (lo, hi, z, conc, 1 - e, 1 - e * self.cos)
        return self.grid

    def relaxation(self, conc):
        return np.exp(-self.tr * (self.r10 + self.r1 * conc))

    def signal(self, m0, conc):
        e = self.relaxation(conc)
        return m0 * self.sin * (1 - e) / (1 - e * self.cos)

    def grid_costs(self, m0, y, box):
        """The mean squared difference between y and the signal of every grid row: signal(m0, row)
        evaluated from the stored parts in blocks of rows that stay in cache, the same operations
        in the same order."""
        rising, falling = self.grid_conc(box)[4:]
        rows, block = rising.shape[0], 64
        gain = m0 * self.sin
        values = np.empty(rows)
        buffer = np.empty((block, rising.shape[1]))
        for start in range(0, rows, block):
            end = min(start + block, rows)
            b = buffer[: end - start]
            np.multiply(gain, rising[start:end], out=b)
            np.divide(b, falling[start:end], out=b)
            np.subtract(b, y, out=b)
            np.square(b, out=b)
            values[start:end] = np.mean(b, 1)
        return values

    def conc_one(self, k, ve, vp):
        if self.uniform:
            j = convolution_one(k / ve, self.cp, self.t)
        else:
            j = convolution([k / ve], self.cp, self.t)[0]
        return vp * self.cp + (1 - vp) * k * j

    def conc(self, p):
        """Concentration rows for parameter rows (Ktrans, ve, vp)."""
        p = np.atleast_2d(p)
        k, ve, vp = p[:, 0:1], p[:, 1:2], p[:, 2:3]
        j = convolution((k / ve)[:, 0], self.cp, self.t)
        return vp * self.cp + (1 - vp) * k * j


def minimum(model, y, m0, box):
    lo, hi, z = model.grid_conc(box)[:3]
    values = model.grid_costs(m0, y, box)
    order = np.argsort(np.where(np.isfinite(values), values, np.inf))
    best = (math.inf, None)

    def fun(x):
        return (model.signal(m0, model.conc_one(math.exp(x[0]), math.exp(x[1]), x[2])) - y) / math.sqrt(len(y))

    for flat in order[:STARTS]:
        r = least_squares(fun, z[flat], bounds=(lo, hi), method="trf", xtol=1e-12, ftol=1e-12, gtol=1e-12,
                          max_nfev=2000)
        value = math.sqrt(2 * r.cost)
        if value < best[0]:
            best = (value, [math.exp(r.x[0]), math.exp(r.x[1]), r.x[2]])
    return best


CASE = {}


def curve_minimum(index):
    case, model = CASE["case"], CASE["model"]
    return minimum(model, np.asarray(case["curves"][index], float), case["m0"][index], case["box"])


def main():
    case = json.load(sys.stdin)
    model = Tofts(case)
    model.grid_conc(case["box"])
    CASE["case"], CASE["model"] = case, model
    indices = range(len(case["curves"]))
    # The curves are independent: one process per core this process may run on (forked, so they
    # share the record).
    workers = max(1, min(len(case["curves"]), len(os.sched_getaffinity(0))))
    if workers > 1:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            minima = pool.map(curve_minimum, indices, chunksize=1)
    else:
        minima = [curve_minimum(i) for i in indices]
    for value, params in minima:
        print("minimum", repr(value), " ".join(repr(v) for v in params))
    for curve, m0, fit in zip(case["curves"], case["m0"], case.get("fits", [])):
        y = np.asarray(curve, float)
        print("fit", repr(float(np.sqrt(np.mean((model.signal(m0, model.conc_one(*fit)) - y) ** 2)))))


if __name__ == "__main__":
    main()
