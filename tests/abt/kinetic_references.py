"""The independent checks of the kinetic-model cases of kinetic_inputs.py (called by
verify_references.py).

Every checked map of a case equals its generating parameter map (the closed forms of
kinetic_inputs.py) within 1e-3 relative on the noise-free voxels (or the wider bound the generator
states where the model's fit stops short of it), and within the case's stated tolerance (mean
relative error) on the noisy ones. Outputs that the model determines only as a ratio are checked
as the ratio of their two maps.
"""
import os

import numpy as np

import kinetic_inputs
import twkfile


def case_data(root, case):
    """The written curves of a case as x, y, z, t."""
    data, _ = twkfile.read_im(os.path.join(root, "DIDU", case.folder, case.document[:-4] + "_data.im"))
    return data.transpose(3, 2, 1, 0).astype(np.float64)


def read_map(root, reference):
    got, _ = twkfile.read_im(os.path.join(root, reference))
    return got[0].transpose(2, 1, 0).astype(np.float64)  # x, y, z


def compare(problems, case, name, got, expected, tolerance):
    if got.shape != expected.shape:
        problems.append("%s: shape %s, generator %s" % (name, got.shape, expected.shape))
        return
    relative = np.abs(got - expected) / np.maximum(np.abs(expected), 1e-12)
    clean, noisy = relative[:case.noisy_from()], relative[case.noisy_from():]
    if clean.max() > case.clean_tolerance:
        problems.append("%s: noise-free voxels differ from the generating map by up to %.3g relative (%.3g allowed)"
                        % (name, clean.max(), case.clean_tolerance))
    if noisy.mean() > tolerance:
        problems.append("%s: noisy voxels differ from the generating map by %.3g relative on average (%.3g allowed)"
                        % (name, noisy.mean(), tolerance))


def checks(root, problems, skipped):
    out = []
    for case in kinetic_inputs.cases():
        if "ABT_DIDU model %d variant %d" % (case.model, case.variant) in skipped:
            continue
        folder = "DIDU/%s/" % case.folder
        for stem, (parameter, tolerance) in case.checks.items():
            reference = folder + stem + ".im"

            def check(c=case, r=reference, p=parameter, t=tolerance):
                expected = p(c.params, case_data(root, c)) if callable(p) else c.params[p]
                compare(problems, c, r, read_map(root, r), expected, t)
            out.append((reference, check))
        for (numerator, denominator), (ratio, tolerance) in case.ratios.items():
            reference = folder + numerator + ".im"
            other = folder + denominator + ".im"

            def check(c=case, r=reference, o=other, f=ratio, t=tolerance):
                if not os.path.exists(os.path.join(root, o)):
                    problems.append("%s: missing" % o)
                    return
                compare(problems, c, "%s / %s" % (r, o), read_map(root, r) / read_map(root, o), f(c.params), t)
            out.append((reference, check))
    return out
