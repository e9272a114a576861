"""`othost validate --junit FILE` writes a JUnit XML report that a CI system
reads: parsed back here, with a passing and a failing library, and with a
library whose file name is not UTF-8 (a code-page letter), which a strict
XML reader must accept too."""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET
from pathlib import Path

othost, good, no_sleep = sys.argv[1:4]
with tempfile.TemporaryDirectory() as folder:
    report = Path(folder) / "report.xml"
    run = subprocess.run([othost, "validate", good, no_sleep, "--quick", "--seed", "5", "--skip", "stress",
                          "--junit", str(report)], capture_output=True, text=True)
    assert run.returncode == 1, run.stdout + run.stderr
    root = ET.parse(report).getroot()
    assert root.tag == "testsuites", root.tag
    suites = root.findall("testsuite")
    assert [s.get("name") for s in suites] == ["validate_good", "validate_no_sleep"], suites
    checks = 12  # every check but stress
    assert root.get("tests") == str(2 * checks) and root.get("failures") == "1", root.attrib
    for suite in suites:
        cases = suite.findall("testcase")
        assert len(cases) == checks and suite.get("tests") == str(checks), suite.attrib
        assert suite.find("properties/property[@name='seed']").get("value") == "5"
        for case in cases:
            assert float(case.get("time")) >= 0.0
    failures = root.findall(".//failure")
    assert len(failures) == 1, failures
    failed = [c for c in root.iter("testcase") if c.find("failure") is not None][0]
    assert (failed.get("classname"), failed.get("name")) == ("validate_no_sleep", "sleep"), failed.attrib
    assert "never asked to sleep" in failures[0].get("message"), failures[0].get("message")

    # A file name in a Windows code page: "caf\xe9" is not UTF-8. The report
    # carries the byte as an escape; expat (a strict reader) parses the file.
    odd = os.path.join(os.fsencode(folder), b"caf\xe9\x01.so")
    shutil.copy(os.fsencode(good), odd)
    run = subprocess.run([os.fsencode(othost), b"validate", odd, b"--quick", b"--seed", b"5", b"--only", b"loads,pins",
                          b"--junit", os.fsencode(str(report))], capture_output=True)
    assert run.returncode == 0, run.stdout + run.stderr
    raw = report.read_bytes()
    raw.decode("utf-8")  # valid UTF-8 throughout
    root = ET.fromstring(raw)
    suite = root.find("testsuite")
    assert suite.get("name") == "caf\\xE9\\x01", suite.get("name")
    assert [c.get("classname") for c in suite.findall("testcase")] == ["caf\\xE9\\x01"] * 2
print("junit report parsed:", 2 * checks, "test cases, 1 failure; a name that is not UTF-8 carried as escapes")
