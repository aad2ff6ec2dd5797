#!/usr/bin/python
# -*- coding: utf-8 -*-
# Upgrades the firmware of the Tolvek units a managed host reaches, with tolvek-upgrade-cli fleet.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: upgrade
short_description: Upgrade the firmware of Tolvek units reached from the managed host
description:
  - Runs C(tolvek-upgrade-cli fleet) on the managed host, which upgrades each unit by a process of its
    own, at most I(jobs) at a time, and reports each unit's end.
  - Idempotent for bootloader upgrades. With I(skip_current) (the default) the tool compares each unit
    with the firmware file first (each image's stored name, size and bytes read back, and the settings
    values the file sets) and writes nothing to a unit that already holds it. The task reports
    C(changed) only when a unit was written to.
  - In check mode each unit is planned with C(tolvek-upgrade-cli upload --dry-run --skip-current),
    which reads the unit and writes nothing; C(changed) says whether a unit would be written. A remote
    upgrade cannot be planned; check mode then reports C(changed) without reaching the units.
  - The task fails when a unit did not end done or current; C(msg) names each such unit with the
    reason the tool gave.
version_added: "3.2.2"
author:
  - Krenmar tolvek-upgrade maintainers (@krenmar)
options:
  address:
    description:
      - The unit's address, or a list of them, as C(tolvek-upgrade-cli) takes them
        (C(tlmx://HOST:PORT), C(uart://COM3), C(ftdi://SERIAL), C(usb://VENDOR:PRODUCT:N); with
        I(remote), C(HOST[:PORT])).
    type: list
    elements: str
    required: true
    aliases: [addresses]
  firmware:
    description: The C(.fw) firmware file on the managed host.
    type: path
    required: true
  verify:
    description: Read every written file back and compare it with the firmware file (bootloader upgrades only).
    type: bool
    default: false
  skip_current:
    description:
      - Write nothing to a unit that already holds the firmware (outcome C(current)). Not for remote
        upgrades, whose running device cannot read its files back.
    type: bool
    default: true
  backup_dir:
    description: Passed as C(--backup DIR). Keep a copy of what each unit holds in this folder before it is written.
    type: path
  remote:
    description: Remote upgrades of running devices (I(address) is C(HOST[:PORT])) instead of bootloader uploads.
    type: bool
    default: false
  commit:
    description: With I(remote), keep the new firmware (C(--commit)); C(false) rolls it back (C(--rollback)).
    type: bool
    default: true
  jobs:
    description: Units upgraded at a time.
    type: int
    default: 4
  timeout:
    description: Seconds after which a unit that has not ended is stopped and counts as failed (the tool's default is 1800).
    type: int
  log_dir:
    description:
      - Folder of each unit's log (C(ADDRESS.log)) and of the fleet's own (C(fleet.log)); the copy of
        each unit's settings is kept there too.
    type: path
    default: ~/tolvek-upgrade-logs
  journal:
    description: A journal file; a run with the same journal and firmware file skips the units it has done.
    type: path
  report:
    description: Write a CSV row per unit to this file.
    type: path
  canary:
    description: Upgrade this many units first; the rest only when all of them ended done.
    type: int
  max_failures:
    description: Start no new unit once this many units (C(K)) or this share of them (C(P%)) failed.
    type: str
  retries:
    description:
      - How often a request that is safe to repeat is sent again when its answer comes damaged or late
        (the tool's default is 3; C(0) waits the whole 50 s once).
    type: int
  max_speed:
    description: The highest bit rate a serial line is switched to (bit/s; by default the device's last).
    type: int
  cli_path:
    description: The C(tolvek-upgrade-cli) to run; by default the one on the managed host's C(PATH).
    type: path
notes:
  - Needs C(tolvek-upgrade-cli) on the managed host (the C(tolvek-upgrade) package installs it, and
    this collection under C(/usr/share/ansible/collections)).
  - A play that upgrades one site at a time sets C(serial) and C(max_fail_percentage); see the
    collection's C(playbooks/rollout.yml).
seealso:
  - module: krenmar.tolvek.info
"""

EXAMPLES = r"""
- name: Upgrade the station's units, writing only those that do not hold the firmware yet
  krenmar.tolvek.upgrade:
    address: "{{ tolvek_units }}"
    firmware: /srv/firmware/release-7.fw
    verify: true
    jobs: 8
    log_dir: /var/log/tolvek-upgrade
  register: upgrade

- name: Remote upgrade of running devices, keeping the new firmware
  krenmar.tolvek.upgrade:
    address: [10.0.4.17, "10.0.4.18:5513"]
    firmware: /srv/firmware/release-7.fw
    remote: true
    commit: true
"""

RETURN = r"""
units:
  description:
    - One entry per unit, in the order given. Outside check mode as the tool's summary has it, with
      C(address), C(outcome) (C(done), C(current), C(skipped), C(failed), C(stopped), C(not_started)),
      C(reason), C(changed), C(images_written), C(duration_s), and the unit's identity C(before) and
      C(after) (C(system_type), C(device_id), C(mac)).
    - In check mode C(address), C(outcome) (C(would_change), C(current) or C(failed)) and C(reason).
  returned: always
  type: list
  elements: dict
  sample:
    - address: tlmx://10.0.4.17:5513
      outcome: done
      reason: ""
      changed: true
      images_written: 2
      duration_s: 41.3
      before: {system_type: "202/0", mac: "00:66:00:ca:00:01"}
      after: {system_type: "202/0", mac: "00:66:00:ca:00:01"}
summary:
  description: The tool's closing summary event (C(done), C(current), C(skipped), C(failed), C(stopped), C(not_started), C(exit)).
  returned: outside check mode, when the tool got as far
  type: dict
rc:
  description: The tool's exit status (0 every unit done or current, 1 a unit failed, 2 usage error, 130 interrupted).
  returned: outside check mode
  type: int
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
msg:
  description: On failure, each unit that failed with its reason, or the tool's error.
  returned: failure
  type: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_cli import error_text, find_cli, json_lines
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_vocabulary import (
    OPTIONS, SUCCEEDED_OUTCOMES, goes_with)

ARGUMENT_SPEC = {
    "address": {"type": "list", "elements": "str", "required": True, "aliases": ["addresses"]},
    "firmware": {"type": "path", "required": True},
    "verify": {"type": "bool", "default": False},
    "skip_current": {"type": "bool", "default": True},
    "backup_dir": {"type": "path"},
    "remote": {"type": "bool", "default": False},
    "commit": {"type": "bool", "default": True},
    "jobs": {"type": "int", "default": 4},
    "timeout": {"type": "int"},
    "log_dir": {"type": "path", "default": "~/tolvek-upgrade-logs"},
    "journal": {"type": "path"},
    "report": {"type": "path"},
    "canary": {"type": "int"},
    "max_failures": {"type": "str"},
    "retries": {"type": "int"},
    "max_speed": {"type": "int"},
    "cli_path": {"type": "path"},
}

# The parameters that are options of `tolvek-upgrade-cli fleet` as they stand (a flag when true, else
# the option and the value); a test checks them against the command line's option table.
FLEET_OPTIONS = (
    ("verify", "--verify"),
    ("skip_current", "--skip-current"),
    ("backup_dir", "--backup"),
    ("jobs", "--jobs"),
    ("log_dir", "--log-dir"),
    ("journal", "--journal"),
    ("report", "--report"),
    ("max_failures", "--max-failures"),
    ("timeout", "--timeout"),
    ("canary", "--canary"),
    ("retries", "--retries"),
    ("max_speed", "--max-speed"),
)


def plan(module, cli):
    """Check mode: each unit's dry run. Reads the units, writes nothing."""
    units, failures, cmds = [], [], []
    for address in module.params["address"]:
        cmd = [cli, "upload", address, module.params["firmware"], "--dry-run", "--json",
               "--log", os.path.join(module.params["log_dir"], "check.log")]
        if module.params["skip_current"]:
            cmd.append("--skip-current")
        cmds.append(cmd)
        rc, out, err = module.run_command(cmd)
        docs = json_lines(out)
        doc = docs[-1] if docs else {}
        if rc != 0:
            reason = doc.get("reason") or error_text(rc, err, "the dry run failed")
            units.append({"address": address, "outcome": "failed", "reason": reason})
            failures.append("%s: %s" % (address, reason))
        else:
            current = bool(doc.get("current"))
            units.append({"address": address, "outcome": "current" if current else "would_change", "reason": ""})
    return units, failures, cmds


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        supports_check_mode=True,
    )
    p = module.params
    if not p["address"]:
        module.fail_json(msg="address names no unit")
    cli = find_cli(module)
    try:
        os.makedirs(p["log_dir"], exist_ok=True)
    except OSError as e:
        module.fail_json(msg="cannot make the log folder %s: %s" % (p["log_dir"], e))
    command = "fleet --remote" if p["remote"] else "fleet"
    # Whether a unit can be compared first is the command line's rule (a running device cannot read
    # its files back), as its option table says it.
    skip_current = p["skip_current"] and goes_with("--skip-current", command)

    if module.check_mode:
        if p["remote"]:
            units = [{"address": a, "outcome": "would_change", "reason": ""} for a in p["address"]]
            module.exit_json(changed=True, units=units, cmd=[],
                             msg="a remote upgrade cannot be planned; nothing was sent to the units")
        p["skip_current"] = skip_current
        units, failures, cmds = plan(module, cli)
        result = dict(units=units, cmd=cmds[-1] if cmds else [],
                      changed=any(u["outcome"] == "would_change" for u in units))
        if failures:
            module.fail_json(msg="%d of %d units would fail: %s" % (len(failures), len(units), "; ".join(failures)),
                             **result)
        module.exit_json(**result)

    cmd = [cli, "fleet", p["firmware"]] + p["address"] + [
        "--json", "--log", os.path.join(p["log_dir"], "fleet.log")]
    if p["remote"]:
        cmd += ["--remote", "--commit" if p["commit"] else "--rollback"]
    p["skip_current"] = skip_current
    for name, option in FLEET_OPTIONS:
        value = p[name]
        if value is None or value is False:
            continue
        cmd += [option] if not OPTIONS[option]["argument"] else [option, str(value)]

    rc, out, err = module.run_command(cmd)
    events = json_lines(out)
    summary = next((e for e in reversed(events) if e.get("event") == "summary"), None)
    units = summary.get("units", []) if summary else []
    changed = any(e.get("event") == "end" and e.get("address") and e.get("changed") for e in events)
    result = dict(changed=changed, rc=rc, cmd=cmd, units=units, summary=summary or {})
    if summary is None:
        module.fail_json(msg=error_text(rc, err, "tolvek-upgrade-cli fleet ended without a summary"), **result)
    if rc != 0:
        bad = ["%s: %s" % (u.get("address"), u.get("reason") or u.get("outcome")) for u in units
               if u.get("outcome") not in SUCCEEDED_OUTCOMES]
        module.fail_json(msg="%d of %d units did not end done: %s" % (len(bad), len(units), "; ".join(bad)),
                         **result)
    module.exit_json(**result)


if __name__ == "__main__":
    main()
