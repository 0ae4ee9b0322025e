#!/usr/bin/env bash
# The input documents of the build test's dynamic group, core phantoms and segmentation workflows,
# made by the program's own document code (twk_abt_document) from the layer images that
# make_inputs.py writes (dynamic_inputs.py, core_inputs.py, kinetic_inputs.py,
# dynamic_feature_inputs.py, segmentation_inputs.py): every document.txt (or <stem>.document.txt,
# several in one folder) of the data tree names a document, the options of its kinetic-model block,
# vector ROIs, seed box, view and polylines, and its layer images.
#   tests/abt/make_dynamic_documents.sh [<data root>]   (default: tests/abt; the tool: ./build/bin)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "${1:-$here}" && pwd)"
build="${BUILD:-$here/../../build}"
tool="$build/bin/twk_abt_document"
plugin="$(find "$build" -name 'libKinmodels.so' -print -quit)"
[ -x "$tool" ] && [ -n "$plugin" ] || { echo "build twk_abt_document and Kinmodels first"; exit 1; }
while IFS= read -r listing; do
  folder="$(dirname "$listing")"
  read -r -a words < "$listing"
  (cd "$folder" && "$tool" --plugin "$plugin" "${words[@]}")
  echo "made ${folder#"$root/"}/$(grep -o '[^ ]*\.twk' "$listing")"
done < <(find "$root" -name "*document.txt" | sort)
