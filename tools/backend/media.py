"""The bytes the services send: bodies given in a scenario or a rule, and
the tracks' audio, made with sox at load when the scenario asks for a tone.

A body is one of "body" (text), "body_base64", "body_file" (a path) or
"json" (a value). A track's "audio" is one of
  {"file": path}                  the file as it is when asked for
  {"tone": Hz, "seconds": 2, "rate": 44100, "channels": 2, "format": "ogg"}
                                  a sine made with sox ("ogg" or "wav")
  {"pattern": n}                  n bytes of a fixed pattern, no audio: for
                                  the byte-exact download tests"""
import base64
import hashlib
import json
import os
import subprocess


def body_bytes(spec):
    if "body" in spec:
        return spec["body"].encode("utf-8")
    if "body_base64" in spec:
        return base64.b64decode(spec["body_base64"])
    if "body_file" in spec:
        with open(spec["body_file"], "rb") as f:
            return f.read()
    if "json" in spec:
        return json.dumps(spec["json"]).encode()
    return b""


def pattern_bytes(size):
    return bytes((i * 7 + (i >> 9)) % 251 for i in range(size))


class Audio:
    """Turns a track's "audio" into bytes; tones are made once, in dir."""

    def __init__(self, directory):
        self._dir = os.path.join(directory, "audio")
        os.makedirs(self._dir, exist_ok=True)

    def prepare(self, tracks):
        """Makes the tones of these tracks that are not made yet; a bad
        audio description raises ValueError."""
        for track_id, track in tracks.items():
            if isinstance(track, dict) and "audio" in track:
                self._path(track_id, track["audio"])

    def bytes_of(self, track_id, audio):
        if "pattern" in audio:
            return pattern_bytes(int(audio["pattern"]))
        with open(self._path(track_id, audio), "rb") as f:
            return f.read()

    def _path(self, track_id, audio):
        if not isinstance(audio, dict):
            raise ValueError("the audio of %s is no object" % track_id)
        if "file" in audio:
            return audio["file"]
        if "pattern" in audio:
            return None
        if "tone" not in audio:
            raise ValueError("the audio of %s has no file, tone or pattern" % track_id)
        fmt = audio.get("format", "ogg")
        if fmt not in ("ogg", "wav"):
            raise ValueError("the audio of %s has the format %r" % (track_id, fmt))
        args = [float(audio["tone"]), float(audio.get("seconds", 2)), int(audio.get("rate", 44100)),
                int(audio.get("channels", 2))]
        name = hashlib.sha1(repr(args).encode()).hexdigest()[:16] + "." + fmt
        path = os.path.join(self._dir, name)
        if not os.path.exists(path):
            made = path + ".part"
            made_by = subprocess.run(["sox", "-n", "-r", str(args[2]), "-c", str(args[3]), "-t", fmt, made,
                                      "synth", str(args[1]), "sine", str(args[0]), "gain", "-6"],
                                     capture_output=True, text=True)
            if made_by.returncode != 0:
                raise ValueError("sox could not make the tone of %s: %s" % (track_id, made_by.stderr.strip()))
            os.replace(made, path)
        return path
