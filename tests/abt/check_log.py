#!/usr/bin/python3
"""Checks the log of an unattended build-test run of one group against not_available.txt.

    check_log.py <log> <not_available.txt> <group>      (group "full": the whole run, every group's lines)

Passes when the run ended with its summary box, the summary's count equals the number of the
group's lines in not_available.txt, and the summary names exactly those labels as NOT AVAILABLE
(no difference, no test left out, nothing that could not run), and no other box was shown: a box
that stops an unattended run before its report (an error of a feature, a question) fails it, as it
would stop a user's run from the menu until clicked.
"""
import re
import sys


def main():
    log, listing, group = sys.argv[1:4]
    boxes = re.findall(r"=== box \((\w+)\) [^\n]*\n(.*?)\n=== end\n", open(log, encoding="utf-8").read(), re.S)
    expected = []
    for line in open(listing, encoding="utf-8"):
        line = line.strip()
        # The full run holds every group's tests.
        if line and not line.startswith("#") and (group == "full" or line.split(":", 1)[0].strip() == group):
            expected.append(line.split(":", 1)[1].strip())
    problems = []
    summary = [text for _, text in boxes if text.startswith("Number of tests failed = ")]
    others = [(kind, text) for kind, text in boxes if not text.startswith("Number of tests failed = ")]
    if others:
        problems.append("%d boxes besides the final report, which stop a run from the menu:\n%s" % (
            len(others), "\n---\n".join("(%s) %s" % (kind, text) for kind, text in others)))
    if boxes and not boxes[-1][1].startswith("Number of tests failed = "):
        problems.append("the last box is not the final report")
    if not summary:
        problems.append("no summary box; the boxes were:\n" + "\n---\n".join(text for _, text in boxes))
    else:
        text = summary[-1]
        count = int(re.match(r"Number of tests failed = (\d+)", text).group(1))
        missing = re.findall(r"\n([^\n]*) - NOT AVAILABLE\n", text)
        other = [e for e in re.findall(r"\n([^\n]* - [A-Z ]+)\n", text) if not e.endswith(" - NOT AVAILABLE")]
        if count != len(expected):
            problems.append("%d tests counted, %d lines of %s in not_available.txt" % (count, len(expected), group))
        if sorted(missing) != sorted(expected):
            problems.append("NOT AVAILABLE: %s; expected: %s" % (missing, expected))
        if other:
            problems.append("entries: %s" % other)
    if problems:
        sys.exit("\n".join(problems))
    print("%s: %d tests not available, as listed; every other test passed" % (group, len(expected)))


if __name__ == "__main__":
    main()
