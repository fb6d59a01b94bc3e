"""Every test is named "<suite>.<name>" with <suite> among its labels, with
neither a blank nor a '#' in the name, and no two tests share a name: so that
`ctest -L <suite>` runs one suite, `ctest -R '^<name>$'` one test, and the
names are the same after every configure.

    test_names.py --ctest <ctest> --build-dir <build tree>
"""

import argparse
import json
import re
import subprocess
import sys


def tests(ctest, build_dir, *args):
    out = subprocess.run([ctest, "--test-dir", build_dir, "--show-only=json-v1", *args],
                         check=True, capture_output=True, text=True).stdout
    for test in json.loads(out)["tests"]:
        labels = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = prop["value"]
        yield test["name"], labels


def faults(named):
    seen = set()
    for name, labels in named:
        if not re.fullmatch(r"[^\s#]+", name):
            yield "%r: a blank or '#' in the name" % name
        suite = name.split(".", 1)[0]
        if "." not in name or suite not in labels:
            yield "%r: no label of its suite %r (labels %s)" % (name, suite, labels)
        if name in seen:
            yield "%r: two tests of this name" % name
        seen.add(name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ctest", required=True)
    ap.add_argument("--build-dir", required=True)
    args = ap.parse_args()
    found = []
    # The bounded fuzzer runs exist only in the fuzz configuration.
    for config in ([], ["-C", "fuzz"]):
        named = list(tests(args.ctest, args.build_dir, *config))
        found += ["%s%s" % (" ".join(config) + ": " if config else "", f) for f in faults(named)]
    for f in found:
        print(f)
    print("%d tests named wrongly" % len(found) if found else "every name is stable and prefixed")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
