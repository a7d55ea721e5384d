"""The demo's network cut: the phases it is made of, the wait for the first
slot's tracks to be downloaded before it, what the back end received
around it, and the player's CPU, log lines and audio sampled through the run, so that
what the cut costs the player can be read afterwards."""
import datetime
import os
import threading
import time

KINDS = ("refuse", "silent")
SAMPLE_SECONDS = 2


def parse_phases(text):
    """"refuse:105,silent:40" as [("refuse", 105), ("silent", 40)]; "none"
    as []. Raises ValueError for anything else."""
    if text == "none":
        return []
    phases = []
    for part in text.split(","):
        kind, _, seconds = part.partition(":")
        if kind not in KINDS or not seconds.isdigit() or int(seconds) < 1:
            raise ValueError("a phase of the cut is refuse:SECONDS or silent:SECONDS, not %r" % part)
        phases.append((kind, int(seconds)))
    return phases


def iso(unix):
    return datetime.datetime.fromtimestamp(unix, datetime.timezone.utc).isoformat()


def unix_of_compact(compact):
    """Seconds since the epoch of a report's UTC time, "YYYYmmddHHMMSS"."""
    return datetime.datetime.strptime(compact, "%Y%m%d%H%M%S").replace(tzinfo=datetime.timezone.utc).timestamp()


def downloaded(journal, tracks):
    """The tracks of which the content service sent the audio whole."""
    done = set()
    for request in journal:
        if request["service"] != "content" or request["method"] != "GET" or request["status"] not in (200, 206):
            continue
        for track in tracks:
            if request["path"] in ("/v1/tracks/" + track, "/audio/" + track):
                done.add(track)
    return done


def wait_downloaded(backend, tracks, earliest, latest):
    """Waits until every one of tracks was downloaded, from the monotonic
    time earliest on, at most until latest; whether they were."""
    while True:
        now = time.monotonic()
        complete = downloaded(backend.call("GET", "/requests?service=content"), tracks) == set(tracks)
        if (complete and now >= earliest) or now >= latest:
            return complete
        time.sleep(0.5)


def received(journal, cut_at, restored_at):
    """What the back end received before, during and after the cut: the
    requests per service, and the plays reported."""
    spans = {"before_cut": {}, "during_cut": {}, "after_restore": {}}
    for request in journal:
        at = request.get("at", 0)
        span = "before_cut" if at < cut_at else "during_cut" if at < restored_at else "after_restore"
        spans[span][request["service"]] = spans[span].get(request["service"], 0) + 1
    reports = [r for r in journal if r["service"] == "radio" and r["method"] == "POST"
               and r["path"].endswith("/scrobbled_tracks")]
    spans["reports_after_restore"] = {
        "accepted": sum(1 for r in reports if r["at"] >= restored_at and r["status"] in (200, 201)),
        "refused": sum(1 for r in reports if r["at"] >= restored_at and r["status"] not in (200, 201)),
    }
    return spans


def _cpu_of(stat_path):
    with open(stat_path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time of the process so far and of its threads by
    name (the player names its own), or (None, {}) once it is gone."""
    try:
        total = _cpu_of("/proc/%d/stat" % pid)
    except (OSError, IndexError, ValueError):
        return None, {}
    threads = {}
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except OSError:
        tasks = []
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, task)) as f:
                name = f.read().strip()
            threads[name] = threads.get(name, 0.0) + _cpu_of("/proc/%d/task/%s/stat" % (pid, task))
        except (OSError, IndexError, ValueError):
            continue  # a thread that ended meanwhile
    return total, threads


def wav_frames(path):
    """The frames of 16-bit stereo the host wrote after its 44-byte header."""
    try:
        return max(0, os.stat(path).st_size - 44) // 4
    except OSError:
        return 0


class Sampler:
    """Every SAMPLE_SECONDS the player's CPU seconds (and its threads'), the
    number of its log lines and the frames written to the WAV so far (the host writes only what
    the player gives, so a pause in the player is a pause in their growth),
    in a thread of its own until stopped."""

    def __init__(self, pid, log_path, wav_path):
        self.samples = []
        self._pid = pid
        self._log_path = log_path
        self._wav_path = wav_path
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        lines = 0
        partial = b""
        with open(self._log_path, "rb") as log:
            while not self._stop.is_set():
                cpu, threads = cpu_seconds(self._pid)
                if cpu is None:
                    return
                # A line still on its way is counted once it is whole.
                *whole, partial = (partial + log.read()).split(b"\n")
                lines += sum(1 for line in whole if line.startswith(b"log: "))
                self.samples.append({"at": time.time(), "cpu_s": cpu, "thread_cpu_s": threads,
                                     "log_lines": lines, "wav_frames": wav_frames(self._wav_path)})
                self._stop.wait(SAMPLE_SECONDS)

    def stop(self):
        self._stop.set()
        self._thread.join()
        return self.samples
