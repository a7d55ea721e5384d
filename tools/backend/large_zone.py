"""A sound zone of many collections, as the largest shops have, made from
a scenario's "generated_zone" entry before the world is seeded:

  "generated_zone": {"zone": id (the zone it plays in), "collections": N
                     (1 to 20,000), "tracks": per collection (1 to 20, 2
                     unless given), "seconds": of each track (1 to 600, 15
                     unless given)}

Collection i (from 0) is the playlist "zc-<i>" (five digits) with its own
tracks "zc-<i>-<k>": tones of four pitches, so sox makes each pitch once
however large the zone. All of them are in the library of the zone's
account, and the schedule "zc-week" (one slot on all day, every collection
in it, in order) is what the zone plays from. The rest of the scenario
stays as given; an entry it names is the generated one."""

ENTRY = "generated_zone"
MOST_COLLECTIONS = 20000
PITCHES = (392.0, 493.88, 587.33, 698.46)
SCHEDULE = "zc-week"
DAY_MS = 24 * 3600 * 1000


def _count(wanted, key, default, most):
    value = wanted.get(key, default)
    if not isinstance(value, int) or isinstance(value, bool) or not 1 <= value <= most:
        raise ValueError("%s.%s is a whole number from 1 to %d, not %r" % (ENTRY, key, most, value))
    return value


def collection_id(index):
    return "zc-%05d" % index


def expand(scenario):
    """The scenario with its generated zone made and the entry taken out;
    ValueError when the entry or the zone it names does not read."""
    if ENTRY not in scenario:
        return scenario
    wanted = scenario.pop(ENTRY)
    if not isinstance(wanted, dict) or set(wanted) - {"zone", "collections", "tracks", "seconds"}:
        raise ValueError("%s is {zone, collections, tracks, seconds}, not %r" % (ENTRY, wanted))
    collections = _count(wanted, "collections", None, MOST_COLLECTIONS)
    per_collection = _count(wanted, "tracks", 2, 20)
    seconds = _count(wanted, "seconds", 15, 600)
    zone = scenario.get("zones", {}).get(wanted.get("zone"))
    if not isinstance(zone, dict) or not isinstance(zone.get("record"), dict):
        raise ValueError("%s names no zone of the scenario: %r" % (ENTRY, wanted.get("zone")))
    account = scenario.get("accounts", {}).get(zone["record"].get("account"))
    if not isinstance(account, dict):
        raise ValueError("the zone %s has no account in the scenario" % wanted["zone"])

    tracks = scenario.setdefault("tracks", {})
    playlists = scenario.setdefault("playlists", {})
    ids = [collection_id(i) for i in range(collections)]
    for i, playlist_id in enumerate(ids):
        track_ids = ["%s-%d" % (playlist_id, k) for k in range(per_collection)]
        for k, track_id in enumerate(track_ids):
            tracks[track_id] = {"title": "Track %d of %s" % (k + 1, playlist_id), "durationMs": seconds * 1000,
                                "audio": {"tone": PITCHES[(i + k) % len(PITCHES)], "seconds": seconds}}
        playlists[playlist_id] = {"name": "Collection %d" % (i + 1), "snapshot": "zc-1", "mode": "linear",
                                  "tracks": track_ids}
    scenario.setdefault("schedules", {})[SCHEDULE] = {
        "name": "Every collection", "updatedAt": "2024-01-01T00:00:00Z",
        "slots": [{"id": "zc-all-day", "rrule": "FREQ=DAILY", "start": "000000", "duration": DAY_MS,
                   "updatedAt": "2024-01-01T00:00:00Z", "collections": ids}]}
    account["playlists"] = list(account.get("playlists", [])) + ids
    account["schedules"] = list(account.get("schedules", [])) + [SCHEDULE]
    zone["record"]["play_from"] = {"id": SCHEDULE, "type": "schedule"}
    return scenario
