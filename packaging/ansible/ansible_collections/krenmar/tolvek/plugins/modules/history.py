#!/usr/bin/python
# -*- coding: utf-8 -*-
# What was done to Tolvek units, from the station history, with tolvek-upgrade-cli history.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: history
short_description: Read what was done to Tolvek units from the station history
description:
  - Runs C(tolvek-upgrade-cli history --json) on the managed host with the filters given and returns
    the records, newest first. Every upgrade, dry run, backup, restore and settings restore of the
    station (each fleet unit and each C(krenmar.tolvek.upgrade) task too) appended one. Reads only.
  - A history that cannot be read fails the task.
version_added: "3.2.2"
author:
  - Krenmar tolvek-upgrade maintainers (@krenmar)
options:
  unit:
    description: The records of this unit, by its MAC address (C(00:11:22:33:44:55)) or device id, before or after each operation.
    type: str
  address:
    description: The records of this address, as it was given (C(tlmx://HOST:PORT), C(uart://COM3), ...).
    type: str
  since:
    description: The records from this time on, ISO 8601 (C(2027-01-01T08:00:00Z)); UTC unless it names a zone.
    type: str
  operation:
    description: The records of this operation.
    type: str
    choices: [upgrade, secure-upgrade, remote-upgrade, dry-run, backup, restore, restore-settings, commit, roll-back]
  history:
    description:
      - The history to read instead of the station file's; a SQLite file on the managed host or
        C(postgresql://USER@HOST[:PORT]/DATABASE) (the password from the user's C(~/.pgpass), never in the URL).
    type: str
  station_config:
    description:
      - The station file on the managed host (it names the history); without it,
        C(/etc/tolvek-upgrade/station.conf) when there is one.
    type: path
  cli_path:
    description: The C(tolvek-upgrade-cli) to run; by default the one on the managed host's C(PATH).
    type: path
seealso:
  - module: krenmar.tolvek.upgrade
  - module: krenmar.tolvek.info
"""

EXAMPLES = r"""
- name: What was done to the unit
  krenmar.tolvek.history:
    unit: "00:66:00:ca:00:01"
  register: unit

- name: Its last upgrade's outcome
  ansible.builtin.debug:
    msg: "{{ (unit.records | selectattr('operation', 'equalto', 'upgrade') | first).outcome }}"
"""

RETURN = r"""
records:
  description: The records, newest first, as C(tolvek-upgrade-cli history --json) prints them.
  returned: success
  type: list
  elements: dict
  contains:
    time:
      description: When the operation ended, UTC, ISO 8601 with milliseconds.
      type: str
    station:
      description: The station that ran it.
      type: str
    address:
      description: The unit's address.
      type: str
    unit:
      description: The unit's C(system_type), C(device_id) and C(mac); C(before) and C(after) where the operation changed them.
      type: dict
    operation:
      description: What was done (C(upgrade), C(dry-run), C(backup), ...).
      type: str
    bundle_sha256:
      description: The SHA-256 of the firmware file; empty when there was none.
      type: str
    images:
      description: The firmware file's images for the unit, each with C(name), C(type), C(medium), C(version) and C(sha256).
      type: list
      elements: dict
    outcome:
      description: How it ended (C(done), C(current), C(failed), C(stopped), C(committed), C(rolled_back)).
      type: str
    changed:
      description: Whether the operation began writing to the unit.
      type: bool
    reason:
      description: Why it failed; empty otherwise.
      type: str
    retries:
      description: Requests sent again.
      type: int
    duration_s:
      description: How long it took, in seconds.
      type: float
    log:
      description: The log file of the run.
      type: str
    backup:
      description: The backup or settings copy the run wrote; empty when none.
      type: str
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
"""

import json
import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_cli import error_text, find_cli

# The parameters that are options of `tolvek-upgrade-cli history`.
HISTORY_OPTIONS = (
    ("unit", "--unit"),
    ("address", "--address"),
    ("since", "--since"),
    ("operation", "--operation"),
    ("history", "--history"),
    ("station_config", "--station-config"),
)


def main():
    module = AnsibleModule(
        argument_spec=dict(
            unit=dict(type="str"),
            address=dict(type="str"),
            since=dict(type="str"),
            operation=dict(type="str", choices=["upgrade", "secure-upgrade", "remote-upgrade", "dry-run", "backup",
                                                "restore", "restore-settings", "commit", "roll-back"]),
            history=dict(type="str"),
            station_config=dict(type="path"),
            cli_path=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    cmd = [find_cli(module), "history", "--json", "--log", os.devnull]
    for name, option in HISTORY_OPTIONS:
        if module.params[name]:
            cmd += [option, module.params[name]]
    rc, out, err = module.run_command(cmd)
    records = None
    if rc == 0:
        try:
            records = json.loads(out.strip() or "null")
        except ValueError:
            records = None
    if not isinstance(records, list):
        module.fail_json(msg=error_text(rc, err, "tolvek-upgrade-cli history failed"), rc=rc, cmd=cmd)
    module.exit_json(changed=False, records=records, cmd=cmd)


if __name__ == "__main__":
    main()
