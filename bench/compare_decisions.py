#!/usr/bin/env python3
"""Compares two decision files of veltrisko-bench ('1' blocked, '0' passed, one char per request).

  compare_decisions.py OURS THEIRS [--requests R.tsv.gz] [--show N]

Prints the agreement and both kinds of disagreement; with --requests, lists up to N requests
of each kind (url, source url, type).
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
    args = parser.parse_args()

    ours = read_decisions(args.ours)
    theirs = read_decisions(args.theirs)
    if len(ours) != len(theirs):
        sys.exit(f"compare_decisions: {len(ours)} decisions against {len(theirs)}")
    n = len(ours)
    extra = [i for i in range(n) if ours[i] == "1" and theirs[i] == "0"]
    missed = [i for i in range(n) if ours[i] == "0" and theirs[i] == "1"]
    agree = n - len(extra) - len(missed)
    result = {
        "requests": n,
        "agree_pct": round(100.0 * agree / n, 3) if n else 0.0,
        "ours_blocked": ours.count("1"),
        "theirs_blocked": theirs.count("1"),
        "we_block_they_pass": len(extra),
        "we_block_they_pass_pct": round(100.0 * len(extra) / n, 3) if n else 0.0,
        "we_pass_they_block": len(missed),
        "we_pass_they_block_pct": round(100.0 * len(missed) / n, 3) if n else 0.0,
    }
    if args.requests:
        with gzip.open(args.requests, "rt", encoding="utf-8") as f:
            lines = [line.rstrip("\n") for line in f]
        for title, rows in (("we block, they pass", extra), ("we pass, they block", missed)):
            print(f"# {title}: {len(rows)}")
            for i in rows[: args.show]:
                print(f"{i}\t{lines[i][:300]}")
    print("COMPARE " + json.dumps(result))


if __name__ == "__main__":
    main()
