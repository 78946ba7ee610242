# The installer data of the install benches; source this file with `bin` (absolute), `here` and `work` set.
# make_installer_data GAME [OPTIONS...]: in $work/data, "Installer Tome.vda" (the product tables, a first
# page and an install-complete page, and a file list that repacks every file of GAME into a plain file of
# the same name; the game archive's signature is checked, as a product's file list asks) and "Game Data.vda" (GAME, made with the vdatool create OPTIONS), both signed with the
# build's keys. make_game_archive GAME [OPTIONS...]: makes and signs the game archive alone (again).
# install_once: the installer installing the game unattended in the bench's own prefix ($prefix:
# INSTALLER_PREFIX, HOME, XDG folders and TMPDIR in the scratch folder) into $destination; run
# $fresh_prefix (a shell command) before each install.
data="$work/data"
keys="$bin/../SigningKeys"
prefix="$work/prefix"
destination="$prefix/drive_c/Games/Bench Game"
fresh_prefix="rm -rf '$prefix' '$work/home' '$work/tmp' '$work/errors.txt' && mkdir -p '$prefix/drive_c/Program Files' '$work/home' '$work/tmp'"

install_once() {
  INSTALLER_PREFIX="$prefix" HOME="$work/home" XDG_DATA_HOME="$work/home/.local/share" \
    XDG_CONFIG_HOME="$work/home/.config" TMPDIR="$work/tmp" \
    "$bin/installer" "--tomes=$data/" '--destination=C:\Games\Bench Game' "--errors=$work/errors.txt"
}

# sign_archive NAME: signs "$data/NAME.vda" (installer data must prove it comes from its maker).
sign_archive() {
  [ -e "$keys/weak-private.pem" ] || { echo "no signing keys in $keys: build with the development keys" >&2; exit 1; }
  "$bin/vdatool" sign "$data/$1.vda" --weak "$keys/weak-private.pem" --strong "$keys/strong-private.pem"
}

make_game_archive() {
  local game=$1
  shift
  rm -f "$data/Game Data.vda"
  "$bin/vdatool" create "$data/Game Data.vda" "$game" --signature-slot "$@"
  sign_archive "Game Data"
}

make_installer_data() {
  local game=$1
  shift
  mkdir -p "$data" "$work/tome/InstallCD/ALL" "$work/tome/InstallCD/BNCH/Global/Unpack" \
    "$work/tome/InstallCD/InstallerFileList"
  make_game_archive "$game" "$@"
  cat >"$work/tome/InstallCD/ALL/ProductDefs.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<product_defs>
ProductTitle Bench Game
ProductCode BNCH
LocCode en
ProductVersion 1.0.0.1
</product_defs>
XML
  # The installer data is the "Installer Tome.vda" the installer finds (an empty location).
  cat >"$work/tome/InstallCD/ALL/ProductData.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<product_data>
ApplicationName Bench Game Installer
ProductName Bench Game
DisplayProductName Bench Game
LogFileName Bench Game Installation Log
LanguageCode enUS
ProductLocaleCode enUS
Win32_InstallerData
</product_data>
XML
  cat >"$work/tome/InstallCD/ALL/Localization.xml" <<'XML'
<?xml version="1.0" encoding="UTF-8"?>
<localization>
Welcome Welcome to {ProductTitle}.
Error%dOpening%s Error %d while opening %s.
Error%dClosing%s Error %d while closing %s.
ContactTechSupport If this keeps happening, please contact technical support.
InstallComplete {ProductTitle} is installed.
InstallSuccessful Bench Game is installed.
</localization>
XML
  # The first page and the one shown when the install is done: plain pages with a title.
  for page in InstallerChecking InstallCompletePage; do
    printf '<?xml version="1.0" encoding="UTF-8"?>\n<page title="Bench Game">\n</page>\n' \
      >"$work/tome/InstallCD/BNCH/Global/Unpack/$page.xml"
  done
  # The file list: every file of the game archive repacked into a plain file of the same name.
  python3 - "$game" "$work/tome/InstallCD/InstallerFileList/InstallerFileList.xml" <<'PYTHON'
import os, sys
from xml.sax.saxutils import quoteattr
root, out = sys.argv[1], sys.argv[2]
lines = ['<?xml version="1.0" encoding="UTF-8"?>', "<install>",
         '  <archive origin="installer" path="Game Data.vda" channel="0" signature="">', '    <target location="user">',
         '      <repack_into type="file">']
for folder, _, files in sorted(os.walk(root)):
    for name in sorted(files):
        path = os.path.join(folder, name)
        relative = os.path.relpath(path, root).replace("/", "\\")
        lines.append("        <repack from=%s to=%s size=%s/>" %
                     (quoteattr(relative), quoteattr(relative), quoteattr(str(os.path.getsize(path)))))
lines += ["      </repack_into>", "    </target>", "  </archive>", "</install>", ""]
open(out, "w").write("\n".join(lines))
PYTHON
  "$bin/vdatool" create "$data/Installer Tome.vda" "$work/tome" --signature-slot
  sign_archive "Installer Tome"
}
