# -*- coding: utf-8 -*-
# What the collection's modules share: finding tolvek-upgrade-cli and reading its JSON output.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json

CLI_NAME = "tolvek-upgrade-cli"


def find_cli(module):
    """The tolvek-upgrade-cli to run: the cli_path parameter, else the one on PATH."""
    path = module.params.get("cli_path")
    if path:
        return path
    return module.get_bin_path(CLI_NAME, required=True)


def json_lines(text):
    """Each line of the tool's standard output that is a JSON object, in order; others are skipped."""
    objects = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("{"):
            continue
        try:
            value = json.loads(line)
        except ValueError:
            continue
        if isinstance(value, dict):
            objects.append(value)
    return objects


def error_text(rc, stderr, fallback):
    """The tool's last word on standard error, without its name, or `fallback`."""
    lines = [line.strip() for line in (stderr or "").splitlines() if line.strip()]
    if not lines:
        return "%s (exit status %d)" % (fallback, rc)
    last = lines[-1]
    prefix = CLI_NAME + ": "
    return last[len(prefix):] if last.startswith(prefix) else last
