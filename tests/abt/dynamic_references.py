"""The independent checks of the dynamic group's references (called by verify_references.py).

Kinetic-model cases: every checked map of a case equals its generating parameter map (the closed
forms of dynamic_inputs.py) within 1e-3 relative on the noise-free voxels (or the wider bound the
generator states where the model's optimiser stops short of it), and within the case's
stated tolerance (mean relative error) on the noisy ones. The TAC document equals the curve of
"TestTac.txt"; the aggregation equals numpy's mean over each run of equal b-values.
"""
import os

import numpy as np

import dynamic_inputs
import twkfile


def case_data(root, case):
    """The written 4D array of a case as x, y, z, t."""
    data, _ = twkfile.read_im(os.path.join(root, "DIDU", case.folder, case.document[:-4] + "_data.im"))
    return data.transpose(3, 2, 1, 0).astype(np.float64)


def check_case_map(problems, root, case, reference, expected, tolerance):
    got, _ = twkfile.read_im(os.path.join(root, reference))
    got = got[0].transpose(2, 1, 0).astype(np.float64)  # x, y, z
    if got.shape != expected.shape:
        problems.append("%s: shape %s, generator %s" % (reference, got.shape, expected.shape))
        return
    relative = np.abs(got - expected) / np.maximum(np.abs(expected), 1e-12)
    clean, noisy = relative[:dynamic_inputs.NOISY_FROM_X], relative[dynamic_inputs.NOISY_FROM_X:]
    if clean.max() > case.clean_tolerance:
        problems.append("%s: noise-free voxels differ from the generating map by up to %.3g relative"
                        % (reference, clean.max()))
    if noisy.mean() > tolerance:
        problems.append("%s: noisy voxels differ from the generating map by %.3g relative on average (%.3g allowed)"
                        % (reference, noisy.mean(), tolerance))


def check_tac(problems, root, reference):
    t, c = np.loadtxt(os.path.join(root, "LoadTacAs4D", "TestTac.txt"), unpack=True)
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1 or layers[0].voxels.shape != (len(c), 1, 1, 1):
        problems.append("%s: %s, one voxel of %d time points expected"
                        % (reference, [l.voxels.shape for l in layers], len(c)))
        return
    got = layers[0].voxels[:, 0, 0, 0].astype(np.float64)
    if not np.allclose(got, c, rtol=1e-12, atol=0):
        problems.append("%s: differs from the curve by up to %g" % (reference, np.abs(got - c).max()))


def check_aggregate(problems, root, reference):
    source, _ = twkfile.read_im(os.path.join(root, "DynamicAggregate", "V0_data.im"))
    runs = [(0, 3), (3, 5), (5, 9)]  # the runs of equal b-values of dynamic_inputs.write_aggregate
    expected = np.stack([source[a:b].mean(axis=0) for a, b in runs])
    layers = twkfile.read_layers(os.path.join(root, reference))
    if len(layers) != 1 or layers[0].voxels.shape != expected.shape:
        problems.append("%s: %s, %s expected" % (reference, [l.voxels.shape for l in layers], expected.shape))
        return
    difference = np.abs(layers[0].voxels.astype(np.float64) - expected).max()
    if difference > 1e-9 * np.abs(expected).max():
        problems.append("%s: differs from numpy's run means by up to %g" % (reference, difference))


def checks(root, problems, skipped):
    out = []
    for case in dynamic_inputs.cases():
        if "ABT_DIDU model %d variant %d" % (case.model, case.variant) in skipped:
            continue
        for stem, (parameter, tolerance) in case.checks.items():
            expected = parameter(case.params, case_data(root, case)) if callable(parameter) else case.params[parameter]
            reference = "DIDU/%s/%s.im" % (case.folder, stem)
            out.append((reference, lambda r=reference, c=case, e=expected, t=tolerance:
                        check_case_map(problems, root, c, r, e, t)))
    if "ABT_LoadTacAs4D" not in skipped:
        out.append(("LoadTacAs4D/LoadTacDoc.twk", lambda: check_tac(problems, root, "LoadTacAs4D/LoadTacDoc.twk")))
    if "ABT_DynamicAggregate" not in skipped:
        reference = "DynamicAggregate/DynamicAggregateResult.twk"
        out.append((reference, lambda: check_aggregate(problems, root, reference)))
    return out
