#!/usr/bin/python
# -*- coding: utf-8 -*-
# What a Tolvek unit reached from the managed host holds, with tolvek-upgrade-cli info.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: info
short_description: Read what a Tolvek unit's bootloader holds
description:
  - Runs C(tolvek-upgrade-cli info ADDRESS --json) on the managed host and returns who the unit is (system type,
    device id, MAC address, what each medium holds; also as the fact C(tolvek_unit)), whether its bootloader is
    secure, its media and the files of each file system. Reads only; never changes the unit.
version_added: "3.2.2"
author:
  - Krenmar tolvek-upgrade maintainers (@krenmar)
options:
  address:
    description: The unit's bootloader address (C(tlmx://HOST:PORT), C(uart://COM3), ...).
    type: str
    required: true
  log:
    description: The tool's log file.
    type: path
    default: ~/tolvek-upgrade-logs/info.log
  cli_path:
    description: The C(tolvek-upgrade-cli) to run; by default the one on the managed host's C(PATH).
    type: path
seealso:
  - module: krenmar.tolvek.upgrade
"""

EXAMPLES = r"""
- name: What the unit holds
  krenmar.tolvek.info:
    address: tlmx://10.0.4.17:5513
  register: unit

- name: Its files
  ansible.builtin.debug:
    msg: "{{ unit.inventory.file_systems | map(attribute='files') | flatten | map(attribute='name') }}"

- name: Which unit it is, from the fact the module sets
  ansible.builtin.debug:
    msg: "MAC {{ tolvek_unit.mac | default('none') }}, device id {{ tolvek_unit.device_id | default('none') }}"
"""

RETURN = r"""
inventory:
  description: The tool's document.
  returned: success
  type: dict
  contains:
    system_type:
      description: System type and subtype, C(TYPE/SUBTYPE) (C(202/0)), as every document of the tool writes it.
      type: str
    secure:
      description: Whether the bootloader is secure (it cannot read its files back).
      type: bool
    media:
      description: Each medium's C(index), C(type), C(block_size) and C(blocks).
      type: list
      elements: dict
    file_systems:
      description: Each file system's C(index), C(kind), C(readable) and C(files) (C(name), C(type), C(size), C(capacity)).
      type: list
      elements: dict
unit:
  description: Who the unit is, as its settings name it (each key left out when the unit does not say), and what
    each medium holds. The same dict is set as the fact C(tolvek_unit).
  returned: success
  type: dict
  contains:
    system_type:
      description: System type and subtype, C(TYPE/SUBTYPE).
      type: str
    device_id:
      description: The unit's device id, for the models that keep one.
      type: int
    mac:
      description: The unit's MAC address, C(xx:xx:xx:xx:xx:xx).
      type: str
    media:
      description: Per file system (C(medium), the number a manifest's media names; C(kind)), its C(files)
        (C(name), C(type), C(size), and C(version) where it is known).
      type: list
      elements: dict
cmd:
  description: The command that ran.
  returned: always
  type: list
  elements: str
"""

import os

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.krenmar.tolvek.plugins.module_utils.tolvek_cli import error_text, find_cli, json_lines


def main():
    module = AnsibleModule(
        argument_spec=dict(
            address=dict(type="str", required=True),
            log=dict(type="path", default="~/tolvek-upgrade-logs/info.log"),
            cli_path=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    log = module.params["log"]
    try:
        os.makedirs(os.path.dirname(log) or ".", exist_ok=True)
    except OSError as e:
        module.fail_json(msg="cannot make the folder of the log %s: %s" % (log, e))
    cmd = [find_cli(module), "info", module.params["address"], "--json", "--log", log]
    rc, out, err = module.run_command(cmd)
    docs = json_lines(out)
    if rc != 0 or not docs:
        module.fail_json(msg=error_text(rc, err, "tolvek-upgrade-cli info failed"), rc=rc, cmd=cmd)
    unit = docs[-1].get("unit", {})
    module.exit_json(changed=False, inventory=docs[-1], unit=unit, ansible_facts=dict(tolvek_unit=unit), cmd=cmd)


if __name__ == "__main__":
    main()
