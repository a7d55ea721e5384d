#!/usr/bin/env python3
"""The back end's own test: a scenario loads, each service answers, a
wrong request gets its service's refusal, scripted replies and the journal
work, a reset restores the world, and the network between the player and
the services can be cut and restored."""
import base64
import gzip
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "tok-test"

SCENARIO = {
    "tokens": [TOKEN],
    "tracks": {
        "t1": {"title": "One", "durationMs": 1000, "explicit": True, "audio": {"tone": 440, "seconds": 0.2},
               "image": "https://img.test/t1/{width}x{height}.jpg"},
        "bytes": {"audio": {"pattern": 1000}, "etag": "\"b-1\""},
        "moved": {"audio": {"pattern": 10}, "redirect": True},
        "gone": {"audio": {"pattern": 10}, "blocked": True},
    },
    "playlists": {"pl": {"name": "Mix", "tracks": ["t1", "bytes", "nowhere"]}},
    "schedules": {"sch": {"name": "Week", "updatedAt": "2024-01-01T00:00:00Z", "slots": []}},
    "accounts": {"acc": {"playlists": ["pl"], "schedules": ["sch"]}},
    "zones": {"z1": {"blocked_tracks": [{"track_id": "a", "blocked": True}, {"track_id": "b", "blocked": True},
                                        {"track_id": "c", "blocked": False}], "page_size": 2}},
    "images": {"/img/a.png": {"type": "image/png", "body": "png"}},
}

TRACKS = "query Tracks($ids: [ID!]!, $m: IsoCountry!) { tracks(ids: $ids, market: $m) " \
         "{ id title explicit isAvailable(market: $m) display { image { size(height: 2, width: 3) } } } }"


SCROBBLE = {
    "audio_format": "audio/ogg", "audio_quality": "high", "device_meta": {"platform": "p", "version": "v"},
    "duration_played_ms": 61900, "flags": [], "iso8601_started_playing_at": "20231114221320",
    "iso8601_finished_playing_at": "20231114221421", "played_from": {"id": "ch", "type": "schedule", "name": "n"},
    "played_from_context": [], "scrobble_id": "AQIDBAUGBwhh", "scrobble_reasons": [], "track_id": "a",
}


class BackendTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="backend-test-")
        scenario = os.path.join(cls.dir, "scenario.json")
        with open(scenario, "w") as f:
            json.dump(SCENARIO, f)
        output = os.path.join(cls.dir, "out")
        started = time.monotonic()
        with open(output, "w") as out:
            cls.process = subprocess.Popen([sys.executable, os.path.join(HERE, "backend.py"), "--scenario", scenario,
                                            "--dir", cls.dir], stdout=out, stderr=subprocess.STDOUT)
        while time.monotonic() < started + 30:
            with open(output) as out:
                lines = out.read().split("\n")
            # Whole lines only: the last one may still be on its way.
            control = [int(line.split()[1]) for line in lines[:-1] if line.startswith("PORT ")]
            if control:
                cls.control_port = control[0]
                cls.ports = {line.split()[1]: int(line.split()[2]) for line in lines if line.startswith("SERVICE ")}
                break
            if cls.process.poll() is not None:
                raise RuntimeError("the back end ended: " + "\n".join(lines))
            time.sleep(0.01)
        print("started in %.2f s" % (time.monotonic() - started), file=sys.stderr)
        cls.tls = ssl.create_default_context(cafile=os.path.join(cls.dir, "ca.crt"))

    @classmethod
    def tearDownClass(cls):
        cls.process.kill()
        cls.process.wait()
        shutil.rmtree(cls.dir)

    def setUp(self):
        self.control("POST", "/reset")

    def control(self, method, path, value=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=10)
        conn.request(method, path, None if value is None else json.dumps(value))
        reply = conn.getresponse()
        body = json.loads(reply.read())
        conn.close()
        return reply.status, body

    def call(self, service, method, path, body=None, headers=None, token=TOKEN, timeout=10):
        conn = http.client.HTTPSConnection("localhost", self.ports[service], context=self.tls, timeout=timeout)
        headers = dict(headers or {})
        if token is not None:
            headers["Authorization"] = "Bearer " + token
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        try:
            conn.request(method, path, body, headers)
            reply = conn.getresponse()
            return reply, reply.read()
        finally:
            conn.close()

    def graphql(self, query, variables, name, token=TOKEN):
        reply, data = self.call("api", "POST", "/v2", {"operationName": name, "query": query, "variables": variables},
                                token=token)
        return reply.status, json.loads(data)

    def requests(self, service=None):
        return self.control("GET", "/requests" + ("?service=" + service if service else ""))[1]

    def test_each_service_answers_from_the_scenario(self):
        status, data = self.graphql(TRACKS, {"ids": ["t1", "none"], "m": "SE"}, "Tracks")
        self.assertEqual(status, 200, data)
        self.assertEqual(data["data"]["tracks"], [
            {"id": "t1", "title": "One", "explicit": True, "isAvailable": True,
             "display": {"image": {"size": "https://img.test/t1/3x2.jpg"}}}, None])
        status, data = self.graphql("query L($a: ID!) { account(id: $a) { musicLibrary { playlists(first: 5) "
                                    "{ edges { node { name trackStatistics(market: \"SE\") { total explicit } } } } "
                                    "schedules(first: 1) { edges { node { name } } } } } }", {"a": "acc"}, "L")
        library = data["data"]["account"]["musicLibrary"]
        self.assertEqual(library["playlists"]["edges"][0]["node"],
                         {"name": "Mix", "trackStatistics": {"total": 3, "explicit": 1}})
        self.assertEqual(library["schedules"]["edges"][0]["node"]["name"], "Week")

        reply, audio = self.call("content", "GET", "/v1/tracks/t1?quality=high&usage=stream")
        self.assertEqual((reply.status, reply.getheader("Content-Type")), (200, "audio/ogg"))
        self.assertEqual(audio[:4], b"OggS")
        reply, data = self.call("images", "GET", "/img/a.png", token=None)
        self.assertEqual((reply.status, reply.getheader("Content-Type"), data), (200, "image/png", b"png"))
        reply, data = self.call("log", "POST", "/", gzip.compress(b'[{"log": "x"}]'),
                                {"Content-Type": "application/json", "Content-Encoding": "gzip"})
        self.assertEqual(reply.status, 200, data)
        reply, data = self.call("radio", "GET", "/sound_zones/z1/blocked_tracks?page=2&per_page=50")
        self.assertEqual(json.loads(data), {"items": [{"track_id": "c", "blocked": False}], "page": 2, "pages": 2})

        logged = self.requests("log")
        self.assertEqual(len(logged), 1)
        self.assertEqual(logged[0]["body"], '[{"log": "x"}]')
        self.assertEqual(logged[0]["headers"]["authorization"], "Bearer " + TOKEN)
        self.assertEqual([r["service"] for r in self.requests()], ["api", "api", "content", "images", "log", "radio"])

    def test_radio_takes_a_scrobble_id_once(self):
        path = "/sound_zones/z1/scrobbled_tracks"
        self.assertEqual(self.call("radio", "POST", path, SCROBBLE)[0].status, 201)
        self.assertEqual(self.call("radio", "POST", path, dict(SCROBBLE, track_id="b"))[0].status, 409)
        kept = self.control("GET", "/world")[1]["zones"]["z1"]["scrobbled_tracks"]
        self.assertEqual([t["track_id"] for t in kept], ["a"])

    def test_radio_takes_the_end_of_a_play_reported_at_its_start(self):
        path = "/sound_zones/z1/scrobbled_tracks"
        started = dict(SCROBBLE, scrobble_id="playingone1h")
        started.pop("iso8601_finished_playing_at", None)
        ended = dict(started, duration_played_ms=15000, iso8601_finished_playing_at="20240101120000")
        statuses = [self.call("radio", "POST", path, body)[0].status for body in (started, started, ended, ended)]
        self.assertEqual(statuses, [201, 200, 200, 409])
        kept = self.control("GET", "/world")[1]["zones"]["z1"]["scrobbled_tracks"]
        self.assertEqual([t["duration_played_ms"] for t in kept], [15000])

    def test_content_answers_ranges_tags_and_redirects(self):
        path = "/v1/tracks/bytes?quality=high&usage=cache"
        reply, data = self.call("content", "GET", path, headers={"Range": "bytes=990-"})
        self.assertEqual((reply.status, reply.getheader("Content-Range"), len(data)), (206, "bytes 990-999/1000", 10))
        reply, data = self.call("content", "HEAD", path, headers={"If-None-Match": "\"b-1\""})
        self.assertEqual(reply.status, 304)
        reply, data = self.call("content", "HEAD", path)
        self.assertEqual((reply.status, reply.getheader("Content-Length"), data), (200, "1000", b""))
        reply, _ = self.call("content", "GET", "/v1/tracks/moved?quality=high&usage=stream")
        self.assertEqual(reply.status, 302)
        location = reply.getheader("Location")
        self.assertTrue(location.startswith("/audio/moved?sig="), location)
        self.assertEqual(self.call("content", "GET", location, token=None)[0].status, 200)
        self.assertEqual(self.call("content", "GET", "/audio/moved?sig=forged", token=None)[0].status, 403)

    def test_wrong_requests_get_their_services_refusal(self):
        cases = [
            ("content", "GET", "/v1/tracks/t1?quality=high&usage=stream", None, "tok-forged", 401),
            ("content", "GET", "/v1/tracks/t1?quality=high&usage=stream", None, None, 401),
            ("content", "GET", "/v1/tracks/t1?quality=high", None, TOKEN, 400),
            ("content", "GET", "/v1/tracks/nowhere?quality=high&usage=stream", None, TOKEN, 404),
            ("content", "GET", "/v1/tracks/gone?quality=high&usage=stream", None, TOKEN, 451),
            ("content", "POST", "/v1/tracks/t1", {}, TOKEN, 405),
            ("images", "GET", "/img/none.jpg", None, None, 404),
            ("log", "POST", "/", {"not": "a list"}, TOKEN, 400),
            ("radio", "GET", "/sound_zones/nowhere/blocked_tracks?page=1&per_page=50", None, TOKEN, 404),
            ("radio", "GET", "/sound_zones/z1/blocked_tracks?page=0&per_page=50", None, TOKEN, 400),
            ("radio", "POST", "/sound_zones/z1/blocked_tracks", [{"blocked": True}], TOKEN, 400),
            ("radio", "POST", "/sound_zones/z1/scrobbled_tracks", {"track_id": "a"}, TOKEN, 400),
            ("radio", "POST", "/sound_zones/z1/scrobbled_tracks", dict(SCROBBLE, scrobble_id="short"), TOKEN, 400),
            ("radio", "POST", "/sound_zones/nowhere/scrobbled_tracks", SCROBBLE, TOKEN, 404),
            ("api", "POST", "/v2", {"query": "query Q { nothing }", "operationName": "Q"}, TOKEN, 400),
            ("api", "POST", "/v2", {"query": TRACKS, "operationName": "Tracks", "variables": {"ids": [], "m": "se"}},
             TOKEN, 400),
            ("api", "POST", "/v2", {"query": TRACKS, "operationName": "Other"}, TOKEN, 400),
            ("api", "POST", "/v2", {"query": "query Me { __typename }", "operationName": "Me"}, "tok-forged", 401),
        ]
        for service, method, path, body, token, status in cases:
            with self.subTest(service=service, path=path, token=token):
                reply, data = self.call(service, method, path, body, token=token)
                self.assertEqual(reply.status, status, data)
                seen = self.requests(service)[-1]
                self.assertEqual(seen["status"], status)
                self.assertTrue(seen["problems"], seen)
        reply, _ = self.call("log", "POST", "/", b"no gzip", {"Content-Type": "application/json",
                                                               "Content-Encoding": "gzip"})
        self.assertEqual((reply.status, self.requests("log")[-1]["status"]), (400, 400))
        # Without a token the schema answers, the catalogue does not.
        status, data = self.graphql(TRACKS, {"ids": ["t1"], "m": "SE"}, "Tracks", token=None)
        self.assertEqual(status, 200)
        self.assertEqual(data["errors"][0]["extensions"]["code"], "UNAUTHENTICATED")
        self.assertEqual(self.graphql("query Me { __typename }", None, "Me", token=None)[1],
                         {"data": {"__typename": "Query"}})

    def test_the_build_check_links_its_packages_and_flags_want_the_user_context(self):
        self.control("POST", "/world", {"builds": {"linux": {"version": "2-1.0-x", "link": "/packages/p"}},
                                        "packages": {"/packages/p": {"pattern": 10}}})
        reply, data = self.call("build", "GET", "/remote/linux/latest", token=None)
        self.assertEqual(json.loads(data), {"version": "2-1.0-x",
                                            "link": "https://localhost:%d/packages/p" % self.ports["build"]})
        reply, data = self.call("build", "GET", "/packages/p", token=None)
        self.assertEqual((reply.status, len(data)), (200, 10))
        self.assertEqual(self.call("build", "GET", "/remote/other/latest")[0].status, 404)
        self.assertEqual(self.call("build", "GET", "/remote/linux/latest", token="tok-forged")[0].status, 401)

        fetch = {"operationName": "FetchFlags", "variables": {"flags": []},
                 "query": "query FetchFlags($flags: [String!]!) { flags(flags: $flags, properties: {}) "
                          "{ flags { name properties } resolveToken } }"}
        context = '{"account":"","device":"","platform":"corvo","platformVersion":"1","soundZone":""}'
        for header, status in ((context, 200), (context.replace(":", ": "), 400), ('{"account":""}', 400)):
            with self.subTest(header=header):
                reply, data = self.call("api", "POST", "/v2", fetch, {"x-user-agent": header})
                self.assertEqual(reply.status, status, data)

    def test_scripted_replies_answer_in_order_and_then_the_service_again(self):
        path = "/v1/tracks/bytes?quality=high&usage=stream"
        self.assertEqual(self.control("POST", "/script", [
            {"service": "content", "path": "/v1/tracks/bytes", "status": 503, "body": "down", "times": 2},
            {"service": "content", "status": 200, "json": {"a": 1}, "headers": {"X-Test": "1"}},
        ])[0], 200)
        for expected in (503, 503):
            reply, data = self.call("content", "GET", path)
            self.assertEqual((reply.status, data), (expected, b"down"))
        reply, data = self.call("content", "GET", path)
        self.assertEqual((reply.status, reply.getheader("X-Test"), json.loads(data)), (200, "1", {"a": 1}))
        self.assertEqual(self.call("content", "GET", path)[0].status, 200)
        self.assertEqual([r["status"] for r in self.requests()], [503, 503, 200, 200])

        # A rule may match on the JSON body; the document is still checked.
        self.control("POST", "/script", {"service": "api", "request_json": {"variables": {"ids": ["x"]}},
                                         "status": 500, "body": "oops", "times": 0})
        for _ in range(2):
            self.assertEqual(self.call("api", "POST", "/v2", {"query": TRACKS, "operationName": "Tracks",
                                                              "variables": {"ids": ["x"], "m": "SE"}})[0].status, 500)
        self.assertEqual(self.graphql(TRACKS, {"ids": ["t1"], "m": "SE"}, "Tracks")[0], 200)
        self.control("POST", "/script", {"service": "api", "status": 200, "json": {}})
        self.call("api", "POST", "/v2", {"query": "query Q { nothing }", "operationName": "Q"})
        self.assertTrue(self.requests("api")[-1]["problems"])

        self.assertEqual(self.control("POST", "/script", {"service": "api", "stauts": 200})[0], 400)

    def test_scripted_deliveries_break_the_exchange_as_asked(self):
        path = "/v1/tracks/bytes?quality=high&usage=stream"
        self.control("POST", "/script", [
            {"service": "content", "drop": True},
            {"service": "content", "cut_after": 100},
            {"service": "content", "raw": "HTTP/1.1 two hundred\r\n\r\n"},
            {"service": "content", "stall_after": 10},
            {"service": "content", "stall": True},
            {"service": "content", "chunk": 400, "pause_ms": 20, "delay_ms": 50},
        ])
        with self.assertRaises(http.client.RemoteDisconnected):
            self.call("content", "GET", path)
        with self.assertRaises(http.client.IncompleteRead):
            self.call("content", "GET", path)
        with self.assertRaises(http.client.BadStatusLine):
            self.call("content", "GET", path)
        for _ in range(2):
            with self.assertRaises(socket.timeout):
                self.call("content", "GET", path, timeout=0.5)
        started = time.monotonic()
        reply, data = self.call("content", "GET", path)
        self.assertEqual((reply.status, len(data)), (200, 1000))
        self.assertGreaterEqual(time.monotonic() - started, 0.09)
        self.assertEqual([r["status"] for r in self.requests()], [0, 200, 0, 200, 0, 200])

    def test_the_world_changes_and_a_reset_restores_it(self):
        status, _ = self.control("POST", "/world", {"tracks": {"t1": None, "new": {"title": "New"}},
                                                   "tokens": ["other"]})
        self.assertEqual(status, 200)
        self.assertEqual(self.control("POST", "/world", {"trakcs": {}})[0], 400)
        self.assertEqual(self.graphql(TRACKS, {"ids": ["t1"], "m": "SE"}, "Tracks")[0], 401)
        status, data = self.graphql(TRACKS, {"ids": ["t1", "new"], "m": "SE"}, "Tracks", token="other")
        self.assertEqual([t and t["title"] for t in data["data"]["tracks"]], [None, "New"])
        self.call("radio", "POST", "/sound_zones/z1/blocked_tracks", [{"track_id": "a", "blocked": False}],
                  token="other")
        self.assertEqual(self.control("GET", "/world")[1]["zones"]["z1"]["blocked_tracks"][0],
                         {"track_id": "a", "blocked": False})
        self.control("POST", "/script", {"service": "api", "status": 500})
        self.control("POST", "/reset")
        self.assertEqual(self.requests(), [])
        status, data = self.graphql(TRACKS, {"ids": ["t1"], "m": "SE"}, "Tracks")
        self.assertEqual((status, data["data"]["tracks"][0]["title"]), (200, "One"))

    def test_device_errors_are_created_updated_resolved_and_listed_with_their_zone(self):
        occurred = {"type": "device_error_type", "cause": "DEVICE_ERROR_TEST", "info": "a",
                    "iso8601_occurred_at": "20240102030405"}
        create = dict(occurred, unique=True, resolved=False)
        reply, data = self.call("auth", "POST", "/sound_zones/z1/sound_zone_errors", create)
        self.assertEqual(reply.status, 200, data)
        made = json.loads(data)["id"]
        # A unique error still open is the same record, with the newer info.
        reply, data = self.call("auth", "POST", "/sound_zones/z1/sound_zone_errors", dict(create, info="b"))
        self.assertEqual((json.loads(data)["id"], json.loads(data)["info"]), (made, "b"))
        reply, data = self.call("auth", "PUT", "/sound_zone_errors/" + made,
                                dict(occurred, resolved=True, iso8601_resolved_at="20240102030506"))
        self.assertEqual(reply.status, 200, data)
        reply, data = self.call("auth", "GET", "/sound_zones/z1")
        self.assertEqual(json.loads(data), {"id": "z1", "errors": [
            dict(occurred, id=made, resolved=True, iso8601_resolved_at="20240102030506")]})
        # Resolved, the cause takes a new record the next time.
        reply, data = self.call("auth", "POST", "/sound_zones/z1/sound_zone_errors", create)
        self.assertNotEqual(json.loads(data)["id"], made)

    def test_a_device_error_id_follows_the_highest_of_the_loaded_world(self):
        # As a back end restarted over the world a player already reported to.
        kept = {"type": "device_error_type", "cause": "DEVICE_ERROR_RESTARTED", "info": "a", "resolved": False,
                "iso8601_occurred_at": "20240102030405", "id": "err-41"}
        self.assertEqual(self.control("POST", "/world", {"zones": {"z2": {"errors": [kept]}}})[0], 200)
        create = {"type": "device_error_type", "cause": "DEVICE_ERROR_SCROBBLE", "info": "b", "unique": False,
                  "resolved": False, "iso8601_occurred_at": "20240102030405"}
        reply, data = self.call("auth", "POST", "/sound_zones/z1/sound_zone_errors", create)
        self.assertEqual((reply.status, json.loads(data)["id"]), (200, "err-42"), data)
        update = {k: v for k, v in kept.items() if k != "id"}
        reply, data = self.call("auth", "PUT", "/sound_zone_errors/err-41", dict(update, info="c"))
        self.assertEqual(reply.status, 200, data)

    def test_device_error_requests_the_back_end_would_refuse(self):
        good = {"type": "device_error_type", "cause": "DEVICE_ERROR_TEST", "info": "a", "unique": True,
                "resolved": False, "iso8601_occurred_at": "20240102030405"}
        made = json.loads(self.call("auth", "POST", "/sound_zones/z1/sound_zone_errors", good)[1])["id"]
        update = {k: v for k, v in good.items() if k != "unique"}
        cases = [
            ("POST", "/sound_zones/z1/sound_zone_errors", good, None, 401),
            ("POST", "/sound_zones/nowhere/sound_zone_errors", good, TOKEN, 404),
            ("POST", "/sound_zones/z1/sound_zone_errors", dict(good, cause="TEST"), TOKEN, 400),
            ("POST", "/sound_zones/z1/sound_zone_errors", dict(good, type="other"), TOKEN, 400),
            ("POST", "/sound_zones/z1/sound_zone_errors", dict(good, iso8601_occurred_at="2024-01-02"), TOKEN, 400),
            ("POST", "/sound_zones/z1/sound_zone_errors", {k: v for k, v in good.items() if k != "unique"}, TOKEN,
             400),
            ("POST", "/sound_zones/z1/sound_zone_errors", dict(good, resolved=True), TOKEN, 400),
            ("PUT", "/sound_zone_errors/" + made, dict(update, cause="DEVICE_ERROR_PAIRED"), TOKEN, 400),
            ("PUT", "/sound_zone_errors/" + made, dict(update, iso8601_resolved_at="20240102030506"), TOKEN, 400),
            ("PUT", "/sound_zone_errors/nothing", update, TOKEN, 404),
            ("PUT", "/sound_zone_errors/" + made, update, "tok-forged", 401),
            ("GET", "/sound_zones/nowhere", None, TOKEN, 404),
        ]
        for method, path, body, token, status in cases:
            with self.subTest(method=method, path=path, body=body):
                reply, data = self.call("auth", method, path, body, token=token)
                self.assertEqual(reply.status, status, data)
                self.assertTrue(self.requests("auth")[-1]["problems"])


    def test_zone_records_are_served_and_reports_of_the_wrong_shape_refused(self):
        self.control("POST", "/world", {"zones": {"z 2": {"record": {"name": "Two"}}},
                                        "locations": {"l1": {"timezone": "UTC"}}, "devices": {"d1": {}}})
        reply, data = self.call("auth", "GET", "/sound_zones/z%202")
        self.assertEqual(json.loads(data), {"id": "z 2", "name": "Two", "errors": []})
        reply, data = self.call("auth", "PUT", "/sound_zones/z%202", {"play_from": {"id": "c", "type": "collection"}},
                                headers={"X-API-Version": "11"})
        self.assertEqual(json.loads(data)["play_from"], {"id": "c", "type": "collection"}, data)
        state = {"volume": 30, "paused": False, "playback_order": "auto", "iso8601_next_slot_start": "19700101000000",
                 "slot_state": "active_slot"}
        self.assertEqual(self.call("auth", "POST", "/devices/d1/playback_state", state)[0].status, 200)
        self.assertEqual(json.loads(self.call("auth", "GET", "/devices/d1/playback_state")[1]), state)
        version = {"X-API-Version": "11"}
        cases = [
            ("GET", "/locations/l1", None, None, {}, 401),
            ("GET", "/accounts/nowhere", None, TOKEN, {}, 404),
            ("PUT", "/sound_zones/z%202", {}, TOKEN, {}, 400),
            ("PUT", "/sound_zones/z%202", {"play_from": {"id": "c", "type": "playlist"}}, TOKEN, version, 400),
            ("PUT", "/sound_zones/z%202", {"name": "x"}, TOKEN, version, 400),
            ("PUT", "/devices/d1", {"name": "x"}, TOKEN, {}, 400),
            ("POST", "/devices/d1/playback_state", dict(state, volume=101), TOKEN, {}, 400),
            ("POST", "/devices/d1/playback_state", dict(state, iso8601_next_slot_start="1970"), TOKEN, {}, 400),
            ("POST", "/devices/d1/metrics", {"disk_free_mb": 1}, TOKEN, {}, 400),
        ]
        for method, path, body, token, headers, status in cases:
            with self.subTest(method=method, path=path, body=body):
                reply, data = self.call("auth", method, path, body, headers=headers, token=token)
                self.assertEqual(reply.status, status, data)
                self.assertTrue(self.requests("auth")[-1]["problems"])

    def test_a_moved_clock_is_told_by_every_host(self):
        # Without one, only the sign-in says what the clock reads.
        reply, data = self.call("radio", "GET", "/")
        self.assertEqual(reply.status, 200, data)
        self.assertIsNone(reply.getheader("x-utc-time"))
        self.control("POST", "/world", {"identity": {"clock_skew_secs": 300}})
        for service in ("radio", "content", "auth"):
            with self.subTest(service=service):
                reply, data = self.call(service, "GET", "/")
                self.assertEqual(reply.status, 200, data)
                self.assertAlmostEqual(float(reply.getheader("x-utc-time")), time.time() + 300, delta=5)

    def test_the_identity_signs_in_pairs_and_upgrades_with_signed_tokens(self):
        self.control("POST", "/world", {"identity": {
            "devices": {"d1": {"secret": "s3cret", "zone": "z1", "location": "l1", "account": "a1"}},
            "codes": {"ABCDEF": {"zone": "z1"}, "OLD": {"zone": "z1", "token": "legacy-1"}},
            "clock_skew_secs": 100}})
        version = {"X-Tesselmark-Player-Version": "1.0", "X-API-Version": "11"}
        sign_in = {"grant_type": "hardware_vendor_device", "username": "d1", "password": "s3cret"}
        reply, data = self.call("auth", "POST", "/auth", sign_in, version, token=None)
        self.assertEqual(reply.status, 200, data)
        self.assertAlmostEqual(float(reply.getheader("x-utc-time")), time.time() + 100, delta=5)
        answer = json.loads(data)
        self.assertEqual(answer["keys"], {"Account": "a1", "Device": "d1", "Location": "l1", "SoundZone": "z1"})
        head, payload, signature = answer["token"].split(".")
        self.assertEqual(json.loads(base64.urlsafe_b64decode(head + "==")), {"alg": "HS256", "typ": "JWT"})
        claims = json.loads(base64.urlsafe_b64decode(payload + "=="))
        self.assertEqual((claims["sub"], claims["typ"]), ("d1", "access"))
        self.assertTrue(signature)
        # The issued token is a bearer the auth host takes.
        self.assertEqual(self.call("auth", "GET", "/sound_zones/z1", token=answer["token"])[0].status, 200)

        refused = [
            (dict(sign_in, password="wrong"), version, None, 401),
            (sign_in, version, TOKEN, 400),
            (sign_in, {"X-API-Version": "11"}, None, 400),
            (dict(sign_in, grant_type="password"), version, None, 400),
        ]
        for body, headers, token, status in refused:
            with self.subTest(body=body, headers=headers, token=token):
                reply, data = self.call("auth", "POST", "/auth", body, headers, token=token)
                self.assertEqual(reply.status, status, data)
                self.assertTrue(self.requests("auth")[-1]["problems"])

        reply, data = self.call("auth", "POST", "/devices/pair", {"code": "OLD", "product_limitation": []},
                                token=None)
        self.assertEqual(json.loads(data), {"device_id": "legacy-1"})
        paired = dict(sign_in, grant_type="soft_paired_device", username="legacy-1", password="")
        access = json.loads(self.call("auth", "POST", "/auth", paired, version, token=None)[1])["token"]
        reply, data = self.call("auth", "GET", "/devices/pair/upgrade", None, {"X-API-Version": "11"}, token=access)
        self.assertEqual(reply.status, 200, data)
        upgraded = json.loads(data)["token"]
        self.assertEqual(len(upgraded.split(".")), 3)
        self.assertEqual(self.call("auth", "POST", "/auth", paired, version, token=None)[0].status, 401)
        reply, _ = self.call("auth", "POST", "/auth", dict(paired, username=upgraded), version, token=None)
        self.assertEqual(reply.status, 200)
        self.assertEqual(self.call("auth", "DELETE", "/sound_zones/z1/device", token=access)[0].status, 200)
        reply, _ = self.call("auth", "POST", "/auth", dict(paired, username=upgraded), version, token=None)
        self.assertEqual(reply.status, 401, "an unpaired zone's token no longer signs in")
        self.assertEqual(self.call("auth", "POST", "/devices/pair", {"code": "NONE", "product_limitation": []},
                                   token=None)[0].status, 404)

    def test_the_playback_service_takes_each_token_on_its_own_endpoint(self):
        create = ("mutation C($z: ID!) { createPlaybackClient(input: {soundZone: $z, challenge: {static: \"x\"}}) "
                  "{ status id token } }")
        me = "query Me { me { id session { id } } }"

        def post(path, query, token, name):
            reply, data = self.call("vesk", "POST", path, {"operationName": name, "query": query,
                                                            "variables": {"z": "zone"} if name == "C" else {}},
                                    token=token)
            return reply.status, json.loads(data)
        status, created = post("/api/control", create, TOKEN, "C")
        self.assertEqual(status, 200, created)
        playback_token = created["data"]["createPlaybackClient"]["token"]
        self.assertEqual(post("/api/playback", me, playback_token, "Me")[1]["data"]["me"]["session"], None)
        # The device's token is no playback token, nor the other way round.
        self.assertEqual(post("/api/playback", me, TOKEN, "Me")[0], 401)
        self.assertEqual(post("/api/control", create, playback_token, "C")[0], 401)
        # Each endpoint serves its own fields only.
        status, refused = post("/api/control", me, TOKEN, "Me")
        self.assertEqual(status, 400)
        self.assertIn("me is not served on /api/control", refused["errors"][0]["message"])

    def test_health_endpoints_tell_a_proxy_and_refuse_a_bad_crash_report(self):
        player = {"X-Tesselmark-DeviceID": "d", "X-Tesselmark-Player-Version": "1"}
        reply, data = self.call("connectivity", "GET", "/check-proxy", headers=player, token=None)
        self.assertEqual((reply.status, json.loads(data)), (200, {"suspect_headers": ""}))
        reply, data = self.call("connectivity", "GET", "/check-proxy", headers=dict(player, Via="1.1 squid"),
                                token=None)
        self.assertEqual((reply.status, json.loads(data)), (409, {"suspect_headers": "via: 1.1 squid"}))
        self.assertEqual(self.call("content", "GET", "/.well-known/status", token=None)[0].status, 200)
        self.assertEqual(self.call("connectivity", "PUT", "/probe/204", {}, token=None)[0].status, 204)

        self.control("POST", "/world", {"crash_keys": {"k1": "7"}})
        event = {"event_id": "a" * 32, "level": "error", "message": {"formatted": "Panic: x"},
                 "threads": {"values": [{"crashed": True, "stacktrace": {"frames": [{"instruction_addr": "0x1"}]}}]}}
        payload = json.dumps(event).encode()
        good = (json.dumps({"event_id": "a" * 32}).encode() + b"\n" +
                json.dumps({"type": "event", "length": len(payload)}).encode() + b"\n" + payload + b"\n")
        auth = "Sentry sentry_version=7, sentry_client=t/1, sentry_key=k1"
        stackless = dict(event, threads={"values": []})
        session = {"sid": "s1", "status": "exited", "started": "2026-01-01T00:00:00.000Z", "attrs": {"release": "1.2"}}

        def sessions(update):
            text = json.dumps(update).encode()
            return b"{}\n" + json.dumps({"type": "session", "length": len(text)}).encode() + b"\n" + text + b"\n"

        cases = [
            (good, auth, 200),
            (good, auth.replace("k1", "k2"), 401),
            (good, auth.replace("=7", "=6"), 401),
            (good.replace(payload, json.dumps(stackless).encode().ljust(len(payload))), auth, 400),
            (good[:-20], auth, 400),
            (sessions(session), auth, 200),
            (sessions(dict(session, attrs={})), auth, 400),
            (sessions(dict(session, status="gone")), auth, 400),
        ]
        for body, header, status in cases:
            with self.subTest(header=header, status=status):
                reply, data = self.call("ingest", "POST", "/api/7/envelope/", body, token=None,
                                        headers={"x-sentry-auth": header,
                                                 "Content-Type": "application/x-sentry-envelope"})
                self.assertEqual(reply.status, status, data)

    def tls_socket(self, service, request=True):
        """A connection to the service, its first request answered when asked."""
        sock = self.tls.wrap_socket(socket.create_connection(("localhost", self.ports[service]), timeout=5),
                                    server_hostname="localhost")
        if request:
            sock.sendall(b"GET /.well-known/status HTTP/1.1\r\nHost: localhost\r\n\r\n")
            reply = http.client.HTTPResponse(sock)
            reply.begin()
            self.assertEqual((reply.status, reply.read()), (200, b'{"status": "ok"}'))
        return sock

    def network(self):
        return self.control("GET", "/network")[1]

    def wait_held(self, count):
        give_up = time.monotonic() + 10
        while self.network()["held"] != count and time.monotonic() < give_up:
            time.sleep(0.05)
        self.assertEqual(self.network()["held"], count)

    def test_a_refusing_cut_resets_connections_and_keeps_ports_ca_and_world(self):
        self.assertEqual(self.call("radio", "POST", "/sound_zones/z1/scrobbled_tracks", SCROBBLE)[0].status, 201)
        before = self.tls_socket("content")
        self.assertEqual(self.control("POST", "/cut", {"kind": "refuse"}), (200, {}))
        self.assertTrue(_ended(before), "a connection open at the cut is reset")
        before.close()
        for service, port in self.ports.items():
            with self.subTest(service=service), self.assertRaises(ConnectionRefusedError):
                socket.create_connection(("127.0.0.1", port), timeout=5).close()
        self.assertEqual(self.network()["state"], "refuse")
        self.assertEqual(self.control("GET", "/services")[1], self.ports)
        self.assertEqual(self.control("POST", "/restore"), (200, {}))
        for service in self.ports:
            with self.subTest(service=service):
                # The same port, and a certificate of the same CA.
                self.tls_socket(service, request=False).close()
        kept = self.control("GET", "/world")[1]["zones"]["z1"]["scrobbled_tracks"]
        self.assertEqual([t["track_id"] for t in kept], ["a"])
        self.assertEqual(self.call("content", "GET", "/.well-known/status", token=None)[0].status, 200)
        self.assertEqual([r["service"] for r in self.requests()], ["radio", "content", "content"])
        self.assertEqual([c["state"] for c in self.network()["changes"]], ["refuse", "up"])
        self.assertEqual(self.control("POST", "/cut", {"kind": "unplugged"})[0], 400)
        self.assertEqual(self.network()["state"], "up")

    def test_a_silent_cut_takes_connections_answers_nothing_and_closes_them_on_restore(self):
        before = self.tls_socket("content")
        self.control("POST", "/cut", {"kind": "silent"})
        before.settimeout(1)
        before.sendall(b"GET /.well-known/status HTTP/1.1\r\nHost: localhost\r\n\r\n")
        with self.assertRaises(socket.timeout):
            before.recv(1)
        during = []
        for service in self.ports:
            sock = socket.create_connection(("127.0.0.1", self.ports[service]), timeout=5)
            sock.sendall(b"\x16\x03\x01\x00\x05hello")
            during.append(sock)
        self.wait_held(len(self.ports))
        for sock in during[:2]:
            sock.settimeout(0.5)
            with self.assertRaises(socket.timeout):
                sock.recv(1)
        # A client that gives up is let go.
        during.pop().close()
        self.wait_held(len(self.ports) - 1)
        self.assertEqual(self.network()["state"], "silent")

        self.control("POST", "/restore")
        self.assertTrue(_ended(before))
        before.close()
        self.assertTrue(all(_ended(sock) for sock in during))
        self.assertEqual(self.network()["held"], 0)
        self.assertEqual(self.call("content", "GET", "/.well-known/status", token=None)[0].status, 200)
        # Nothing sent during the cut reached a service.
        self.assertEqual(len(self.requests()), 2)
        for sock in during:
            sock.close()

    def test_a_silent_cut_holds_a_bounded_number_of_connections(self):
        from line import MAX_HELD
        self.control("POST", "/cut", {"kind": "silent"})
        # The ones past the bound wait in the port's backlog.
        socks = [socket.create_connection(("127.0.0.1", self.ports["log"]), timeout=5) for _ in range(MAX_HELD + 4)]
        self.wait_held(MAX_HELD)
        time.sleep(0.3)
        self.assertEqual(self.network()["held"], MAX_HELD)
        for sock in socks[:8]:
            sock.close()
        # Room again: the backlog's are taken.
        self.wait_held(MAX_HELD - 4)
        self.control("POST", "/restore")
        self.assertTrue(all(_ended(sock) for sock in socks[8:]))
        for sock in socks[8:]:
            sock.close()


class DefaultScenarioTest(unittest.TestCase):
    def test_the_demo_scenario_loads_with_its_audio(self):
        sys.path.insert(0, HERE)
        from media import Audio
        from world import World
        with open(os.path.join(HERE, "scenario.json")) as f:
            scenario = json.load(f)
        with tempfile.TemporaryDirectory() as directory:
            world = World(scenario, Audio(directory))
            for track_id, track in world.section("tracks").items():
                self.assertEqual(world.audio.bytes_of(track_id, track["audio"])[:4], b"OggS", track_id)
            for playlist in world.section("playlists").values():
                self.assertTrue(set(playlist["tracks"]) <= set(world.section("tracks")))


class GeneratedZoneTest(unittest.TestCase):
    def test_a_zone_of_thousands_of_collections_plays_them_all_from_one_schedule(self):
        sys.path.insert(0, HERE)
        from large_zone import expand
        from media import Audio
        from world import World
        with open(os.path.join(HERE, "scenario.json")) as f:
            scenario = json.load(f)
        scenario["generated_zone"] = {"zone": "demo-zone", "collections": 5000, "seconds": 2}
        with tempfile.TemporaryDirectory() as directory:
            world = World(expand(scenario), Audio(directory))
            # Four pitches, made once each.
            self.assertEqual(len(os.listdir(os.path.join(directory, "audio"))), 4 + 4)
        zone = world.section("zones")["demo-zone"]["record"]
        schedule = world.section("schedules")[zone["play_from"]["id"]]
        collections = schedule["slots"][0]["collections"]
        self.assertEqual(len(collections), 5000)
        self.assertEqual(len(set(collections)), 5000)
        account = world.section("accounts")[zone["account"]]
        self.assertTrue(set(collections) <= set(account["playlists"]))
        self.assertIn(zone["play_from"]["id"], account["schedules"])
        playlists = world.section("playlists")
        for playlist_id in collections:
            self.assertEqual(len(playlists[playlist_id]["tracks"]), 2)
            self.assertTrue(set(playlists[playlist_id]["tracks"]) <= set(world.section("tracks")))
        # The rest of the demo stays.
        self.assertIn("demo-opening", playlists)

    def test_an_entry_that_does_not_read_is_refused(self):
        sys.path.insert(0, HERE)
        from large_zone import expand
        for entry in ({"zone": "demo-zone"}, {"zone": "demo-zone", "collections": 0},
                      {"zone": "demo-zone", "collections": 20001}, {"zone": "demo-zone", "collections": "9"},
                      {"zone": "nowhere", "collections": 3}, {"zone": "demo-zone", "collections": 3, "colour": 1},
                      {"zone": "demo-zone", "collections": 3, "tracks": 0}, [3]):
            with open(os.path.join(HERE, "scenario.json")) as f:
                scenario = json.load(f)
            scenario["generated_zone"] = entry
            with self.assertRaises(ValueError, msg=repr(entry)):
                expand(scenario)


class LineTest(unittest.TestCase):
    def test_a_cut_that_closes_a_listener_ready_in_the_same_pass_keeps_the_line_running(self):
        """The cut's task is ready before a client's connection, so the pass
        that closes the listener still holds its readiness."""
        sys.path.insert(0, HERE)
        import selectors
        import threading
        from line import REFUSE, Line
        service = socket.socket()
        service.bind(("127.0.0.1", 0))
        service.listen(1)
        line = Line()
        number = line.add("svc", service.getsockname()[1])
        line._watch(line._wake, selectors.EVENT_READ, line._take_tasks)
        line._watch_listeners()
        applied = threading.Event()
        with line._lock:
            line._tasks.append((REFUSE, applied))
        line._waker.send(b"x")
        client = socket.create_connection(("127.0.0.1", number))
        ready = {key.fileobj for key, _ in line._selector.select(5)}
        self.assertEqual(len(ready), 2, "the task and the connection in one pass")
        line._pass(0)
        self.assertTrue(applied.is_set())
        self.assertEqual(line.view()["state"], REFUSE)
        client.close()
        service.close()


class LifetimeTest(unittest.TestCase):
    def test_a_killed_back_end_leaves_no_push_service_behind(self):
        with tempfile.TemporaryDirectory() as directory:
            process = subprocess.Popen([sys.executable, os.path.join(HERE, "backend.py"), "--dir", directory],
                                       stdout=subprocess.PIPE, text=True)
            try:
                for line in process.stdout:
                    if line.startswith("PORT"):
                        break
                children = [pid for pid in os.listdir("/proc") if pid.isdigit() and _parent_of(pid) == process.pid]
                pushes = [pid for pid in children if "push_service.py" in _command_of(pid)]
                self.assertEqual(len(pushes), 1, children)
            finally:
                process.kill()
                process.wait(timeout=10)
            give_up = time.monotonic() + 10
            while os.path.exists("/proc/" + pushes[0]) and time.monotonic() < give_up:
                time.sleep(0.05)
            self.assertFalse(os.path.exists("/proc/" + pushes[0]) and "push_service.py" in _command_of(pushes[0]))


def _ended(sock):
    """Whether the peer closed or reset the connection, rather than left it open."""
    sock.settimeout(5)
    try:
        return sock.recv(1) == b""
    except socket.timeout:
        return False
    except OSError:
        return True


def _parent_of(pid):
    try:
        with open("/proc/%s/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def _command_of(pid):
    try:
        with open("/proc/%s/cmdline" % pid, "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace")
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main()
