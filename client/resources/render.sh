#!/bin/sh
# Renders every picture by hand, as the build does (SVG -> PNG -> lossless WebP), and writes a
# contact sheet of all of them for review.
#   client/resources/render.sh [output folder]   (default: build/pictures)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-"$here/../../build/pictures"}
mkdir -p "$out/png" "$out/images" "$out/assets/lottie"

command -v rsvg-convert >/dev/null || { echo "rsvg-convert missing (librsvg2-bin)" >&2; exit 1; }
command -v cwebp >/dev/null || { echo "cwebp missing (webp)" >&2; exit 1; }

names=""
for svg in "$here"/svg/*.svg; do
  name=$(basename "$svg" .svg)
  rsvg-convert --format=png --output="$out/png/$name.png" "$svg"
  cwebp -quiet -lossless -exact "$out/png/$name.png" -o "$out/images/$name.webp"
  names="$names $name"
done
cp "$here"/lottie/*.json "$out/assets/lottie/"

# Contact sheet: one cell per picture on a checkerboard (so white and pale pictures show),
# the picture fitted into the cell, its name and pixel size under it.
cols=6; cell_w=210; cell_h=180; pad=16
count=$(echo $names | wc -w)
rows=$(( (count + cols - 1) / cols ))
width=$(( cols * cell_w + 2 * pad )); height=$(( rows * cell_h + 2 * pad ))
sheet_svg="$out/contact_sheet.svg"
{
  echo "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"$width\" height=\"$height\">"
  echo '<defs><pattern id="check" width="16" height="16" patternUnits="userSpaceOnUse">'
  echo '<rect width="16" height="16" fill="#F3F5F8"/><rect width="8" height="8" fill="#D9DDE5"/><rect x="8" y="8" width="8" height="8" fill="#D9DDE5"/>'
  echo '</pattern></defs>'
  echo "<rect width=\"$width\" height=\"$height\" fill=\"#FFFFFF\"/>"
  i=0
  for name in $names; do
    x=$(( pad + (i % cols) * cell_w )); y=$(( pad + (i / cols) * cell_h ))
    size=$(file "$out/png/$name.png" | sed -n 's/.*, \([0-9]* x [0-9]*\),.*/\1/p')
    pw=${size% x *}; ph=${size#* x }
    # Small pictures at their own pixel size (no blur from enlarging), large ones fitted.
    box_w=$((cell_w - 30)); box_h=110
    if [ "$pw" -le "$box_w" ] && [ "$ph" -le "$box_h" ]; then box_w=$pw; box_h=$ph; fi
    data=$(base64 -w0 "$out/png/$name.png")
    echo "<rect x=\"$((x + 5))\" y=\"$y\" width=\"$((cell_w - 10))\" height=\"130\" rx=\"8\" fill=\"url(#check)\"/>"
    echo "<image x=\"$((x + (cell_w - box_w) / 2))\" y=\"$((y + 65 - box_h / 2))\" width=\"$box_w\" height=\"$box_h\" preserveAspectRatio=\"xMidYMid meet\" xlink:href=\"data:image/png;base64,$data\"/>"
    echo "<text x=\"$((x + cell_w / 2))\" y=\"$((y + 148))\" font-family=\"DejaVu Sans\" font-size=\"11\" text-anchor=\"middle\" fill=\"#1D2129\">$name</text>"
    echo "<text x=\"$((x + cell_w / 2))\" y=\"$((y + 163))\" font-family=\"DejaVu Sans\" font-size=\"10\" text-anchor=\"middle\" fill=\"#86909C\">$size</text>"
    i=$((i + 1))
  done
  echo '</svg>'
} > "$sheet_svg"
rsvg-convert --format=png --output="$out/contact_sheet.png" "$sheet_svg"
echo "$count pictures in $out/images, contact sheet $out/contact_sheet.png"
