# -*- coding: utf-8 -*-
# The command line's vocabulary, as the collection's modules use it: the outcome names of a
# unit and the options with the commands each goes with. Made by tolvek-cli-tablegen from the
# option table (cli/clioptions.cpp) and the rollout's outcome list (rollout/unitoutcome.cpp):
# do not edit. The test ansible_vocabulary fails when this file differs from what they make;
# `build/cli/tolvek-cli-tablegen ansible FILE` makes it anew.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

# Each outcome a unit of a fleet ends with: whether it counts as a success, and what it means.
UNIT_OUTCOMES = {
    "done": {"succeeded": True, "meaning": "the unit's run ended done: the device confirmed everything written"},
    "current": {"succeeded": True, "meaning": "the unit already held the firmware; nothing was written"},
    "skipped": {"succeeded": True, "meaning": "the journal records this unit (the same identity) done or current for this firmware file; it was identified, nothing was written"},
    "failed": {"succeeded": False, "meaning": "the unit's run failed, took too long or crashed; the reason says why"},
    "stopped": {"succeeded": False, "meaning": "an interrupt stopped the unit, or came before it started; the reason says what it holds"},
    "not_started": {"succeeded": False, "meaning": "the rollout was halted (a canary unit or the failure limit) before the unit started"},
}

SUCCEEDED_OUTCOMES = tuple(name for name, outcome in UNIT_OUTCOMES.items() if outcome["succeeded"])

# Each option of tolvek-upgrade-cli: its argument ("" for a flag) and the commands it goes with
# ("fleet" uploads to bootloaders, "fleet --remote" upgrades running devices).
OPTIONS = {
    "--log": {"argument": "FILE", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--log-level": {"argument": "LEVEL", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--station-config": {"argument": "FILE", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--quiet": {"argument": "", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--json": {"argument": "", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--help": {"argument": "", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--version": {"argument": "", "commands": ("list", "inspect", "info", "upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "sign", "history")},
    "--verify": {"argument": "", "commands": ("upload", "fleet")},
    "--dry-run": {"argument": "", "commands": ("upload", "restore", "restore-settings")},
    "--skip-current": {"argument": "", "commands": ("upload", "fleet")},
    "--backup": {"argument": "DIR", "commands": ("upload", "fleet")},
    "--force": {"argument": "", "commands": ("restore", "restore-settings")},
    "--partial": {"argument": "", "commands": ("backup",)},
    "--single-read": {"argument": "", "commands": ("upload", "backup", "fleet")},
    "--allow-older": {"argument": "", "commands": ("upload", "fleet")},
    "--retries": {"argument": "N", "commands": ("info", "upload", "backup", "restore", "restore-settings", "fleet")},
    "--max-speed": {"argument": "RATE", "commands": ("info", "upload", "backup", "restore", "restore-settings", "fleet")},
    "--no-settings-copy": {"argument": "", "commands": ("upload",)},
    "--commit": {"argument": "", "commands": ("remote", "fleet --remote")},
    "--rollback": {"argument": "", "commands": ("remote", "fleet --remote")},
    "--remote": {"argument": "", "commands": ("fleet", "fleet --remote")},
    "--addresses": {"argument": "FILE", "commands": ("fleet", "fleet --remote")},
    "--jobs": {"argument": "N", "commands": ("fleet", "fleet --remote")},
    "--timeout": {"argument": "SECONDS", "commands": ("fleet", "fleet --remote")},
    "--log-dir": {"argument": "DIR", "commands": ("fleet", "fleet --remote")},
    "--journal": {"argument": "FILE", "commands": ("fleet", "fleet --remote")},
    "--canary": {"argument": "N", "commands": ("fleet", "fleet --remote")},
    "--max-failures": {"argument": "K|P%", "commands": ("fleet", "fleet --remote")},
    "--report": {"argument": "FILE.csv", "commands": ("fleet", "fleet --remote")},
    "--require-signature": {"argument": "", "commands": ("inspect", "upload", "restore", "remote", "fleet", "fleet --remote")},
    "--allow-unsigned": {"argument": "", "commands": ("inspect", "upload", "restore", "remote", "fleet", "fleet --remote")},
    "--key": {"argument": "KEY.pem", "commands": ("sign",)},
    "--cert": {"argument": "CERT.pem", "commands": ("sign",)},
    "--history": {"argument": "LOCATION", "commands": ("upload", "backup", "restore", "restore-settings", "remote", "fleet", "fleet --remote", "history")},
    "--unit": {"argument": "MAC|DEVICE_ID", "commands": ("history",)},
    "--address": {"argument": "ADDRESS", "commands": ("history",)},
    "--since": {"argument": "ISO-TIME", "commands": ("history",)},
    "--operation": {"argument": "NAME", "commands": ("history",)},
    "--csv": {"argument": "", "commands": ("history",)},
}


def goes_with(option, command):
    """Whether tolvek-upgrade-cli takes `option` ("--verify") with `command` ("fleet --remote")."""
    return command in OPTIONS[option]["commands"]
