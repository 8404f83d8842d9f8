#!/usr/bin/env python3
"""Reads back what qelm-spool-check wrote, with real parsers, and prints it
in one plain form for the tests to compare.

  check_output.py json FILE     JSON Lines: one line per letter,
                                "path outcome reason,reason size", then
                                "summary key=value ..." (sorted keys)
  check_output.py metrics FILE  the Prometheus text format, parsed strictly:
                                "name value" per sample

Anything that does not parse ends with exit status 1 and the reason on
standard error.
"""
import json
import math
import re
import sys

METRIC_NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*\Z")


def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)


def read_json(path):
    with open(path, "rb") as stream:
        data = stream.read()
    if not data.endswith(b"\n"):
        fail("the last line has no line break")
    lines = data.decode("utf-8", errors="strict").split("\n")[:-1]
    summaries = 0
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line)
        except json.JSONDecodeError as error:
            fail(f"line {number}: {error}")
        if not isinstance(value, dict):
            fail(f"line {number}: not an object")
        if value.get("summary") is True:
            summaries += 1
            if number != len(lines):
                fail("the summary is not the last line")
            items = " ".join(f"{key}={value[key]}" for key in sorted(value)
                             if key not in ("summary", "duration_seconds", "time"))
            if not isinstance(value["duration_seconds"], float) or not isinstance(value["time"], int):
                fail("duration or time of the wrong type")
            print("summary " + items)
            continue
        for key in ("path", "outcome", "reasons", "size"):
            if key not in value:
                fail(f"line {number}: no {key}")
        print(f'{value["path"]} {value["outcome"]} {",".join(value["reasons"]) or "-"} {value["size"]}')
    if summaries != 1:
        fail(f"{summaries} summaries")


def read_metrics(path):
    with open(path, "rb") as stream:
        text = stream.read().decode("utf-8", errors="strict")
    if not text.endswith("\n"):
        fail("the last line has no line break")
    helped, typed, seen = set(), {}, set()
    for number, line in enumerate(text.split("\n")[:-1], 1):
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) < 4 or parts[1] not in ("HELP", "TYPE") or not METRIC_NAME.match(parts[2]):
                fail(f"line {number}: bad comment {line!r}")
            if parts[1] == "HELP":
                helped.add(parts[2])
            elif parts[3] not in ("counter", "gauge", "histogram", "summary", "untyped"):
                fail(f"line {number}: bad type {parts[3]!r}")
            else:
                if parts[2] in typed:
                    fail(f"line {number}: {parts[2]} typed twice")
                typed[parts[2]] = parts[3]
            continue
        parts = line.split(" ")
        if len(parts) != 2 or not METRIC_NAME.match(parts[0]):
            fail(f"line {number}: bad sample {line!r}")
        name, value = parts
        if name in seen:
            fail(f"line {number}: {name} given twice")
        if name not in typed or name not in helped:
            fail(f"line {number}: {name} without HELP and TYPE before it")
        number_value = float(value)
        if math.isnan(number_value):
            fail(f"line {number}: not a number")
        seen.add(name)
        print(f"{name} {value}")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("json", "metrics"):
        fail(__doc__)
    (read_json if sys.argv[1] == "json" else read_metrics)(sys.argv[2])
