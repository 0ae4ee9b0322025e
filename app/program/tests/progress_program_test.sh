#!/usr/bin/env bash
# Long work in the real program reports its progress and stops on Esc. On mricron's ch2better head
# (0.5 mm, 301 x 370 x 316) one command runs twice, its progress sink's values recorded with their
# times: the first run must report at least 20 percents spread over the run (no silence longer
# than 5 % of its time, or a quarter of a second in a run of a few seconds, in which the program
# also used more than 5 % of the run's processor time: a silence in which a loaded machine gave it
# no processor is the machine's, not the program's; the times are printed);
# in the second, Esc pressed when the bar reaches where the first run stood at 30 % of its time
# (the same point of the work however loaded the machine is) must end the work within a second,
# add no layer and leave the status line saying so. Every step waits for a state, never a time.
#   sourced by tests/support/program_test.sh with its data: <n4|n3|maxcc|autofocus>
which="$1"

head="/usr/share/mricron/templates/ch2better.nii.gz"
[ -f "$head" ] || { bash "$(dirname "${BASH_SOURCE[0]}")/../../../scripts/missing-tool.sh" "ch2better (mricron-data)"; exit $?; }
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

# The command's steps: open what it needs, then run it (twice, with the logs in between).
open="files $head
menu File/Open Image
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 1"
case "$which" in
  n4) run="menu-start Nonuniformity/N4 (UPenn implementation)
wait-dialog N4 nonuniformity correction
press OK" ;;
  n3) run="menu-start Nonuniformity/N3 (Ardvale implementation)
wait-dialog N3 - Bias Field Correction
press OK" ;;
  maxcc)
    # Thresholded above 80.5: 10277870 voxels in 84 components, the largest 10277319 (scipy).
    open="$open
accept-dialog Specify signal range = 80.5 1000
menu ROI/Threshold to ROI by Signal interval
expect-layers 2
expect-roi-voxels 10277870"
    run="menu-start ROI/Morphology/Max Connected Component 3D" ;;
  autofocus)
    moved="$folder/moved.nii"
    /usr/bin/python3 - "$head" "$moved" <<'PY'
import sys
import numpy as np
import nibabel as nib
img = nib.load(sys.argv[1])
a = np.asarray(img.dataobj, dtype=np.float32)
# The head moved by (3, -2, 1.5) voxels, linearly interpolated, zero where the source lies outside:
# whole voxels on the first two axes and the mean of two neighbours on the third. The same image as
# scipy.ndimage.shift(a, (3.0, -2.0, 1.5), order=1) gives (the head's 8-bit values make every mean
# exact), at a tenth of its processor time.
moved = np.zeros_like(a)
moved[3:, :-2, 2:] = (a[:-3, 2:, :-2] + a[:-3, 2:, 1:-1]) * np.float32(0.5)
nib.save(nib.Nifti1Image(moved, img.affine), sys.argv[2])
PY
    open="files $moved
menu File/Open Image
files $head
menu File/Open Image
expect-documents 2
menu Edit/Edit drawing object properties
expect-layers 1"
    run="menu-start Register/Mutual Info with AutoFocus
wait-dialog 3D Registration with AutoFocus
press OK" ;;
  *) echo "unknown command $which"; exit 2 ;;
esac

# The ROI command works in place: its result shows in the ROI's voxels, and Undo after the measured
# run brings back the thresholded ROI for the stopped run. The others add a layer; the stopped run
# leaves the layers and the undo history as they were when its record began.
if [ "$which" = maxcc ]; then
  after_measure="expect-layers 2
expect-roi-voxels 10277319
menu Edit/Undo
expect-roi-voxels 10277870"
  after_stop="expect-layers 2
expect-roi-voxels 10277870"
else
  after_measure="expect-layers 2"
  after_stop="expect-layers 2
expect-undo ="
fi

cat > "$folder/script.txt" <<SCRIPT
$open
record-progress $folder/measured.txt
$run
wait-idle 600
$after_measure
record-progress $folder/stopped.txt
esc-at 30
$run
wait-esc 600
expect-stopped
wait-idle
$after_stop
expect-status Stopped (Esc)
answer No
answer No
menu File/Exit
SCRIPT
program_run "$folder/script.txt"

/usr/bin/python3 - "$which" "$folder/measured.txt" "$folder/stopped.txt" <<'PY'
import os
import sys
which, measured, stopped = sys.argv[1:]
cpu = {}
def read(path):
    out = []
    for line in open(path):
        t, what, c = line.split()
        out.append((int(t), what))
        cpu.setdefault(path, []).append((int(t), int(c)))
    return out
m = read(measured)
cpu_at = dict(cpu[measured])
resets = [t for t, w in m if w == 'reset']
ends = [t for t, w in m if w == 'end']
if not resets or not ends:
    sys.exit('%s: the run reported no start or no end: %s' % (which, m))
# The work starts at its first reset or, when a dialog asks first, at the press of its OK.
first = next((t for t, w in m if w.isdigit()), None)
presses = [t for t, w in m if w == 'press' and (first is None or t <= first)]
start, end = max(resets[:1] + presses[-1:]), ends[-1]
run = max(end - start, 1)
times = [t for t, w in m if start <= t <= end]
percents = [int(w) for t, w in m if w.isdigit()]
run_cpu = max(cpu_at[end] - cpu_at[start], 1)
pairs = list(zip(times, times[1:]))
gap, gap_cpu = max(((b - a, cpu_at[b] - cpu_at[a]) for a, b in pairs), default=(run, run_cpu))
# The longest silence in which the program worked (processor time of its own).
worked = max((cpu_at[b] - cpu_at[a] for a, b in pairs if b - a > max(0.05 * run, 250)), default=0)
print('%s: run %d ms (%d ms of processor), %d progress values, longest silence %d ms (%.1f %%, %d ms of processor)'
      % (which, run, run_cpu, len(percents), gap, 100.0 * gap / run, gap_cpu))
# The three longest silences with the values around them: where in the work each one lies.
values = [(t, w) for t, w in m if start <= t <= end]
silences = sorted(((b[0] - a[0], cpu_at[b[0]] - cpu_at[a[0]], a[1], b[1]) for a, b in zip(values, values[1:])), reverse=True)
print('%s: longest silences (ms, ms of processor, between): %s' % (which, ', '.join('%d %d %s..%s' % s for s in silences[:3])))
problems = []
if len(percents) < 20:
    problems.append('%d progress values' % len(percents))
# A run of a few seconds or less (the ROI command) is held to a quarter of a second: the bar still
# moves four times a second, and a loaded machine's scheduling stays inside it.
if worked > 0.05 * run_cpu:
    problems.append('a silence of %d ms of processor in a run of %d ms of processor' % (worked, run_cpu))
s = read(stopped)
esc = [t for t, w in s if w == 'esc']
stop_ends = [t for t, w in s if w == 'end']
if not esc or not stop_ends:
    problems.append('the stopped run: no Esc or no end: %s' % s[-5:])
else:
    late = stop_ends[-1] - esc[0]
    stop_cpu = dict(cpu[stopped])
    late_cpu = stop_cpu[stop_ends[-1]] - stop_cpu[esc[0]]
    print('%s: Esc at %d ms of the second run, its work ended %d ms later (%d ms of processor)'
          % (which, esc[0] - [t for t, w in s if w == 'reset'][0], late, late_cpu))
    # A second of the program's own processor time, which a loaded machine does not stretch, scaled
    # in an instrumented build (TWK_TIME_FACTOR), whose code runs a few times slower.
    limit = 1000 * float(os.environ.get('TWK_TIME_FACTOR', '1'))
    if late_cpu > limit:
        problems.append('the work ended %d ms of processor (%d ms) after Esc' % (late_cpu, late))
sys.exit('%s: %s' % (which, '; '.join(problems)) if problems else 0)
PY
echo "$which reported its progress through the run and stopped within a second of Esc, adding nothing"
