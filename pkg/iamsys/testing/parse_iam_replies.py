"""Parses IAM replies as a client does, with botocore's IAM model.

Usage: parse_iam_replies.py DIR. Each DIR/<Operation>.xml is parsed as that
operation's reply (DIR/Error.xml as an error reply of status 404), and the
parsed result is checked against DIR/<Operation>.json: every key there must
be present with that value. Prints what differs and exits 1 on any failure.
"""
import json
import os
import sys

import botocore.parsers
import botocore.session


def contains(got, want, path):
    if isinstance(want, dict):
        if not isinstance(got, dict):
            return [f"{path}: not a structure: {got!r}"]
        errors = []
        for k, v in want.items():
            if k not in got:
                errors.append(f"{path}.{k}: missing in {sorted(got)}")
            else:
                errors.extend(contains(got[k], v, f"{path}.{k}"))
        return errors
    if isinstance(want, list):
        if not isinstance(got, list) or len(got) != len(want):
            return [f"{path}: {got!r} is not a list of {len(want)}"]
        return [e for i, (g, w) in enumerate(zip(got, want)) for e in contains(g, w, f"{path}[{i}]")]
    if want == "<time>":
        return [] if hasattr(got, "year") else [f"{path}: {got!r} is not a time"]
    return [] if got == want else [f"{path}: {got!r} != {want!r}"]


def main():
    folder = sys.argv[1]
    model = botocore.session.get_session().get_service_model("iam")
    parser = botocore.parsers.QueryParser()
    failures = []
    for name in sorted(os.listdir(folder)):
        if not name.endswith(".xml"):
            continue
        op = name[:-4]
        with open(os.path.join(folder, name), "rb") as f:
            body = f.read()
        with open(os.path.join(folder, op + ".json")) as f:
            want = json.load(f)
        if op == "Error":
            parsed = parser.parse({"body": body, "headers": {}, "status_code": 404}, None)
        else:
            parsed = parser.parse({"body": body, "headers": {}, "status_code": 200},
                                  model.operation_model(op).output_shape)
        failures.extend(f"{op}: {e}" for e in contains(parsed, want, ""))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
