"""Benchmark of the console's ListObjects beside the server's own S3 route,
in the same run: pages of 100 keys of one folder of 10,000, as console
calls (JSON-RPC with a login token) and as signed ListObjectsV2 requests,
at 1 and 16 clients, each client paging the folder from its start. Not a
test: the figures depend on the machine and its load, printed beside them.

Usage (scripts/bench_console.sh sets the environment): console_rpc_bench.py
<vorerero binary>"""
import concurrent.futures
import html
import re
import time
import unittest
import urllib.parse

import console_rpc_test as ct
import s3fixture as fx

KEYS, PAGE, SECONDS = 10000, 100, 10


def load():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


class Bench(fx.S3TestCase):

    def rate(self, clients, page_once):
        """Pages per second of clients tasks, each calling page_once(state)
        for SECONDS."""
        deadline = time.time() + SECONDS

        def run(_):
            n, state = 0, {}
            while time.time() < deadline:
                page_once(state)
                n += 1
            return n

        start = time.time()
        with concurrent.futures.ThreadPoolExecutor(clients) as pool:
            total = sum(pool.map(run, range(clients)))
        return total / (time.time() - start)

    def test_list_objects_pages(self):
        ct.give_admin_a_login(self.s3)
        api = ct.RPC(self.s3.endpoint)
        token = api.call("Login", {"username": "admin", "password": fx.ADMIN_SECRET})["token"]
        s3 = self.s3.boto3()
        s3.create_bucket(Bucket="bench")
        ct.put_many(s3, "bench", [f"folder/{i:05d}" for i in range(KEYS)])

        def console_page(state):
            rep = ct.RPC(self.s3.endpoint).call(
                "ListObjects", {"bucketName": "bench", "prefix": "folder/", "marker": state.get("m", "")}, token)
            assert len(rep["objects"]) == PAGE or not rep["istruncated"]
            state["m"] = rep["nextmarker"] if rep["istruncated"] else ""

        def s3_page(state):
            # Raw signed requests, as the console's calls are raw: neither
            # side pays for a client library's reply parsing.
            query = "list-type=2&prefix=folder%2F&max-keys=100"
            if state.get("t"):
                query += "&continuation-token=" + urllib.parse.quote(state["t"], safe="")
            status, _, body = self.s3.signed("GET", "/bench?" + query)
            assert status == 200, body
            token = re.search(rb"<NextContinuationToken>([^<]*)</NextContinuationToken>", body)
            state["t"] = html.unescape(token.group(1).decode()) if token else ""

        print(f"\nload average at start: {load()}")
        for n in (1, 16):
            rpc = self.rate(n, console_page)
            v2 = self.rate(n, s3_page)
            print(f"{n:2d} clients: console ListObjects {rpc:7.1f} pages/s, S3 ListObjectsV2 {v2:7.1f} pages/s, "
                  f"ratio {rpc / v2:.2f} (load {load()})")


if __name__ == "__main__":
    fx.main()
