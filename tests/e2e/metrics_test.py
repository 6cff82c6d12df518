"""The metrics endpoint of the real binary over PostgreSQL, our cache nodes
and a filesystem region: every scrape parses with promtool and with
python3-prometheus-client, with the fixed names, types, help texts, labels
and buckets, and the values follow the requests a test makes.

Usage: metrics_test.py <vorerero binary>. Needs VORERERO_TEST_PG and
VORERERO_TEST_PGPORT (scripts/test.sh), promtool and python3-prometheus-client."""
import json
import os
import shutil
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import s3fixture as fx

PATH = "/vorerero/prometheus/metrics"
P = "vorerero_bridge_"

# Name (after the prefix) -> (type, help, label names) of the families every
# deployment serves once it has seen the traffic of these tests.
FAMILIES = {
    "http_request_size_bytes": ("counter", "The size of http requests.", {"endpoint"}),
    "http_response_size_bytes": ("counter", "The size of http responses.", {"endpoint"}),
    "http_requests_duration_seconds": ("histogram", "Time taken by requests served by current Vorerero instance",
                                       {"request_type"}),
    "backend_bytes_read": ("gauge", "The number of bytes received from backends.", {"backend"}),
    "backend_bytes_sent": ("gauge", "The number of bytes sent to backends.", {"backend"}),
    "backend_bytes_read_total": ("counter", "The total number of bytes received from backends", set()),
    "backend_bytes_sent_total": ("counter", "The total number of bytes sent to backends", set()),
    "backend_down_errors_total": ("counter", "The total number of backend down errors from backends", set()),
    "backend_server_errors_total": ("counter", "The total number of server errors from backends", set()),
    "cache_hits_total": ("counter", "The total number of objects served from the cache", set()),
    "cache_hits_object_size_total": ("counter", "The total size of all objects served from the cache", set()),
    "cache_misses_total": ("counter", "The total number of objects fetched from upstream rather than the cache",
                           set()),
    "cache_misses_object_size_total": (
        "counter", "The total size of objects all fetched from upstream rather than the cache", set()),
    "cpu_usage_percent": ("gauge", "The amount of cpu consumed by process in percent.", set()),
    "memory_usage_resident": ("gauge", "The amount of resident memory used.", set()),
    "memory_usage_virtual": ("gauge", "The amount of virtual memory used.", set()),
    "memory_usage_percent": ("gauge", "The amount of memory consumed by process in percent.", set()),
    "threads": ("gauge", "The number of threads in use by the process.", set()),
    "uptime": ("gauge", "The amount of seconds since application start.", set()),
    "connections": ("gauge", "The number of open network connections.", set()),
    "cache_storage_bytes": ("gauge", "Total cache capacity.", set()),
    "cache_storage_free_bytes": ("gauge", "Total cache capacity available.", set()),
    "storage_used_bytes": ("gauge", "Total disk storage used by filesystem backend", {"backend"}),
    "vault_status": ("gauge", "Indicates if vorerero is set up to use vault for GSE and Secrets", {"function"}),
}

# Series that appear once a backend has carried data (the write-back cache
# moves objects to the filesystem region in the background).
SERIES_WITH_TRAFFIC = {"backend_bytes_read", "backend_bytes_sent"}

# promtool's lint findings: counters whose fixed names lack "_total". The
# first two are always served; the others once routing has counted.
ALWAYS_LINTED = {"http_request_size_bytes", "http_response_size_bytes"}
MAY_BE_LINTED = ALWAYS_LINTED | {
    "provider_region_object_bytes_sent", "provider_region_object_bytes_received",
    "provider_region_number_of_objects_sent", "provider_region_number_of_objects_received",
    "provider_region_out_response_time", "provider_region_in_response_time", "backend_down_errors",
    "backend_http_server_errors", "backend_operations"}


def scrape(s3):
    status, headers, body = s3.anonymous("GET", PATH)
    assert status == 200, (status, body)
    assert headers["Content-Type"] == "text/plain; version=0.0.4; charset=utf-8", headers["Content-Type"]
    return body.decode()


def families(text):
    """Families by their exposed name. The parser names a counter without
    its "_total", so that backend_bytes_read_total (a counter) and
    backend_bytes_read (a gauge) would share a name."""
    from prometheus_client.parser import text_string_to_metric_families
    out = {}
    for f in text_string_to_metric_families(text):
        exposed = f.type == "counter" and f"# TYPE {f.name}_total counter" in text
        out[f.name + "_total" if exposed else f.name] = f
    return out


def value(fams, name, suffix="", **labels):
    """The sample name+suffix with exactly these labels, or None."""
    fam = fams.get(name)
    if fam is None:
        return None
    for s in fam.samples:
        if s.name == name + suffix and s.labels == labels:
            return s.value
    return None


def promtool_findings(text):
    r = subprocess.run(["promtool", "check", "metrics"], input=text, capture_output=True, text=True)
    lines = [line.strip() for line in (r.stdout + r.stderr).splitlines() if line.strip()]
    return r.returncode, lines


class Metrics(fx.S3TestCase):

    def test_every_scrape_parses_with_the_fixed_shapes(self):
        self.assertEqual(self.s3.signed("PUT", "/shapes")[0], 200)
        self.assertEqual(self.s3.signed("PUT", "/shapes/a", b"x" * 1000)[0], 200)
        self.assertEqual(self.s3.signed("GET", "/shapes/a")[0], 200)
        text = scrape(self.s3)
        # The text format parses; its lint findings are the fixed names'.
        code, lines = promtool_findings(text)
        self.assertNotEqual(code, 1, lines)
        suffix = ' counter metrics should have "_total" suffix'
        findings = set(lines)
        self.assertLessEqual({P + n + suffix for n in ALWAYS_LINTED}, findings)
        self.assertLessEqual(findings, {P + n + suffix for n in MAY_BE_LINTED})
        fams = families(text)
        for name, (kind, help_text, labels) in FAMILIES.items():
            fam = fams.get(P + name)
            if name in SERIES_WITH_TRAFFIC and fam is None:
                continue
            self.assertIsNotNone(fam, name)
            self.assertEqual(fam.type, kind, name)
            self.assertEqual(fam.documentation, help_text, name)
            for s in fam.samples:
                self.assertEqual(set(s.labels) - {"le"}, labels, (name, s))
        hist = fams[P + "http_requests_duration_seconds"]
        bounds = sorted({float(s.labels["le"]) for s in hist.samples if s.name.endswith("_bucket")})
        self.assertEqual(bounds, [0.001, 0.003, 0.005, 0.1, 0.5, 1, float("inf")])
        # Each family once and each series once.
        type_lines = [line for line in text.splitlines() if line.startswith("# TYPE ")]
        self.assertEqual(len(type_lines), len(set(type_lines)))
        series = [line.rsplit(" ", 1)[0] for line in text.splitlines() if line and not line.startswith("#")]
        self.assertEqual(len(series), len(set(series)))
        # The usual process figures and the scrape counts come along.
        for name in ("process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
                     "process_start_time_seconds", "promhttp_metric_handler_requests_total",
                     "promhttp_metric_handler_requests_in_flight"):
            self.assertIn(name, fams)
        self.assertGreaterEqual(value(fams, "promhttp_metric_handler_requests_total", code="200"), 0)
        self.assertEqual(value(fams, P + "vault_status", function="secrets"), 0)
        self.assertIsNotNone(value(fams, P + "storage_used_bytes", backend="local-fs"))
        self.assertGreater(value(fams, P + "cache_storage_bytes"), 0)

    def test_requests_bytes_and_methods(self):
        before = families(scrape(self.s3))
        self.assertEqual(self.s3.signed("PUT", "/counted")[0], 200)
        self.assertEqual(self.s3.signed("PUT", "/counted/k", b"y" * 5000)[0], 200)
        for _ in range(3):
            self.assertEqual(self.s3.signed("GET", "/counted/k")[0], 200)
        # Not a preflight: the CORS layer, outside the statistics, answers those.
        self.s3.anonymous("OPTIONS", "/counted/k")
        self.s3.anonymous("BREW", "/counted/k")
        after = families(scrape(self.s3))

        def grew(suffix, **labels):
            name = P + "http_requests_duration_seconds"
            return (value(after, name, suffix, **labels) or 0) - (value(before, name, suffix, **labels) or 0)

        self.assertGreaterEqual(grew("_count", request_type="GET"), 3)
        self.assertEqual(grew("_count", request_type="OPTIONS"), 1)
        self.assertEqual(grew("_count", request_type="OTHER"), 1)
        self.assertIsNone(value(after, P + "http_requests_duration_seconds", "_count", request_type="BREW"))
        sent = value(after, P + "http_request_size_bytes", "_total", endpoint="FRONTEND") - value(
            before, P + "http_request_size_bytes", "_total", endpoint="FRONTEND")
        self.assertGreater(sent, 5000)
        out = value(after, P + "http_response_size_bytes", "_total", endpoint="FRONTEND") - value(
            before, P + "http_response_size_bytes", "_total", endpoint="FRONTEND")
        self.assertGreater(out, 3 * 5000)

    def test_concurrent_scrapes_all_parse(self):
        texts, errors = [], []

        def one():
            try:
                texts.append(scrape(self.s3))
            except Exception as err:  # noqa: BLE001 - reported below
                errors.append(err)

        threads = [threading.Thread(target=one) for _ in range(16)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(errors, [])
        for text in texts:
            self.assertIn(P + "uptime", families(text))

    def test_a_path_below_the_route_is_the_endpoint(self):
        status, _, body = self.s3.anonymous("GET", PATH + "/anything")
        self.assertEqual(status, 200)
        self.assertIn(b"# TYPE " + P.encode() + b"uptime gauge", body)


class Prometheus:
    """Debian's Prometheus on loopback, scraping the server every second."""

    def __init__(self, target_port):
        self.dir = tempfile.TemporaryDirectory(prefix="e2e-prometheus-")
        self.port = fx.free_port()
        config = os.path.join(self.dir.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: vorerero\n"
                    f"    metrics_path: {PATH}\n"
                    f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n")
        self.log = open(os.path.join(self.dir.name, "log"), "w")
        self.proc = subprocess.Popen(
            ["prometheus", f"--config.file={config}", f"--storage.tsdb.path={self.dir.name}/data",
             f"--web.listen-address=127.0.0.1:{self.port}"],
            stdout=self.log, stderr=subprocess.STDOUT)

    def api(self, path, **params):
        url = f"http://127.0.0.1:{self.port}/api/v1/{path}?" + urllib.parse.urlencode(params)
        with urllib.request.urlopen(url, timeout=10) as r:
            return json.load(r)["data"]

    def query(self, expr):
        """The value of an instant query with one result, or None."""
        try:
            result = self.api("query", query=expr)["result"]
        except OSError:
            return None
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def wait_for(self, expr, check, timeout=60):
        deadline = time.time() + timeout
        while time.time() < deadline:
            v = self.query(expr)
            if v is not None and check(v):
                return v
            time.sleep(0.5)
        raise AssertionError(f"{expr} never met the check (last {self.query(expr)})")

    def stop(self):
        self.proc.terminate()
        self.proc.wait(timeout=30)
        self.log.close()
        self.dir.cleanup()


class ScrapedByPrometheus(fx.S3TestCase):

    def test_prometheus_sees_the_target_up_and_the_driven_values(self):
        prom = Prometheus(self.s3.port)
        try:
            prom.wait_for('up{job="vorerero"}', lambda v: v == 1)
            self.assertEqual(self.s3.signed("PUT", "/scraped")[0], 200)
            self.assertEqual(self.s3.signed("PUT", "/scraped/o", b"z" * 2000)[0], 200)
            for _ in range(2):
                self.assertEqual(self.s3.signed("GET", "/scraped/o")[0], 200)
            self.s3.anonymous("BREW", "/scraped/o")
            self.s3.anonymous("OPTIONS", "/scraped/o")
            prom.wait_for(f'{P}http_requests_duration_seconds_count{{request_type="OTHER"}}', lambda v: v >= 1)
            prom.wait_for(f'{P}http_requests_duration_seconds_count{{request_type="OPTIONS"}}', lambda v: v >= 1)
            prom.wait_for(f'{P}http_requests_duration_seconds_count{{request_type="GET"}}', lambda v: v >= 2)
            prom.wait_for(f'{P}http_request_size_bytes{{endpoint="FRONTEND"}}', lambda v: v > 2000)
            prom.wait_for(f'{P}http_response_size_bytes{{endpoint="FRONTEND"}}', lambda v: v > 4000)
            prom.wait_for(f'{P}vault_status{{function="secrets"}}', lambda v: v == 0)
            prom.wait_for(f'{P}storage_used_bytes{{backend="local-fs"}}', lambda v: v >= 0)
            # Every scrape of the last seconds succeeded.
            targets = prom.api("targets")["activeTargets"]
            self.assertEqual([(t["health"], t["lastError"]) for t in targets], [("up", "")])
            prom.wait_for('min_over_time(up{job="vorerero"}[10s])', lambda v: v == 1)
            duration = prom.query('max_over_time(scrape_duration_seconds{job="vorerero"}[10s])')
            self.assertIsNotNone(duration)
            print(f"scrape_duration_seconds max over 10 s: {duration:.4f}")
        finally:
            prom.stop()



if __name__ == "__main__":
    if not shutil.which("promtool") or not shutil.which("prometheus"):
        raise SystemExit("promtool and prometheus are not installed (Debian prometheus)")
    fx.main()
