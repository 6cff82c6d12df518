#!/usr/bin/python3
"""Parses the server's S3 replies with botocore's own parser, the way a
boto3 client would, and checks what the client gets."""
import base64
import datetime
import json
import subprocess
import sys
import types
import unittest

import botocore.session
from botocore import handlers
from botocore.parsers import create_parser

SAMPLES = sys.argv.pop(1)
T = datetime.datetime(2021, 3, 4, 5, 6, 7, 89000, tzinfo=datetime.timezone.utc)


def load():
    out = subprocess.run([SAMPLES], check=True, capture_output=True).stdout.decode()
    return {d["op"]: d for d in map(json.loads, out.splitlines())}


class BotocoreParses(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.samples = load()
        cls.model = botocore.session.get_session().get_service_model("s3")

    def parse(self, op, operation=None):
        d = self.samples[op]
        shape = self.model.operation_model(operation or op.split(":")[0]).output_shape
        resp = {"status_code": d["status"], "headers": d["headers"], "body": base64.b64decode(d["body"])}
        return create_parser("rest-xml").parse(resp, shape), d

    def keys(self, d):
        return [bytes.fromhex(k) for k in d["keys"]]

    def test_url_encoded_listings_give_back_every_key(self):
        for op, decode, field in (("ListObjectsV2:url", handlers.decode_list_object_v2, "Contents"),
                                  ("ListObjects:url", handlers.decode_list_object, "Contents")):
            parsed, d = self.parse(op)
            decode(parsed, context={"encoding_type_auto_set": True})
            got = [c["Key"] for c in parsed[field]]
            want = [k.decode("utf-8", "replace") for k in self.keys(d)]
            self.assertEqual(got, want, op)

    def test_plain_listing_is_well_formed_and_replaces_what_xml_cannot_carry(self):
        parsed, d = self.parse("ListObjectsV2")
        got = [c["Key"] for c in parsed["Contents"]]
        want = []
        for k in self.keys(d):
            s = k.decode("utf-8", "replace")
            want.append("".join(c if c in "\t\n\r" or ord(c) >= 0x20 else "\ufffd" for c in s))
        self.assertEqual(got, want)
        first = parsed["Contents"][0]
        self.assertEqual(first["ETag"], '"d41d8cd98f00b204e9800998ecf8427e"')
        self.assertEqual(first["LastModified"], T)
        self.assertEqual(first["Size"], 42)
        self.assertEqual(parsed["KeyCount"], len(want) + 1)
        self.assertEqual(parsed["CommonPrefixes"], [{"Prefix": "dir/"}])
        self.assertEqual(parsed["NextContinuationToken"], "next/token")
        self.assertTrue(parsed["IsTruncated"])

    def test_other_replies(self):
        parsed, _ = self.parse("ListBuckets")
        self.assertEqual([b["Name"] for b in parsed["Buckets"]], ["alpha", "beta"])
        self.assertEqual(parsed["Buckets"][0]["CreationDate"], T)
        self.assertEqual(len(parsed["Owner"]["ID"]), 64)

        parsed, _ = self.parse("ListObjectVersions")
        self.assertEqual(parsed["Versions"][0]["VersionId"], "null")
        self.assertTrue(parsed["Versions"][0]["IsLatest"])
        self.assertEqual(parsed["DeleteMarkers"][0]["VersionId"], "v2")

        parsed, _ = self.parse("CopyObject")
        self.assertEqual(parsed["CopyObjectResult"]["ETag"], '"abc"')
        self.assertEqual(parsed["CopyObjectResult"]["LastModified"], T)

        parsed, _ = self.parse("CompleteMultipartUpload")
        self.assertEqual(parsed["ETag"], '"abc-2"')
        self.assertEqual(parsed["Key"], "big")

        parsed, _ = self.parse("ListParts")
        self.assertEqual([p["PartNumber"] for p in parsed["Parts"]], [1, 2])
        self.assertEqual(parsed["Parts"][0]["Size"], 5242880)
        self.assertEqual(parsed["NextPartNumberMarker"], 2)
        self.assertEqual(parsed["StorageClass"], "STANDARD")

        parsed, _ = self.parse("ListMultipartUploads")
        self.assertEqual(parsed["Uploads"][0]["UploadId"], "u1")
        self.assertEqual(parsed["Uploads"][0]["Initiated"], T)

        parsed, _ = self.parse("DeleteObjects")
        self.assertEqual(parsed["Deleted"], [{"Key": "gone"}])
        self.assertEqual(parsed["Errors"][0]["Code"], "AccessDenied")

        # botocore reads this reply with its own handler, as a client does.
        parsed, d = self.parse("GetBucketLocation")
        raw = types.SimpleNamespace(raw=True, content=base64.b64decode(d["body"]))
        handlers.parse_get_bucket_location(parsed, raw)
        self.assertEqual(parsed["LocationConstraint"], "eu-west-1")

    def test_error_reply(self):
        parsed, d = self.parse("Error:GetObject", "GetObject")
        self.assertEqual(d["status"], 404)
        self.assertEqual(parsed["Error"]["Code"], "NoSuchKey")
        self.assertEqual(parsed["Error"]["Message"], "The specified key does not exist.")
        self.assertEqual(parsed["ResponseMetadata"]["HTTPStatusCode"], 404)


if __name__ == "__main__":
    unittest.main()
