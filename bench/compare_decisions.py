#!/usr/bin/env python3
"""Compares two decision files of veltrisko-bench ('1' blocked, '0' passed, one char per request).

  compare_decisions.py OURS THEIRS [--requests R.tsv.gz] [--show N] [--skip-type TYPE]...

Prints the agreement and both kinds of disagreement; with --requests, lists up to N requests
of each kind (url, source url, type), counts both kinds by request type and by the kind of source
(an http(s) page, or none: empty, about:blank, blob:), and --skip-type leaves requests of that
type out of the figures (for example "document", whose lines mix top-level pages and frames).
"""
import argparse
import gzip
import json
import sys


def read_decisions(path):
    with open(path, encoding="ascii") as f:
        text = f.read().strip()
    bad = set(text) - {"0", "1"}
    if bad:
        sys.exit(f"compare_decisions: {path}: unexpected characters {sorted(bad)}")
    return text


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("ours")
    parser.add_argument("theirs")
    parser.add_argument("--requests")
    parser.add_argument("--show", type=int, default=20)
    parser.add_argument("--skip-type", action="append", default=[])
    args = parser.parse_args()
    if args.skip_type and not args.requests:
        sys.exit("compare_decisions: --skip-type needs --requests")

    ours = read_decisions(args.ours)
    theirs = read_decisions(args.theirs)
    if len(ours) != len(theirs):
        sys.exit(f"compare_decisions: {len(ours)} decisions against {len(theirs)}")
    lines = []
    if args.requests:
        with gzip.open(args.requests, "rt", encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f]
        if len(lines) != len(ours):
            sys.exit(f"compare_decisions: {len(lines)} requests against {len(ours)} decisions")
    kept = [i for i in range(len(ours))
            if not args.skip_type or lines[i].split("\t")[2] not in args.skip_type]
    n = len(kept)
    extra = [i for i in kept if ours[i] == "1" and theirs[i] == "0"]
    missed = [i for i in kept if ours[i] == "0" and theirs[i] == "1"]
    agree = n - len(extra) - len(missed)
    result = {
        "requests": n,
        "agree_pct": round(100.0 * agree / n, 3) if n else 0.0,
        "ours_blocked": sum(1 for i in kept if ours[i] == "1"),
        "theirs_blocked": sum(1 for i in kept if theirs[i] == "1"),
        "we_block_they_pass": len(extra),
        "we_block_they_pass_pct": round(100.0 * len(extra) / n, 3) if n else 0.0,
        "we_pass_they_block": len(missed),
        "we_pass_they_block_pct": round(100.0 * len(missed) / n, 3) if n else 0.0,
    }
    if args.requests:
        by = {}
        for kind, rows in (("we_block_they_pass", extra), ("we_pass_they_block", missed)):
            for i in rows:
                _, source, rtype = lines[i].split("\t")
                page = "page" if source.startswith(("http://", "https://")) else "no page"
                for key in ("type " + rtype, "source " + page):
                    by.setdefault(key, {"we_block_they_pass": 0, "we_pass_they_block": 0})
                    by[key][kind] += 1
        result["by"] = dict(sorted(by.items()))
    if args.requests and args.show > 0:
        for title, rows in (("we block, they pass", extra), ("we pass, they block", missed)):
            print(f"# {title}: {len(rows)}")
            for i in rows[: args.show]:
                print(f"{i}\t{lines[i][:300]}")
    print("COMPARE " + json.dumps(result))


if __name__ == "__main__":
    main()
