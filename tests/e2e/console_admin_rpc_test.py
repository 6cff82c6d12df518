"""The web console's administration methods of the JSON-RPC service "Web"
against the real binary: settings, regions over two filesystem backends and
a moto_server backend, key-management providers made through PUT
/vorerero/masterkey, and a bucket's encryption, caching and versioning.
Each method is called by the administrator, by an ordinary user and, where
it asks for a console token, by a request signed with the administrator's
keys.

Usage: console_admin_rpc_test.py <vorerero binary> <console_token binary>. Needs VORERERO_TEST_PG
and VORERERO_TEST_PGPORT (scripts/test.sh), moto_server and the tools of
s3fixture."""
import base64
import json
import os
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import console_rpc_test
import s3fixture as fx
from console_rpc_test import RPC, give_admin_a_login, iam_client, policy
from sync_test import Moto

ADMIN_PASSWORD = fx.ADMIN_SECRET
USER_PASSWORD = "Operator-Console-Pass-1"
DENIED = (403, "Access Denied.")
INTERNAL = (500, "We encountered an internal error, please try again.")
BAD_ID = (400, "400 BadRequest")
NOT_A_UUID = "not-a-uuid"
UNKNOWN_UUID = "6f1c2a3e-0000-4000-8000-000000000001"


def setUpModule():
    global S3, API, TMP, MOTO, ADMIN, USER
    if not shutil.which("moto_server"):
        raise unittest.SkipTest("no moto_server")
    TMP = tempfile.TemporaryDirectory(prefix="e2e-console-admin-")
    MOTO = Moto()
    roots = []
    for i in range(2):
        roots.append(os.path.join(TMP.name, f"fs{i}"))
        os.makedirs(roots[-1])

    def prepare(server):
        # Backends "spread-0", "spread-1" (filesystem) and "spread-2" (moto)
        # under one replicated region; none has a simple region yet.
        fx.seed("VORERERO_TEST_COMPOSITE_SEED", server.props, "spread", 1, "0", *[f"fs:{r}" for r in roots],
                f"s3:{MOTO.endpoint}:testing:testing")

    S3 = fx.S3Server(prepare=prepare)
    console_rpc_test.S3 = S3  # its iam_client's server
    API = RPC(S3.endpoint)
    give_admin_a_login(S3)
    iam = iam_client()
    iam.create_user(UserName="operator")
    iam.create_login_profile(UserName="operator", Password=USER_PASSWORD)
    iam.put_user_policy(UserName="operator", PolicyName="s3", PolicyDocument=policy(
        {"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]},
        {"Effect": "Deny", "Action": ["s3:PutBucketVersioning"], "Resource": ["arn:aws:s3:::locked"]}))
    ADMIN = API.call("Login", {"username": "admin", "password": ADMIN_PASSWORD})["token"]
    USER = API.call("Login", {"username": "operator", "password": USER_PASSWORD})["token"]


def tearDownModule():
    code, out, err = S3.stop()
    MOTO.stop()
    TMP.cleanup()
    if code != 0:
        raise AssertionError(f"server exited {code}: {out}{err}")


def signed(method, params):
    """The reply of a call signed with the administrator's keys (V4, "iam")."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "Web." + method, "params": params}).encode()
    req = AWSRequest(method="POST", url=API.url, data=body, headers={"Content-Type": "application/json"})
    S3SigV4Auth(Credentials(S3.key, S3.secret), "iam", fx.REGION).add_auth(req)
    status, _, reply = API.raw(body, dict(req.headers.items()))
    assert status == 200, (status, reply)
    return reply


def answer(method, params, token):
    """("ok", result) or (code, message) of one call."""
    reply = API.reply(method, params, token)
    if "error" in reply:
        return reply["error"]["code"], reply["error"]["message"]
    return "ok", reply["result"]


def backends():
    """Backend name to id, from the admin API."""
    status, body = S3.admin("GET", "/backends")
    assert status == 200, (status, body)
    return {b["name"]: b["id"] for b in json.loads(body)}


class Case(unittest.TestCase):

    def assertRefused(self, method, params, admin_too=False, signed_too=True):
        """An ordinary user (and, for methods asking for a console token, a
        signed request; for the administrator's own refusals, also the
        administrator) gets 403 "Access Denied."; no token at all too."""
        self.assertEqual(API.error(method, params, USER), DENIED, method)
        self.assertEqual(API.error(method, params), DENIED, method)
        if signed_too:
            err = signed(method, params).get("error", {})
            self.assertEqual((err.get("code"), err.get("message")), DENIED, method)
        if admin_too:
            self.assertEqual(API.error(method, params, ADMIN), DENIED, method)


class Settings(Case):

    def test_reads_need_a_login_and_changes_an_administrator(self):
        for method in ("FetchUITimezone", "GetReadCacheConfig", "GetListenAddress", "GetLogConfig",
                       "IsS3ApiDisabled", "GetAPIEndpoints"):
            for who in (ADMIN, USER):
                code, result = answer(method, {}, who)
                self.assertEqual(code, "ok", (method, result))
                self.assertTrue(result["uiVersion"], method)
            self.assertEqual(API.error(method, {}), DENIED, method)
        for method, params in (("ChangeUITimezone", {"uiTimezone": "Europe/Zurich"}),
                               ("GetPathSuggestions", {"path": "/"}),
                               ("SetReadCacheConfig", {"expiry": 1, "maxUse": 1, "regions": []}),
                               ("SetLogConfig", {"console": {"enabled": True}}),
                               ("UpdateS3ApiDisabled", {"s3ApiDisabled": True})):
            self.assertRefused(method, params)
        self.assertEqual(API.call("IsS3ApiDisabled", {}, USER)["s3ApiDisabled"], False)

    def test_values_round_trip(self):
        API.call("ChangeUITimezone", {"uiTimezone": "not a zone/at all"}, ADMIN)
        self.assertEqual(API.call("FetchUITimezone", {}, USER)["uiTimezone"], "not a zone/at all")
        rc = API.call("GetReadCacheConfig", {}, ADMIN)
        self.assertEqual(rc["regions"], [])
        API.call("SetReadCacheConfig", {"expiry": 7, "maxUse": 80, "regions": [UNKNOWN_UUID]}, ADMIN)
        rc = API.call("GetReadCacheConfig", {}, USER)
        self.assertEqual((rc["expiry"], rc["maxUse"], rc["regions"]), (7, 80, [UNKNOWN_UUID]))
        API.call("SetReadCacheConfig", {"expiry": 0, "maxUse": 0, "regions": []}, ADMIN)
        self.assertEqual(API.call("GetListenAddress", {}, USER)["listenAddress"], f"127.0.0.1:{S3.port}")
        self.assertEqual(API.call("GetAPIEndpoints", {}, USER)["apiEndpoints"], [f"http://127.0.0.1:{S3.port}"])
        self.assertEqual(API.call("TLSConfigured", {}), {"uiVersion": API.call("TLSConfigured", {})["uiVersion"],
                                                         "tlsConfigured": False})

    def test_the_s3_api_switch_takes_effect_at_once(self):
        try:
            API.call("UpdateS3ApiDisabled", {"s3ApiDisabled": True}, ADMIN)
            self.assertTrue(API.call("IsS3ApiDisabled", {}, USER)["s3ApiDisabled"])
            self.assertNotEqual(S3.aws("s3api", "list-buckets").returncode, 0)
        finally:
            API.call("UpdateS3ApiDisabled", {"s3ApiDisabled": False}, ADMIN)
        self.assertFalse(API.call("IsS3ApiDisabled", {}, USER)["s3ApiDisabled"])
        self.assertEqual(S3.aws("s3api", "list-buckets").returncode, 0)

    def test_params_of_the_wrong_shape(self):
        for method, params, message in (
                ("SetReadCacheConfig", {"regions": [1]}, 'json: cannot unmarshal number into field "regions" of type string'),
                ("SetReadCacheConfig", {"regions": "r"}, 'json: cannot unmarshal string into field "regions" of type []string'),
                ("SetLogConfig", {"console": True}, 'json: cannot unmarshal bool into field "console" of type record'),
                ("SetLogConfig", {"file": {"path": 7}}, 'json: cannot unmarshal number into field "path" of type string'),
                ("IsS3ActionAllowed", {"conditionValues": {"k": "v"}},
                 'json: cannot unmarshal string into field "conditionValues" of type []string')):
            self.assertEqual(API.error(method, params, ADMIN), (-32600, message), params)

    def test_path_suggestions(self):
        d = os.path.join(TMP.name, "suggest")
        for name in ("Users", "Usual", "users", ".UsHidden", "other"):
            os.makedirs(os.path.join(d, name))
        open(os.path.join(d, "UsFile"), "w").close()
        os.symlink(os.path.join(d, "Users"), os.path.join(d, "UsLink"))
        for path, want in ((d + "/Us", ["Users", "Usual"]),
                           (d + "/", ["Users", "Usual", "other", "users"]),
                           (d + "/none", []),
                           (d + "/missing/", []),
                           ("relative-without-separator", [])):
            self.assertEqual(API.call("GetPathSuggestions", {"path": path}, ADMIN)["suggestions"], want, path)

    def test_log_config(self):
        before = API.call("GetLogConfig", {}, ADMIN)
        d = os.path.join(TMP.name, "logs")
        os.makedirs(d)
        try:
            API.call("SetLogConfig", {"console": {"enabled": True}, "file": {"enabled": True, "path": d + "/"}},
                     ADMIN)
            got = API.call("GetLogConfig", {}, USER)
            self.assertEqual((got["console"], got["file"]),
                             ({"enabled": True}, {"enabled": True, "path": d + "/vorerero.log"}))
            # Created for the server alone: lines may name users and keys.
            self.assertEqual(os.stat(d + "/vorerero.log").st_mode & 0o777, 0o600)
            os.mkfifo(os.path.join(d, "fifo"))
            os.symlink("/dev/null", os.path.join(d, "link"))
            os.makedirs(os.path.join(d, "sub"))
            for path, message in ((d + "/nosuch/x.log", "no such file"),
                                  (d + "/fifo", "is not a regular file"),
                                  (d + "/link", "is not a regular file"),
                                  (d + "/sub", "is not a regular file")):
                code, text = API.error("SetLogConfig", {"file": {"enabled": True, "path": path}}, ADMIN)
                self.assertEqual(code, -32000, path)
                self.assertIn(message, text.lower() if message == "no such file" else text, path)
            self.assertEqual(API.call("GetLogConfig", {}, ADMIN)["file"]["path"], d + "/vorerero.log")
            # A backslash is a name character here: no file name is appended.
            API.call("SetLogConfig", {"file": {"enabled": False, "path": d + "/name\\"}}, ADMIN)
            self.assertEqual(API.call("GetLogConfig", {}, ADMIN)["file"]["path"], d + "/name\\")
        finally:
            API.call("SetLogConfig", {"console": before["console"], "file": before["file"]}, ADMIN)

    def test_backend_errors(self):
        ids = backends()
        for who in (ADMIN, USER):
            errs = API.call("GetBackendErrors", {"backendID": ids["spread-0"]}, who)["errors"]
            self.assertEqual(errs, {"backendName": "spread-0", "backendDown": [], "serverErrors": []})
        for params, want in (({"backendID": NOT_A_UUID}, BAD_ID), ({"backendID": ""}, BAD_ID),
                             ({"backendID": UNKNOWN_UUID}, (500, "backend not found"))):
            self.assertEqual(API.error("GetBackendErrors", params, USER), want, params)
        self.assertEqual(API.error("GetBackendErrors", {"backendID": ids["spread-0"]}), DENIED)


class Regions(Case):

    def test_regions(self):
        ids = backends()
        fs0, fs1, moto = ids["spread-0"], ids["spread-1"], ids["spread-2"]
        changes = [("SetDefaultRegion", {"region": "spread"}),
                   ("AddRegion", {"backendID": fs0, "region": "spread-0", "vRegion": "spread-0"}),
                   ("UpdateRegion", {"backendID": fs0, "region": "spread-0", "newRegion": "x", "newVRegion": "x"}),
                   ("RemoveRegion", {"region": "spread"}),
                   ("AddCompositeRegion", {"name": "c", "simpleRegions": [], "dataShards": 1}),
                   ("RemoveCompositeRegions", {"names": ["spread"]})]
        for method, params in changes:
            self.assertRefused(method, params)

        # Each backend came with a simple region over its upstream region;
        # the moto backend gets a second one.
        API.call("AddRegion", {"backendID": moto, "region": "eu-west-1", "vRegion": "moto-west"}, ADMIN)
        for params, want in (({"backendID": NOT_A_UUID, "region": "r", "vRegion": "r"}, BAD_ID),
                             ({"backendID": fs0, "region": "spread-0", "vRegion": "spread-0"},
                              (500, "virtual region name already in use by another virtual region"))):
            self.assertEqual(API.error("AddRegion", params, ADMIN), want, params)

        simple = API.call("GetSimpleRegions", {}, USER)["regions"]
        self.assertLessEqual({"spread-0", "spread-1", "spread-2", "moto-west"}, set(simple))
        one = simple["spread-0"]
        self.assertEqual((one["dataShards"], one["parityShards"], one["upstreamRegions"][0]["name"]),
                         (1, 0, "spread-0"))
        for key in ("id", "state", "restricted", "performanceProfile", "discardDataShards", "upstreamBuckets",
                    "default", "createdAt"):
            self.assertIn(key, one)
        self.assertEqual(set(API.call("GetSimpleRegions", {"backendID": moto}, ADMIN)["regions"]),
                         {"spread-2", "moto-west"})
        self.assertEqual(API.call("GetSimpleRegions", {"backendID": UNKNOWN_UUID}, ADMIN)["regions"], {})
        self.assertEqual(API.error("GetSimpleRegions", {"backendID": NOT_A_UUID}, USER), BAD_ID)
        composite = API.call("GetCompositeRegions", {}, USER)["regions"]
        self.assertEqual([r["name"] for r in composite], ["spread"])
        self.assertEqual(API.error("GetCompositeRegions", {}), DENIED)

        # Composite regions: the parity is what the data shards leave.
        entries = [f"{fs0}:spread-0", f"{fs1}:spread-1", f"{moto}:us-east-1"]
        for params, want in (
                ({"name": "bad-parity", "simpleRegions": entries[:2], "dataShards": 2}, "count of parity shards not valid"),
                ({"name": "bad-entry", "simpleRegions": ["nonsense:x"], "dataShards": 1}, "upstream region is not valid"),
                ({"name": "none", "simpleRegions": [], "dataShards": 1}, "upstream region missing"),
                ({"name": "bad-discard", "simpleRegions": entries, "dataShards": 1, "dispersal": "kolvi",
                  "discardDataShards": True}, "virtual region discard data shards not valid")):
            self.assertEqual(API.error("AddCompositeRegion", params, ADMIN), (500, want), params["name"])
        API.call("AddCompositeRegion", {"name": "triple", "simpleRegions": entries, "dataShards": 1,
                                        "parityShards": 7, "dispersal": "other", "discardDataShards": True,
                                        "profile": "balanced"}, ADMIN)
        triple = {r["name"]: r for r in API.call("GetCompositeRegions", {}, ADMIN)["regions"]}["triple"]
        self.assertEqual((triple["dataShards"], triple["parityShards"], triple["discardDataShards"]), (1, 2, False))
        self.assertEqual(API.error("AddCompositeRegion", {"name": "triple", "simpleRegions": entries,
                                                          "dataShards": 1}, ADMIN)[0], 500)

        # The default region: refused for a name the store does not know.
        self.assertEqual(API.error("SetDefaultRegion", {"region": "nowhere"}, ADMIN), INTERNAL)
        API.call("SetDefaultRegion", {"region": "moto-west"}, ADMIN)
        self.assertTrue(API.call("GetSimpleRegions", {}, ADMIN)["regions"]["moto-west"]["default"])
        API.call("SetDefaultRegion", {"region": "spread"}, ADMIN)

        # Renaming: the backend must exist.
        for params, want in (({"backendID": NOT_A_UUID}, BAD_ID),
                             ({"backendID": UNKNOWN_UUID}, (404, "The specified backend does not exist"))):
            params.update({"region": "eu-west-1", "newRegion": "eu-west-2", "newVRegion": "moto-renamed"})
            self.assertEqual(API.error("UpdateRegion", params, ADMIN), want, params)
        API.call("UpdateRegion", {"backendID": moto, "region": "eu-west-1", "newRegion": "eu-west-2",
                                  "newVRegion": "moto-renamed"}, ADMIN)
        renamed = API.call("GetSimpleRegions", {"backendID": moto}, ADMIN)["regions"]
        self.assertEqual(set(renamed), {"spread-2", "moto-renamed"})
        self.assertEqual(renamed["moto-renamed"]["upstreamRegions"][0]["name"], "eu-west-2")
        # Names another region holds are refused in the store's words, and
        # nothing changes.
        taken_upstream = "upstream region us-east-1 invalid: backend has two or more upstream regions with the same name"
        for method, params, want in (
                ("UpdateRegion", {"newRegion": "eu-west-2", "newVRegion": "spread-2"},
                 "virtual region name already in use by another virtual region"),
                ("UpdateRegion", {"newRegion": "us-east-1", "newVRegion": "moto-renamed"}, taken_upstream),
                ("AddRegion", {"vRegion": "moto-again"}, taken_upstream)):
            params.update({"backendID": moto, "region": "eu-west-2" if method == "UpdateRegion" else "us-east-1"})
            self.assertEqual(API.error(method, params, ADMIN), (500, want), params)
        self.assertEqual(API.call("GetSimpleRegions", {"backendID": moto}, ADMIN)["regions"], renamed)

        # Removals: a batch stops at its first failure, what went before stays removed.
        API.call("AddCompositeRegion", {"name": "pair", "simpleRegions": entries[:2], "dataShards": 1}, ADMIN)
        code, _ = API.error("RemoveCompositeRegions", {"names": ["pair", "nowhere", "triple"]}, ADMIN)
        self.assertEqual(code, 500)
        left = {r["name"] for r in API.call("GetCompositeRegions", {}, ADMIN)["regions"]}
        self.assertEqual(left, {"spread", "triple"})
        # A member of a composite region stays, refused in the store's words.
        self.assertEqual(API.error("RemoveRegion", {"region": "spread-2"}, ADMIN),
                         (500, "virtual region not removed: composite virtual region found"))
        self.assertIn("spread-2", API.call("GetSimpleRegions", {}, ADMIN)["regions"])
        API.call("RemoveCompositeRegions", {"names": ["triple"]}, ADMIN)
        API.call("RemoveRegion", {"region": "moto-renamed"}, ADMIN)
        self.assertEqual(API.error("RemoveRegion", {"region": "moto-renamed"}, ADMIN)[0], 500)
        self.assertNotIn("moto-renamed", API.call("GetSimpleRegions", {}, ADMIN)["regions"])


def rsa_key():
    pem = subprocess.run(["openssl", "genrsa", "2048"], capture_output=True, check=True).stdout
    return base64.b64encode(pem).decode()


def console_http(method, path, body, token):
    """(status, body text) of a console HTTP endpoint."""
    headers = {"Content-Type": "application/json"}
    if token:
        headers["Authorization"] = "Bearer " + token
    req = urllib.request.Request(S3.endpoint + "/vorerero" + path, data=json.dumps(body).encode(), method=method,
                                 headers=headers)
    try:
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as err:
        return err.code, err.read().decode()


class KeysAndBucketSwitches(Case):

    def test_a_providers(self):
        self.assertRefused("ListKMSConfigs", {})
        self.assertRefused("ListKMSTypes", {})
        self.assertRefused("RevokeEncryptionKey", {"name": "own"})
        self.assertRefused("SetDefaultKMS", {"name": "own"})
        self.assertEqual(API.call("ListKMSTypes", {}, ADMIN)["kmsTypes"], ["vorerero", "vault"])
        listed = API.call("ListKMSConfigs", {}, ADMIN)
        self.assertEqual((listed["kmsConfigs"], listed["default"]), ([], ""))
        self.assertFalse(API.call("IsKMSConfigured", {}, USER)["configured"])
        self.assertEqual(API.error("IsKMSConfigured", {}), DENIED)

        # The master-key endpoints: administrators only, then the admin API's handlers.
        for token in (USER, None):
            self.assertEqual(console_http("PUT", "/masterkey", {"name": "own", "key": rsa_key()}, token),
                             (403, "Access Denied."))
            self.assertEqual(console_http("POST", "/masterkey/own", {"key": rsa_key()}, token),
                             (403, "Access Denied."))
        status, body = console_http("PUT", "/masterkey", {"name": "own", "key": rsa_key()}, ADMIN)
        self.assertEqual(status, 201, body)
        first = json.loads(body)["activeKey"]["id"]
        # The first provider becomes the default.
        self.assertTrue(API.call("IsKMSConfigured", {}, USER)["configured"])
        self.assertEqual(API.call("ListKMSConfigs", {}, ADMIN)["default"], "own")
        status, body = console_http("PUT", "/masterkey", {"name": "spare", "key": rsa_key()}, ADMIN)
        self.assertEqual(status, 201, body)
        API.call("SetDefaultKMS", {"name": "spare"}, ADMIN)
        self.assertEqual(API.call("ListKMSConfigs", {}, ADMIN)["default"], "spare")
        status, body = console_http("POST", "/masterkey/own", {"key": rsa_key()}, ADMIN)
        self.assertEqual(status, 201, body)
        second = json.loads(body)["id"]

        self.assertEqual(API.error("SetDefaultKMS", {"name": "nosuch"}, ADMIN)[0], 500)
        API.call("SetDefaultKMS", {"name": "own"}, ADMIN)
        self.assertTrue(API.call("IsKMSConfigured", {}, USER)["configured"])
        API.call("RevokeEncryptionKey", {"name": "spare"}, ADMIN)
        self.assertEqual(API.error("RevokeEncryptionKey", {"name": "nosuch"}, ADMIN)[0], 500)
        listed = API.call("ListKMSConfigs", {}, ADMIN)
        self.assertEqual(listed["default"], "own")
        by_name = {p["name"]: p for p in listed["kmsConfigs"]}
        self.assertEqual(set(by_name), {"own", "spare"})
        own = by_name["own"]
        self.assertEqual((own["type"], own["activeKey"]["id"]), ("vorerero", second))
        self.assertEqual(own["activeKey"]["deactivated"], "0001-01-01T00:00:00Z")
        self.assertNotIn("version", own["activeKey"])
        self.assertIn(first, [k["id"] for k in own["rotatedKeys"]])
        self.assertIsNone(by_name["spare"]["activeKey"])

        # A master key reaches no log line and no reply, refused ones neither.
        key = rsa_key()
        refusals = [console_http("PUT", "/masterkey", {"name": "own", "key": key}, ADMIN),
                    console_http("PUT", "/masterkey", {"name": "bad", "key": "not base64 " + key}, ADMIN),
                    console_http("POST", "/masterkey/own", {"key": base64.b64encode(b"no key at all").decode()},
                                 ADMIN),
                    console_http("POST", "/masterkey/nosuch", {"key": key}, ADMIN)]
        self.assertNotIn(201, [status for status, _ in refusals], refusals)
        pem_line = base64.b64decode(key).decode().splitlines()[1]
        # The refusals were logged (the lines are written in the background).
        deadline = time.time() + 30
        logged = "".join(S3.server.output())
        while "API=CreateKMSKeyHandler" not in logged and time.time() < deadline:
            time.sleep(0.2)
            logged = "".join(S3.server.output())
        self.assertIn("API=CreateKMSConfigHandler", logged)
        self.assertIn("API=CreateKMSKeyHandler", logged)
        for text in [body for _, body in refusals] + [logged]:
            for secret in (key[:64], pem_line, "no key at all", base64.b64encode(b"no key at all").decode()):
                self.assertNotIn(secret, text)

    def test_b_bucket_switches(self):
        for bucket in ("switched", "locked"):
            self.assertEqual(S3.aws("s3", "mb", f"s3://{bucket}").returncode, 0)
        for method, params in (("UpdateBucketEncryption", {"bucketName": "switched", "encryptionEnabled": True}),
                               ("UpdateBucketCaching", {"bucketName": "switched", "cachingEnabled": True})):
            self.assertRefused(method, params)
        API.call("UpdateBucketEncryption", {"bucketName": "switched", "encryptionEnabled": True}, ADMIN)
        API.call("UpdateBucketCaching", {"bucketName": "switched", "cachingEnabled": True}, ADMIN)
        info = API.call("GetBucketInfo", {"bucketName": "switched"}, ADMIN)["bucket"]
        self.assertEqual((info["encryption"]["enabled"], info["caching"]["enabled"]), (True, True))
        API.call("UpdateBucketCaching", {"bucketName": "switched", "cachingEnabled": False}, ADMIN)
        self.assertFalse(API.call("GetBucketInfo", {"bucketName": "switched"}, ADMIN)["bucket"]["caching"]["enabled"])
        self.assertEqual(API.error("UpdateBucketCaching", {"bucketName": "nosuch", "cachingEnabled": True}, ADMIN),
                         (404, "The specified bucket does not exist"))

        for who in (ADMIN, USER):
            API.call("UpdateBucketVersioning", {"bucketName": "switched", "versioning": "Enabled"}, who)
        self.assertEqual(API.call("GetBucketInfo", {"bucketName": "switched"}, ADMIN)["bucket"]["versioning"],
                         "Enabled")
        for token, params, want in (
                (USER, {"bucketName": "locked", "versioning": "Enabled"}, DENIED),
                (None, {"bucketName": "switched", "versioning": "Suspended"}, DENIED),
                (ADMIN, {"bucketName": "nosuch", "versioning": "Enabled"}, (404, "The specified bucket does not exist")),
                (ADMIN, {"bucketName": "switched", "versioning": "Sometimes"},
                 (500, "virtual bucket versioning attribute is not valid"))):
            self.assertEqual(API.error("UpdateBucketVersioning", params, token), want, params)


class Topology(Case):
    """Runs after Regions: the simple regions "spread-0" and "spread-1" exist."""

    def region_id(self, name):
        [[rid]] = fx.query(S3.db.url, f"SELECT id FROM virtual_regions WHERE name = '{name}'")
        return str(rid)

    def test_a_backends(self):
        for who in (ADMIN, USER):
            listed = {b["name"]: b for b in API.call("ListBackends", {}, who)["backends"]}
            self.assertLessEqual({"local-fs", "spread-0", "spread-1", "spread-2"}, set(listed))
        self.assertEqual(set(listed["spread-0"]), {"id", "name", "host", "provider", "protocol", "createdAt"})
        self.assertEqual((listed["spread-0"]["provider"], listed["spread-2"]["host"]), ("fs", MOTO.endpoint))
        self.assertEqual(API.error("ListBackends", {}), DENIED)
        added = {"name": "added", "endpoint": MOTO.endpoint.replace("127.0.0.1", "localhost"), "protocol": "awsV4", "accessKey": "testing",
                 "secretKey": "testing", "regions": {"us-east-1": "moto-added"}}
        self.assertRefused("AddBackend", added)
        self.assertRefused("RemoveBackend", {"id": listed["spread-2"]["id"]})
        self.assertEqual(API.error("AddBackend", dict(added, endpoint="file:///tmp/x"), ADMIN),
                         (500, "new filesystem backends cannot be added"))
        self.assertNotIn("added", {b["name"] for b in API.call("ListBackends", {}, ADMIN)["backends"]})
        self.assertEqual(API.call("AddBackend", added, ADMIN)["warning"], "")
        listed = {b["name"]: b for b in API.call("ListBackends", {}, USER)["backends"]}
        self.assertIn("added", listed)
        [[storage]] = fx.query(S3.db.url, "SELECT secrets_storage_id FROM backends WHERE name = 'added'")
        self.assertEqual(storage, "default")
        for params, want in (({"id": "abc"}, BAD_ID), ({"id": UNKNOWN_UUID}, (500, "backend not found"))):
            self.assertEqual(API.error("RemoveBackend", params, ADMIN), want, params)
        self.assertEqual(API.call("RemoveBackend", {"id": listed["added"]["id"]}, ADMIN)["warning"], "")
        self.assertNotIn("added", {b["name"] for b in API.call("ListBackends", {}, ADMIN)["backends"]})

    def test_b_buckets(self):
        API.call("CreateVirtualBucket", {"vregion": "spread-0", "name": "made-here"}, USER)
        self.assertEqual(S3.aws("s3api", "head-bucket", "--bucket", "made-here").returncode, 0)
        for params, want in (({"vregion": "nowhere", "name": "x-bucket"}, (500, "virtual region not found")),
                             ({"vregion": "spread-0", "name": "made-here"},
                              (500, "virtual bucket name already in use by another virtual bucket"))):
            self.assertEqual(API.error("CreateVirtualBucket", params, ADMIN), want, params)
        self.assertEqual(API.error("CreateVirtualBucket", {"vregion": "spread-0", "name": "no"}, ADMIN)[0], 400)
        self.assertEqual(API.error("CreateVirtualBucket", {"vregion": "spread-0", "name": "y-bucket"}), DENIED)

        iam_client().put_user_policy(UserName="operator", PolicyName="keep", PolicyDocument=policy(
            {"Effect": "Deny", "Action": ["s3:DeleteBucket"], "Resource": ["arn:aws:s3:::rb-locked"]},
            {"Effect": "Deny", "Action": ["s3:DeleteObject"], "Resource": ["arn:aws:s3:::eb-locked/keep*"]}))
        for b in ("rb-a", "rb-b", "rb-c", "rb-locked", "eb-plain", "eb-versions", "eb-locked", "eb-empty"):
            self.assertEqual(S3.aws("s3", "mb", f"s3://{b}").returncode, 0, b)
        for b in ("rb-b", "eb-versions"):
            self.assertEqual(S3.aws("s3api", "put-bucket-versioning", "--bucket", b,
                                    "--versioning-configuration", "Status=Enabled").returncode, 0)
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"data")
            f.flush()
            for bucket, key in (("rb-b", "old"), ("eb-plain", "a"), ("eb-plain", "b/c"), ("eb-versions", "v"),
                                ("eb-versions", "v"), ("eb-locked", "free"), ("eb-locked", "keep-me")):
                self.assertEqual(S3.aws("s3", "cp", f.name, f"s3://{bucket}/{key}").returncode, 0)
        # "rb-b" holds only an older version and its delete marker.
        self.assertEqual(S3.aws("s3", "rm", "s3://rb-b/old").returncode, 0)

        def live(bucket):
            return {b["name"] for b in API.call("ListBuckets", {}, ADMIN)["buckets"]} & {bucket}

        self.assertEqual(API.call("RemoveBuckets", {"bucketNames": []}, USER)["uiVersion"], API.call(
            "TLSConfigured", {})["uiVersion"])
        self.assertEqual(API.error("RemoveBuckets", {"bucketNames": ["rb-c", "rb-locked"]}, USER), DENIED)
        self.assertEqual((live("rb-c"), live("rb-locked")), ({"rb-c"}, {"rb-locked"}))
        self.assertEqual(API.error("RemoveBuckets", {"bucketNames": ["rb-a", "rb-b", "rb-c"]}, USER),
                         (0, 'Bucket "rb-b" is not empty'))
        self.assertEqual((live("rb-a"), live("rb-b"), live("rb-c")), (set(), {"rb-b"}, {"rb-c"}))
        self.assertEqual(API.error("RemoveBuckets", {"bucketNames": ["rb-c"]}), DENIED)

        # EmptyBucket: a login first, even for an empty bucket.
        self.assertEqual(API.error("EmptyBucket", {"bucketName": "eb-empty"}), DENIED)
        API.call("EmptyBucket", {"bucketName": "eb-empty"}, USER)
        self.assertEqual(API.error("EmptyBucket", {"bucketName": "eb-locked"}, USER), DENIED)
        keys = API.call("ListObjects", {"bucketName": "eb-locked", "prefix": ""}, ADMIN)["objects"]
        self.assertEqual(sorted(o["name"] for o in keys), ["free", "keep-me"])  # checked before any went
        API.call("EmptyBucket", {"bucketName": "eb-plain"}, USER)
        self.assertEqual(API.call("ListObjects", {"bucketName": "eb-plain", "prefix": ""}, ADMIN)["objects"], [])
        self.assertEqual(API.error("EmptyBucket", {"bucketName": "nosuch"}, USER)[0], 404)
        with tempfile.NamedTemporaryFile() as f:
            f.write(b"more")
            f.flush()
            self.assertEqual(S3.aws("s3", "cp", f.name, "s3://eb-versions/v").returncode, 0)
        API.call("EmptyBucket", {"bucketName": "eb-versions", "versionDelete": True}, USER)
        left = S3.aws("s3api", "list-object-versions", "--bucket", "eb-versions")
        self.assertEqual(left.returncode, 0, left.stderr)
        self.assertNotIn('"Key"', left.stdout)
        iam_client().delete_user_policy(UserName="operator", PolicyName="keep")

    def test_c_create_sync(self):
        self.assertEqual(S3.aws("s3", "mb", "s3://moved").returncode, 0)
        target = self.region_id("spread-1")
        args = {"bucket": "moved", "targetRegion": target}
        self.assertEqual(API.error("CreateSync", args), DENIED)
        self.assertEqual(API.error("CreateSync", {"bucket": "nosuch", "targetRegion": target}, USER)[0], 404)
        API.call("CreateSync", args, USER)
        job = API.call("GetSyncConfig", {"vBucket": "moved"}, USER)["config"]
        self.assertEqual((job["fromRegion"], job["toRegion"], job["state"]), ("spread", "spread-1", "ready"))

        # Refused targets change nothing: the bucket keeps its region and job.
        fx.query(S3.db.url, "UPDATE virtual_regions SET state = 'inactive' WHERE name = 'spread-0'")
        try:
            for region in ("spread-0", "#WBC", "#RC"):
                self.assertEqual(API.error("CreateSync", {"bucket": "moved", "targetRegion": self.region_id(region)},
                                           ADMIN), (500, "virtual region not found"), region)
                again = API.call("GetSyncConfig", {"vBucket": "moved"}, USER)["config"]
                self.assertEqual((again["fromRegion"], again["toRegion"], again["createdAt"]),
                                 ("spread", "spread-1", job["createdAt"]), region)
                info = API.call("GetBucketInfo", {"bucketName": "moved"}, ADMIN)["bucket"]
                self.assertEqual({r["virtualName"] for r in info["regions"]}, {"spread-1"}, region)
        finally:
            fx.query(S3.db.url, "UPDATE virtual_regions SET state = 'active' WHERE name = 'spread-0'")


class SyncAndPolicies(Case):

    def test_a_sync_jobs(self):
        self.assertEqual(API.call("ListSyncJobs", {}, USER)["syncJobs"], [])
        self.assertEqual(API.error("ListSyncJobs", {}), DENIED)
        self.assertEqual(API.error("GetSyncConfig", {"vBucket": "nosuch"}, USER),
                         (-32000, "The specified bucket is not valid."))
        # A bucket in a region of its own, moved to "spread-1"; its old region then goes.
        entries = [f"{i}:{n}" for n, i in backends().items() if n in ("spread-0", "spread-1")]
        API.call("AddCompositeRegion", {"name": "passing", "simpleRegions": entries, "dataShards": 1}, ADMIN)
        r = S3.aws("s3api", "create-bucket", "--bucket", "moving", "--create-bucket-configuration",
                   "LocationConstraint=passing")
        self.assertEqual(r.returncode, 0, r.stderr)
        status, body = S3.admin("POST", "/sync", {"name": "moving", "vregion": "spread-1"})
        self.assertEqual(status, 201, body)
        for who in (ADMIN, USER):
            job = API.call("GetSyncConfig", {"vBucket": "moving"}, who)["config"]
            self.assertEqual((job["vBucket"], job["fromRegion"], job["toRegion"]), ("moving", "passing", "spread-1"))
        for key in ("createdAt", "lastStateChanged", "lastReset", "state", "lastProcessedObject",
                    "transferredBytes", "transferredTotal", "previousState"):
            self.assertIn(key, job)
        listed = API.call("ListSyncJobs", {}, ADMIN)["syncJobs"]
        self.assertEqual([j["vBucket"] for j in listed], ["moving"])
        # A region that buckets still use cannot go; a job pointing at one
        # that went is made in the table.
        API.call("AddCompositeRegion", {"name": "gone", "simpleRegions": entries, "dataShards": 1}, ADMIN)
        [[gone]] = fx.query(S3.db.url, "SELECT id FROM virtual_regions WHERE name = 'gone'")
        API.call("RemoveCompositeRegions", {"names": ["gone"]}, ADMIN)
        fx.query(S3.db.url, f"UPDATE sync_jobs SET from_region = '{gone}' WHERE bucket = 'moving'")
        listed = API.call("ListSyncJobs", {}, USER)["syncJobs"]
        self.assertEqual((listed[0]["fromRegion"], listed[0]["toRegion"]), ("unknown", "spread-1"))

    def test_b_bucket_policies(self):
        self.assertEqual(S3.aws("s3", "mb", "s3://guarded").returncode, 0)
        doc = policy({"Effect": "Allow", "Principal": {"AWS": ["*"]}, "Action": ["s3:GetObject"],
                      "Resource": ["arn:aws:s3:::guarded/*"]})
        self.assertEqual(API.error("GetBucketPolicy", {"bucketName": "guarded"}, USER),
                         (404, "The bucket policy does not exist"))
        padded = doc[:-1] + " " * (20480 - len(doc)) + "}"
        self.assertEqual(len(padded), 20480)
        for params, want in (
                ({"bucketName": "guarded", "policyDocument": ""}, (411, "You must provide the Content-Length HTTP header.")),
                ({"bucketName": "guarded", "policyDocument": padded + " "},
                 (400, "Your proposed upload exceeds the maximum allowed object size.")),
                ({"bucketName": "nosuch", "policyDocument": doc}, (404, "The specified bucket does not exist")),
                ({"bucketName": "guarded", "policyDocument": doc.replace("guarded/*", "other/*")},
                 (400, "Policy has invalid resource.")),
                ({"bucketName": "guarded", "policyDocument": "{" + " " * 20478 + "}"},
                 (400, "Policy has invalid resource."))):
            self.assertEqual(API.error("PutBucketPolicy", params, USER), want, len(params["policyDocument"]))
        API.call("PutBucketPolicy", {"bucketName": "guarded", "policyDocument": padded}, USER)
        stored = json.loads(API.call("GetBucketPolicy", {"bucketName": "guarded"}, ADMIN)["policyDocument"])
        self.assertEqual(stored["Statement"][0]["Resource"], ["arn:aws:s3:::guarded/*"])
        for method in ("GetBucketPolicy", "PutBucketPolicy", "DeleteBucketPolicy"):
            self.assertEqual(API.error(method, {"bucketName": "guarded", "policyDocument": doc}), DENIED, method)
        API.call("DeleteBucketPolicy", {"bucketName": "guarded"}, USER)
        for method, bucket, want in (("DeleteBucketPolicy", "guarded", (404, "The bucket policy does not exist")),
                                     ("DeleteBucketPolicy", "nosuch", (404, "The specified bucket does not exist")),
                                     ("GetBucketPolicy", "nosuch", (404, "The specified bucket does not exist"))):
            self.assertEqual(API.error(method, {"bucketName": bucket}, ADMIN), want, (method, bucket))

    def test_c_permission_query(self):
        expired = subprocess.run([CONSOLE_TOKEN, S3.props, "operator", "-", "-60"], check=True, capture_output=True,
                                 text=True).stdout.strip()
        for token, params, want in (
                (USER, {"action": "s3:GetObject", "bucketName": "any"}, True),
                (USER, {"action": "s3:PutBucketVersioning", "bucketName": "locked"}, False),
                (USER, {"action": ""}, True),
                (ADMIN, {"action": "s3:PutBucketVersioning", "bucketName": "locked"}, True),
                (None, {"action": ""}, False),
                (expired, {"action": ""}, False),
                (expired, {"action": "s3:GetObject", "bucketName": "any"}, False)):
            reply = API.reply("IsS3ActionAllowed", params, token)
            self.assertNotIn("error", reply)
            self.assertEqual(reply["result"]["allowed"], want, params)

    def test_d_condition_values_replace_the_requests(self):
        iam_client().put_user_policy(UserName="operator", PolicyName="by-source", PolicyDocument=policy(
            {"Effect": "Deny", "Action": ["s3:DeleteObject"], "Resource": ["arn:aws:s3:::*"],
             "Condition": {"StringNotEquals": {"aws:UserAgent": "console-test"}}}))
        try:
            for values, want in (({}, False), ({"UserAgent": ["console-test"]}, True),
                                 ({"UserAgent": ["other"]}, False)):
                reply = API.call("IsS3ActionAllowed", {"action": "s3:DeleteObject", "bucketName": "b",
                                                       "objectName": "k", "conditionValues": values}, USER)
                self.assertEqual(reply["allowed"], want, values)
        finally:
            iam_client().delete_user_policy(UserName="operator", PolicyName="by-source")


if __name__ == "__main__":
    fx.main("CONSOLE_TOKEN")
