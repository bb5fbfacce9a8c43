#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The prediction beats every count rule in use on field-like logs: the
generator's logs for a fixed seed, scored by the harness, in both of
rasdaemon's schemas. quorvel's F1 must be at least twice the best rule's.

    check_prediction.py QUORVEL WITH_DMI_TABLE TABLE WORK [MACHINES]"""

import json
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BENCH = os.path.join(HERE, "..", "..", "bench", "prediction")


def main():
    quorvel, with_table, table, work = sys.argv[1:5]
    machines = sys.argv[5] if len(sys.argv) > 5 else "120"
    ok = True
    for schema in ("debian12", "current"):
        logs = os.path.join(work, f"prediction-{schema}")
        shutil.rmtree(logs, ignore_errors=True)
        subprocess.run([sys.executable, os.path.join(BENCH, "make_error_logs.py"), logs, "--machines", machines,
                        "--seed", "7", "--schema", schema], check=True)
        r = subprocess.run([sys.executable, os.path.join(BENCH, "score_predictions.py"), logs, "--quorvel", quorvel,
                            "--with-dmi-table", with_table, "--table", table, "--json"],
                           capture_output=True, check=True)
        scores = json.loads(r.stdout)
        best_rule, best = max(((n, s["f1"]) for n, s in scores.items() if n != "quorvel"), key=lambda x: x[1])
        q = scores["quorvel"]
        print(f"{schema}: quorvel F1 {q['f1']:.3f} (caught {q['tp']}, false alarms {q['fp']}, missed {q['fn']}); "
              f"best rule {best_rule}: {best:.3f}")
        if q["f1"] < 2 * best:
            print("FAIL: the prediction does not beat the best count rule by a clear margin")
            ok = False
        shutil.rmtree(logs, ignore_errors=True)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
