#!/usr/bin/env bash
# Writes the fuzzers' seed corpus (fuzz/corpus/<target>/) from valid messages and files, one seed
# per file. The result is committed; run again after a message or file format changes.
#   scripts/make-fuzz-corpus.sh
set -euo pipefail
cd "$(dirname "$0")/.."
out=fuzz/corpus
rm -rf "$out"
mkdir -p "$out"/{envelope,image,base64,discovery,store}

seed() {  # seed TARGET NAME TEXT
  printf '%s' "$3" >"$out/$1/$2"
}

env() {  # env TYPE SEQ PAYLOAD
  printf '{"schemaVersion":1,"type":"%s","sessionId":"s","seq":%s,"ts":1,"payload":%s}' "$1" "$2" "$3"
}

# Envelopes: one of each message a device sends, and some of the shapes around them.
seed envelope heartbeat.json "$(env heartbeat 1 '{}')"
seed envelope submit.json "$(env submit_text 2 '{"text":"h\u00e9llo","action":"type","requireEditable":true}')"
seed envelope enter.json "$(env submit_text 3 '{"text":"","action":"enter","requireEditable":false}')"
seed envelope pair.json "$(env pair_request 4 '{"deviceId":"d","deviceName":"n","pubKeyFingerprint":"f","pairCode":"123456"}')"
seed envelope clip.json "$(env clipboard_push 5 '{"text":"t","contentHash":"h"}')"
seed envelope start.json "$(env image_send_start 6 '{"imageId":"i","mime":"image/png","width":1,"height":1,"originalBytes":9,"compressedBytes":9,"sha256":"x"}')"
seed envelope chunk.json "$(env image_send_chunk 7 '{"imageId":"i","index":0,"total":1,"dataBase64":"iVBORw0KGgo="}')"
seed envelope commit.json "$(env image_send_commit 8 '{"imageId":"i","mode":"m","fallback":"f","x":[1,2.5,null]}')"
seed envelope cancel.json "$(env image_send_cancel 9 '{"imageId":"i"}')"
seed envelope nested.json "$(env heartbeat 10 '{"a":[[[{"b":[1,-2,3e5,true,false,null]}]]]}')"

# Images: the smallest PNG and JPEG, and a PNG with transparency (ImageMagick draws them).
if command -v convert >/dev/null; then
  convert -size 1x1 xc:red "$out/image/red.png"
  convert -size 3x2 xc:'rgba(0,128,255,0.5)' "$out/image/alpha.png"
  convert -size 8x8 gradient:white-black -quality 80 "$out/image/gradient.jpg"
  convert -size 5x3 xc:green -interlace Plane "$out/image/progressive.jpg"
else
  echo "make-fuzz-corpus: ImageMagick's convert is missing: no image seeds" >&2
fi

# Base64: canonical encodings of a few lengths, and of the image seeds.
for text in "" "f" "fo" "foo" "foob" "fooba" "foobar"; do
  printf '%s' "$text" | base64 -w0 >"$out/base64/len${#text}"
done
for f in "$out"/image/*; do base64 -w0 "$f" >"$out/base64/$(basename "$f").b64"; done

# Discovery requests: the object and the array form.
seed discovery request.json '{"schemaVersion":1,"type":"discover_request","pairCode":"123456"}'
seed discovery array.json '[1,"discover_request","123456"]'

# Settings and trusted-device files as the agent writes them, and the older store format.
seed store settings.json $'{\n  "schemaVersion": 2,\n  "pairCode": "123456",\n  "uiLanguage": "zh"\n}'
seed store settings-null.json $'{\n  "schemaVersion": 2,\n  "pairCode": null,\n  "uiLanguage": null\n}'
seed store trusted.json $'{\n  "schemaVersion": 2,\n  "trustedDevices": [\n    {\n      "deviceId": "d1",\n      "deviceName": "Phone",\n      "pubKeyFingerprint": "fp",\n      "approvedAtMs": 1700000000000\n    }\n  ]\n}'
seed store trusted-v1.json '{"schemaVersion":1,"trustedDeviceIds":["a","b"]}'
echo "seeds: $(find "$out" -type f | wc -l) in $out"
