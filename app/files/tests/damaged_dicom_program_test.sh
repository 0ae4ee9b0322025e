#!/usr/bin/env bash
# The real program on a 77-byte DICOM file of one directory record whose type runs past its item,
# longer than a code string may be (the DICOM toolkit threw from inside its read and the program
# ended with exit 134): "Open Single DICOM File" refuses it naming it and the cause, and the program
# goes on; "Open DICOM folder : Single Document" of the folder that holds it beside a series skips
# it, naming it, and loads the series into a document with an image in its view.
#   sourced by tests/support/program_test.sh with its data: <fixture script>
fixtures="$1"
printf '[Settings]\nWindowPos=0:1:-1:-1:-1:-1:0:0:1200:900\n' > "$folder/Tarnwick.ini"

/usr/bin/python3 "$fixtures" make "$folder/data" >/dev/null
mixed="$folder/mixed"
cp -r "$folder/data/gap1005" "$mixed"
record="$mixed/record.dcm"
# Implicit VR little endian without a preamble: a Directory Record Sequence of undefined length whose
# item's length (8) ends inside its Directory Record Type of 45 characters.
/usr/bin/python3 - "$record" <<'PY'
import struct, sys
value = b"IMAGE" + b"X" * 40
data = (struct.pack("<HHI", 0x0004, 0x1220, 0xFFFFFFFF) + struct.pack("<HHI", 0xFFFE, 0xE000, 8) +
        struct.pack("<HHI", 0x0004, 0x1430, len(value)) + value + struct.pack("<HHI", 0xFFFE, 0xE0DD, 0))
assert len(data) == 77
open(sys.argv[1], "wb").write(data)
PY
cause="a directory record's type is longer than 32 characters"
cat > "$folder/script.txt" <<SCRIPT
files $record
answer OK
menu File/Open Single DICOM File
expect-message TW_OpenSingleDicomFile : $record : $cause
expect-documents 0
files $mixed
answer OK
menu-start File/Open DICOM folder : Single Document
wait-dialog DICOM Tree
wait-idle
expect-message 1 files were skipped (not DICOM or damaged):\n$record : $cause\n
select-row Gap1005
press Load
wait-idle
expect-documents 1
expect-view-content
answer No
menu File/Exit
SCRIPT

program_run "$folder/script.txt"
echo "the damaged file was refused and the series beside it loaded"
