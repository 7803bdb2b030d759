"""Which of the Windows stage's failed tests never began.

  wine_start_failures.py JUNIT

JUNIT is ctest's --output-junit file. Under wine a new process now and then
dies in wine's own start-up, before any of its code runs (the loader cannot
map what it needs: "failed to map the shared user data: c0000018"); a test
program that died so printed nothing of its own. Such tests are named, as a
ctest -R pattern on standard output, to be run once more. Any other failed
test is named on standard error and the exit status is 1: a test that began
and failed is a failure of the stage.
"""
import re
import sys
import xml.etree.ElementTree as ElementTree


def main(junit):
    never_began, failed = [], []
    for case in ElementTree.parse(junit).getroot().iter("testcase"):
        if case.get("status") != "fail":
            continue
        output = case.findtext("system-out") or ""
        name = case.get("name")
        # Every test program of the suite names its filter before anything else.
        (failed if "Google Test filter = " in output else never_began).append(name)
    for name in failed:
        print(f"[test-windows] {name} failed", file=sys.stderr)
    for name in never_began:
        print(f"[test-windows] {name} never began (wine did not start its program)", file=sys.stderr)
    if never_began:
        print("^(" + "|".join(re.escape(name) for name in never_began) + ")$")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
