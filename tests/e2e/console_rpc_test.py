"""The web console's JSON-RPC service "Web" at POST /vorerero/webrpc against
the real binary: the frame's wire rules, console tokens and the login
check, sign-in with the password-reset flow, bucket and backend browsing on
a simple and a composite (replicated) region, object listings, removals of
keys, folders and versions, multipart uploads, and object metadata.

Usage: console_rpc_test.py <vorerero binary> <console_token binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import concurrent.futures
import json
import os
import subprocess
import tempfile
import threading
import unittest
import urllib.error
import urllib.request

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import s3fixture as fx

# The administrator's console password is the secret of its first key.
ADMIN_PASSWORD = fx.ADMIN_SECRET
USER_PASSWORD = "Reader-Console-Pass-1"
ALLOW_S3 = {"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]}


def policy(*statements):
    return json.dumps({"Version": "2012-10-17", "Statement": list(statements)})


class RPC:
    """A JSON-RPC 2.0 client of the service, urllib underneath."""

    def __init__(self, endpoint):
        self.url = endpoint + "/vorerero/webrpc"
        self.next_id = 0

    def raw(self, body, headers=None):
        """(HTTP status, headers, decoded JSON or None) of one POST."""
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        req = urllib.request.Request(self.url, data=body, method="POST", headers=h)
        try:
            with urllib.request.urlopen(req, timeout=120) as r:
                status, hdrs, data = r.status, r.headers, r.read()
        except urllib.error.HTTPError as err:
            status, hdrs, data = err.code, err.headers, err.read()
        try:
            return status, hdrs, json.loads(data) if data else None
        except ValueError:  # the handler chain's own refusals are not JSON
            return status, hdrs, data

    def reply(self, method, params=None, token=None, headers=None):
        """The whole reply object of Web.<method>."""
        self.next_id += 1
        h = dict(headers or {})
        if token:
            h["Authorization"] = "Bearer " + token
        body = {"jsonrpc": "2.0", "id": self.next_id, "method": "Web." + method}
        if params is not None:
            body["params"] = params
        status, _, reply = self.raw(json.dumps(body).encode(), h)
        assert status == 200, (status, reply)
        assert reply["id"] == self.next_id, reply
        return reply

    def status(self, method, params=None, token=None):
        """The HTTP status of a call."""
        body = {"jsonrpc": "2.0", "id": 1, "method": "Web." + method, "params": params}
        return self.raw(json.dumps(body).encode(), {"Authorization": "Bearer " + token} if token else {})[0]

    def call(self, method, params=None, token=None):
        """The result; AssertionError with the error object on failure."""
        reply = self.reply(method, params, token)
        if "error" in reply:
            raise AssertionError(reply["error"])
        return reply["result"]

    def error(self, method, params=None, token=None):
        """(code, message) of a call that must fail."""
        reply = self.reply(method, params, token)
        assert "error" in reply, reply
        return reply["error"]["code"], reply["error"]["message"]


def setUpModule():
    global S3, API, TMP
    TMP = tempfile.TemporaryDirectory(prefix="e2e-console-")
    roots = []
    for i in range(2):
        roots.append(os.path.join(TMP.name, f"rep{i}"))
        os.makedirs(roots[-1])

    def prepare(server):
        # A replicated region as the default one; the simple fs region stays.
        fx.seed("VORERERO_TEST_COMPOSITE_SEED", server.props, "spread", 1, "0", *[f"fs:{r}" for r in roots])

    S3 = fx.S3Server(prepare=prepare)
    API = RPC(S3.endpoint)
    give_admin_a_login(S3)
    iam = iam_client()
    iam.create_user(UserName="reader")
    iam.create_login_profile(UserName="reader", Password=USER_PASSWORD)
    iam.put_user_policy(UserName="reader", PolicyName="s3", PolicyDocument=policy(
        ALLOW_S3, {"Effect": "Deny", "Action": ["s3:GetBucketLocation"], "Resource": ["arn:aws:s3:::*"]}))


def give_admin_a_login(s3):
    """The first administrator's initialisation gives it its console
    password (its key exists already: the reply is 400)."""
    status, _, body = s3.anonymous("PUT", "/vorerero/api/v1/admin/init", json.dumps({"token": fx.INIT_TOKEN}).encode())
    assert status in (200, 400), (status, body)


def tearDownModule():
    code, out, err = S3.stop()
    TMP.cleanup()
    if code != 0:
        raise AssertionError(f"server exited {code}: {out}{err}")


def iam_client():
    import boto3
    import botocore.config
    return boto3.client("iam", endpoint_url=S3.endpoint, region_name=fx.REGION, aws_access_key_id=S3.key,
                        aws_secret_access_key=S3.secret, config=botocore.config.Config(retries={"max_attempts": 1}))


def login(user, password):
    return API.call("Login", {"username": user, "password": password})["token"]


def console_user(name, password, deny):
    """The console token of a new user allowed all of S3 but what deny refuses."""
    iam = iam_client()
    iam.create_user(UserName=name)
    iam.create_login_profile(UserName=name, Password=password)
    iam.put_user_policy(UserName=name, PolicyName="s3", PolicyDocument=policy(ALLOW_S3, deny))
    return login(name, password)


class Frame(unittest.TestCase):

    def test_wire_errors(self):
        cases = [
            ("not JSON", b'{"jsonrpc": "2.0", "id": 1', {}, 200, -32700),
            ("a batch", b'[{"jsonrpc":"2.0","id":1,"method":"Web.GetWebInitProperties"}]', {}, 200, -32600),
            ("unknown method", b'{"jsonrpc":"2.0","id":1,"method":"Web.NoSuchThing","params":{}}', {}, 200, -32601),
            ("params that do not decode", b'{"jsonrpc":"2.0","id":1,"method":"Web.Login","params":{"username":5}}',
             {}, 200, -32600),
            ("another content type", b'{"jsonrpc":"2.0","id":1,"method":"Web.GetWebInitProperties"}',
             {"Content-Type": "text/plain"}, 415, -32600),
        ]
        for what, body, headers, status, code in cases:
            got_status, got_headers, reply = API.raw(body, headers)
            self.assertEqual(got_status, status, what)
            self.assertEqual(reply["error"]["code"], code, (what, reply))
            self.assertEqual(got_headers["Content-Type"], "application/json; charset=utf-8", what)
        # A body past 1 MiB is refused before it is read; curl waits for the
        # server's answer to its "Expect: 100-continue" and sends none of it.
        with tempfile.NamedTemporaryFile(suffix=".json") as big:
            big.write(b'{"jsonrpc":"2.0","id":1,"method":"Web.Login","params":{"username":"' + b"x" * (2 << 20)
                      + b'"}}')
            big.flush()
            status, body = fx.curl_reply("-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                                         "@" + big.name, API.url)
        self.assertEqual((status, json.loads(body)["error"]["code"]), (413, -32600))
        _, _, reply = API.raw(b'{"jsonrpc":"2.0","id":1,"method":"Web.Login","params":{"username":5}}')
        self.assertIn("username", reply["error"]["message"])

    def test_params_as_an_array_and_keys_in_any_case(self):
        token = login("admin", ADMIN_PASSWORD)
        for params in ([{"bucketName": "nosuch"}], {"BUCKETNAME": "nosuch"}, {"bucketname": "nosuch"}):
            self.assertEqual(API.error("ListObjects", params, token),
                             (404, "The specified bucket nosuch does not exist."), params)
        self.assertEqual(API.call("GetWebInitProperties", [{}])["version"], "3.2.6")


def console_token(user, lifetime):
    """A console token of user signed with its present login signature."""
    return subprocess.run([CONSOLE_TOKEN, S3.props, user, "-", str(lifetime)], check=True, capture_output=True,
                          text=True).stdout.strip()


class Tokens(unittest.TestCase):

    def test_the_login_check_answers_in_the_method(self):
        """A token that does not verify is no login: methods with the login
        check answer 403 "Access Denied." in their JSON-RPC reply; those
        without a check answer whatever the header holds."""
        iam = iam_client()
        iam.create_user(UserName="changer")
        iam.create_login_profile(UserName="changer", Password="First-Pass-123")
        before_change = login("changer", "First-Pass-123")
        iam.update_login_profile(UserName="changer", Password="Second-Pass-456")
        good = login("reader", USER_PASSWORD)
        head, claims, signature = good.split(".")
        cases = [
            ("no token", {}),
            ("expired", {"Authorization": "Bearer " + console_token("reader", -60)}),
            ("alg none", {"Authorization": "Bearer eyJhbGciOiJub25lIiwidHlwIjoiSldUIn0."
                          "eyJzdWIiOiJhZG1pbiIsImV4cCI6NDEwMjQ0NDgwMH0."}),
            ("issued before a password change", {"Authorization": "Bearer " + before_change}),
            ("garbage", {"Authorization": "Bearer not-a-token"}),
            ("garbage without the scheme", {"Authorization": "not-a-token"}),
            ("wrong signature", {"Authorization": "Bearer " + ".".join((head, claims, signature[::-1]))}),
        ]
        for what, headers in cases:
            for method in ("IsAdmin", "ServerInfo"):
                reply = API.reply(method, {}, headers=headers)
                self.assertEqual(reply.get("error"), {"code": 403, "message": "Access Denied."}, (what, method))
            self.assertEqual(API.reply("GetWebInitProperties", {}, headers=headers)["result"]["version"], "3.2.6",
                             what)
            self.assertTrue(API.reply("Login", {"username": "reader", "password": USER_PASSWORD},
                                      headers=headers)["result"]["token"], what)
        # Unaltered, and freshly made with the same key, the tokens pass.
        self.assertFalse(API.call("IsAdmin", {}, good)["isAdmin"])
        self.assertFalse(API.call("IsAdmin", {}, console_token("reader", 60))["isAdmin"])
        self.assertTrue(API.call("IsAdmin", {}, login("admin", ADMIN_PASSWORD))["isAdmin"])
        self.assertTrue(API.call("IsAdmin", {}, login("changer", "Second-Pass-456")).get("uiVersion"))

    def test_a_signed_request_logs_in_but_is_no_administrator(self):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "Web.IsAdmin", "params": {}}).encode()
        req = AWSRequest(method="POST", url=API.url, data=body, headers={"Content-Type": "application/json"})
        S3SigV4Auth(Credentials(S3.key, S3.secret), "iam", fx.REGION).add_auth(req)
        status, _, reply = API.raw(body, dict(req.headers.items()))
        self.assertEqual(status, 200, reply)
        self.assertEqual(reply.get("result", {}).get("isAdmin"), False, reply)


class SignIn(unittest.TestCase):

    def test_one_answer_for_an_unknown_user_and_a_wrong_password(self):
        failed = (403, "Authentication failed, check your access credentials")
        self.assertEqual(API.error("Login", {"username": "nobody", "password": "x"}), failed)
        self.assertEqual(API.error("Login", {"username": "reader", "password": "wrong"}), failed)

    def test_the_reset_flow(self):
        iam = iam_client()
        iam.create_user(UserName="resetter")
        iam.create_login_profile(UserName="resetter", Password="Reset-Pass-111", PasswordResetRequired=True)
        first = API.call("Login", {"username": "resetter", "password": "Reset-Pass-111"})
        self.assertEqual((first["token"], first["passwordResetRequired"]), ("", True))
        self.assertEqual(API.error("Login", {"username": "resetter", "password": "Reset-Pass-111",
                                             "newPassword": "Reset-Pass-111"}),
                         (400, "ValidationError: NewPassword has invalid password syntax"))
        changed = API.call("Login", {"username": "resetter", "password": "Reset-Pass-111",
                                     "newPassword": "Reset-Pass-222"})
        self.assertTrue(changed["token"])
        self.assertTrue(changed["passwordResetRequired"])
        after = API.call("Login", {"username": "resetter", "password": "Reset-Pass-222"})
        self.assertTrue(after["token"])
        self.assertFalse(after["passwordResetRequired"])
        self.assertFalse(API.call("IsAdmin", {}, after["token"])["isAdmin"])

    def test_server_info_and_init_properties(self):
        info = API.call("ServerInfo", {}, login("reader", USER_PASSWORD))
        self.assertEqual(info["DezodVersion"], "3.2.6")
        self.assertTrue(info["DezodGlobalInfo"]["isBridgeMode"])
        self.assertFalse(info["DezodGlobalInfo"]["isSSL"])
        self.assertRegex(info["DezodMemory"], r"^Used: \d.* \| Allocated: .* \| Used-Heap: .* \| Allocated-Heap: ")
        self.assertIn("| OS: linux | Arch: ", info["DezodPlatform"])
        self.assertRegex(info["DezodRuntime"], r"^Version: .* \| CPUs: \d+$")
        props = API.call("GetWebInitProperties")
        self.assertEqual(props["version"], "3.2.6")
        self.assertRegex(props["uiVersion"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.assertEqual(info["uiVersion"], props["uiVersion"])


def put_many(s3, bucket, keys, body=b"x"):
    with concurrent.futures.ThreadPoolExecutor(16) as pool:
        list(pool.map(lambda k: s3.put_object(Bucket=bucket, Key=k, Body=body), keys))


def all_keys(s3, bucket, prefix=""):
    keys = []
    for page in s3.get_paginator("list_objects_v2").paginate(Bucket=bucket, Prefix=prefix):
        keys += [o["Key"] for o in page.get("Contents", [])]
    return keys


class Buckets(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        s3 = S3.boto3()
        s3.create_bucket(Bucket="on-simple", CreateBucketConfiguration={"LocationConstraint": fx.REGION})
        s3.create_bucket(Bucket="on-spread")
        cls.admin = login("admin", ADMIN_PASSWORD)
        cls.reader = login("reader", USER_PASSWORD)

    def entry(self, token, name):
        listed = API.call("ListBuckets", {}, token)["buckets"]
        return next(b for b in listed if b["name"] == name)

    def test_list_buckets_as_the_administrator_and_as_a_user_without_locations(self):
        simple = self.entry(self.admin, "on-simple")
        self.assertEqual(len(simple["backends"]), 1)
        self.assertEqual(simple["regions"][0]["name"], fx.REGION)
        self.assertIsNone(simple["regions"][0]["coordinates"])  # fs is in no catalogue
        self.assertFalse(simple["isComposite"])
        self.assertTrue(simple["encryptionToggleAllowed"])
        self.assertEqual(simple["encryption"], {"enabled": False, "keysUsed": None})
        self.assertEqual(simple["caching"], {"enabled": False})
        self.assertNotIn("syncInfo", simple)
        self.assertNotIn("provider", simple)
        spread = self.entry(self.admin, "on-spread")
        self.assertTrue(spread["isComposite"])
        self.assertEqual(len(spread["backends"]), 2)
        self.assertEqual({r["virtualName"] for r in spread["regions"]}, {"spread"})
        self.assertEqual(len(spread["buckets"]), 2)
        hidden = self.entry(self.reader, "on-spread")
        self.assertEqual((hidden["backends"], hidden["regions"]), ([], []))
        self.assertEqual(hidden["buckets"], spread["buckets"])
        self.assertFalse(hidden["encryptionToggleAllowed"])

    def test_get_bucket_info(self):
        simple = API.call("GetBucketInfo", {"bucketName": "on-simple"}, self.admin)["bucket"]
        self.assertEqual(simple["provider"], "fs")
        self.assertEqual(simple["regions"][0]["backend"], "")
        self.assertIsNone(simple["regions"][0]["coordinates"])
        spread = API.call("GetBucketInfo", {"bucketName": "on-spread"}, self.admin)["bucket"]
        self.assertNotIn("provider", spread)
        self.assertTrue(spread["isComposite"])
        self.assertEqual(API.error("GetBucketInfo", {"bucketName": "on-spread"}, self.reader), (403, "Access Denied."))
        self.assertEqual(API.error("GetBucketInfo", {"bucketName": "nosuch"}, self.admin),
                         (404, "The specified bucket nosuch does not exist."))

    def test_backends(self):
        backend = API.call("GetBucketInfo", {"bucketName": "on-simple"}, self.admin)["bucket"]["backends"][0]
        backend_id = self.entry(self.admin, "on-simple")["backends"][0]
        self.assertTrue(backend)
        listed = API.call("ListBackendBuckets", {"backendID": backend_id}, self.admin)
        self.assertIn("buckets", listed)
        self.assertNotIn("bucketRegions", listed)
        info = API.call("GetBackendInfo", {"backendId": backend_id}, self.reader)
        self.assertEqual(info["provider"], "fs")
        self.assertNotIn("uiVersion", info)
        for method, key in (("ListBackendBuckets", "backendId"), ("GetBackendInfo", "backendID")):
            self.assertEqual(API.error(method, {key: "not-a-uuid"}, self.admin), (400, "400 BadRequest"))
            self.assertEqual(API.error(method, {key: "00000000-0000-4000-8000-000000000000"}, self.admin),
                             (404, "The specified backend does not exist"))


class Objects(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.s3 = S3.boto3()
        cls.admin = login("admin", ADMIN_PASSWORD)

    def page_through(self, method, params, key="marker"):
        pages, names, marker, vmarker = 0, [], "", ""
        while True:
            p = dict(params, marker=marker)
            if method == "ListObjectVersions":
                p["versionIDMarker"] = vmarker
            rep = API.call(method, p, self.admin)
            pages += 1
            names += rep["objects"]
            if not rep["istruncated"]:
                return pages, names
            marker = rep["nextmarker"]
            vmarker = rep.get("nextversionidmarker", "")

    def test_listings_page_over_folders_and_keys(self):
        self.s3.create_bucket(Bucket="browse")
        keys = [f"k{i:03d}" for i in range(250)] + ["dir/a", "dir/b", "other/c", "photos/", "photos/x", "photos"]
        put_many(self.s3, "browse", keys)
        pages, entries = self.page_through("ListObjects", {"bucketName": "browse", "prefix": ""})
        self.assertEqual(pages, 3)
        names = [e["name"] for e in entries]
        self.assertEqual(sorted(names), sorted([f"k{i:03d}" for i in range(250)] + ["dir/", "other/", "photos/",
                                                                                     "photos"]))
        folder = next(e for e in entries if e["name"] == "dir/")
        self.assertEqual(set(folder), {"name", "backendIDs"})
        key = next(e for e in entries if e["name"] == "k000")
        self.assertEqual((key["size"], key["contentType"], key["backendIDs"]), (1, "", None))
        inside = API.call("ListObjects", {"bucketName": "browse", "prefix": "photos/"}, self.admin)
        self.assertEqual([e["name"] for e in inside["objects"]], ["photos/x"])
        bare = API.call("ListObjects", {"bucketName": "browse", "prefix": "photos"}, self.admin)
        self.assertEqual([e["name"] for e in bare["objects"]], ["photos/", "photos"])
        pages, versions = self.page_through("ListObjectVersions", {"bucketName": "browse", "prefix": ""})
        self.assertEqual(pages, 3)
        listed = [v for v in versions if "versionID" in v]
        self.assertEqual(len(listed), 251)
        self.assertTrue(all(v["versionID"] == "null" and v["isLatest"] for v in listed))
        self.s3.create_bucket(Bucket="empty")
        empty = API.call("ListObjects", {"bucketName": "empty"}, self.admin)
        self.assertEqual((empty["objects"], empty["istruncated"], empty["writable"]), ([], False, True))

    def test_remove_keys_folders_and_versions(self):
        self.s3.create_bucket(Bucket="removal")
        folder = [f"big/{i:05d}" for i in range(2500)]
        put_many(self.s3, "removal", folder + ["one", "two", "keep/x"])
        self.assertEqual(API.error("RemoveObject", {"bucketname": "", "objects": [{"name": "one"}]}, self.admin),
                         (400, "Invalid arguments specified"))
        self.assertEqual(API.error("RemoveObject", {"bucketname": "nosuch", "objects": [{"name": "one"}]},
                                   self.admin), (404, "The specified bucket nosuch does not exist."))
        API.call("RemoveObject", {"bucketname": "removal", "objects": [{"name": "one"}, {"name": "missing"}]},
                 self.admin)
        API.call("RemoveObject", {"bucketname": "removal", "objects": [{"name": "big/"}]}, self.admin)
        self.assertEqual(sorted(all_keys(self.s3, "removal")), ["keep/x", "two"])

        self.s3.create_bucket(Bucket="versions")
        self.s3.put_bucket_versioning(Bucket="versions", VersioningConfiguration={"Status": "Enabled"})
        for _ in range(3):
            self.s3.put_object(Bucket="versions", Key="v/doc", Body=b"abc")
        listed = API.call("ListObjectVersions", {"bucketName": "versions", "prefix": "v/"}, self.admin)["objects"]
        self.assertEqual(len(listed), 3)
        oldest = listed[-1]["versionID"]
        API.call("RemoveObject", {"bucketname": "versions", "versionDelete": True,
                                  "objects": [{"name": "v/doc", "versionID": oldest}]}, self.admin)
        left = API.call("ListObjectVersions", {"bucketName": "versions", "prefix": "v/"}, self.admin)["objects"]
        self.assertEqual(len(left), 2)
        API.call("RemoveObject", {"bucketname": "versions", "versionDelete": True, "objects": [{"name": "v/"}]},
                 self.admin)
        self.assertEqual(API.call("ListObjectVersions", {"bucketName": "versions", "prefix": "v/"},
                                  self.admin)["objects"], [])

    def test_a_refused_object_inside_a_folder_deletes_nothing(self):
        self.s3.create_bucket(Bucket="guarded")
        keys = [f"docs/{i:03d}" for i in range(30)] + ["docs/secret"]
        put_many(self.s3, "guarded", keys)
        token = console_user("cleaner", "Cleaner-Pass-1", {"Effect": "Deny", "Action": ["s3:DeleteObject"],
                                                            "Resource": ["arn:aws:s3:::guarded/docs/secret"]})
        self.assertEqual(API.error("RemoveObject", {"bucketname": "guarded", "objects": [{"name": "docs/"}]}, token),
                         (403, "Access Denied."))
        self.assertEqual(API.error("RemoveObject", {"bucketname": "guarded", "objects": [{"name": "docs/000"},
                                                                                         {"name": "docs/secret"}]},
                                   token), (403, "Access Denied."))
        self.assertEqual(sorted(all_keys(self.s3, "guarded")), sorted(keys))
        self.assertEqual(API.error("RemoveObject", {"bucketname": "guarded", "objects": [{"name": ""}]}, token),
                         (403, "Access Denied."))
        self.assertEqual(len(all_keys(self.s3, "guarded")), len(keys))

    def test_removing_a_version_needs_the_version_right(self):
        self.s3.create_bucket(Bucket="held")
        self.s3.put_bucket_versioning(Bucket="held", VersioningConfiguration={"Status": "Enabled"})
        for _ in range(2):
            self.s3.put_object(Bucket="held", Key="doc", Body=b"abc")
        token = console_user("trimmer", "Trimmer-Pass-1", {"Effect": "Deny", "Action": ["s3:DeleteObjectVersion"],
                                                            "Resource": ["arn:aws:s3:::held/*"]})

        def versions():
            return [v["versionID"] for v in
                    API.call("ListObjectVersions", {"bucketName": "held"}, self.admin)["objects"]]

        before = versions()
        self.assertEqual(len(before), 2)
        # A version id removes that version for good, whatever versionDelete says.
        for version_delete in (False, True):
            self.assertEqual(API.error("RemoveObject", {"bucketname": "held", "versionDelete": version_delete,
                                                        "objects": [{"name": "doc", "versionID": before[-1]}]},
                                       token), (403, "Access Denied."), version_delete)
        self.assertEqual(versions(), before)

    def test_objects_written_during_a_folder_removal_are_left_alone(self):
        self.s3.create_bucket(Bucket="busy")
        old = [f"f/{i:04d}" for i in range(1500)]
        put_many(self.s3, "busy", old)
        written, stop = [], threading.Event()
        writing = [0]  # the index of the key being written
        deleting = []  # the first index written once the deletions had begun

        def writer():
            s3 = S3.boto3()
            i = 0
            while not stop.is_set():
                writing[0] = i
                s3.put_object(Bucket="busy", Key=f"f/new-{i:04d}", Body=b"n")
                written.append(f"f/new-{i:04d}")
                i += 1

        def watcher():
            # The first key goes first, once the whole folder is checked: a
            # key whose write begins after that was never checked.
            s3 = S3.boto3()
            while True:
                try:
                    s3.head_object(Bucket="busy", Key="f/0000")
                except s3.exceptions.ClientError:
                    deleting.append(writing[0] + 1)
                    return
                if stop.is_set():
                    return

        threads = [threading.Thread(target=writer), threading.Thread(target=watcher)]
        for t in threads:
            t.start()
        try:
            API.call("RemoveObject", {"bucketname": "busy", "objects": [{"name": "f/"}]}, self.admin)
        finally:
            stop.set()
            for t in threads:
                t.join()
        left = set(all_keys(self.s3, "busy"))
        self.assertFalse(left & set(old))
        self.assertEqual(len(deleting), 1)
        self.assertTrue(set(written[deleting[0]:]) <= left, (deleting, len(written)))

    def test_multipart_uploads(self):
        self.s3.create_bucket(Bucket="uploads")
        up = self.s3.create_multipart_upload(Bucket="uploads", Key="big/file")["UploadId"]
        self.s3.upload_part(Bucket="uploads", Key="big/file", UploadId=up, PartNumber=1, Body=b"p" * 1024)
        listed = API.call("ListMultipartUploads", {"bucketName": "uploads"}, self.admin)
        self.assertNotIn("uiVersion", listed)
        self.assertEqual(listed["maxUploads"], 1000)
        self.assertEqual([(u["key"], u["uploadId"]) for u in listed["uploads"]], [("big/file", up)])
        self.assertRegex(listed["uploads"][0]["initiated"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        parts = API.call("ListObjectParts", {"bucketName": "uploads", "objectName": "big/file", "uploadId": up,
                                             "maxParts": 100}, self.admin)
        self.assertEqual(parts["uploadId"], up)
        self.assertEqual([(p["partNumber"], p["size"]) for p in parts["parts"]], [(1, 1024)])
        self.assertTrue(parts["parts"][0]["eTag"].startswith('"'))
        self.assertEqual(API.error("ListObjectParts", {"bucketName": "uploads", "objectName": "big/file",
                                                       "uploadId": up, "partNumberMarker": -1}, self.admin),
                         (500, "Argument partNumberMarker must be an integer."))
        self.assertEqual(API.error("ListMultipartUploads", {"bucketName": "nosuch"}, self.admin),
                         (404, "The specified bucket does not exist"))
        API.call("AbortMultipartUpload", {"bucketName": "uploads", "objectName": "big/file", "uploadId": up},
                 self.admin)
        self.assertEqual(API.call("ListMultipartUploads", {"bucketName": "uploads"}, self.admin)["uploads"], [])


class Metadata(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.s3 = S3.boto3()
        cls.admin = login("admin", ADMIN_PASSWORD)
        cls.s3.create_bucket(Bucket="meta")
        cls.s3.create_bucket(Bucket="meta-versioned")
        cls.s3.put_bucket_versioning(Bucket="meta-versioned", VersioningConfiguration={"Status": "Enabled"})

    def test_get_and_set(self):
        for bucket in ("meta", "meta-versioned"):
            self.s3.put_object(Bucket=bucket, Key="a.txt", Body=b"hello", ContentType="text/plain",
                               Metadata={"colour": "blue"})
            got = API.call("GetObjectMetadata", {"bucket": bucket, "object": "a.txt"}, self.admin)
            self.assertEqual((got["size"], got["allowEditing"]), (5, True))
            self.assertEqual(got["userDefined"].get("X-Amz-Meta-Colour"), "blue", got)
            for params, message in (({"bad key": "v"}, "bad key is not a valid metadata key"),
                                    ({"X-Amz-Meta-Ok": "line\nfeed"}, "line\nfeed is not a valid metadata value")):
                self.assertEqual(API.error("SetObjectMetadata", {"bucket": bucket, "object": "a.txt",
                                                                 "userDefined": params}, self.admin), (0, message))
            # Names that differ only in case are one header, as on the S3
            # side: the values joined (the upper-case spelling sorts first).
            API.call("SetObjectMetadata", {"bucket": bucket, "object": "a.txt", "userDefined": {
                "X-Amz-Meta-Shape": "round", "x-amz-meta-shape": "flat"}}, self.admin)
            after = API.call("GetObjectMetadata", {"bucket": bucket, "object": "a.txt"}, self.admin)
            self.assertEqual(after["userDefined"], {"X-Amz-Meta-Shape": "round,flat"})
            self.assertEqual(self.s3.head_object(Bucket=bucket, Key="a.txt")["Metadata"], {"shape": "round,flat"})
            API.call("SetObjectMetadata", {"bucket": bucket, "object": "a.txt",
                                           "userDefined": {"X-Amz-Meta-Shape": "round"}}, self.admin)
            after = API.call("GetObjectMetadata", {"bucket": bucket, "object": "a.txt"}, self.admin)
            self.assertEqual(after["userDefined"], {"X-Amz-Meta-Shape": "round"})
            self.assertEqual((after["size"], after["eTag"]), (got["size"], got["eTag"]))
            self.assertEqual(self.s3.get_object(Bucket=bucket, Key="a.txt")["Body"].read(), b"hello")
        versions = self.s3.list_object_versions(Bucket="meta-versioned", Prefix="a.txt")["Versions"]
        self.assertEqual(len(versions), 3)
        old = [v["VersionId"] for v in versions if not v["IsLatest"]][-1]  # newest first
        first = API.call("GetObjectMetadata", {"bucket": "meta-versioned", "object": "a.txt", "versionID": old},
                         self.admin)
        self.assertEqual(first["userDefined"].get("X-Amz-Meta-Colour"), "blue")
        self.assertEqual(API.error("GetObjectMetadata", {"bucket": "nosuch", "object": "a"}, self.admin),
                         (404, "The specified bucket nosuch does not exist."))
        for method in ("GetObjectMetadata", "SetObjectMetadata"):
            self.assertEqual(API.error(method, {"bucket": "meta", "object": "nosuch", "userDefined": {}}, self.admin),
                             (404, "The specified key does not exist."), method)

    def test_internal_keys_are_hidden_refused_and_kept(self):
        self.s3.put_object(Bucket="meta", Key="sealed", Body=b"s", Metadata={"colour": "red"})
        fx.query(S3.db.url, "UPDATE objects SET metadata = metadata || "
                 "'{\"X-Vorerero-Internal-Seal\": \"keep-me\"}'::jsonb WHERE key = 'sealed'")
        got = API.call("GetObjectMetadata", {"bucket": "meta", "object": "sealed"}, self.admin)
        self.assertNotIn("X-Vorerero-Internal-Seal", got["userDefined"])
        self.assertEqual(API.error("SetObjectMetadata", {"bucket": "meta", "object": "sealed",
                                                         "userDefined": {"x-vorerero-internal-seal": "forged"}},
                                   self.admin), (0, "x-vorerero-internal-seal is a reserved metadata key"))
        API.call("SetObjectMetadata", {"bucket": "meta", "object": "sealed", "userDefined": {}}, self.admin)
        rows = fx.query(S3.db.url, "SELECT metadata->>'X-Vorerero-Internal-Seal' FROM objects "
                        "WHERE key = 'sealed' AND latest")
        self.assertEqual(rows, [["keep-me"]])
        self.assertEqual(API.call("GetObjectMetadata", {"bucket": "meta", "object": "sealed"},
                                  self.admin)["userDefined"], {})


if __name__ == "__main__":
    fx.main("CONSOLE_TOKEN")
