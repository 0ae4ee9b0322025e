#!/usr/bin/env bash
# "DICOM Multi-protocol Register" in the real program: a pydicom examination (one visit of "AX T1"
# and "AX T2", multiprotocol_phantom.py) is assembled from its folder with the answers scripted; the
# result document appears with its four layers. It is closed, and a second run is stopped by Esc
# while the status names the assembly: "Workflow failed" and no document. The assembly of this
# small examination can end before the Esc arrives on a fast machine; the result document's save
# question is then answered No. (Esc within the assembly itself is tested headless:
# MultiProtocolRegister.EscDuringTheAssemblyStopsIt.)
#   sourced by tests/support/program_test.sh with its data: <phantom script>

/usr/bin/python3 "$1" "$folder/exam" 1 "AX T1,AX T2"
printf 'ImageOpenLayout:=1\nProjViewConvention:=0\nDisplayOrient:=0\n' > "$folder/TarnwickConfig.txt"

register="Workflows > Brain Multi-protocol Change Tracking > DICOM Multi-protocol Register"
# The workflow's dialogs up to its work: no N4, the default EdgeWave, the target and other series.
dialogs="wait-dialog N4 nonuniformity correction
press Cancel
wait-dialog EdgeWave Parameters
press OK
wait-dialog Specify String
type field1 AX T1,AX T2
press OK
wait-dialog Specify String
press OK
wait-dialog 3D Registration with AutoFocus
press OK"
cat > "$folder/script.txt" <<SCRIPT
files $folder/exam
answer No
menu-start $register
$dialogs
wait-idle
expect-documents 1
menu Edit/Edit drawing object properties
expect-layers 4
expect-layer 2 brain mask
expect-layer 3 WM mask
answer No
menu View/Close Document
wait-idle
expect-documents 0
files $folder/exam
answer No
answer OK
answer No
menu-start $register
$dialogs
wait-working
expect-status Multi-protocol assembly stage
esc-after 0
expect-stopped
wait-idle
expect-documents 0
expect-message Workflow failed
menu File/Exit
SCRIPT
program_run "$folder/script.txt"
echo "the examination was registered from the menu into one document; Esc ended the second run with Workflow failed"
