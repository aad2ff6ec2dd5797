#!/usr/bin/env python3
"""The collection's example playbook (krenmar.tolvek.rollout) through ansible-playbook, against three
stations on this machine (connection local), each with simulated units of its own: check mode writes
and creates nothing and returns each unit's dry-run log, a first run changes every unit (backing each
up), a second changes none (and backs none up), diff mode shows each unit before and after, a
firmware file that does not open is named in the error, krenmar.tolvek.info names a unit (also as a
fact a later task reads), and a refusing unit fails its station's task with the reason and stops the
rollout before the next station.

Exit status 0 when every check holds, 1 otherwise, 77 (skipped) when ansible-playbook is missing.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIPPED = 77
TASK = "Upgrade the station's units"

# A callback plugin that writes each host's result of each task to the file named by
# TOLVEK_ANSIBLE_RESULTS, as JSON (ansible-core has no JSON output of its own).
RESULTS_CALLBACK = """
import json, os
from ansible.plugins.callback import CallbackBase

class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "tolvek_results"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super().__init__()
        self.results = {}

    def record(self, result, failed=False):
        entry = dict(result._result)
        entry["failed"] = failed or bool(entry.get("failed"))
        self.results.setdefault(result._task.get_name(), {})[result._host.get_name()] = entry

    def v2_runner_on_ok(self, result):
        self.record(result)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self.record(result, failed=True)

    def v2_playbook_on_stats(self, stats):
        with open(os.environ["TOLVEK_ANSIBLE_RESULTS"], "w") as f:
            json.dump(self.results, f, default=str)
"""


class Checks:
    def __init__(self):
        self.failures = 0

    def expect(self, condition, what):
        if not condition:
            self.failures += 1
            print("FAILED: " + what, flush=True)
        return condition


class Unit:
    """A tolvek-devsim process serving a model 202 bootloader on a free TCP port."""

    def __init__(self, devsim, *faults, mac=None):
        args = [devsim, "--model", "202", "--tcp", "127.0.0.1:0"]
        for fault in faults:
            args += ["--fault", fault]
        if mac:
            args += ["--mac", mac]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
        self.address = None
        for line in self.process.stdout:
            if line.startswith("serving "):
                self.address = line.split()[1]
                break
        if not self.address:
            raise RuntimeError("tolvek-devsim announced no address")

    def stop(self):
        self.process.terminate()
        try:
            self.process.wait(30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


def hermetic_environment(tmp, collections):
    """Ansible's settings for this run alone: its folders in `tmp`, the collection from the source tree
    (not an installed copy), no configuration file but an empty one, results as one JSON document."""
    env = dict(os.environ)
    env.update({
        "HOME": os.path.join(tmp, "home"),
        "ANSIBLE_CONFIG": os.path.join(tmp, "ansible.cfg"),
        "ANSIBLE_HOME": os.path.join(tmp, "ansible-home"),
        "ANSIBLE_LOCAL_TEMP": os.path.join(tmp, "ansible-local"),
        "ANSIBLE_REMOTE_TEMP": os.path.join(tmp, "ansible-remote"),
        "ANSIBLE_GALAXY_CACHE_DIR": os.path.join(tmp, "galaxy-cache"),
        "ANSIBLE_SSH_CONTROL_PATH_DIR": os.path.join(tmp, "cp"),
        "ANSIBLE_PERSISTENT_CONTROL_PATH_DIR": os.path.join(tmp, "pc"),
        "ANSIBLE_COLLECTIONS_PATH": collections,
        "ANSIBLE_COLLECTIONS_SCAN_SYS_PATH": "False",
        "ANSIBLE_HOST_KEY_CHECKING": "False",
        "ANSIBLE_CALLBACK_PLUGINS": os.path.join(tmp, "callbacks"),
        "ANSIBLE_CALLBACKS_ENABLED": "tolvek_results",
        "TOLVEK_ANSIBLE_RESULTS": os.path.join(tmp, "results.json"),
        "ANSIBLE_NOCOLOR": "1",
        "ANSIBLE_RETRY_FILES_ENABLED": "False",
        "ANSIBLE_LOCALHOST_WARNING": "False",
        "ANSIBLE_DEPRECATION_WARNINGS": "False",
    })
    for name in ("ANSIBLE_COLLECTIONS_PATHS", "ANSIBLE_INVENTORY", "ANSIBLE_LOG_PATH"):
        env.pop(name, None)
    os.makedirs(env["HOME"])
    with open(env["ANSIBLE_CONFIG"], "w"):
        pass
    os.makedirs(env["ANSIBLE_CALLBACK_PLUGINS"])
    with open(os.path.join(env["ANSIBLE_CALLBACK_PLUGINS"], "tolvek_results.py"), "w") as f:
        f.write(RESULTS_CALLBACK)
    return env


def write_inventory(path, tmp, cli, firmware, stations):
    hosts = {name: {"tolvek_units": [u.address for u in units],
                    "tolvek_log_dir": os.path.join(tmp, "logs", name)}
             for name, units in stations.items()}
    inventory = {"all": {
        "vars": {"ansible_connection": "local", "ansible_python_interpreter": sys.executable,
                 "tolvek_cli": cli, "tolvek_firmware": firmware},
        "children": {
            "site_north": {"hosts": {n: hosts[n] for n in ("station1", "station2")}},
            "site_south": {"hosts": {"station3": hosts["station3"]}},
        }}}
    with open(path, "w") as f:
        json.dump(inventory, f, indent=1)


def play(env, inventory, *extra):
    """Runs the example playbook; returns its exit status and each station's result of the upgrade task."""
    cmd = ["ansible-playbook", "-i", inventory, "krenmar.tolvek.rollout"] + list(extra)
    if os.path.exists(env["TOLVEK_ANSIBLE_RESULTS"]):
        os.remove(env["TOLVEK_ANSIBLE_RESULTS"])
    run = subprocess.run(cmd, env=env, cwd=env["HOME"], capture_output=True, text=True, timeout=300)
    print("$ " + " ".join(cmd[3:]) + "  -> exit status %d" % run.returncode, flush=True)
    try:
        with open(env["TOLVEK_ANSIBLE_RESULTS"]) as f:
            results = json.load(f).get(TASK, {})
    except (OSError, ValueError):
        print(run.stdout[-6000:], run.stderr[-6000:], sep="\n")
        raise
    if run.returncode not in (0, 2):
        print(run.stdout[-6000:], run.stderr[-6000:], sep="\n")
    return run.returncode, results


def history_of(env, cli, address):
    """The records krenmar.tolvek.history returns for `address` on this machine; None when it fails."""
    # One line a host: "localhost | SUCCESS => {...}".
    cmd = ["ansible", "localhost", "-c", "local", "-i", "localhost,", "-o", "-m", "krenmar.tolvek.history",
           "-a", "address=%s cli_path=%s" % (address, cli)]
    run = subprocess.run(cmd, env=env, cwd=env["HOME"], capture_output=True, text=True, timeout=120)
    try:
        result = json.loads(run.stdout.split("=>", 1)[1])
    except (ValueError, IndexError):
        result = {"failed": True}
    if result.get("failed"):
        print("krenmar.tolvek.history: %s %s" % (result.get("msg") or run.stdout[-2000:], run.stderr[-2000:]),
              file=sys.stderr)
        return None
    return result.get("records")


INFO_PLAYBOOK = """
- hosts: localhost
  gather_facts: false
  tasks:
    - name: Who the unit is
      krenmar.tolvek.info:
        address: "{{ unit_address }}"
        cli_path: "{{ tolvek_cli }}"
        log: "{{ info_log }}"
    - name: The unit as a fact
      ansible.builtin.set_fact:
        seen_mac: "{{ tolvek_unit.mac }}"
        seen_type: "{{ tolvek_unit.system_type }}"
"""


def info_play(env, tmp, cli, unit):
    """Runs krenmar.tolvek.info on `unit` and a task that uses the fact it sets; returns the exit status
    and every task's result on localhost."""
    playbook = os.path.join(tmp, "info.yml")
    with open(playbook, "w") as f:
        f.write(INFO_PLAYBOOK)
    cmd = ["ansible-playbook", "-i", "localhost,", "-c", "local", playbook,
           "-e", "ansible_python_interpreter=" + sys.executable, "-e", "tolvek_cli=" + cli,
           "-e", "unit_address=" + unit.address, "-e", "info_log=" + os.path.join(tmp, "info-module.log")]
    if os.path.exists(env["TOLVEK_ANSIBLE_RESULTS"]):
        os.remove(env["TOLVEK_ANSIBLE_RESULTS"])
    run = subprocess.run(cmd, env=env, cwd=env["HOME"], capture_output=True, text=True, timeout=300)
    print("$ ansible-playbook info.yml  -> exit status %d" % run.returncode, flush=True)
    try:
        with open(env["TOLVEK_ANSIBLE_RESULTS"]) as f:
            results = json.load(f)
    except (OSError, ValueError):
        print(run.stdout[-6000:], run.stderr[-6000:], sep="\n")
        raise
    if run.returncode != 0:
        print(run.stdout[-6000:], run.stderr[-6000:], sep="\n")
    return run.returncode, {task: hosts.get("localhost", {}) for task, hosts in results.items()}


def files_on(cli, env, unit):
    out = subprocess.run([cli, "info", unit.address, "--json", "--log", os.path.join(env["HOME"], "info.log")],
                         env=env, capture_output=True, text=True, timeout=120)
    doc = json.loads(out.stdout)
    return {f["name"] for fs in doc.get("file_systems", []) for f in fs.get("files", [])}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--cli", required=True)
    parser.add_argument("--devsim", required=True)
    parser.add_argument("--collections", required=True)
    args = parser.parse_args()
    if not shutil.which("ansible-playbook"):
        print("SKIP: ansible-playbook is not installed (Debian's ansible-core; scripts/setup installs it)")
        return SKIPPED

    checks = Checks()
    units = []
    with tempfile.TemporaryDirectory(prefix="tolvek-ansible-") as tmp:
        try:
            env = hermetic_environment(tmp, os.path.abspath(args.collections))
            firmware = os.path.join(tmp, "release.fw")
            for name, size in (("top.rbf", 3000), ("app.bin", 5000)):
                with open(os.path.join(tmp, name), "wb") as f:
                    f.write(bytes((i * 7 + len(name)) % 251 for i in range(size)))
            subprocess.run([args.devsim, "bundle", "--out", firmware, "--system", "202",
                            "--file", "fpga:rbf:0:" + os.path.join(tmp, "top.rbf"),
                            "--invariant", "fpga_filename=top.rbf",
                            "--file", "mcu:bin:1:" + os.path.join(tmp, "app.bin")],
                           check=True, stdout=subprocess.DEVNULL)
            stations = {}
            for name in ("station1", "station2", "station3"):
                stations[name] = [Unit(args.devsim), Unit(args.devsim)]
                units += stations[name]
            refusing = Unit(args.devsim, "refuse@store")
            units.append(refusing)
            inventory = os.path.join(tmp, "stations.json")
            write_inventory(inventory, tmp, args.cli, firmware, stations)
            everyone = [u for name in stations for u in stations[name]]

            # Check mode: every unit would change, none was written, nothing was made on the station (not
            # even its log folder), and each unit's dry run kept a log of its own.
            rc, results = play(env, inventory, "--check", "--diff")
            checks.expect(rc == 0, "check mode: ansible-playbook exit status %d" % rc)
            for name in stations:
                r = results.get(name, {})
                checks.expect(r.get("changed") is True, "check mode: %s not changed: %s" % (name, r))
                checks.expect([u.get("outcome") for u in r.get("units", [])] == ["would_change"] * 2,
                              "check mode: %s units %s" % (name, r.get("units")))
                checks.expect(not os.path.exists(os.path.join(tmp, "logs", name)),
                              "check mode made the log folder of %s" % name)
                for u in r.get("units", []):
                    log = u.get("log") or []
                    # A header line that says when the log started, then the log itself.
                    checks.expect(len(log) > 1 and log[0].startswith("# tolvek-upgrade-cli ") and
                                  "Log started" in log[1] and "Exiting: 0" in log[-1],
                                  "check mode: %s has no whole dry-run log: %s" % (u.get("address"), log))
                diffs = r.get("diff") or []
                checks.expect([d.get("before_header") for d in diffs] == [u.address for u in stations[name]],
                              "check mode: %s diff names %s" % (name, diffs))
                for d in diffs:
                    checks.expect(d.get("before", {}).get("images") == ["medium 0 (SFS): none",
                                                                        "medium 1 (CodeA): mcu.bin (49452 bytes)"]
                                  and d.get("after", {}).get("images") == ["medium 0 (SFS): top.rbf (version -)",
                                                                           "medium 1 (CodeA): app.bin (version -)"],
                                  "check mode: diff %s" % d)
            for unit in everyone:
                checks.expect("top.rbf" not in files_on(args.cli, env, unit),
                              "check mode wrote to %s" % unit.address)

            # The first run changes every unit, each backed up first into a file of its own.
            backups = os.path.join(tmp, "backups")
            rc, results = play(env, inventory, "-e", "tolvek_backup_dir=" + backups, "--diff")
            checks.expect(rc == 0, "first run: ansible-playbook exit status %d" % rc)
            for name in stations:
                r = results.get(name, {})
                checks.expect(r.get("changed") is True and not r.get("failed"), "first run: %s: %s" % (name, r))
                checks.expect([u.get("outcome") for u in r.get("units", [])] == ["done"] * 2,
                              "first run: %s units %s" % (name, r.get("units")))
                for d in r.get("diff") or [None]:
                    ok = isinstance(d, dict)
                    ok = ok and d["before"].get("identity", {}).get("system_type") == "202/0"
                    ok = ok and d["after"].get("identity", {}).get("mac") == d["before"]["identity"].get("mac")
                    ok = ok and d["after"].get("images") == ["app.bin (version -)", "top.rbf (version -)"]
                    checks.expect(ok, "first run: %s diff %s" % (name, d))
            for unit in everyone:
                checks.expect("top.rbf" in files_on(args.cli, env, unit), "first run left %s as it was" % unit.address)
            made = sorted(os.listdir(backups)) if os.path.isdir(backups) else []
            checks.expect(len(made) == len(everyone) and all(m.endswith(".fw") for m in made),
                          "first run: backups %s, not one for each of %d units" % (made, len(everyone)))

            # Each unit's record, as krenmar.tolvek.history returns it: the upgrade, newest first, after
            # the check run's dry run.
            for unit in (stations["station1"][0], stations["station3"][1]):
                records = history_of(env, args.cli, unit.address)
                ops = [(r.get("operation"), r.get("outcome")) for r in records or []]
                checks.expect(records is not None and ops[:1] == [("upgrade", "done")] and ("dry-run", "done") in ops,
                              "history of %s: %s" % (unit.address, ops if records is not None else "the module failed"))

            # The second run, and its check, change none; the units it leaves alone need no backup.
            for extra in (("-e", "tolvek_backup_dir=" + backups), ("--check",)):
                rc, results = play(env, inventory, *extra)
                checks.expect(rc == 0, "second run %s: ansible-playbook exit status %d" % (extra, rc))
                for name in stations:
                    r = results.get(name, {})
                    checks.expect(r.get("changed") is False and not r.get("failed"),
                                  "second run %s: %s: %s" % (extra, name, r))
                    checks.expect([u.get("outcome") for u in r.get("units", [])] == ["current"] * 2,
                                  "second run %s: %s units %s" % (extra, name, r.get("units")))
            again = sorted(os.listdir(backups))
            checks.expect(again == made, "second run: backups of unchanged units: %s" % sorted(set(again) - set(made)))

            # A firmware file that does not open: the error names it and says why, in either mode.
            missing = os.path.join(tmp, "r1.fw")
            for extra in ((), ("--check",)):
                rc, results = play(env, inventory, "-e", "tolvek_firmware=" + missing, *extra)
                msg = results.get("station1", {}).get("msg", "")
                checks.expect(rc != 0 and "Unable to open firmware file %s: no such file" % missing in msg,
                              "missing firmware %s: %r" % (extra, msg))

            # krenmar.tolvek.info names the unit, and a later task reads it from the fact it sets.
            named = Unit(args.devsim, mac="02:00:00:00:12:67")
            units.append(named)
            rc, results = info_play(env, tmp, args.cli, named)
            checks.expect(rc == 0, "info: ansible-playbook exit status %d" % rc)
            unit = results.get("Who the unit is", {}).get("unit", {})
            checks.expect(unit.get("mac") == "02:00:00:00:12:67" and unit.get("system_type") == "202/0",
                          "info: the unit is %s" % unit)
            checks.expect([m.get("kind") for m in unit.get("media", [])] == ["SFS", "CodeA", "Onefile"],
                          "info: the media are %s" % unit.get("media"))
            facts = results.get("The unit as a fact", {}).get("ansible_facts", {})
            checks.expect(facts.get("seen_mac") == "02:00:00:00:12:67" and facts.get("seen_type") == "202/0",
                          "info: the fact gave %s" % facts)

            # A refusing unit at station2 fails that station's task with the reason; station3, a later
            # batch, is not started.
            stations["station2"].append(refusing)
            write_inventory(inventory, tmp, args.cli, firmware, stations)
            rc, results = play(env, inventory)
            checks.expect(rc != 0, "refusing unit: ansible-playbook succeeded")
            checks.expect(results.get("station1", {}).get("changed") is False, "refusing unit: station1 %s"
                          % results.get("station1"))
            failed = results.get("station2", {})
            msg = failed.get("msg", "")
            checks.expect(failed.get("failed") is True, "refusing unit: station2 did not fail: %s" % failed)
            checks.expect(refusing.address in msg and "Unable to upload image" in msg,
                          "refusing unit: the reason is missing from %r" % msg)
            checks.expect("station3" not in results, "refusing unit: station3 ran after the failed batch")
        finally:
            for unit in units:
                unit.stop()

    if checks.failures:
        print("%d checks failed" % checks.failures)
        return 1
    print("every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
