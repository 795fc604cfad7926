#!/bin/sh
# Makes the virtual environment the API document checks run in, once per requirements file.
# When the package index is out of reach, an environment made earlier from the same file serves.
set -eu
venv="$1"
req="$2"
stamp="$venv/.requirements"
if [ -x "$venv/bin/python" ] && [ -f "$stamp" ] && cmp -s "$req" "$stamp"; then
  exit 0
fi
rm -rf "$venv"
python3 -m venv "$venv"
"$venv/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps -r "$req"
"$venv/bin/python" -m pip check
cp "$req" "$stamp"
