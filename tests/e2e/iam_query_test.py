"""The IAM query API of the real binary, driven by boto3 and awscli: all 50
actions (users and tags, groups, inline and managed policies with versions,
attachments, permissions boundaries, access keys that sign S3 requests,
login profiles), paging by MaxItems and by the clients' paginators, the
refusals as the clients report them, the frame's checks over raw requests,
and hostile forms within the 20 KiB bound.

Usage: iam_query_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh) and the tools of s3fixture."""
import hashlib
import http.client
import json
import os
import re
import subprocess
import urllib.parse

import s3fixture as fx

NS = "https://iam.amazonaws.com/doc/2010-05-08/"
ALLOW_S3 = {"Version": "2012-10-17",
            "Statement": [{"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]}]}
ALLOW_OWN_PASSWORD = {"Version": "2012-10-17",
                      "Statement": [{"Effect": "Allow", "Action": ["iam:ChangePassword", "iam:GetUser"],
                                     "Resource": ["arn:aws:iam::vorerero:*"]}]}


def boto3_iam(endpoint, key, secret, region=fx.REGION):
    import boto3
    import botocore.config
    return boto3.client("iam", endpoint_url=endpoint, region_name=region, aws_access_key_id=key,
                        aws_secret_access_key=secret,
                        config=botocore.config.Config(retries={"max_attempts": 1}))


def error_code(call):
    import botocore.exceptions
    try:
        call()
    except botocore.exceptions.ClientError as e:
        return e.response["Error"]["Code"]
    return "OK"


class IAMQuery(fx.S3TestCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.iam = boto3_iam(cls.s3.endpoint, cls.s3.key, cls.s3.secret)

    # --- helpers

    def raw(self, body, query="", headers=None, service="iam", sign=True, content_length=True, key=None,
            signed_body=None):
        """(status, body text) of one POST to "/" signed for service with
        the administrator's key, or key with a wrong secret (botocore's
        SigV4Auth: no payload-hash header, so the server hashes the body).
        With signed_body, the request is signed with that body's hash in
        X-Amz-Content-Sha256 and sent with body, as a captured request
        replayed with another form."""
        from botocore.auth import SigV4Auth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        url = self.s3.endpoint + "/" + ("?" + query if query else "")
        h = {"Content-Type": "application/x-www-form-urlencoded; charset=utf-8"}
        h.update(headers or {})
        data = body.encode() if isinstance(body, str) else body
        if signed_body is not None:
            h["X-Amz-Content-Sha256"] = hashlib.sha256(signed_body.encode()).hexdigest()
        req = AWSRequest(method="POST", url=url, data=data if signed_body is None else signed_body.encode(),
                         headers=h)
        if sign:
            SigV4Auth(Credentials(key or self.s3.key, "not-the-secret" if key else self.s3.secret), service,
                      fx.REGION).add_auth(req)
        conn = http.client.HTTPConnection("127.0.0.1", self.s3.port, timeout=30)
        send = dict(req.headers.items())
        if content_length:
            conn.request("POST", "/" + ("?" + query if query else ""), body=data, headers=send)
        else:
            conn.putrequest("POST", "/" + ("?" + query if query else ""))
            for k, v in send.items():
                conn.putheader(k, v)
            conn.putheader("Transfer-Encoding", "chunked")
            conn.endheaders()
            conn.send(b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data))
        resp = conn.getresponse()
        text = resp.read().decode("utf-8", "replace")
        conn.close()
        return resp.status, text

    def aws(self, *args):
        return self.s3.aws("iam", *args)

    def rss_kib(self):
        with open(f"/proc/{self.s3.server.proc.pid}/status") as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    # --- users, tags, groups, policies, keys, profiles

    def test_users_and_tags(self):
        iam = self.iam
        made = iam.create_user(UserName="Tagged", Path="/team/",
                               Tags=[{"Key": f"k{i}", "Value": f"v{i}"} for i in (1, 2, 3)])["User"]
        self.assertEqual(made["UserName"], "Tagged")
        self.assertEqual(iam.get_user(UserName="TAGGED")["User"]["UserName"], "Tagged", "names compare without case")
        self.assertEqual(made["Path"], "/team/")
        self.assertEqual([t["Key"] for t in made["Tags"]], ["k1", "k2", "k3"])
        # 50 tags (the three again among them) numbered 1 to 50 by the client.
        fifty = [{"Key": f"k{i}", "Value": f"w{i}"} for i in range(1, 51)]
        iam.tag_user(UserName="tagged", Tags=fifty)
        tags = {t["Key"]: t["Value"] for t in iam.get_user(UserName="tagged")["User"]["Tags"]}
        self.assertEqual(len(tags), 50)
        self.assertEqual(tags["k1"], "w1")
        self.assertEqual(error_code(lambda: iam.tag_user(UserName="tagged", Tags=fifty + [{"Key": "x", "Value": "y"}])),
                         "InvalidInput")
        # Keys removed through the body (the client) and the URL query.
        iam.untag_user(UserName="tagged", TagKeys=["k1", "k2"])
        status, text = self.raw("Action=UntagUser&Version=2010-05-08&UserName=tagged&TagKeys.member.1=k3",
                                query="TagKeys.member.2=k4&tagkeys.member.3=k5")
        self.assertEqual(status, 200, text)
        self.assertIn("<UntagUserResponse xmlns=\"" + NS + "\"><ResponseMetadata><RequestId>", text)
        left = {t["Key"] for t in iam.get_user(UserName="tagged")["User"]["Tags"]}
        self.assertEqual(len(left), 46)
        self.assertFalse({"k1", "k2", "k3", "k4"} & left)
        self.assertIn("k5", left, "a key spelled in another case is not collected")
        self.assertEqual(error_code(lambda: iam.untag_user(UserName="tagged", TagKeys=[])), "InvalidInput")

        iam.update_user(UserName="tagged", NewUserName="renamed", NewPath="/other/")
        self.assertEqual(iam.get_user(UserName="renamed")["User"]["Path"], "/other/")
        self.assertEqual(error_code(lambda: iam.get_user(UserName="tagged")), "NoSuchEntity")
        iam.delete_user(UserName="renamed")
        self.assertEqual(error_code(lambda: iam.get_user(UserName="renamed")), "NoSuchEntity")

    def test_groups_and_inline_policies(self):
        iam = self.iam
        iam.create_user(UserName="member")
        group = iam.create_group(GroupName="readers", Path="/g/")["Group"]
        self.assertEqual(group["Path"], "/g/")
        iam.add_user_to_group(GroupName="readers", UserName="member")
        got = iam.get_group(GroupName="readers")
        self.assertEqual([u["UserName"] for u in got["Users"]], ["member"])
        self.assertFalse(got["IsTruncated"])
        self.assertEqual([g["GroupName"] for g in iam.list_groups_for_user(UserName="member")["Groups"]], ["readers"])
        self.assertIn("readers", [g["GroupName"] for g in iam.list_groups(PathPrefix="/g/")["Groups"]])

        doc = json.dumps(ALLOW_S3)
        iam.put_user_policy(UserName="member", PolicyName="s3", PolicyDocument=doc)
        iam.put_group_policy(GroupName="readers", PolicyName="s3g", PolicyDocument=doc)
        self.assertEqual(iam.get_user_policy(UserName="member", PolicyName="s3")["PolicyDocument"]["Statement"][0]
                         ["Action"], ["s3:*"])
        gp = iam.get_group_policy(GroupName="readers", PolicyName="s3g")
        self.assertEqual((gp["GroupName"], gp["PolicyName"]), ("readers", "s3g"))
        self.assertEqual(iam.list_user_policies(UserName="member")["PolicyNames"], ["s3"])
        self.assertEqual(iam.list_group_policies(GroupName="readers")["PolicyNames"], ["s3g"])
        iam.delete_user_policy(UserName="member", PolicyName="s3")
        iam.delete_group_policy(GroupName="readers", PolicyName="s3g")
        empty = iam.list_user_policies(UserName="member")
        self.assertEqual((empty["PolicyNames"], empty["IsTruncated"]), ([], False))

        iam.update_group(GroupName="readers", NewGroupName="writers")
        iam.remove_user_from_group(GroupName="writers", UserName="member")
        self.assertEqual(iam.get_group(GroupName="writers")["Users"], [])
        iam.delete_group(GroupName="writers")
        self.assertEqual(error_code(lambda: iam.get_group(GroupName="writers")), "NoSuchEntity")
        iam.delete_user(UserName="member")

    def test_managed_policies_versions_attachments_boundaries(self):
        iam = self.iam
        iam.create_user(UserName="attached")
        iam.create_group(GroupName="attachedg")
        p = iam.create_policy(PolicyName="mp", Path="/mp/", PolicyDocument=json.dumps(ALLOW_S3),
                              Description="managed")["Policy"]
        arn = p["Arn"]
        self.assertEqual(p["DefaultVersionId"], "v1")
        self.assertEqual(iam.get_policy(PolicyArn=arn)["Policy"]["Description"], "managed")
        v2 = iam.create_policy_version(PolicyArn=arn, PolicyDocument=json.dumps(ALLOW_S3),
                                       SetAsDefault=True)["PolicyVersion"]
        self.assertTrue(v2["IsDefaultVersion"])
        self.assertEqual(sorted(v["VersionId"] for v in iam.list_policy_versions(PolicyArn=arn)["Versions"]),
                         ["v1", v2["VersionId"]])
        got = iam.get_policy_version(PolicyArn=arn, VersionId=v2["VersionId"])["PolicyVersion"]
        self.assertEqual(got["Document"]["Statement"][0]["Action"], ["s3:*"])
        iam.set_default_policy_version(PolicyArn=arn, VersionId="v1")
        self.assertEqual(iam.get_policy(PolicyArn=arn)["Policy"]["DefaultVersionId"], "v1")
        iam.delete_policy_version(PolicyArn=arn, VersionId=v2["VersionId"])
        self.assertEqual(len(iam.list_policy_versions(PolicyArn=arn)["Versions"]), 1)

        iam.attach_user_policy(UserName="attached", PolicyArn=arn)
        iam.attach_group_policy(GroupName="attachedg", PolicyArn=arn)
        self.assertEqual([a["PolicyArn"] for a in iam.list_attached_user_policies(UserName="attached")
                          ["AttachedPolicies"]], [arn])
        self.assertEqual([a["PolicyName"] for a in iam.list_attached_group_policies(GroupName="attachedg")
                          ["AttachedPolicies"]], ["mp"])
        ents = iam.list_entities_for_policy(PolicyArn=arn)
        self.assertEqual([u["UserName"] for u in ents["PolicyUsers"]], ["attached"])
        self.assertEqual([g["GroupName"] for g in ents["PolicyGroups"]], ["attachedg"])
        self.assertIn(arn, [x["Arn"] for x in iam.list_policies(Scope="Local", OnlyAttached=True)["Policies"]])

        iam.put_user_permissions_boundary(UserName="attached", PermissionsBoundary=arn)
        self.assertEqual(iam.get_user(UserName="attached")["User"]["PermissionsBoundary"]["PermissionsBoundaryArn"],
                         arn)
        iam.delete_user_permissions_boundary(UserName="attached")
        self.assertNotIn("PermissionsBoundary", iam.get_user(UserName="attached")["User"])

        iam.detach_user_policy(UserName="attached", PolicyArn=arn)
        iam.detach_group_policy(GroupName="attachedg", PolicyArn=arn)
        iam.delete_policy(PolicyArn=arn)
        self.assertEqual(error_code(lambda: iam.get_policy(PolicyArn=arn)), "NoSuchEntity")
        iam.delete_group(GroupName="attachedg")
        iam.delete_user(UserName="attached")

    def test_access_keys_sign_and_login_profiles(self):
        import boto3
        import botocore.config
        iam = self.iam
        iam.create_user(UserName="signer")
        iam.put_user_policy(UserName="signer", PolicyName="s3", PolicyDocument=json.dumps(ALLOW_S3))
        iam.put_user_policy(UserName="signer", PolicyName="pw", PolicyDocument=json.dumps(ALLOW_OWN_PASSWORD))
        key = iam.create_access_key(UserName="signer")["AccessKey"]
        self.assertEqual((key["Status"], key["UserName"]), ("Active", "signer"))
        s3 = boto3.client("s3", endpoint_url=self.s3.endpoint, region_name=fx.REGION,
                          aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"],
                          config=botocore.config.Config(retries={"max_attempts": 1}, s3={"addressing_style": "path"}))
        self.assertEqual(s3.list_buckets()["ResponseMetadata"]["HTTPStatusCode"], 200, "the new key signs")
        listed = iam.list_access_keys(UserName="signer")["AccessKeyMetadata"]
        self.assertEqual([k["AccessKeyId"] for k in listed], [key["AccessKeyId"]])

        iam.create_login_profile(UserName="signer", Password="first-Pass-1", PasswordResetRequired=True)
        self.assertTrue(iam.get_login_profile(UserName="signer")["LoginProfile"]["PasswordResetRequired"])
        iam.update_login_profile(UserName="signer", PasswordResetRequired=False)
        self.assertFalse(iam.get_login_profile(UserName="signer")["LoginProfile"]["PasswordResetRequired"])
        own = boto3_iam(self.s3.endpoint, key["AccessKeyId"], key["SecretAccessKey"])
        self.assertEqual(error_code(lambda: own.change_password(OldPassword="wrong-Pass-1",
                                                               NewPassword="second-Pass-2")), "ValidationError")
        own.change_password(OldPassword="first-Pass-1", NewPassword="second-Pass-2")
        iam.delete_login_profile(UserName="signer")
        self.assertEqual(error_code(lambda: iam.get_login_profile(UserName="signer")), "NoSuchEntity")

        iam.update_access_key(UserName="signer", AccessKeyId=key["AccessKeyId"], Status="Inactive")
        self.assertEqual(iam.list_access_keys(UserName="signer")["AccessKeyMetadata"][0]["Status"], "Inactive")
        self.assertEqual(error_code(s3.list_buckets), "InvalidAccessKeyId", "a deactivated key is refused")
        iam.delete_access_key(UserName="signer", AccessKeyId=key["AccessKeyId"])
        self.assertEqual(iam.list_access_keys(UserName="signer")["AccessKeyMetadata"], [])

    def test_paging_and_paginators(self):
        iam = self.iam
        names = [f"page{i:02d}" for i in range(7)]
        for n in names:
            iam.create_user(UserName=n, Path="/paged/")
        first = iam.list_users(PathPrefix="/paged/", MaxItems=3)
        self.assertTrue(first["IsTruncated"])
        second = iam.list_users(PathPrefix="/paged/", MaxItems=3, Marker=first["Marker"])
        seen = [u["UserName"] for u in first["Users"] + second["Users"]]
        self.assertEqual(seen, names[:6])
        pages = list(iam.get_paginator("list_users").paginate(PathPrefix="/paged/",
                                                                PaginationConfig={"PageSize": 2}))
        self.assertEqual(len(pages), 4)
        self.assertEqual([u["UserName"] for p in pages for u in p["Users"]], names)
        # awscli pages by itself.
        r = self.aws("list-users", "--path-prefix", "/paged/", "--page-size", "3")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([u["UserName"] for u in json.loads(r.stdout)["Users"]], names)
        r = self.aws("list-users", "--path-prefix", "/paged/", "--max-items", "2")
        self.assertEqual(len(json.loads(r.stdout)["Users"]), 2)
        self.assertIn("NextToken", json.loads(r.stdout))

    def test_refusals_as_the_clients_report_them(self):
        iam = self.iam
        iam.create_user(UserName="limited")
        iam.put_user_policy(UserName="limited", PolicyName="pw", PolicyDocument=json.dumps(ALLOW_OWN_PASSWORD))
        key = iam.create_access_key(UserName="limited")["AccessKey"]
        limited = boto3_iam(self.s3.endpoint, key["AccessKeyId"], key["SecretAccessKey"])
        cases = [
            ("no such user", lambda: iam.get_user(UserName="nobody"), "NoSuchEntity"),
            ("forbidden characters", lambda: iam.create_user(UserName="a b"), "ValidationError"),
            ("51 tags", lambda: iam.tag_user(UserName="limited", Tags=[{"Key": f"t{i}", "Value": "v"}
                                                                        for i in range(51)]), "InvalidInput"),
            ("policy lacks the action", lambda: limited.list_users(), "AccessDeniedException"),
            ("MaxItems above 1000", lambda: iam.list_users(MaxItems=1001), "InvalidParameterValue"),
        ]
        for what, call, want in cases:
            self.assertEqual(error_code(call), want, what)
        for args, want in [(["get-user", "--user-name", "nobody"], "NoSuchEntity"),
                           (["create-user", "--user-name", "a b"], "ValidationError"),
                           (["create-user", "--user-name", "limited"], "EntityAlreadyExists")]:
            r = self.aws(*args)
            self.assertNotEqual(r.returncode, 0)
            self.assertIn(f"({want})", r.stderr, args)
        r = self.aws("create-user", "--user-name", "fromcli", "--tags", "Key=a,Value=1")
        self.assertEqual(json.loads(r.stdout)["User"]["Tags"], [{"Key": "a", "Value": "1"}], r.stderr)

    # --- the frame over raw requests

    def test_frame_checks(self):
        status, text = self.raw("Action=ListUsers", content_length=False)
        self.assertEqual(status, 400)
        self.assertIn("<Message>Invalid content length</Message>", text)
        status, text = self.raw("Action=ListUsers&Pad=" + "x" * (20480 - len("Action=ListUsers&Pad=") + 1))
        self.assertIn("<Message>Content length is too big</Message>", text)
        status, text = self.raw("Action=ListUsers&Pad=" + "x" * (20480 - len("Action=ListUsers&Pad=")))
        self.assertEqual(status, 200, text)
        status, text = self.raw("Action=listusers")
        self.assertEqual((status, re.search(r"<Code>(\w+)</Code>", text).group(1)), (400, "InvalidAction"))
        status, text = self.raw("Version=2010-05-08", query="Action=ListUsers")
        self.assertEqual(status, 200, text)
        status, text = self.raw("Action=ListUsers&MaxItems=abc")
        self.assertIn("<Code>InvalidQueryParameter</Code><Message>Failed to parse ListUsers parameters", text)
        status, text = self.raw("Action=ListEntitiesForPolicy&PolicyArn=x&MaxItems=9223372036854775808")
        self.assertIn("<Message>Failed to parse ParsingListEntitiesForPolicy parameters</Message>", text)
        # A signature that does not verify.
        r = fx.curl_reply("-X", "POST", "--aws-sigv4", "aws:amz:us-east-1:iam", "--user",
                          f"{self.s3.key}:not-the-secret", "-H", "Content-Type: application/x-www-form-urlencoded",
                          "--data", "Action=ListUsers", self.s3.endpoint + "/")
        self.assertEqual(r[0], 400)
        self.assertIn(b"<Code>AccessDeniedException</Code>", r[1])
        # A key the server does not know is refused in this API's own reply,
        # and only after the length checks.
        status, text = self.raw("Action=ListUsers", key="UNKNOWNKEY0123456")
        self.assertEqual((status, re.search(r"<Code>(\w+)</Code>", text).group(1)), (400, "AccessDeniedException"))
        self.assertIn(NS, text)
        status, text = self.raw("Action=ListUsers", key="UNKNOWNKEY0123456", content_length=False)
        self.assertEqual(status, 400)
        self.assertIn("<Message>Invalid content length</Message>", text)
        # A captured request replayed with another form.
        status, text = self.raw("Action=CreateUser&UserName=replayed", signed_body="Action=ListUsers")
        self.assertEqual((status, re.search(r"<Code>(\w+)</Code>", text).group(1)), (400, "AccessDeniedException"))
        self.assertEqual(error_code(lambda: self.iam.get_user(UserName="replayed")), "NoSuchEntity")
        status, text = self.raw("Action=ListUsers", headers={"X-Amz-Content-Sha256": "UNSIGNED-PAYLOAD"})
        self.assertEqual(status, 400, "a form the signature does not cover")
        # Requests that never reach this API: none gets an IAM reply.
        for what, reply in [
            ("signed for s3", self.raw("Action=ListUsers", service="s3")),
            ("unsigned", self.raw("Action=ListUsers", sign=False)),
            ("signature version 2", self.s3v2_post()),
            ("presigned", self.presigned_post()),
        ]:
            self.assertNotIn(NS, reply[1], what)

    def s3v2_post(self):
        r = subprocess.run(["/usr/bin/python3", "-c", f"""
import botocore.auth, botocore.awsrequest, botocore.credentials, urllib.request
req = botocore.awsrequest.AWSRequest(method="POST", url="{self.s3.endpoint}/", data=b"Action=ListUsers",
                                     headers={{"Content-Type": "application/x-www-form-urlencoded"}})
botocore.auth.HmacV1Auth(botocore.credentials.Credentials("{self.s3.key}", "{self.s3.secret}")).add_auth(req)
try:
    print(urllib.request.urlopen(urllib.request.Request(req.url, data=req.body, headers=dict(req.headers),
                                                        method="POST")).read().decode())
except urllib.error.HTTPError as e:
    print(e.read().decode())
"""], capture_output=True, text=True, timeout=60)
        return 0, r.stdout + r.stderr

    def presigned_post(self):
        from botocore.auth import SigV4QueryAuth
        from botocore.awsrequest import AWSRequest
        from botocore.credentials import Credentials
        req = AWSRequest(method="POST", url=self.s3.endpoint + "/")
        SigV4QueryAuth(Credentials(self.s3.key, self.s3.secret), "iam", fx.REGION, expires=60).add_auth(req)
        status, _, body = fx.call("POST", req.url, b"Action=ListUsers",
                                  {"Content-Type": "application/x-www-form-urlencoded"})
        return status, body.decode("utf-8", "replace")

    # --- hostile forms within 20 KiB

    def test_hostile_forms(self):
        iam = self.iam
        iam.create_user(UserName="hostile")
        before = self.rss_kib()
        for index in ("999999999", "-1", "2147483648", "99999999999999999999"):
            for _ in range(20):
                status, text = self.raw(f"Action=TagUser&UserName=hostile&Tags.member.{index}.Key=k"
                                        f"&Tags.member.{index}.Value=v")
                self.assertEqual(status, 401, text)
                self.assertIn("<Code>InvalidQueryParameter</Code>", text)
        self.assertLess(self.rss_kib() - before, 32 * 1024, "server memory unchanged")
        # Thousands of keys, and broken escapes skipped.
        many = "&".join(f"k{i}=%zz" if i % 2 else f"k{i}=" for i in range(2000))
        body = "Action=GetUser&" + many + "&UserName=hostile&Bad%=1&UserName=%G0"
        self.assertLessEqual(len(body), 20480)
        status, text = self.raw(body)
        self.assertEqual(status, 200, text)
        self.assertIn("<UserName>hostile</UserName>", text)
        # Text the identity store cannot hold is refused as a form that does
        # not parse, not as a database failure.
        for form in ("Action=CreatePolicy&PolicyName=nul&PolicyDocument=%7B%7D&Description=a%00b",
                     "Action=TagUser&UserName=hostile&Tags.member.1.Key=k&Tags.member.1.Value=a%00b",
                     "Action=UntagUser&UserName=hostile&TagKeys.member.1=a%00b",
                     "Action=ListUsers&Marker=%FF%FE"):
            status, text = self.raw(form)
            self.assertIn(status, (400, 401), form + ": " + text)
            self.assertIn("<Code>InvalidQueryParameter</Code>", text, form)
        # Passwords reach no log line, not even in a form that fails.
        for form in ("Action=UpdateLoginProfile&UserName=hostile&Password=hunter2-Secret&PasswordResetRequired=maybe",
                     "Action=CreateLoginProfile&UserName=hostile&Password=hunter2%00Secret"):
            status, text = self.raw(form)
            self.assertEqual(status, 401 if "Update" in form else 400, text)
        out, err = self.s3.server.output()
        self.assertNotIn("hunter2", out + err)
        # Control characters in a description and a policy read back in a
        # reply the client parses.
        ctl = "".join(chr(c) for c in range(1, 32)) + "\ufffe<&>"
        p = iam.create_policy(PolicyName="ctl", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Sid": "a", "Effect": "Allow", "Action": ["s3:*"],
                                                     "Resource": ["arn:aws:s3:::b" + ctl]}]}),
            Description="d" + ctl)["Policy"]
        got = iam.get_policy(PolicyArn=p["Arn"])["Policy"]
        self.assertTrue(got["Description"].startswith("d"))
        self.assertIn("<&>", got["Description"])
        version = iam.get_policy_version(PolicyArn=p["Arn"], VersionId="v1")["PolicyVersion"]
        self.assertIn("Statement", version["Document"])
        code = error_code(lambda: iam.tag_user(UserName="hostile", Tags=[{"Key": "c", "Value": "v" + ctl}]))
        self.assertIn(code, ("OK", "InvalidQueryParameter"))
        tags = iam.get_user(UserName="hostile")["User"].get("Tags", [])
        self.assertEqual(len(tags), 1 if code == "OK" else 0)
        iam.put_user_policy(UserName="hostile", PolicyName="ctl", PolicyDocument=json.dumps(
            {"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Action": ["s3:*"],
                                                     "Resource": ["arn:aws:s3:::x" + ctl]}]}))
        doc = iam.get_user_policy(UserName="hostile", PolicyName="ctl")["PolicyDocument"]
        self.assertIn("Statement", doc if isinstance(doc, dict) else urllib.parse.unquote(doc))


def shape(v):
    """The keys and value types of a parsed answer, lists by their first entry."""
    if isinstance(v, dict):
        return {k: shape(x) for k, x in v.items()}
    if isinstance(v, list):
        return [shape(v[0])] if v else []
    return type(v).__name__


# Keys present on one side only by design; every key both write has the same
# type. Ours always carry IsTruncated and Marker on pages, a policy's
# Description and PermissionsBoundaryUsageCount, and a user's Tags in
# listings (users are written as GetUser writes them). Moto's carry a
# policy's Tags (policies keep none here) and the Document of a new or
# listed version (the service gives it only for GetPolicyVersion).
ONLY_OURS = {"IsTruncated", "Marker", "Tags", "Description", "PermissionsBoundaryUsageCount"}
ONLY_MOTOS = {"Tags", "Document"}


def differences(path, ours, theirs):
    """Where two shapes differ: a key on one side only (beyond ONLY_OURS and
    ONLY_MOTOS) or another type."""
    if isinstance(ours, dict) and isinstance(theirs, dict):
        out = []
        for k in sorted(set(ours) | set(theirs)):
            if k not in theirs:
                if k not in ONLY_OURS:
                    out.append(f"{path}.{k}: only ours")
            elif k not in ours:
                if k not in ONLY_MOTOS:
                    out.append(f"{path}.{k}: only moto's")
            else:
                out += differences(f"{path}.{k}", ours[k], theirs[k])
        return out
    if isinstance(ours, list) and isinstance(theirs, list):
        return differences(path + "[]", ours[0], theirs[0]) if ours and theirs else []
    return [] if ours == theirs else [f"{path}: {ours} != {theirs}"]


def scenario(iam):
    """One call of each action both servers serve, in an order that works on
    a fresh account; the parsed answers by action, without ResponseMetadata."""
    doc = json.dumps(ALLOW_S3)
    out = {}

    def call(name, **kw):
        # An action the server fails (moto has gaps) is left out of the answers.
        try:
            r = getattr(iam, name)(**kw)
        except Exception as e:  # noqa: BLE001 - any failure, parse errors included
            out.setdefault("failed", []).append(f"{name}: {e}")
            return {"Policy": {"Arn": ""}, "PolicyVersion": {"VersionId": ""}, "AccessKey": {"AccessKeyId": ""}}
        r.pop("ResponseMetadata", None)
        out[name] = r
        return r

    call("create_user", UserName="cmp", Path="/cmp/", Tags=[{"Key": "a", "Value": "1"}])
    call("get_user", UserName="cmp")
    call("list_users", PathPrefix="/cmp/")
    call("tag_user", UserName="cmp", Tags=[{"Key": "b", "Value": "2"}])
    call("untag_user", UserName="cmp", TagKeys=["b"])
    call("create_group", GroupName="cmpg")
    call("add_user_to_group", GroupName="cmpg", UserName="cmp")
    call("get_group", GroupName="cmpg")
    call("list_groups")
    call("list_groups_for_user", UserName="cmp")
    call("put_user_policy", UserName="cmp", PolicyName="p", PolicyDocument=doc)
    call("get_user_policy", UserName="cmp", PolicyName="p")
    call("list_user_policies", UserName="cmp")
    call("put_group_policy", GroupName="cmpg", PolicyName="p", PolicyDocument=doc)
    call("get_group_policy", GroupName="cmpg", PolicyName="p")
    call("list_group_policies", GroupName="cmpg")
    arn = call("create_policy", PolicyName="cmpp", PolicyDocument=doc)["Policy"]["Arn"]
    call("get_policy", PolicyArn=arn)
    version = call("create_policy_version", PolicyArn=arn, PolicyDocument=doc)["PolicyVersion"]["VersionId"]
    call("get_policy_version", PolicyArn=arn, VersionId=version)
    call("list_policy_versions", PolicyArn=arn)
    call("set_default_policy_version", PolicyArn=arn, VersionId=version)
    call("delete_policy_version", PolicyArn=arn, VersionId="v1")
    call("attach_user_policy", UserName="cmp", PolicyArn=arn)
    call("attach_group_policy", GroupName="cmpg", PolicyArn=arn)
    call("list_attached_user_policies", UserName="cmp")
    call("list_attached_group_policies", GroupName="cmpg")
    call("list_entities_for_policy", PolicyArn=arn)
    call("list_policies", Scope="Local")
    call("put_user_permissions_boundary", UserName="cmp", PermissionsBoundary=arn)
    call("delete_user_permissions_boundary", UserName="cmp")
    key = call("create_access_key", UserName="cmp")["AccessKey"]["AccessKeyId"]
    call("list_access_keys", UserName="cmp")
    call("update_access_key", UserName="cmp", AccessKeyId=key, Status="Inactive")
    call("create_login_profile", UserName="cmp", Password="first-Pass-1")
    call("get_login_profile", UserName="cmp")
    call("update_login_profile", UserName="cmp", Password="second-Pass-2")
    call("delete_login_profile", UserName="cmp")
    call("delete_access_key", UserName="cmp", AccessKeyId=key)
    call("detach_user_policy", UserName="cmp", PolicyArn=arn)
    call("detach_group_policy", GroupName="cmpg", PolicyArn=arn)
    call("delete_user_policy", UserName="cmp", PolicyName="p")
    call("delete_group_policy", GroupName="cmpg", PolicyName="p")
    call("remove_user_from_group", GroupName="cmpg", UserName="cmp")
    call("update_group", GroupName="cmpg", NewGroupName="cmpg2")
    call("delete_group", GroupName="cmpg2")
    call("update_user", UserName="cmp", NewUserName="cmp2")
    call("delete_policy", PolicyArn=arn)
    call("delete_user", UserName="cmp2")
    return out


class AgainstMoto(fx.S3TestCase):
    """The same boto3 scenario against moto_server's IAM endpoint, which
    speaks the same query protocol: the parsed answers have the same keys
    and value types."""

    def test_same_shapes_as_moto(self):
        import shutil
        import time
        if not shutil.which("moto_server"):
            if os.environ.get("VORERERO_TEST_REQUIRE_MOTO"):
                self.fail("moto_server is not installed")
            self.skipTest("no moto_server")
        port = fx.free_port()
        moto = subprocess.Popen(["moto_server", "-H", "127.0.0.1", "-p", str(port)], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 30
            while True:
                try:
                    fx.socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    if time.time() > deadline:
                        raise
                    time.sleep(0.1)
            ours = scenario(boto3_iam(self.s3.endpoint, self.s3.key, self.s3.secret))
            theirs = scenario(boto3_iam(f"http://127.0.0.1:{port}", "testing", "testing"))
        finally:
            moto.terminate()
            moto.wait(timeout=10)
        self.assertNotIn("failed", ours)
        self.assertEqual(len(ours), 49, "every action but ChangePassword, which needs the user's own key")
        both = [a for a in ours if a in theirs]
        self.assertGreater(len(both), 40, theirs.get("failed"))
        diffs = []
        for action in both:
            diffs += differences(action, shape(ours[action]), shape(theirs[action]))
        self.maxDiff = None
        self.assertEqual(diffs, [])


if __name__ == "__main__":
    fx.main()
