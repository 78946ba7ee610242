#!/usr/bin/env bash
# Makes the demo game with SIZE_MB more of generated game files (Bench/game_tree.py) in DATA_FOLDER: its
# "Installer Tome.vda" (the demo's installer data, whose file list repacks every generated file into the
# game folder beside the demo's own) and "Ashfall Keep.vda" (the demo's game archive with the files under
# "Content"), both signed with the build's development keys, and the DirectX folder. Source this file and
# call make_demo_variant BIN_FOLDER SIZE_MB DATA_FOLDER SCRATCH_FOLDER [MIX].
make_demo_variant() {
  local bin=$1 size=$2 data=$3 scratch=$4 mix=${5:-mixed}
  local here samples keys
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  samples="$bin/../Samples"
  keys="$bin/../SigningKeys"
  [ -d "$samples/Stage" ] && [ -d "$samples/InstallerData" ] ||
    { echo "no staged demo data in $samples: build the SampleData target" >&2; return 1; }
  [ -e "$keys/weak-private.pem" ] || { echo "no signing keys in $keys: build with the development keys" >&2; return 1; }
  mkdir -p "$data" "$scratch"
  rm -rf "$scratch/stage" "$scratch/tome"
  cp -R "$samples/Stage" "$scratch/stage"
  cp -R "$samples/InstallerData" "$scratch/tome"
  python3 "$here/../game_tree.py" "$scratch/stage/Content" "$size" 17 "$mix" >/dev/null
  # The generated files join the first plain-file repack block of the demo's file list.
  python3 - "$scratch/stage" "$scratch/tome/InstallCD/InstallerFileList/InstallerFileList.xml" <<'PYTHON'
import os, sys
from xml.sax.saxutils import quoteattr
stage, file_list = sys.argv[1], sys.argv[2]
lines = []
for folder, _, files in sorted(os.walk(os.path.join(stage, "Content"))):
    for name in sorted(files):
        path = os.path.join(folder, name)
        relative = os.path.relpath(path, stage).replace("/", "\\")
        lines.append("        <repack from=%s size=%s/>" % (quoteattr(relative), quoteattr(str(os.path.getsize(path)))))
text = open(file_list).read()
anchor = '<repack_into type="file">\n'
at = text.index(anchor) + len(anchor)
open(file_list, "w").write(text[:at] + "\n".join(lines) + "\n" + text[at:])
PYTHON
  # The room the demo asks for would not hold the variant.
  sed -i "s/^RequiredSpace .*/RequiredSpace $(((size + 100) << 20))/" "$scratch/tome/InstallCD/ALL/ProductData.xml"
  rm -f "$data/Ashfall Keep.vda" "$data/Installer Tome.vda"
  "$bin/vdatool" create "$data/Ashfall Keep.vda" "$scratch/stage" --version 3 --compress txt=zlib --compress map=zlib \
    --compress ini=zlib --compress dat=zlib --compress xml=zlib --compress lua=zlib --signature-slot >/dev/null
  "$bin/vdatool" create "$data/Installer Tome.vda" "$scratch/tome" --version 3 --compress txt=zlib --compress xml=bzip2 \
    --signature-slot >/dev/null
  local archive
  for archive in "Installer Tome" "Ashfall Keep"; do
    "$bin/vdatool" sign "$data/$archive.vda" --weak "$keys/weak-private.pem" --strong "$keys/strong-private.pem" >/dev/null
  done
  rm -rf "$data/DirectX"
  cp -R "$bin/DirectX" "$data/DirectX"
  rm -rf "$scratch/stage" "$scratch/tome"
}
