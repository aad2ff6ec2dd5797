#!/usr/bin/env python3
"""The collection's vocabulary against the command line's: the checked-in
plugins/module_utils/tolvek_vocabulary.py is what tolvek-cli-tablegen makes from the option table and
the rollout's outcome list, and the upgrade module's parameters are options of `fleet` of the kind the
table gives (a bool a flag, anything else an option with an argument), documented, with every outcome
name in its return documentation. An option added to fleet fails here until the module offers it or
this test lists it as one the module leaves out.

Exit status 0 when every check holds, 1 otherwise.
"""

import argparse
import ast
import difflib
import importlib.util
import os
import re
import subprocess
import sys
import tempfile

# Options of fleet the module sets itself, from other parameters or always.
SET_BY_THE_MODULE = {"--json", "--log", "--remote", "--commit", "--rollback"}
# Options of fleet the module does not offer: the addresses are a parameter's list, and the module
# reads the events, not a bar, a text or the log level's default; taking unsigned files against the
# station's policy is for an engineer at the bench, not for a play.
LEFT_OUT = {"--addresses", "--quiet", "--help", "--version", "--log-level", "--allow-unsigned"}


def module_constants(path, *names):
    """The module-level literals `names` of a Python file, read without running it."""
    tree = ast.parse(open(path, encoding="utf-8").read(), path)
    found = {}
    for node in tree.body:
        if isinstance(node, ast.Assign) and len(node.targets) == 1 and isinstance(node.targets[0], ast.Name):
            if node.targets[0].id in names:
                found[node.targets[0].id] = ast.literal_eval(node.value)
    return [found.get(name) for name in names]


def load(path):
    found = importlib.util.spec_from_file_location("tolvek_vocabulary", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tablegen", required=True)
    parser.add_argument("--collection", required=True)
    args = parser.parse_args()
    failures = []

    checked_in = os.path.join(args.collection, "plugins/module_utils/tolvek_vocabulary.py")
    with tempfile.TemporaryDirectory() as tmp:
        made = os.path.join(tmp, "tolvek_vocabulary.py")
        subprocess.run([args.tablegen, "ansible", made], check=True)
        want, have = open(made).read(), open(checked_in).read()
    if want != have:
        diff = "".join(difflib.unified_diff(have.splitlines(True), want.splitlines(True), checked_in, "made"))
        failures.append("%s is not what the tables make; make it anew with `%s ansible %s`:\n%s"
                        % (checked_in, args.tablegen, checked_in, diff))
    vocabulary = load(checked_in)

    upgrade = os.path.join(args.collection, "plugins/modules/upgrade.py")
    arguments, options, documentation, returns = module_constants(
        upgrade, "ARGUMENT_SPEC", "FLEET_OPTIONS", "DOCUMENTATION", "RETURN")
    if not arguments or not options:
        failures.append("upgrade.py has no ARGUMENT_SPEC or FLEET_OPTIONS")
        arguments, options = arguments or {}, options or ()
    for name, option in options:
        if name not in arguments:
            failures.append("FLEET_OPTIONS names %s, which is no parameter" % name)
            continue
        if option not in vocabulary.OPTIONS:
            failures.append("%s becomes %s, which the command line does not have" % (name, option))
            continue
        if not vocabulary.goes_with(option, "fleet"):
            failures.append("%s becomes %s, which does not go with fleet" % (name, option))
        flag = not vocabulary.OPTIONS[option]["argument"]
        if flag != (arguments[name]["type"] == "bool"):
            failures.append("%s is of type %s, but %s %s" % (
                name, arguments[name]["type"], option, "is a flag" if flag else "takes an argument"))
    offered = {option for _, option in options}
    for option in vocabulary.OPTIONS:
        fleet = vocabulary.goes_with(option, "fleet") or vocabulary.goes_with(option, "fleet --remote")
        if fleet and option not in offered | SET_BY_THE_MODULE | LEFT_OUT:
            failures.append("fleet takes %s, which the upgrade module neither offers nor leaves out here" % option)

    # Each parameter documented, and nothing documented that is none.
    documented = set()
    if documentation:
        block = documentation.split("\noptions:\n", 1)[-1]
        block = re.split(r"\n\S", block, 1)[0]
        documented = set(re.findall(r"^  (\w+):$", block, re.M))
    if documented != set(arguments):
        failures.append("documented options %s differ from the module's parameters %s" % (sorted(documented), sorted(arguments)))
    for outcome in vocabulary.UNIT_OUTCOMES:
        if "C(%s)" % outcome not in (returns or ""):
            failures.append("the return documentation does not name the outcome %s" % outcome)

    for failure in failures:
        print("FAILED: " + failure, flush=True)
    if not failures:
        print("the collection's vocabulary is the command line's: %d options, %d outcomes"
              % (len(vocabulary.OPTIONS), len(vocabulary.UNIT_OUTCOMES)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
