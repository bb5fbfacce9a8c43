# SPDX-License-Identifier: MIT
"""The README's lines that load the rules into Debian's Prometheus, the
one that counts what Prometheus loaded, and the one that unloads them,
pasted as an operator pastes them: on copies of the prometheus.yml that
Debian's package installs (as it comes; with an operator's own rule file;
with `rule_files` in flow style, empty or not), with the rendered rules
where the package puts them. promtool must take the file after each, with
the two rule files loaded beside the operator's, loaded once however often
the lines run, and none once unloaded; a flow-style list that holds files
is refused and left as it was. A real Prometheus then loads the file, and
the count line must say 2, and 0 where the glob matches nothing.
    check_rule_files.py README.md RULES_DIR
Exits 77 (skipped) without promtool, prometheus, curl or Debian's
prometheus.yml."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
DEBIAN_CONFIG = "/etc/prometheus/prometheus.yml"
INSTALLED = "/usr/share/quorvel/prometheus/"
OWN_RULES = """groups:
- name: own
  rules:
  - record: own:up:sum
    expr: sum(up)
"""


def shell_blocks(text):
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def main() -> int:
    readme, rules = sys.argv[1], os.path.abspath(sys.argv[2])
    promtool = shutil.which("promtool") or "/usr/bin/promtool"
    prometheus = shutil.which("prometheus") or "/usr/bin/prometheus"
    for tool in (promtool, prometheus):
        if not os.path.exists(tool) or not os.path.exists(DEBIAN_CONFIG):
            print(f"{tool} or {DEBIAN_CONFIG} not found (Debian: prometheus)")
            return SKIP
    if not shutil.which("curl"):
        print("curl not found (Debian: curl)")
        return SKIP
    with open(readme) as f:
        blocks = shell_blocks(f.read())
    load = next(b for b in blocks if "rule_files:" in b)
    count = next(b for b in blocks if "/api/v1/rules" in b)
    unload = next(b for b in blocks if "sed -i '\\|/usr/share/quorvel/prometheus/|d'" in b and "rule_files" not in b)
    with open(DEBIAN_CONFIG) as f:
        debian = f.read()
    if not re.search(r"^rule_files:\n  # - \"first_rules.yml\"\n", debian, re.M):
        print(f"FAIL: {DEBIAN_CONFIG} is not laid out as Debian 12 ships it")
        return 1
    failures = []
    with tempfile.TemporaryDirectory() as d:
        own = os.path.join(d, "own_rules.yml")
        with open(own, "w") as f:
            f.write(OWN_RULES)
        config = os.path.join(d, "prometheus.yml")

        def paste(block, where=rules):
            # As root, where the package put the rules; Prometheus is not
            # running here, so nothing reloads it.
            script = block.replace("sudo ", "").replace(DEBIAN_CONFIG, config)
            script = script.replace("systemctl reload prometheus", "true")
            script = re.sub(r"(?<![|\\])" + re.escape(INSTALLED), where.rstrip("/") + "/", script)
            script = script.replace("\\|" + INSTALLED + "|", "\\|" + where.rstrip("/") + "/|")
            r = subprocess.run(["bash", "-e", "-c", f'PATH="{os.path.dirname(promtool)}:$PATH"\n{script}'],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise SystemExit(f"FAIL: the README's lines failed:\n{script}\n{r.stdout}{r.stderr}")
            return r.stdout + r.stderr

        block_own = debian.replace('  # - "first_rules.yml"', f'  - "{own}"')
        cases = [
            ("Debian's as it comes", debian, "2 rule files found", "SUCCESS"),
            ("with the operator's own rule file", block_own, "3 rule files found", "1 rule files found"),
            ("flow style, empty", re.sub(r"^rule_files:\n", "rule_files: []\n", debian, flags=re.M),
             "2 rule files found", "SUCCESS"),
        ]
        for what, text, loaded, unloaded in cases:
            with open(config, "w") as f:
                f.write(text)
            for run in (1, 2):
                out = paste(load)
                if loaded not in out:
                    failures.append(f"{what}: after pasting the load lines {run} time(s), promtool says:\n{out}")
            with open(config) as f:
                kept = f.read()
            if own in text and own not in kept:
                failures.append(f"{what}: the load lines dropped the operator's rule file")
            out = paste(unload)
            if unloaded not in out or (unloaded == "SUCCESS" and "rule files found" in out):
                failures.append(f"{what}: after pasting the unload lines, promtool says:\n{out}")

        flow = re.sub(r"^rule_files:\n", f'rule_files: ["{own}"]\n', debian, flags=re.M)
        with open(config, "w") as f:
            f.write(flow)
        out = paste(load)
        with open(config) as f:
            if f.read() != flow or "flow style" not in out:
                failures.append(f"flow style with a file: not refused, or the file changed:\n{out}")

        # A real Prometheus, and the count line against it.
        for what, where, want in (("the rules where they are", rules, "2"),
                                  ("a folder without them", os.path.join(d, "missing"), "0")):
            with open(config, "w") as f:
                f.write(debian)
            paste(load, where)
            port = free_port()
            log = open(os.path.join(d, "prometheus.log"), "w")
            server = subprocess.Popen([prometheus, f"--config.file={config}", f"--storage.tsdb.path={d}/tsdb",
                                       f"--web.listen-address=127.0.0.1:{port}"], stdout=log, stderr=log)
            try:
                script = count.replace("localhost:9090", f"127.0.0.1:{port}")
                script = script.replace(INSTALLED, where.rstrip("/") + "/")
                deadline = time.monotonic() + 60
                got = ""
                while time.monotonic() < deadline:
                    ready = subprocess.run(["curl", "-sf", f"http://127.0.0.1:{port}/-/ready"], capture_output=True)
                    if ready.returncode == 0:
                        got = subprocess.run(["sh", "-c", script], capture_output=True, text=True).stdout.strip()
                        break
                    time.sleep(0.3)
                if got != want:
                    failures.append(f"{what}: the count line says {got!r}, not {want}")
            finally:
                server.terminate()
                server.wait(timeout=30)
                log.close()
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("the README's lines load the two rule files into Debian's prometheus.yml beside the operator's own, "
          "once however often pasted, refuse a flow-style list, and unload them; promtool takes the file each "
          "time; the count line says 2 loaded, and 0 where the glob finds nothing")
    return 0


if __name__ == "__main__":
    sys.exit(main())
