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
    which reads the unit and writes nothing; C(changed) says whether a unit would be written. Check mode
    creates nothing on the managed host, not even I(log_dir); each unit's dry-run log is returned in
    its entry of C(units) instead. A remote upgrade cannot be planned; check mode then reports
    C(changed) without reaching the units.
  - With I(backup_dir) and I(skip_current), only the units that will be written are backed up; a unit
    that already holds the firmware is left alone, backup included.
  - Supports diff mode (C(--diff)). For each unit it shows its identity before and after (system type,
    device id, MAC address, as the tool's events report them) and the images the firmware file brings
    with their versions; in check mode, which file each image would replace.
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
  allow_older:
    description:
      - Write an image even when the station history records a newer version on its medium
        (C(--allow-older)); otherwise such a unit fails before anything is written to it. Bootloader
        upgrades only.
    type: bool
    default: false
  backup_dir:
    description: Passed as C(--backup DIR). Keep a copy of what each unit holds in this folder before it is written.
    type: path
  single_read:
    description:
      - With I(backup_dir), read the files whose format carries no check of its own once, not twice
        and compared (faster; a damaged answer the packet checksum cannot see may then reach the backup).
    type: bool
    default: false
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
  station_config:
    description:
      - The station file on the managed host (its name, history, state folder and trust); without it,
        C(/etc/tolvek-upgrade/station.conf) when there is one.
    type: path
  require_signature:
    description:
      - Refuse a firmware file that is not signed (C(FILE.fw.sig) beside it), as the station file's
        C(require-signature=true) does. A signature that does not verify is refused always.
    type: bool
    default: false
  history:
    description:
      - The station history each unit's record goes to, instead of the station file's; a SQLite file
        on the managed host or C(postgresql://USER@HOST[:PORT]/DATABASE) (the password from the
        user's C(~/.pgpass), never in the URL).
    type: str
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
  - A play's C(serial) counts managed hosts, and each managed host is one station with its own units.
    So a C(serial) of 1 upgrades one station at a time (all of that station's units, I(jobs) at a
    time), not one site. With a C(max_fail_percentage) of 0 a failed station stops the play before the
    next batch; see the collection's C(playbooks/rollout.yml).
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
    - In check mode C(address), C(outcome) (C(would_change), C(current) or C(failed)), C(reason), and
      C(log), the unit's dry-run log (at the info level) as a list of lines.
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
diff:
  description:
    - In diff mode, one entry per unit, named by C(before_header) and C(after_header). C(identity) is
      the unit's C(system_type), C(device_id) and C(mac) as far as the tool reported them; C(images)
      lists each image as C(NAME (version V)) after a unit was written, or in check mode the file it
      would replace before and the image after.
  returned: diff mode
  type: list
  elements: dict
msg:
  description: On failure, each unit that failed with its reason, or the tool's error (naming the firmware file when it is the file that did not open).
  returned: failure
  type: str
"""

import os
import shutil
import tempfile

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_cli import error_text, find_cli, json_lines
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_vocabulary import (
    OPTIONS, SUCCEEDED_OUTCOMES, goes_with)

ARGUMENT_SPEC = {
    "address": {"type": "list", "elements": "str", "required": True, "aliases": ["addresses"]},
    "firmware": {"type": "path", "required": True},
    "verify": {"type": "bool", "default": False},
    "skip_current": {"type": "bool", "default": True},
    "allow_older": {"type": "bool", "default": False},
    "backup_dir": {"type": "path"},
    "single_read": {"type": "bool", "default": False},
    "remote": {"type": "bool", "default": False},
    "commit": {"type": "bool", "default": True},
    "jobs": {"type": "int", "default": 4},
    "timeout": {"type": "int"},
    "log_dir": {"type": "path", "default": "~/tolvek-upgrade-logs"},
    "journal": {"type": "path"},
    "report": {"type": "path"},
    "station_config": {"type": "path"},
    "require_signature": {"type": "bool", "default": False},
    "history": {"type": "str"},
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
    ("allow_older", "--allow-older"),
    ("backup_dir", "--backup"),
    ("single_read", "--single-read"),
    ("jobs", "--jobs"),
    ("log_dir", "--log-dir"),
    ("journal", "--journal"),
    ("report", "--report"),
    ("station_config", "--station-config"),
    ("require_signature", "--require-signature"),
    ("history", "--history"),
    ("max_failures", "--max-failures"),
    ("timeout", "--timeout"),
    ("canary", "--canary"),
    ("retries", "--retries"),
    ("max_speed", "--max-speed"),
)


def read_lines(path):
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def plan(module, cli):
    """Check mode: each unit's dry run. Reads the units, writes nothing; each unit's log is kept in a
    private temporary folder, returned with the unit, and the folder removed."""
    units, failures, cmds, plans = [], [], [], []
    scratch = tempfile.mkdtemp(prefix="tolvek-check-")
    try:
        for number, address in enumerate(module.params["address"]):
            log = os.path.join(scratch, "unit-%d.log" % number)
            cmd = [cli, "upload", address, module.params["firmware"], "--dry-run", "--json",
                   "--log", log, "--log-level", "info"]
            if module.params["skip_current"]:
                cmd.append("--skip-current")
            if module.params["allow_older"]:
                cmd.append("--allow-older")
            if module.params["station_config"]:
                cmd += ["--station-config", module.params["station_config"]]
            if module.params["require_signature"]:
                cmd.append("--require-signature")
            if module.params["history"]:
                cmd += ["--history", module.params["history"]]
            cmds.append(cmd)
            rc, out, err = module.run_command(cmd)
            docs = [d for d in json_lines(out) if d.get("document") == "upload_plan"]
            doc = docs[-1] if docs else {}
            plans.append(doc)
            if rc != 0:
                reason = doc.get("reason") or error_text(rc, err, "the dry run failed")
                entry = {"address": address, "outcome": "failed", "reason": reason}
                failures.append("%s: %s" % (address, reason))
            else:
                current = bool(doc.get("current"))
                entry = {"address": address, "outcome": "current" if current else "would_change", "reason": ""}
            entry["log"] = read_lines(log)
            units.append(entry)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)
    return units, failures, cmds, plans


def firmware_versions(module, cli):
    """The firmware file's images by system type ("202/0"): {system type: {image name: version}}, from
    inspect --json."""
    # Its log goes nowhere: diff mode, in check mode too, leaves no file behind.
    rc, out, err = module.run_command([cli, "inspect", module.params["firmware"], "--json", "--log", os.devnull])
    docs = [d for d in json_lines(out) if d.get("document") == "inspect"]
    if rc != 0 or not docs:
        return {}
    return {t.get("system_type"): {f.get("name"): f.get("version") or "-" for f in t.get("files", [])}
            for t in docs[0].get("system_types", [])}


def images_of(versions, system_type):
    """The images the firmware file has for `system_type` (all of them when it is not known)."""
    if system_type in versions:
        return versions[system_type]
    merged = {}
    for images in versions.values():
        merged.update(images)
    return merged


def versioned(name, version):
    return "%s (version %s)" % (name, version)


def unit_diffs(units, versions):
    """Diff mode after a run: each unit's identity before and after, and the images it was given."""
    diffs = []
    for u in units:
        identity = u.get("before") or {}
        before = {"identity": identity}
        after = {"identity": u.get("after") or identity}
        if u.get("changed"):
            after["images"] = [versioned(n, v) for n, v in sorted(images_of(versions, identity.get("system_type")).items())]
        diffs.append({"before_header": u.get("address"), "after_header": u.get("address"),
                      "before": before, "after": after})
    return diffs


def plan_diffs(units, plans, versions):
    """Diff mode in check mode: the file each image would replace, and the image that replaces it."""
    diffs = []
    for u, doc in zip(units, plans):
        before, after = {"images": []}, {"images": []}
        if u["outcome"] == "would_change":
            named = images_of(versions, doc.get("system_type"))
            for image in doc.get("images", []):
                where = "medium %s (%s)" % (image.get("medium"), image.get("file_system") or "-")
                replaced = image.get("replaces")
                before["images"].append("%s: %s" % (where, "%s (%s bytes)" % (replaced["name"], replaced["size"])
                                                        if replaced else "none"))
                after["images"].append("%s: %s" % (where, versioned(image.get("name"), named.get(image.get("name"), "-"))))
        diffs.append({"before_header": u["address"], "after_header": u["address"],
                      "before": before, "after": after})
    return diffs


def main():
    module = AnsibleModule(
        argument_spec=ARGUMENT_SPEC,
        supports_check_mode=True,
    )
    p = module.params
    if not p["address"]:
        module.fail_json(msg="address names no unit")
    cli = find_cli(module)
    command = "fleet --remote" if p["remote"] else "fleet"
    # Whether a unit can be compared first is the command line's rule (a running device cannot read
    # its files back), as its option table says it.
    skip_current = p["skip_current"] and goes_with("--skip-current", command)
    allow_older = p["allow_older"] and goes_with("--allow-older", command)
    versions = firmware_versions(module, cli) if module._diff else {}

    if module.check_mode:
        # Planning is the dry run of the command line, where it has one.
        if not goes_with("--dry-run", "remote" if p["remote"] else "upload"):
            units = [{"address": a, "outcome": "would_change", "reason": ""} for a in p["address"]]
            module.exit_json(changed=True, units=units, cmd=[],
                             msg="a remote upgrade cannot be planned; nothing was sent to the units")
        p["skip_current"] = skip_current
        p["allow_older"] = allow_older
        units, failures, cmds, plans = plan(module, cli)
        result = dict(units=units, cmd=cmds[-1] if cmds else [],
                      changed=any(u["outcome"] == "would_change" for u in units))
        if module._diff:
            result["diff"] = plan_diffs(units, plans, versions)
        if failures:
            module.fail_json(msg="%d of %d units would fail: %s" % (len(failures), len(units), "; ".join(failures)),
                             **result)
        module.exit_json(**result)

    try:
        os.makedirs(p["log_dir"], exist_ok=True)
    except OSError as e:
        module.fail_json(msg="cannot make the log folder %s: %s" % (p["log_dir"], e))
    cmd = [cli, "fleet", p["firmware"]] + p["address"] + [
        "--json", "--log", os.path.join(p["log_dir"], "fleet.log")]
    if p["remote"]:
        cmd += ["--remote", "--commit" if p["commit"] else "--rollback"]
    p["skip_current"] = skip_current
    p["allow_older"] = allow_older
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
    if module._diff:
        result["diff"] = unit_diffs(units, versions)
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
