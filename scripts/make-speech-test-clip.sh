#!/usr/bin/env bash
# Makes the built-in speech test clip: one English sentence synthesised with
# espeak-ng (en-us voice, rate 155), converted with sox to 16 kHz mono signed
# 16-bit PCM without dither (so every run makes the same clip), written as a
# JSON document beside the model client's sources.
# The program embeds the document at build time.
#   scripts/make-speech-test-clip.sh [output.json]
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
out="${1:-$here/desktop/src/models/speech_test_clip.json}"
sentence="This is a speech recognition test."

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

espeak-ng -v en-us -s 155 -w "$work/voice.wav" "$sentence"
sox -D "$work/voice.wav" -r 16000 -c 1 -b 16 -e signed-integer -L -t raw "$work/voice.pcm"
version="$(espeak-ng --version | sed -n 's/^eSpeak NG text-to-speech: \([0-9.]*\).*/\1/p')"

python3 - "$work/voice.pcm" "$out" "$sentence" "$version" <<'PY'
import base64, hashlib, json, sys
pcm_path, out_path, sentence, version = sys.argv[1:5]
pcm = open(pcm_path, "rb").read()
document = {
    "input": sentence,
    "sample_rate": 16000,
    "channels": 1,
    "format": "pcm_s16le",
    "source": f"Synthetic speech generated offline with eSpeak NG {version}, en-us voice, rate 155; "
              "converted to 16 kHz PCM. No user recording, voice engine or voice model is included.",
    "generator": "https://github.com/espeak-ng/espeak-ng",
    "pcm16_sha256": hashlib.sha256(pcm).hexdigest(),
    "pcm16_base64": base64.b64encode(pcm).decode("ascii"),
}
with open(out_path, "w", encoding="utf-8") as f:
    f.write(json.dumps(document, indent=2, ensure_ascii=False) + "\n")
print(f"{out_path}: {len(pcm)} PCM bytes, {len(pcm) // 2} samples")
PY
