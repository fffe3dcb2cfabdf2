#!/usr/bin/env bash
# Refreshes ui/vendor/ from the library versions pinned in ui/package-lock.json. The build
# embeds ui/vendor/ as committed and needs neither npm nor the network; run this after
# changing a version in ui/package.json (then `npm install` there updates the lock file),
# and commit what it wrote.
#
# The files are made loadable as ES modules by plain relative paths, since the page cannot
# carry an import map (the Content-Security-Policy allows no inline script):
#   preact.js        preact's module build, as published
#   preact-hooks.js  its hooks, importing "./preact.js" instead of the bare "preact"
#   htm.js           htm's module build, as published
#   uplot.js         uPlot's minified build, which defines `var uPlot`, with a default export
#   uplot.css        uPlot's style sheet, as published
# Source-map comments are dropped: the maps are not embedded.
set -euo pipefail
cd "$(dirname "$0")"
npm ci --no-audit --no-fund --loglevel=error

modules=node_modules
out=vendor
mkdir -p "$out"

strip_map() { sed '/^\/\/# sourceMappingURL=/d' "$1"; }

strip_map "$modules/preact/dist/preact.mjs" > "$out/preact.js"

strip_map "$modules/preact/hooks/dist/hooks.mjs" | sed 's#from"preact"#from"./preact.js"#g' \
    > "$out/preact-hooks.js"
if grep -q 'from"preact"' "$out/preact-hooks.js" || ! grep -q 'from"./preact.js"' "$out/preact-hooks.js"; then
    echo "vendor.sh: preact's hooks no longer import \"preact\" as expected" >&2
    exit 1
fi

strip_map "$modules/htm/dist/htm.mjs" > "$out/htm.js"

uplot="$modules/uplot/dist/uPlot.iife.min.js"
if ! sed -n 2p "$uplot" | grep -q '^var uPlot=function(){'; then
    echo "vendor.sh: $uplot no longer starts with 'var uPlot=function(){'" >&2
    exit 1
fi
{ strip_map "$uplot"; printf '\nexport default uPlot;\n'; } > "$out/uplot.js"
cp "$modules/uplot/dist/uPlot.min.css" "$out/uplot.css"

for lib in preact htm uplot; do
    cp "$modules/$lib/LICENSE" "$out/LICENSE.$lib"
done
{
    echo "Copied by ui/vendor.sh from npm packages pinned in ui/package-lock.json:"
    for lib in preact htm uplot; do
        node -p "'  $lib ' + require('./$modules/$lib/package.json').version"
    done
} > "$out/VERSIONS"
echo "vendor.sh: vendor/ refreshed"
