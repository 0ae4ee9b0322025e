#!/usr/bin/env bash
# The input documents of the build test's registration group, made by the program's own document
# code (twk_abt_document) from the layer images, DICOM series and landmark lists of
# tests/abt/registration_inputs.py: every line of registration_documents.txt names a folder of the
# data tree, a document and its layers.
#   tests/abt/make_registration_documents.sh [<data root>]   (default: tests/abt; the tool: ./build/bin)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${1:-$here}" && pwd)"
build="${BUILD:-$here/../../build}"
tool="$build/bin/twk_abt_document"
[ -x "$tool" ] || { echo "build twk_abt_document first"; exit 1; }
while read -r folder document layers; do
  case "$folder" in ""|\#*) continue ;; esac
  read -r -a words <<< "$layers"
  (cd "$root/$folder" && "$tool" "$document" "${words[@]}")
  echo "made $folder/$document"
done < "$root/registration_documents.txt"
