"""Prints 'passed failed skipped' for a ctest JUnit file; with --failures, what each failed test
printed around its failures instead (the CI keeps only the end of a run's output)."""
import re
import sys
import xml.etree.ElementTree as ET

FAILURE = re.compile(r"Failure|FAILED|Timeout|AddressSanitizer|UndefinedBehavior|runtime error")


def excerpt(text, context=6, limit=60):
    lines = text.splitlines()
    keep = set()
    for i, line in enumerate(lines):
        if FAILURE.search(line):
            keep.update(range(max(0, i - 1), min(len(lines), i + context)))
    keep.update(range(max(0, len(lines) - 8), len(lines)))
    picked = [lines[i] for i in sorted(keep)]
    return picked[-limit:]


def failed(case):
    return (case.find("failure") is not None or case.find("error") is not None
            or case.get("status", "") == "fail")


def main():
    root = ET.parse(sys.argv[1]).getroot()
    if "--failures" in sys.argv[2:]:
        for case in root.iter("testcase"):
            if failed(case):
                out = case.find("system-out")
                text = out.text if out is not None and out.text else ""
                print(f"--- {case.get('name')}")
                for line in excerpt(text):
                    print(f"    {line[:300]}")
        return
    passed = failures = skipped = 0
    for case in root.iter("testcase"):
        status = case.get("status", "")
        if case.find("skipped") is not None or status in ("notrun", "disabled"):
            skipped += 1
        elif failed(case):
            failures += 1
        else:
            passed += 1
    print(passed, failures, skipped)


main()
