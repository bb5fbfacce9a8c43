# SPDX-License-Identifier: MIT
"""The README's lines that load the rules into Debian's Prometheus, and
the one that unloads them, pasted as an operator pastes them: on a copy of
the prometheus.yml that Debian's package installs, with the rendered rules
where the package puts them. promtool must take the file after each, with
the two rule files loaded, loaded once however often the lines run, and
none once unloaded.
    check_rule_files.py README.md RULES_DIR
Exits 77 (skipped) without promtool or Debian's prometheus.yml."""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
DEBIAN_CONFIG = "/etc/prometheus/prometheus.yml"
INSTALLED = "/usr/share/quorvel/prometheus/"


def shell_blocks(text):
    return re.findall(r"```sh\n(.*?)```", text, re.S)


def main() -> int:
    readme, rules = sys.argv[1], os.path.abspath(sys.argv[2])
    promtool = shutil.which("promtool") or "/usr/bin/promtool"
    if not os.path.exists(promtool) or not os.path.exists(DEBIAN_CONFIG):
        print(f"promtool or {DEBIAN_CONFIG} not found (Debian: prometheus)")
        return SKIP
    with open(readme) as f:
        blocks = shell_blocks(f.read())
    load = next(b for b in blocks if "rule_files:" in b)
    unload = next(b for b in blocks if "sed -i '\\|/usr/share/quorvel/prometheus/|d'" in b and "rule_files" not in b)
    with tempfile.TemporaryDirectory() as d:
        config = os.path.join(d, "prometheus.yml")
        shutil.copy(DEBIAN_CONFIG, config)

        def paste(block):
            # As root, where the package put the rules; Prometheus is not
            # running here, so nothing reloads it.
            script = block.replace("sudo ", "").replace(DEBIAN_CONFIG, config)
            script = script.replace("systemctl reload prometheus", "true")
            script = re.sub(r"(?<![|\\])" + re.escape(INSTALLED), rules.rstrip("/") + "/", script)
            script = script.replace("\\|" + INSTALLED + "|", "\\|" + rules.rstrip("/") + "/|")
            r = subprocess.run(["bash", "-e", "-c", f'PATH="{os.path.dirname(promtool)}:$PATH"\n{script}'],
                               capture_output=True, text=True, timeout=60)
            if r.returncode != 0:
                raise SystemExit(f"FAIL: the README's lines failed:\n{script}\n{r.stdout}{r.stderr}")
            return r.stdout + r.stderr

        for run in (1, 2):
            out = paste(load)
            if "2 rule files found" not in out:
                print(f"FAIL: after pasting the load lines {run} time(s), promtool says:\n{out}")
                return 1
        out = paste(unload)
        if "rule files found" in out or "SUCCESS" not in out:
            print(f"FAIL: after pasting the unload lines, promtool says:\n{out}")
            return 1
    print("the README's lines load the two rule files into Debian's prometheus.yml, once however often pasted, "
          "and unload them; promtool takes the file each time")
    return 0


if __name__ == "__main__":
    sys.exit(main())
