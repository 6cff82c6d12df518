"""The web console's identity methods (users, groups, access keys, login
profiles, managed policies and the permission summary) at POST
/vorerero/webrpc against the real binary and IAM service: each method's
success path and refusals for the administrator and an ordinary user,
batch replies stopping at their first failure, and what the console makes
as the IAM query API (awscli) and the S3 API see it.

Usage: console_identity_test.py <vorerero binary> <console_token binary>.
Needs VORERERO_TEST_PG and VORERERO_TEST_PGPORT (scripts/test.sh) and the
tools of s3fixture."""
import base64
import concurrent.futures
import hashlib
import hmac
import json
import os
import subprocess
import time
import unittest

from botocore.auth import S3SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

import s3fixture as fx
from console_rpc_test import RPC, give_admin_a_login

ADMIN_PASSWORD = fx.ADMIN_SECRET
PLAIN_PASSWORD = "Plain-Console-Pass-1"
DENIED = (403, "Access Denied.")
NO_ACCESS = "You do not have sufficient access to perform this action."
CONSOLE_TOKEN = None  # the console_token tool, set by fx.main
ALLOW_S3 = {"Effect": "Allow", "Action": ["s3:*"], "Resource": ["arn:aws:s3:::*"]}


def policy(*statements):
    return json.dumps({"Version": "2012-10-17", "Statement": list(statements)})


def setUpModule():
    global S3, API, ADMIN, PLAIN, IAM, ARN_PREFIX
    S3 = fx.S3Server()
    API = RPC(S3.endpoint)
    give_admin_a_login(S3)
    IAM = iam_client()
    # An ordinary user without identity policies: the store refuses it.
    IAM.create_user(UserName="plain")
    IAM.create_login_profile(UserName="plain", Password=PLAIN_PASSWORD)
    IAM.create_group(GroupName="plain-g")
    # Inline policies that give nothing of IAM.
    listing = policy({"Effect": "Allow", "Action": ["s3:ListAllMyBuckets"], "Resource": ["arn:aws:s3:::*"]})
    IAM.put_user_policy(UserName="plain", PolicyName="n1", PolicyDocument=listing)
    IAM.put_group_policy(GroupName="plain-g", PolicyName="n1", PolicyDocument=listing)
    ARN_PREFIX = managed("arn-model").rsplit("/", 1)[0] + "/"
    ADMIN = API.call("Login", {"username": "admin", "password": ADMIN_PASSWORD})["token"]
    PLAIN = API.call("Login", {"username": "plain", "password": PLAIN_PASSWORD})["token"]


def tearDownModule():
    code, out, err = S3.stop()
    if code != 0:
        raise AssertionError(f"server exited {code}: {out}{err}")


def iam_client():
    import boto3
    import botocore.config
    return boto3.client("iam", endpoint_url=S3.endpoint, region_name=fx.REGION, aws_access_key_id=S3.key,
                        aws_secret_access_key=S3.secret, config=botocore.config.Config(retries={"max_attempts": 1}))


def aws_iam(*args):
    """The JSON reply of an awscli IAM command as the administrator."""
    done = S3.aws("iam", *args, "--output", "json")
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout) if done.stdout.strip() else {}


def managed(name, *statements):
    """The ARN of a new managed policy (allowing all of S3 by default)."""
    return IAM.create_policy(PolicyName=name, PolicyDocument=policy(*(statements or (ALLOW_S3,))))["Policy"]["Arn"]


def missing_arn(name):
    """A well-formed ARN of a policy that does not exist."""
    return ARN_PREFIX + name


def console_token(user, lifetime):
    return subprocess.run([CONSOLE_TOKEN, S3.props, user, "-", str(lifetime)], check=True, capture_output=True,
                          text=True).stdout.strip()


def forged_token(header, claims, key):
    """A JWT of the given header and claims, signed with key by
    HMAC-SHA-512 (left unsigned for the alg "none")."""
    def part(data):
        return base64.urlsafe_b64encode(data).rstrip(b"=").decode()

    signed = part(json.dumps(header).encode()) + "." + part(json.dumps(claims).encode())
    sig = b"" if header["alg"] == "none" else hmac.new(key, signed.encode(), hashlib.sha512).digest()
    return signed + "." + part(sig)


def server_output():
    """What the server has logged so far (its stdout and stderr), read
    without moving the offset it writes at."""
    texts = []
    for f in (S3.server.out, S3.server.err):
        texts.append(os.pread(f.fileno(), os.fstat(f.fileno()).st_size, 0).decode(errors="replace"))
    return "".join(texts)


class Caller(unittest.TestCase):
    """Who calls: the identity methods identify the caller themselves and
    leave every decision to the store."""

    def test_callers_that_cannot_be_identified(self):
        unauthorized = (401, "You are not authorized to perform this operation")
        # Tokens naming the administrator that its login signature did not sign.
        later = int(time.time()) + 600
        plain_header, _, plain_sig = PLAIN.split(".")
        admin_claims = forged_token({"alg": "none"}, {"sub": "admin", "exp": later}, b"").split(".")[1]
        tokens = [
            ("expired token", console_token("plain", -60)),
            ("garbage token", "not-a-token"),
            ("unsigned token", forged_token({"alg": "none", "typ": "JWT"}, {"sub": "admin", "exp": later}, b"")),
            ("token of another key",
             forged_token({"alg": "HS512", "typ": "JWT"}, {"sub": "admin", "exp": later}, b"guessed")),
            ("ordinary user's signature over the administrator's claims",
             ".".join([plain_header, admin_claims, plain_sig])),
        ]
        cases = [(what, {"Authorization": "Bearer " + token}, unauthorized) for what, token in tokens]
        cases.append(("no credentials", {}, DENIED))
        for what, headers, want in cases:
            for method in ("ListUsers", "CreateUser", "DeleteUsers", "ListGroups", "ListAccessKeys", "ListPolicies",
                           "GetNewUserPermissionsSummary"):
                reply = API.reply(method, {"userName": "plain", "userNames": ["plain"]}, headers=headers)
                self.assertEqual((reply.get("error") or {}).get("code"), want[0], (what, method, reply))
                self.assertEqual(reply["error"]["message"], want[1], (what, method))
        self.assertTrue(IAM.get_user(UserName="plain")["User"])

    def test_a_signed_request_acts_as_its_key(self):
        body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "Web.ListUsers", "params": {}}).encode()
        req = AWSRequest(method="POST", url=API.url, data=body, headers={"Content-Type": "application/json"})
        S3SigV4Auth(Credentials(S3.key, S3.secret), "iam", fx.REGION).add_auth(req)
        status, _, reply = API.raw(body, dict(req.headers.items()))
        self.assertEqual(status, 200, reply)
        self.assertIn("plain", [u["userName"] for u in reply["result"]["users"]])

    def test_the_store_decides_for_an_ordinary_user(self):
        """Plain methods answer the store's refusal as 403; batch methods
        succeed and name the first element with the store's message."""
        plain = [
            ("ListUsers", {}), ("SearchUsersByName", {}), ("GetUser", {"userName": "plain"}),
            ("ListUserPolicies", {"userName": "plain"}), ("ListUserGroups", {"userName": "plain"}),
            ("CreateUser", {"userName": "sneaky"}), ("UpdateUser", {"userName": "plain", "newUserName": "p2"}),
            ("AttachUserPolicies", {"userName": "plain", "policyName": "x", "policyBody": policy(ALLOW_S3)}),
            ("ListGroups", {}), ("SearchGroupsByName", {}), ("GetGroup", {"groupName": "plain-g"}),
            ("ListGroupPolicies", {"groupName": "plain-g"}), ("CreateGroup", {"groupName": "g"}),
            ("UpdateGroup", {"groupName": "plain-g", "newGroupName": "h"}),
            ("AttachGroupPolicies", {"groupName": "plain-g", "policyName": "x", "policyBody": policy(ALLOW_S3)}),
            ("ListAccessKeys", {"userName": "admin"}), ("CreateAccessKey", {"userName": "admin"}),
            # No name is the calling user's own key: the store finds the user
            # the console login names, and its policy refuses.
            ("CreateAccessKey", {}),
            ("UpdateAccessKey", {"userName": "admin", "accessKeyId": S3.key, "status": "Inactive"}),
            ("CreateLoginProfile", {"userName": "admin", "password": "Some-Pass-123"}),
            ("CheckLoginProfileExists", {"userName": "admin"}),
            ("UpdateLoginProfile", {"userName": "admin", "password": "Some-Pass-123"}),
            ("ListPolicies", {}), ("ListPolicies", {"policyNames": ["a"]}), ("SearchPoliciesByPolicyName", {}),
            ("CreatePolicy", {"policyName": "mine", "body": policy(ALLOW_S3)}),
            ("EditPolicy", {"policyArn": ARN_PREFIX + "arn-model", "policyBody": policy(ALLOW_S3)}),
        ]
        for method, params in plain:
            self.assertEqual(API.error(method, params, PLAIN), DENIED, method)
        arn = ARN_PREFIX + "arn-model"
        batches = [
            ("DeleteUsers", {"userNames": ["plain", "other"]}, "userNamesDeleted", "userNameFail", "plain", None),
            ("DetachUserPolicies", {"userName": "plain", "policyArns": [arn]}, "policyArnsDeleted",
             "policyArnFail", arn, []),
            ("DeleteUserPolicies", {"userName": "plain", "policyNames": ["n1"]}, "inlinePoliciesDeleted",
             "policyNameFail", "n1", []),
            ("RemoveUserFromGroups", {"userName": "plain", "groupNames": ["plain-g"]}, "groupNamesDeleted",
             "groupNameFail", "plain-g", []),
            ("AddUserToGroups", {"userName": "plain", "groupNames": ["plain-g"]}, "groupNamesAdded",
             "groupNameFail", "plain-g", []),
            ("AttachUserPolicies", {"userName": "plain", "policyArns": [arn]}, "policyArnsAdded", "policyArnFail",
             arn, []),
            ("DeleteGroups", {"groupNames": ["plain-g"]}, "groupNamesDeleted", "groupNameFail", "plain-g", []),
            ("DetachGroupPolicies", {"groupName": "plain-g", "policyArns": [arn]}, "policyArnsDeleted",
             "policyArnFail", arn, []),
            ("DeleteGroupPolicies", {"groupName": "plain-g", "policyNames": ["n1"]}, "inlinePoliciesDeleted",
             "policyNameFail", "n1", []),
            ("AttachGroupPolicies", {"groupName": "plain-g", "policyArns": [arn]}, "policyArnsAdded",
             "policyArnFail", arn, []),
            ("RemoveGroupUsers", {"groupName": "plain-g", "userNames": ["plain"]}, "userNamesDeleted",
             "userNameFail", "plain", []),
            ("AddGroupUsers", {"groupName": "plain-g", "userNames": ["plain"]}, "userNamesAdded", "userNameFail",
             "plain", []),
            ("DeleteAccessKeys", {"userName": "admin", "accessKeyIds": [S3.key]}, "accessKeyIdsDeleted",
             "accessKeyIdFail", S3.key, []),
            ("DeletePolicies", {"policyArns": [arn]}, "policiesArnDeleted", "policyArnFail", arn, []),
        ]
        for method, params, done, fail, first, none_done in batches:
            got = API.call(method, params, PLAIN)
            self.assertEqual(got, {done: none_done, fail: first, "warning": NO_ACCESS}, method)
        self.assertEqual(len(IAM.list_access_keys(UserName="admin")["AccessKeyMetadata"]), 1)
        self.assertEqual(len(IAM.list_policy_versions(PolicyArn=arn)["Versions"]), 1)
        self.assertEqual(IAM.list_user_policies(UserName="plain")["PolicyNames"], ["n1"])
        self.assertEqual(IAM.get_group(GroupName="plain-g")["Users"], [])


class Users(unittest.TestCase):

    def test_a_console_user_is_the_query_apis_user_and_its_key_signs(self):
        ops = IAM.create_group(GroupName="con-ops")["Group"]["GroupName"]
        IAM.create_group(GroupName="con-dev")
        s3all = managed("con-s3-all")
        made = API.call("CreateUser", {"userName": "Console-Made", "prefix": "/team/", "groupNames": [ops, "con-dev"],
                                       "policyArns": [s3all], "createLoginProfile": True,
                                       "customPassword": "Made-Pass-12345", "requirePasswordReset": True,
                                       "generateAccessKey": True}, ADMIN)
        self.assertEqual((made["userName"], made["requirePasswordReset"], made["description"], made["warning"]),
                         ("Console-Made", True, "", ""))
        self.assertNotIn("accessKeyId", made)
        user = aws_iam("get-user", "--user-name", "console-made")["User"]
        self.assertEqual((user["UserName"], user["Path"]), ("Console-Made", "/team/"))
        self.assertEqual(sorted(g["GroupName"] for g in
                                aws_iam("list-groups-for-user", "--user-name", "console-made")["Groups"]),
                         ["con-dev", "con-ops"])
        self.assertEqual([p["PolicyArn"] for p in aws_iam("list-attached-user-policies", "--user-name",
                                                          "console-made")["AttachedPolicies"]], [s3all])
        self.assertTrue(aws_iam("get-login-profile", "--user-name", "console-made")["LoginProfile"]
                        ["PasswordResetRequired"])
        keys = API.call("ListAccessKeys", {"userName": "console-made"}, ADMIN)
        self.assertEqual(len(keys["accessKeys"]), 1)
        key = keys["accessKeys"][0]
        self.assertEqual(key["accessKeyId"], aws_iam("list-access-keys", "--user-name", "console-made")
                         ["AccessKeyMetadata"][0]["AccessKeyId"])
        self.assertTrue(key["active"])
        # The console's view of the same user.
        got = API.call("GetUser", {"userName": "console-made"}, ADMIN)["user"]
        self.assertEqual((got["arn"], got["userId"], got["path"]), (user["Arn"], user["UserId"], "/team/"))
        self.assertEqual(got["passwordLastUsed"], "0001-01-01T00:00:00Z")
        self.assertNotIn("groups", got)
        # The new key signs an S3 request.
        status, _, body = S3.signed("GET", "/", key=key["accessKeyId"], secret=made["secretKey"])
        self.assertEqual(status, 200, body)
        status, _, _ = S3.signed("GET", "/", key=key["accessKeyId"], secret=made["secretKey"][::-1])
        self.assertEqual(status, 403)

    def test_create_user_failures(self):
        IAM.create_group(GroupName="cf-one")
        IAM.create_group(GroupName="cf-two")
        missing = missing_arn("cf-none")
        got = API.call("CreateUser", {"userName": "cf-user", "policyArns": [missing],
                                      "groupNames": ["cf-one", "cf-two"]}, ADMIN)
        self.assertEqual(got, {"userName": "cf-user", "secretKey": "", "requirePasswordReset": False,
                               "description": "Attach policy: Attach " + missing, "warning": "Policy does not exit"})
        self.assertEqual(IAM.list_groups_for_user(UserName="cf-user")["Groups"], [])
        got = API.call("CreateUser", {"userName": "cf-grp", "groupNames": ["cf-one", "cf-nosuch", "cf-two"]}, ADMIN)
        self.assertEqual((got["description"], got["warning"]), ("Add to group: cf-nosuch", "The group does not exist"))
        self.assertEqual([g["GroupName"] for g in IAM.list_groups_for_user(UserName="cf-grp")["Groups"]], ["cf-one"])
        # A password the store refuses: the user stays, without a profile.
        code, message = API.error("CreateUser", {"userName": "cf-weak", "createLoginProfile": True,
                                                 "customPassword": "x" * 80}, ADMIN)
        self.assertEqual(code, 400, message)
        self.assertEqual(API.call("CheckLoginProfileExists", {"userName": "cf-weak"}, ADMIN),
                         {"userName": "cf-weak", "loginProfileExists": False})
        cases = [
            ({"userName": "admin"}, (400, "InvalidParameterValue: The provided user name is reserved")),
            ({"userName": "cf-user"}, (409, "EntityAlreadyExists: The user already exists")),
        ]
        for params, want in cases:
            self.assertEqual(API.error("CreateUser", params, ADMIN), want, params)

    def test_listing_and_search(self):
        for n in ("lst-a", "lst-b", "lst-C"):
            API.call("CreateUser", {"userName": n, "prefix": "/lst/"}, ADMIN)
        page = API.call("ListUsers", {"prefix": "/lst/", "maxItems": 2}, ADMIN)
        self.assertEqual(([u["userName"] for u in page["users"]], page["isTruncated"]), (["lst-a", "lst-b"], True))
        rest = API.call("ListUsers", {"prefix": "/lst/", "marker": page["outMarker"]}, ADMIN)
        self.assertEqual(([u["userName"] for u in rest["users"]], rest["isTruncated"]), (["lst-C"], False))
        self.assertEqual(API.call("ListUsers", {"prefix": "/nobody/"}, ADMIN),
                         {"users": [], "outMarker": "", "isTruncated": False})
        found = API.call("SearchUsersByName", {"nameSearch": "lst-"}, ADMIN)
        self.assertEqual(([u["userName"] for u in found["users"]], found["outMarker"], found["isTruncated"]),
                         (["lst-a", "lst-b", "lst-C"], "", False))
        self.assertEqual([u["userName"] for u in API.call("SearchUsersByName", {"nameSearch": "lst-c"},
                                                          ADMIN)["users"]], [])
        self.assertNotIn("admin", [u["userName"] for u in API.call("SearchUsersByName", {}, ADMIN)["users"]])

    def test_policies_and_groups_of_a_user(self):
        API.call("CreateUser", {"userName": "pol-user"}, ADMIN)
        self.assertEqual(API.call("ListUserPolicies", {"userName": "pol-user"}, ADMIN),
                         {"policies": None, "isTruncated": False})
        self.assertEqual(API.call("ListUserGroups", {"userName": "pol-user"}, ADMIN),
                         {"groups": None, "isTruncated": False})
        arn = managed("pol-managed")
        body = policy(ALLOW_S3)
        added = API.call("AttachUserPolicies", {"userName": "pol-user", "policyName": "pol-inline",
                                                "policyBody": body, "policyArns": [arn]}, ADMIN)
        self.assertEqual(added, {"policyArnsAdded": ["pol-user/pol-inline", arn], "policyArnFail": "", "warning": ""})
        # maxItems 0 is the store's default for both listings.
        got = API.call("ListUserPolicies", {"userName": "pol-user", "maxItems": 0}, ADMIN)
        inline, attached = got["policies"]
        self.assertEqual((inline["policyName"], inline["type"], inline["arn"], inline["createDate"]),
                         ("pol-inline", "Inline", "", "0001-01-01T00:00:00Z"))
        self.assertEqual(json.loads(inline["body"]), json.loads(body))
        self.assertEqual((attached["arn"], attached["policyName"], attached["defaultVersionId"]),
                         (arn, "pol-managed", "v1"))
        self.assertNotIn("type", attached)
        self.assertNotIn("body", attached)
        # One item: the inline name fills it; the attached listing still
        # gets at least one.
        self.assertEqual(len(API.call("ListUserPolicies", {"userName": "pol-user", "maxItems": 1},
                                      ADMIN)["policies"]), 2)
        self.assertEqual(API.error("AttachUserPolicies", {"userName": "pol-user", "policyName": "bad",
                                                          "policyBody": "{not json", "policyArns": [arn]}, ADMIN),
                         (400, "MalformedPolicyDocument: 'PolicyDocument' Could not unmarshal json document"))
        self.assertEqual(API.error("ListUserPolicies", {"userName": "pol-nobody"}, ADMIN),
                         (404, "NoSuchEntity: The user does not exist"))
        IAM.create_group(GroupName="pol-group")
        API.call("AddUserToGroups", {"userName": "pol-user", "groupNames": ["pol-group"]}, ADMIN)
        groups = API.call("ListUserGroups", {"userName": "pol-user"}, ADMIN)["groups"]
        self.assertEqual([(g["groupName"], g["policyName"]) for g in groups], [("pol-group", "")])

    def test_update_user(self):
        API.call("CreateUser", {"userName": "upd-old"}, ADMIN)
        self.assertEqual(API.call("UpdateUser", {"userName": "upd-old", "newUserName": "upd-new",
                                                 "newPath": "/moved/"}, ADMIN), {"uiVersion": ""})
        self.assertEqual(IAM.get_user(UserName="upd-new")["User"]["Path"], "/moved/")
        self.assertEqual(API.error("UpdateUser", {"userName": "upd-old", "newUserName": "x"}, ADMIN),
                         (404, "NoSuchEntity: The user does not exist"))

    def test_user_batches(self):
        for n in ("bat-1", "bat-2", "bat-3"):
            API.call("CreateUser", {"userName": n}, ADMIN)
        IAM.create_group(GroupName="bat-g1")
        IAM.create_group(GroupName="bat-g3")
        IAM.add_user_to_group(GroupName="bat-g1", UserName="bat-2")
        cases = [
            ("DeleteUsers", {"userNames": []}, {"userNamesDeleted": None, "userNameFail": "", "warning": ""}),
            ("DeleteUsers", {"userNames": ["BAT-1", "bat-2", "bat-3"]},
             {"userNamesDeleted": ["bat-1"], "userNameFail": "bat-2",
              "warning": "Trying to delete an user with active group memberships"}),
            ("DetachUserPolicies", {"userName": "bat-2", "policyArns": []},
             {"policyArnsDeleted": [], "policyArnFail": "", "warning": ""}),
            ("AddUserToGroups", {"userName": "bat-3", "groupNames": ["bat-g1", "bat-none", "bat-g3"]},
             {"groupNamesAdded": ["bat-g1"], "groupNameFail": "bat-none", "warning": "The group does not exist"}),
            ("RemoveUserFromGroups", {"userName": "bat-3", "groupNames": ["bat-g1", "bat-g3"]},
             {"groupNamesDeleted": ["bat-g1", "bat-g3"], "groupNameFail": "", "warning": ""}),
            ("DeleteUserPolicies", {"userName": "bat-3", "policyNames": ["none"]},
             {"inlinePoliciesDeleted": [], "policyNameFail": "none", "warning": "the the referenced user policy does not exist"}),
        ]
        for method, params, want in cases:
            self.assertEqual(API.call(method, params, ADMIN), want, (method, params))
        self.assertEqual([u["UserName"] for u in IAM.list_users(PathPrefix="/")["Users"] if
                          u["UserName"].startswith("bat-")], ["bat-2", "bat-3"])
        self.assertEqual(IAM.list_groups_for_user(UserName="bat-3")["Groups"], [])


class Groups(unittest.TestCase):

    def test_create_list_search_get_update(self):
        good = managed("grp-good")
        got = API.call("CreateGroup", {"groupName": "grp-a", "prefix": "/grp/",
                                       "policyArns": [missing_arn("grp-none1"), good,
                                                      missing_arn("grp-none3")]}, ADMIN)
        self.assertEqual(got, {"groupName": "grp-a", "policyNames": ["grp-none1", "grp-none3"],
                               "warning": "Policy does not exit"})
        self.assertEqual([p["PolicyArn"] for p in aws_iam("list-attached-group-policies", "--group-name",
                                                          "grp-a")["AttachedPolicies"]], [good])
        self.assertEqual(API.call("CreateGroup", {"groupName": "grp-b", "prefix": "/grp/", "policyArns": [good]},
                                  ADMIN), {"groupName": "grp-b", "policyNames": None, "warning": ""})
        self.assertEqual(API.error("CreateGroup", {"groupName": "grp-b"}, ADMIN),
                         (409, "EntityAlreadyExists: The group already exists"))
        page = API.call("ListGroups", {"prefix": "/grp/", "maxItems": 1}, ADMIN)
        self.assertEqual(([g["groupName"] for g in page["groups"]], page["isTruncated"]), (["grp-a"], True))
        rest = API.call("ListGroups", {"prefix": "/grp/", "marker": page["outMarker"]}, ADMIN)
        self.assertEqual([g["groupName"] for g in rest["groups"]], ["grp-b"])
        self.assertEqual(API.call("ListGroups", {"prefix": "/none/"}, ADMIN),
                         {"groups": [], "isTruncated": False, "outMarker": ""})
        self.assertEqual([g["groupName"] for g in API.call("SearchGroupsByName", {"groupSearch": "grp-"},
                                                           ADMIN)["groups"]], ["grp-a", "grp-b"])
        group = API.call("GetGroup", {"groupName": "grp-a"}, ADMIN)
        self.assertEqual(set(group), {"group"})
        want = aws_iam("get-group", "--group-name", "grp-a")["Group"]
        self.assertEqual((group["group"]["arn"], group["group"]["groupId"], group["group"]["path"]),
                         (want["Arn"], want["GroupId"], "/grp/"))
        API.call("CreateUser", {"userName": "grp-member", "groupNames": ["grp-a"]}, ADMIN)
        self.assertEqual([u["userName"] for u in API.call("GetGroup", {"groupName": "grp-a"}, ADMIN)["groupUsers"]],
                         ["grp-member"])
        self.assertEqual(API.call("UpdateGroup", {"groupName": "grp-b", "newGroupName": "grp-c",
                                                  "newPath": "/other/", "policyArns": ["ignored"]}, ADMIN),
                         {"uiVersion": ""})
        self.assertEqual(aws_iam("get-group", "--group-name", "grp-c")["Group"]["Path"], "/other/")
        self.assertEqual(API.error("GetGroup", {"groupName": "grp-b"}, ADMIN),
                         (404, "NoSuchEntity: The group does not exist"))

    def test_group_policies(self):
        IAM.create_group(GroupName="gp")
        arn1, arn2 = managed("gp-m1"), managed("gp-m2")
        self.assertEqual(API.call("ListGroupPolicies", {"groupName": "gp"}, ADMIN),
                         {"policies": None, "isTruncated": False})
        self.assertEqual(API.error("AttachGroupPolicies", {"groupName": "gp", "policyName": "bad",
                                                           "policyBody": "{", "policyArns": [arn1]}, ADMIN),
                         (400, "MalformedPolicyDocument: 'PolicyDocument' Could not unmarshal json document"))
        self.assertEqual(aws_iam("list-attached-group-policies", "--group-name", "gp")["AttachedPolicies"], [])
        for name in ("in-1", "in-3"):
            API.call("AttachGroupPolicies", {"groupName": "gp", "policyName": name, "policyBody": policy(ALLOW_S3)},
                     ADMIN)
        got = API.call("AttachGroupPolicies", {"groupName": "gp", "policyArns": [arn1, arn2]}, ADMIN)
        self.assertEqual(got, {"policyArnsAdded": [arn1, arn2], "policyArnFail": "", "warning": ""})
        listed = API.call("ListGroupPolicies", {"groupName": "gp"}, ADMIN)["policies"]
        self.assertEqual([(p["policyName"], p.get("type")) for p in listed],
                         [("in-1", "Inline"), ("in-3", "Inline"), ("gp-m1", None), ("gp-m2", None)])
        self.assertEqual(sorted(aws_iam("list-group-policies", "--group-name", "gp")["PolicyNames"]), ["in-1", "in-3"])
        got = API.call("DeleteGroupPolicies", {"groupName": "gp", "policyNames": ["in-1", "in-2", "in-3"]}, ADMIN)
        self.assertEqual((got["inlinePoliciesDeleted"], got["policyNameFail"]), (["in-1"], "in-2"))
        self.assertTrue(got["warning"])
        self.assertEqual(aws_iam("list-group-policies", "--group-name", "gp")["PolicyNames"], ["in-3"])
        self.assertEqual(API.call("DetachGroupPolicies", {"groupName": "gp", "policyArns": [arn1, arn2]}, ADMIN),
                         {"policyArnsDeleted": [arn1, arn2], "policyArnFail": "", "warning": ""})

    def test_members_and_deletion(self):
        IAM.create_group(GroupName="mem")
        IAM.create_group(GroupName="mem-empty")
        for n in ("mem-1", "mem-3"):
            API.call("CreateUser", {"userName": n}, ADMIN)
        cases = [
            ("AddGroupUsers", {"groupName": "mem", "userNames": ["mem-1", "mem-2", "mem-3"]},
             {"userNamesAdded": ["mem-1"], "userNameFail": "mem-2", "warning": "The user does not exist"}),
            ("AddGroupUsers", {"groupName": "mem", "userNames": ["mem-3", "admin"]},
             {"userNamesAdded": ["mem-3"], "userNameFail": "admin", "warning": NO_ACCESS}),
            ("DeleteGroups", {"groupNames": ["mem-empty", "mem", "nosuch"]},
             {"groupNamesDeleted": ["mem-empty"], "groupNameFail": "mem",
              "warning": "The provided group has users added. Please remove them before deleting the group"}),
            ("RemoveGroupUsers", {"groupName": "mem", "userNames": ["mem-1", "mem-3"]},
             {"userNamesDeleted": ["mem-1", "mem-3"], "userNameFail": "", "warning": ""}),
            ("DeleteGroups", {"groupNames": ["mem"]}, {"groupNamesDeleted": ["mem"], "groupNameFail": "",
                                                       "warning": ""}),
        ]
        for method, params, want in cases:
            self.assertEqual(API.call(method, params, ADMIN), want, (method, params))
        self.assertEqual(API.call("SearchGroupsByName", {"groupSearch": "mem"}, ADMIN)["groups"], [])

    def test_a_search_follows_every_page(self):
        """1,001 groups: the search reads two pages of 1000, the second
        from the first's marker."""
        def create(i):
            # A client of its own: a client numbers its calls.
            RPC(S3.endpoint).call("CreateGroup", {"groupName": f"many-{i:04d}", "prefix": "/many/"}, ADMIN)

        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(create, range(1001)))
        found = API.call("SearchGroupsByName", {"groupSearch": "many-"}, ADMIN)
        self.assertEqual([g["groupName"] for g in found["groups"]], [f"many-{i:04d}" for i in range(1001)])
        self.assertEqual((found["isTruncated"], found["outMarker"]), (False, ""))
        self.assertEqual([g["groupName"] for g in API.call("SearchGroupsByName", {"groupSearch": "y-1000"},
                                                           ADMIN)["groups"]], ["many-1000"])


class KeysAndProfiles(unittest.TestCase):

    def test_access_keys(self):
        API.call("CreateUser", {"userName": "key-user"}, ADMIN)
        self.assertEqual(API.call("ListAccessKeys", {"userName": "key-user"}, ADMIN),
                         {"accessKeys": None, "marker": "", "isTruncated": False})
        self.assertEqual(API.error("ListAccessKeys", {}, ADMIN),
                         (400, "ValidationError: The provided user name is too short"))
        first = API.call("CreateAccessKey", {"userName": "key-user"}, ADMIN)
        second = API.call("CreateAccessKey", {"userName": "key-user"}, ADMIN)
        self.assertEqual((first["userName"], first["active"], len(first["secretAccessKey"]) > 20),
                         ("key-user", True, True))
        self.assertEqual(API.error("CreateAccessKey", {"userName": "key-user"}, ADMIN),
                         (409, "LimitExceeded: The number of access keys per user is limited to two, delete one "
                               "before attempting to create a new one"))
        listed = API.call("ListAccessKeys", {"userName": "key-user"}, ADMIN)["accessKeys"]
        self.assertEqual([k["accessKeyId"] for k in listed], sorted([first["accessKeyId"], second["accessKeyId"]]))
        self.assertEqual([k["AccessKeyId"] for k in aws_iam("list-access-keys", "--user-name", "key-user")
                          ["AccessKeyMetadata"]], [k["accessKeyId"] for k in listed])
        self.assertEqual(API.error("UpdateAccessKey", {"userName": "key-user", "accessKeyId": first["accessKeyId"],
                                                       "status": "enabled"}, ADMIN),
                         (400, "InvalidQueryParameter: Invalid access key status parameter"))
        self.assertEqual(API.call("UpdateAccessKey", {"userName": "key-user", "accessKeyId": first["accessKeyId"],
                                                      "status": "Inactive"}, ADMIN), {"uiVersion": ""})
        self.assertEqual(aws_iam("list-access-keys", "--user-name", "key-user")["AccessKeyMetadata"][
            [k["accessKeyId"] for k in listed].index(first["accessKeyId"])]["Status"], "Inactive")
        # An unknown id first: nothing is deleted; then both key forms.
        got = API.call("DeleteAccessKeys", {"userName": "key-user", "accessKeyIds": ["NOSUCHKEY0000000",
                                                                                     first["accessKeyId"]]}, ADMIN)
        self.assertEqual(got, {"accessKeyIdsDeleted": [], "accessKeyIdFail": "NOSUCHKEY0000000",
                               "warning": "There is no access key corresponding to the provide AccessKeyId "
                                          "parameter"})
        self.assertEqual(len(IAM.list_access_keys(UserName="key-user")["AccessKeyMetadata"]), 2)
        for params in ({"userName": "key-user", "accessKeyIds": [first["accessKeyId"]]},
                       {"USERNAME": "key-user", "accessKeyIds": [second["accessKeyId"]]}):
            self.assertEqual(API.call("DeleteAccessKeys", params, ADMIN)["accessKeyIdsDeleted"],
                             params["accessKeyIds"])
        self.assertEqual(IAM.list_access_keys(UserName="key-user")["AccessKeyMetadata"], [])

    def test_login_profiles(self):
        API.call("CreateUser", {"userName": "prof-user"}, ADMIN)
        self.assertEqual(API.call("CheckLoginProfileExists", {"userName": "prof-user"}, ADMIN),
                         {"userName": "prof-user", "loginProfileExists": False})
        made = API.call("CreateLoginProfile", {"userName": "prof-user", "password": "Prof-Pass-1234"}, ADMIN)
        self.assertEqual((made["userName"], made["passwordResetRequired"]), ("prof-user", False))
        self.assertEqual(API.error("CreateLoginProfile", {"userName": "prof-user", "password": "Prof-Pass-1234"},
                                   ADMIN), (409, "EntityAlreadyExists: Login profile already exists"))
        self.assertTrue(API.call("CheckLoginProfileExists", {"userName": "prof-user"}, ADMIN)["loginProfileExists"])
        # Only the reset flag: the password stays.
        self.assertEqual(API.call("UpdateLoginProfile", {"userName": "prof-user", "passwordResetRequired": True},
                                  ADMIN), {"userName": "prof-user"})
        login = API.call("Login", {"username": "prof-user", "password": "Prof-Pass-1234"})
        self.assertTrue(login["passwordResetRequired"])
        API.call("UpdateLoginProfile", {"userName": "prof-user", "password": "Prof-Pass-5678"}, ADMIN)
        self.assertFalse(aws_iam("get-login-profile", "--user-name", "prof-user")["LoginProfile"]
                         .get("PasswordResetRequired", False))
        self.assertTrue(API.call("Login", {"username": "prof-user", "password": "Prof-Pass-5678"})["token"])
        self.assertEqual(API.error("UpdateLoginProfile", {"userName": "nobody-here", "password": "Xx-Pass-1234"},
                                   ADMIN)[0], 404)

    def test_passwords_and_secrets_reach_no_log_line(self):
        made_pass, profile_pass, new_pass = "Log-Made-Pass-4711", "Log-Profile-Pass-4712", "Log-Update-Pass-4713"
        refused_pass, typed_pass = "x" * 90 + "Log-Refused-4714", "Log-Typed-Pass-4715"
        made = API.call("CreateUser", {"userName": "log-made", "createLoginProfile": True,
                                       "customPassword": made_pass, "generateAccessKey": True}, ADMIN)
        API.call("CreateUser", {"userName": "log-profile"}, ADMIN)
        API.call("CreateLoginProfile", {"userName": "log-profile", "password": profile_pass}, ADMIN)
        API.call("UpdateLoginProfile", {"userName": "log-profile", "password": new_pass}, ADMIN)
        self.assertEqual(API.error("UpdateLoginProfile", {"userName": "log-profile", "password": refused_pass},
                                   ADMIN), (400, "ValidationError: Password is too long"))
        self.assertEqual(API.error("CreateLoginProfile", {"userName": "log-made", "password": [typed_pass]}, ADMIN),
                         (-32600, 'json: cannot unmarshal array into field "password" of type string'))
        key = API.call("CreateAccessKey", {"userName": "log-profile"}, ADMIN)
        # Refused for an ordinary user: the refusal is logged, the password not.
        self.assertEqual(API.error("UpdateLoginProfile", {"userName": "log-made", "password": new_pass + "-plain"},
                                   PLAIN), DENIED)
        logged = server_output()
        self.assertIn("/vorerero/webrpc", logged)
        for secret in (made_pass, profile_pass, new_pass, refused_pass, typed_pass, made["secretKey"],
                       key["secretAccessKey"]):
            self.assertNotIn(secret, logged)


class Policies(unittest.TestCase):

    def test_list_search_get(self):
        arn = managed("pl-alpha")
        managed("pl-beta")
        named = API.call("ListPolicies", {"policyNames": ["pl-alpha", "pl-missing"]}, ADMIN)
        self.assertEqual(([p["arn"] for p in named["policies"]], named["isTruncated"], named["outMarker"]),
                         ([arn], False, ""))
        page = API.call("ListPolicies", {"maxItems": 1}, ADMIN)
        self.assertEqual((len(page["policies"]), page["isTruncated"]), (1, True))
        nxt = API.call("ListPolicies", {"maxItems": 1, "marker": page["outMarker"]}, ADMIN)
        self.assertNotEqual(nxt["policies"][0]["arn"], page["policies"][0]["arn"])
        self.assertEqual([p["policyName"] for p in API.call("SearchPoliciesByPolicyName", {"policySearch": "pl-"},
                                                            ADMIN)["policies"]], ["pl-alpha", "pl-beta"])
        got = API.call("GetPolicy", {"policyName": "pl-alpha"}, ADMIN)["policy"]
        want = aws_iam("get-policy", "--policy-arn", arn)["Policy"]
        self.assertEqual((got["arn"], got["policyId"], got["defaultVersionId"], got["isAttachable"],
                          got["permissionsBoundaryUsageCount"], got["versionsGenerator"]),
                         (want["Arn"], want["PolicyId"], "v1", True, 0, 0))
        self.assertNotIn("type", got)
        self.assertEqual(API.error("GetPolicy", {"policyName": "pl-missing"}, ADMIN),
                         (404, "NoSuchEntity: Policy does not exit"))
        API.call("CreateUser", {"userName": "pl-user"}, ADMIN)
        IAM.put_user_policy(UserName="pl-user", PolicyName="pl-inline", PolicyDocument=policy(ALLOW_S3))
        IAM.create_group(GroupName="pl-group")
        IAM.put_group_policy(GroupName="pl-group", PolicyName="pl-inline", PolicyDocument=policy(ALLOW_S3))
        for params in ({"policyName": "pl-inline", "userName": "pl-user", "groupName": "pl-group"},
                       {"policyName": "pl-inline", "groupName": "pl-group"}):
            p = API.call("GetPolicy", params, ADMIN)["policy"]
            self.assertEqual((p["type"], p["arn"], p["path"], p["policyId"], p["createDate"], p["updateDate"]),
                             ("Inline", "", "", "", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"), params)
        self.assertEqual(API.error("GetPolicy", {"policyName": "pl-inline"}, ADMIN)[0], 404)

    def test_versions_and_edits(self):
        arn = managed("ver-p")
        body = policy(ALLOW_S3, {"Effect": "Deny", "Action": ["s3:DeleteBucket"], "Resource": ["arn:aws:s3:::*"]})
        edited = API.call("EditPolicy", {"policyArn": arn, "policyBody": body}, ADMIN)
        self.assertEqual((edited["policyName"], edited["versionId"], edited["isDefaultVersion"], edited["policyBody"]),
                         ("", "v2", True, body))
        self.assertEqual(json.loads(API.call("GetPolicyVersion", {"policyArn": arn, "versionId": "v2"},
                                             ADMIN)["document"]), json.loads(body))
        self.assertEqual(aws_iam("get-policy", "--policy-arn", arn)["Policy"]["DefaultVersionId"], "v2")
        self.assertEqual(API.call("ListPolicyVersions", {"policyName": "ver-p"}, ADMIN), {"versions": ["v1", "v2"]})
        v1 = API.call("GetPolicyVersion", {"policyArn": arn, "versionId": "v1"}, ADMIN)
        self.assertEqual((v1["versionId"], v1["isDefaultVersion"]), ("v1", False))
        self.assertTrue(v1["document"])
        self.assertEqual(API.call("SetDefaultPolicyVersion", {"policyArn": arn, "versionId": "v1"}, ADMIN),
                         {"versionId": "v1"})
        cases = [
            ("DeletePolicyVersion", {"policyArn": arn, "versionId": "v1"},
             (409, "DeleteConflict: Tying to delete the default policy version")),
            ("SetDefaultPolicyVersion", {"policyArn": arn, "versionId": "v9"}, (404, "NoSuchEntity: No such policy version")),
            ("GetPolicyVersion", {"policyArn": arn, "versionId": "v9"}, (404, "NoSuchEntity: No such policy version")),
            ("ListPolicyVersions", {"policyName": "ver-none"}, (404, "NoSuchEntity: Policy does not exit")),
            ("ListEntitiesForPolicy", {"policyName": "ver-none"}, (404, "NoSuchEntity: Policy does not exit")),
            ("EditPolicy", {"policyArn": arn, "policyBody": "{"},
             (400, "MalformedPolicyDocument: 'PolicyDocument' Could not unmarshal json document")),
        ]
        for method, params, want in cases:
            self.assertEqual(API.error(method, params, ADMIN), want, (method, params))
        self.assertEqual(API.call("DeletePolicyVersion", {"policyArn": arn, "versionId": "v2"}, ADMIN),
                         {"versionId": "v2"})
        API.call("CreateUser", {"userName": "ver-user"}, ADMIN)
        IAM.create_group(GroupName="ver-group")
        body = policy(ALLOW_S3)
        for params in ({"userName": "ver-user", "policyName": "ver-in", "policyBody": body},
                       {"groupName": "ver-group", "policyName": "ver-in", "policyBody": body}):
            self.assertEqual(API.call("EditPolicy", params, ADMIN),
                             {"policyName": "ver-in", "policyBody": body, "versionId": "",
                              "createDate": "0001-01-01T00:00:00Z", "isDefaultVersion": False})
        self.assertEqual(IAM.get_group_policy(GroupName="ver-group", PolicyName="ver-in")["PolicyName"], "ver-in")
        self.assertEqual(API.call("ListEntitiesForPolicy", {"policyName": "ver-p"}, ADMIN), {})
        IAM.attach_user_policy(UserName="ver-user", PolicyArn=arn)
        IAM.attach_group_policy(GroupName="ver-group", PolicyArn=arn)
        self.assertEqual(API.call("ListEntitiesForPolicy", {"policyName": "ver-p"}, ADMIN),
                         {"attachedGroups": ["ver-group"], "attachedUsers": ["ver-user"]})

    def test_create_and_delete(self):
        self.assertEqual(API.call("CreatePolicy", {"policyName": "del-a", "prefix": "/del/", "body": policy(ALLOW_S3),
                                                   "description": "first"}, ADMIN), {"policyName": "del-a"})
        a = aws_iam("list-policies", "--path-prefix", "/del/")["Policies"][0]
        self.assertEqual((a["PolicyName"], a["DefaultVersionId"]), ("del-a", "v1"))
        self.assertEqual(API.error("CreatePolicy", {"policyName": "del-bad", "body": "{"}, ADMIN),
                         (400, "MalformedPolicyDocument: 'PolicyDocument' Could not unmarshal json document"))
        b = managed("del-b")
        IAM.create_group(GroupName="del-group")
        IAM.create_user(UserName="del-bounded")

        def by_user(arn):
            API.call("CreateUser", {"userName": "del-user", "policyArns": [arn]}, ADMIN)

        def by_group(arn):
            IAM.attach_group_policy(GroupName="del-group", PolicyArn=arn)

        def as_boundary(arn):
            IAM.put_user_permissions_boundary(UserName="del-bounded", PermissionsBoundary=arn)

        # In use: refused before any of its versions goes.
        uses = [
            ("del-used", by_user, "Trying to delete policy with user attachments"),
            ("del-grouped", by_group, "Trying to delete policy with group attachments"),
            ("del-boundary", as_boundary, "Trying to delete policy used as user permission boundary"),
        ]
        for name, use, warning in uses:
            used = managed(name)
            for _ in range(2):
                IAM.create_policy_version(PolicyArn=used, PolicyDocument=policy(ALLOW_S3))
            use(used)
            got = API.call("DeletePolicies", {"policyArns": [used, b]}, ADMIN)
            self.assertEqual(got, {"policiesArnDeleted": [], "policyArnFail": used, "warning": warning}, name)
            self.assertEqual([v["VersionId"] for v in IAM.list_policy_versions(PolicyArn=used)["Versions"]],
                             ["v1", "v2", "v3"], name)
        self.assertTrue(IAM.get_policy(PolicyArn=b)["Policy"])
        # GetPolicy answers no boundary count; the listing does.
        self.assertEqual(API.call("GetPolicy", {"policyName": "del-boundary"}, ADMIN)["policy"]
                         ["permissionsBoundaryUsageCount"], 0)
        self.assertEqual([p["permissionsBoundaryUsageCount"] for p in API.call(
            "ListPolicies", {"policyNames": ["del-boundary"]}, ADMIN)["policies"]], [1])
        IAM.create_policy_version(PolicyArn=b, PolicyDocument=policy(ALLOW_S3), SetAsDefault=True)
        got = API.call("DeletePolicies", {"policyArns": [a["Arn"], b]}, ADMIN)
        self.assertEqual(got, {"policiesArnDeleted": [a["Arn"], b], "policyArnFail": "", "warning": ""})
        self.assertEqual(API.error("GetPolicy", {"policyName": "del-b"}, ADMIN)[0], 404)

    def test_permissions_summary(self):
        p = managed("sum-p")
        IAM.create_group(GroupName="sum-ops")
        API.call("CreateUser", {"userName": "sum-bob", "groupNames": ["sum-ops"], "policyArns": [p]}, ADMIN)
        cases = [
            ({"copyUserNames": ["sum-bob"], "groupNames": ["sum-ops", "sum-dev"], "policyArns": [p]},
             {"userPermissions": [{"type": "group", "name": "sum-ops"}, {"type": "policy", "arn": p},
                                  {"type": "group", "name": "sum-dev"}], "description": "", "warning": ""}),
            ({"copyUserNames": ["", "sum-bob", "sum-nobody"], "groupNames": ["sum-dev"]},
             {"userPermissions": [{"type": "group", "name": "sum-ops"}, {"type": "policy", "arn": p}],
              "description": "List groups for user: ", "warning": "The user does not exist"}),
            ({"copyUserNames": ["sum-nobody"]},
             {"userPermissions": None, "description": "List groups for user: ", "warning": "The user does not exist"}),
            ({}, {"userPermissions": None, "description": "", "warning": ""}),
        ]
        for params, want in cases:
            self.assertEqual(API.call("GetNewUserPermissionsSummary", params, ADMIN), want, params)
        got = API.call("GetNewUserPermissionsSummary", {"copyUserNames": ["sum-bob"]}, PLAIN)
        self.assertEqual((got["userPermissions"], got["warning"]), (None, NO_ACCESS))


if __name__ == "__main__":
    fx.main("CONSOLE_TOKEN")
