#!/usr/bin/env python3
"""ansible-test sanity on the collection krenmar.tolvek (packaging/ansible/), each sanity test on its own.

Several sanity tests install their requirements (pylint, yamllint, voluptuous, ...) into a virtual
environment first, which needs a download; offline they cannot run. Those are listed as skipped, by
name, with the reason; every other test must pass.

Exit status 0 when every test that could run passed, 1 when one failed, 77 (skipped) when ansible-test
is missing or no test could run.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
# What ansible-test says when a test's requirements cannot be installed without the network.
NEEDS_DOWNLOAD = ("does not have pip available", "Download failed", "Could not fetch URL",
                  "Temporary failure in name resolution", "Name or service not known")


def ansible_test_python():
    """The Python version ansible-test itself runs on (its script's interpreter line): the one the tests
    that run per version are run on, rather than every version the machine may or may not have."""
    with open(shutil.which("ansible-test"), encoding="utf-8", errors="replace") as f:
        interpreter = f.readline()[2:].split()
    if interpreter and os.path.basename(interpreter[0]) == "env":
        interpreter = interpreter[1:]
    out = subprocess.run(interpreter + ["-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                         capture_output=True, text=True, check=True)
    return out.stdout.strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--collections", required=True, help="the folder holding ansible_collections/")
    args = parser.parse_args()
    if not shutil.which("ansible-test"):
        print("SKIP: ansible-test is not installed (Debian's ansible-core; scripts/setup installs it)")
        return SKIPPED

    with tempfile.TemporaryDirectory(prefix="tolvek-ansible-sanity-") as tmp:
        # ansible-test runs inside ansible_collections/NAMESPACE/NAME; a copy keeps the source tree clean.
        here = os.path.join(tmp, "ansible_collections", "krenmar", "tolvek")
        shutil.copytree(os.path.join(args.collections, "ansible_collections", "krenmar", "tolvek"), here,
                        ignore=shutil.ignore_patterns("__pycache__", "*.log"))
        env = dict(os.environ, HOME=os.path.join(tmp, "home"), ANSIBLE_HOME=os.path.join(tmp, "ansible-home"))
        os.makedirs(env["HOME"])
        listed = subprocess.run(["ansible-test", "sanity", "--list-tests"], cwd=here, env=env,
                                capture_output=True, text=True, timeout=120)
        tests = [t.strip() for t in listed.stdout.splitlines() if t.strip()]
        if listed.returncode != 0 or not tests:
            print(listed.stdout, listed.stderr)
            return 1
        python = ansible_test_python()
        passed, skipped, failed = [], [], []
        for test in tests:
            run = subprocess.run(["ansible-test", "sanity", "--local", "--color", "no", "--python", python,
                                  "--test", test],
                                 cwd=here, env=env, capture_output=True, text=True, timeout=300)
            text = run.stdout + run.stderr
            if run.returncode == 0:
                passed.append(test)
            elif any(marker in text for marker in NEEDS_DOWNLOAD):
                skipped.append(test)
            else:
                failed.append(test)
                print("FAILED: %s\n%s" % (test, text[-4000:]), flush=True)
        # The sanity test ansible-doc needs a download; ansible-doc itself does not: each module's
        # documentation must parse.
        for module in ("upgrade", "info"):
            doc = subprocess.run(["ansible-doc", "krenmar.tolvek." + module], env=dict(
                env, ANSIBLE_COLLECTIONS_PATH=tmp, ANSIBLE_COLLECTIONS_SCAN_SYS_PATH="False"),
                capture_output=True, text=True, timeout=120)
            if doc.returncode == 0 and "ERROR" not in doc.stderr:
                passed.append("ansible-doc(%s)" % module)
            else:
                failed.append("ansible-doc(%s)" % module)
                print("FAILED: ansible-doc krenmar.tolvek.%s\n%s" % (module, doc.stderr[-4000:]), flush=True)
    print("passed (%d): %s" % (len(passed), " ".join(passed)))
    print("skipped, their requirements need a download (%d): %s" % (len(skipped), " ".join(skipped) or "none"))
    if failed:
        print("failed (%d): %s" % (len(failed), " ".join(failed)))
        return 1
    return 0 if passed else SKIPPED


if __name__ == "__main__":
    sys.exit(main())
