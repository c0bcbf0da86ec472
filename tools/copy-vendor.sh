#!/usr/bin/env bash
# Copies the pages' vendor libraries from node_modules into desktop-dist. The vendor
# folders are not committed; the build runs this after the npm install, before the
# page table is embedded. Idempotent: a file already identical to its source is left as is.
set -euo pipefail
cd "$(dirname "$0")/.."

# destination (below desktop-dist) <- source (below node_modules; a source starting
# with ./ is a file of this repository, one starting with / a file of the system: the
# report PDF's typeface comes from Debian's fonts-dejavu-core, see install-deps.sh)
copies=(
  "shared/vendor/supabase.js=@supabase/supabase-js/dist/umd/supabase.js"
  "apps/quorvanel/webapp/vendor/supabase.js=@supabase/supabase-js/dist/umd/supabase.js"
  "apps/quorvanel/webapp/vendor/maplibre-gl.js=maplibre-gl/dist/maplibre-gl.js"
  "apps/quorvanel/webapp/vendor/maplibre-gl.css=maplibre-gl/dist/maplibre-gl.css"
  "apps/quorvanel/webapp/vendor/map-style-bright.json=./assets/map-style-bright.json"
  "admin/vendor/leaflet.js=leaflet/dist/leaflet.js"
  "admin/vendor/leaflet.css=leaflet/dist/leaflet.css"
  "admin/vendor/images/layers.png=leaflet/dist/images/layers.png"
  "admin/vendor/images/layers-2x.png=leaflet/dist/images/layers-2x.png"
  "admin/vendor/images/marker-icon.png=leaflet/dist/images/marker-icon.png"
  "admin/vendor/images/marker-icon-2x.png=leaflet/dist/images/marker-icon-2x.png"
  "admin/vendor/images/marker-shadow.png=leaflet/dist/images/marker-shadow.png"
  "admin/vendor/xlsx.full.min.js=@e965/xlsx/dist/xlsx.full.min.js"
  "admin/vendor/jspdf.umd.min.js=jspdf/dist/jspdf.umd.min.js"
  "admin/vendor/jspdf.plugin.autotable.min.js=jspdf-autotable/dist/jspdf.plugin.autotable.min.js"
  "admin/vendor/fonts/DejaVuSans.ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
  "admin/vendor/fonts/DejaVuSans-Bold.ttf=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
)

for entry in "${copies[@]}"; do
  dest="desktop-dist/${entry%%=*}"
  src="${entry#*=}"
  [[ $src == ./* || $src == /* ]] || src="node_modules/$src"
  if [[ ! -f $src ]]; then
    echo "copy-vendor: missing $src (run tools/install-deps.sh and tools/npm-deps.sh first)" >&2
    exit 1
  fi
  if [[ -f $dest ]] && cmp -s "$src" "$dest"; then
    continue
  fi
  mkdir -p "$(dirname "$dest")"
  cp "$src" "$dest.tmp"
  mv "$dest.tmp" "$dest"
  echo "copy-vendor: $dest"
done
