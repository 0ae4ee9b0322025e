"""Least-squares minima of the two-tissue compartment fits' costs by scipy, the independent reference
of the PET sweeps (models 32, 33 and 34).

Reads one JSON record from stdin:
  model    32 (reversible, K1 k2 k3 k4), 33 (short irreversible form) or 34 (long irreversible form);
  times    the times the cost integrates over, seconds (a uniform grid for 32 and 34);
  input    the input function on those times (normalised as the model takes it);
  delays   the input delays the model tries, seconds (the input shifted later on the same times);
  scale    the cost is sqrt(scale * integral of (model - curve)^2 dt), both piecewise linear;
  blood    the blood-volume factor of model 33 (its curve is multiplied by 1 - blood);
  box      [low, high] per rate constant, per second;
  curves   the measured curves on the times;
  fits     optional: a parameter vector per curve (rates per second, then the delay for 33 and 34)
           whose cost is recomputed.
Writes one line per curve, "minimum", the lowest cost found, its delay and its parameters (rates
per second), then one line per given fit, "fit" and its cost.

The minimum is searched densely: K1 enters the curve linearly, so on a grid of the other rates,
evenly spaced in their logarithm over the box, the best K1 is the clamped linear least-squares
solution; the distinct best grid points then start scipy.optimize.least_squares (trust region
reflective, within the box, in the logarithm of the rates), and the lowest end is the minimum.
"""
import json
import math
import multiprocessing
import os
import sys

import numpy as np
from scipy.optimize import least_squares
from scipy.signal import lfilter

GRID = {32: 16, 33: 40, 34: 40}  # grid points per rate of the dense start grid
STARTS = 8                       # least-squares starts per curve and delay


def weights(a, h):
    """The weights of x[i-1] and x[i] in the exact integral of a linear piece times exp(-a (t_i - s))
    over one step h, and exp(-a h); a and h are arrays of the same shape."""
    x = a * h
    e = np.exp(-x)
    small = np.abs(x) < 1e-4
    xs = np.where(small, 1.0, x)
    w1 = np.where(small, h * (0.5 - x / 6 + x * x / 24), h * (xs - 1 + e) / (xs * xs))
    w0 = np.where(small, h * (0.5 - x / 3 + x * x / 8), h * (1 - e) / xs - w1)
    return w0, w1, e


def scalar_weights(a, h):
    x = a * h
    e = math.exp(-x)
    if abs(x) < 1e-4:
        return h * (0.5 - x / 3 + x * x / 8), h * (0.5 - x / 6 + x * x / 24), e
    w1 = h * (x - 1 + e) / (x * x)
    return h * (1 - e) / x - w1, w1, e


def convolution(a, x, t, uniform=None, h=None):
    """Integral of x (piecewise linear over t) times exp(-a (t_i - s)) from t_0 to each t_i, for a
    scalar rate a (lfilter on a uniform grid) or an array of rates (stepping over the times); h, when
    given, is np.diff(t)."""
    if h is None:
        h = np.diff(t)
    if uniform is None:
        uniform = bool(np.allclose(h, h[0], rtol=1e-12, atol=0))
    if np.ndim(a) == 0 and uniform:
        w0, w1, e = scalar_weights(float(a), float(h[0]))
        y = lfilter([w1, w0], [1.0, -e], x)
        if x[0] != 0:
            y = y - w1 * x[0] * e ** np.arange(len(t))
        return y
    a = np.asarray(a, dtype=float)
    if a.ndim == 0:
        # One rate over uneven steps: the weights of every step at once, then the recurrence on
        # plain floats, the same operations in the same order as the array form below.
        w0, w1, e = (v.tolist() for v in weights(np.full(h.shape, float(a)), h))
        xs = np.asarray(x, dtype=float).tolist()
        y = [0.0] * len(t)
        for i in range(1, len(t)):
            y[i] = y[i - 1] * e[i - 1] + w0[i - 1] * xs[i - 1] + w1[i - 1] * xs[i]
        return np.array(y)
    out = np.zeros(a.shape + (len(t),))
    # The weights depend on the step alone (a uniform grid has a few steps that differ in their
    # last bits): computed once per distinct step.
    steps = {}
    for i in range(1, len(t)):
        if h[i - 1] not in steps:
            steps[h[i - 1]] = weights(a, h[i - 1])
        w0, w1, e = steps[h[i - 1]]
        out[..., i] = out[..., i - 1] * e + w0 * x[i - 1] + w1 * x[i]
    return out


def running_integral(x, t):
    return np.concatenate([np.zeros(x.shape[:-1] + (1,)), np.cumsum((x[..., 1:] + x[..., :-1]) / 2 * np.diff(t), -1)], -1)


class Model:
    def __init__(self, case, cp):
        self.kind = case["model"]
        self.t = np.asarray(case["times"], float)
        self.cp = cp
        self.blood = case.get("blood", 0.0)
        self.int_cp = running_integral(cp, self.t)
        self.h = np.diff(self.t)
        self.uniform = bool(np.allclose(self.h, self.h[0], rtol=1e-12, atol=0))
        self.grid = None

    def grid_shapes(self, box):
        """The grid of the rates after K1, evenly spaced in their logarithm over the box, and the
        curve for K1 = 1 at each point (computed once: it does not depend on the measured curve)."""
        if self.grid is None:
            n = GRID[self.kind]
            axes = [np.exp(np.linspace(math.log(b[0]), math.log(b[1]), n)) for b in box[1:]]
            mesh = np.meshgrid(*axes, indexing="ij")
            shapes = self.shape([m.ravel() for m in mesh])
            weighted = quadrature(self.t, shapes)
            self.grid = (mesh, weighted, np.sum(weighted * shapes, -1))
        return self.grid

    def shape(self, rates):
        """The curve for K1 = 1 at the rates after K1 (arrays broadcast together)."""
        t, cp = self.t, self.cp
        if self.kind == 32:
            k2, k3, k4 = rates
            s = k2 + k3 + k4
            d = np.sqrt(np.maximum(s * s - 4 * k2 * k4, 0.0))
            a1, a2 = (s - d) / 2, (s + d) / 2
            a1 = np.minimum(a1, a2 - 1e-12 * np.maximum(s, 1e-300))
            fast, slow = convolution(a2, cp, t, self.uniform, self.h), convolution(a1, cp, t, self.uniform, self.h)
            return ((a2 - k3 - k4)[..., None] * fast + (k3 + k4 - a1)[..., None] * slow) / (a2 - a1)[..., None]
        k2, k3 = rates
        g = convolution(k2 + k3, cp, t, self.uniform, self.h)
        if self.kind == 33:
            return (1 - self.blood) * (k2[..., None] * g + k3[..., None] * self.int_cp) / (k2 + k3)[..., None]
        return g + k3[..., None] * running_integral(g, t)


def quadrature(t, v):
    """M v, where u' M v is the integral of the product of u and v, both piecewise linear over t."""
    h = np.diff(t)
    out = np.zeros(v.shape)
    out[..., :-1] += h * (2 * v[..., :-1] + v[..., 1:]) / 6
    out[..., 1:] += h * (v[..., :-1] + 2 * v[..., 1:]) / 6
    return out


def residual_weights(t, scale):
    h = np.diff(t)
    return np.sqrt(scale * h / 4), np.sqrt(scale * h / 12)


def residuals(curve, y, wa, wb):
    d = curve - y
    return np.concatenate([wa * (d[..., 1:] + d[..., :-1]), wb * (d[..., 1:] - d[..., :-1])], -1)


def cost(model, params, y, scale):
    rates = [np.float64(v) for v in params[1:]]
    c = params[0] * model.shape(rates)
    wa, wb = residual_weights(model.t, scale)
    r = residuals(c, y, wa, wb)
    return float(np.sqrt(np.sum(r * r)))


def minimum(model, y, box, scale):
    t = model.t
    wa, wb = residual_weights(t, scale)
    lo = np.log([b[0] for b in box])
    hi = np.log([b[1] for b in box])
    mesh, weighted, squares = model.grid_shapes(box)
    # K1 by linear least squares in the cost's own quadrature (the integral of the product of two
    # piecewise-linear curves), clamped into its box.
    projection = weighted @ y
    yy = y @ quadrature(t, y)
    k1 = np.clip(projection / np.maximum(squares, 1e-300), box[0][0], box[0][1])
    values = scale * (k1 * k1 * squares - 2 * k1 * projection + yy)
    values = np.where(np.isfinite(values), values, np.inf).reshape(mesh[0].shape)
    # Starts: the grid's local minima, best first, then the best points.
    order = np.argsort(values, axis=None)
    chosen = []
    for flat in order:
        idx = np.unravel_index(flat, values.shape)
        sl = tuple(slice(max(0, i - 1), i + 2) for i in idx)
        if values[idx] <= values[sl].min():
            chosen.append(flat)
        if len(chosen) >= STARTS // 2:
            break
    for flat in order:
        if len(chosen) >= STARTS:
            break
        if flat not in chosen:
            chosen.append(flat)
    k1flat = k1.ravel()
    mesh_flat = [m.ravel() for m in mesh]
    best = (np.inf, None)

    def fun(z):
        p = np.exp(z)
        c = p[0] * model.shape([np.float64(v) for v in p[1:]])
        return residuals(c, y, wa, wb)

    for flat in chosen:
        start = [k1flat[flat]] + [m[flat] for m in mesh_flat]
        z0 = np.clip(np.log(start), lo, hi)
        try:
            r = least_squares(fun, z0, bounds=(lo, hi), method="trf", xtol=1e-11, ftol=1e-11, gtol=1e-11,
                              max_nfev=1000)
        except ValueError:
            continue
        value = float(np.sqrt(2 * r.cost))
        if value < best[0]:
            best = (value, np.exp(r.x))
    return best


CASE = {}


def models_of(case):
    t = np.asarray(case["times"], float)
    cp = np.asarray(case["input"], float)
    return {d: Model(case, np.interp(t - d, t, cp)) for d in case.get("delays", [0.0])}


def curve_minimum(index):
    case = CASE["case"]
    models = CASE["models"]
    y = np.asarray(case["curves"][index], float)
    best = {"cost": float("inf"), "params": [], "delay": 0.0}
    for d, model in models.items():
        value, params = minimum(model, y, case["box"], case["scale"])
        if value < best["cost"]:
            best = {"cost": value, "params": [float(v) for v in params], "delay": d}
    return best


def main():
    case = json.load(sys.stdin)
    t = np.asarray(case["times"], float)
    cp = np.asarray(case["input"], float)
    box = case["box"]
    scale = case["scale"]
    models = models_of(case)
    for model in models.values():
        model.grid_shapes(box)
    CASE["case"], CASE["models"] = case, models
    # The curves are independent: one process per core this process may run on (forked, so they
    # share the record).
    workers = max(1, min(len(case["curves"]), len(os.sched_getaffinity(0))))
    indices = range(len(case["curves"]))
    if workers > 1:
        with multiprocessing.get_context("fork").Pool(workers) as pool:
            minima = pool.map(curve_minimum, indices, chunksize=1)
    else:
        minima = [curve_minimum(i) for i in indices]
    at_fits = []
    for curve, fit in zip(case["curves"], case.get("fits", [])):
        y = np.asarray(curve, float)
        rates = len(box)
        delay = fit[rates] if len(fit) > rates else 0.0
        model = models.get(delay) or Model(case, np.interp(t - delay, t, cp))
        at_fits.append(cost(model, fit[:rates], y, scale))
    for m in minima:
        print("minimum", repr(m["cost"]), repr(float(m["delay"])), " ".join(repr(v) for v in m["params"]))
    for value in at_fits:
        print("fit", repr(value))


if __name__ == "__main__":
    main()
