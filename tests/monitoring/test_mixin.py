# SPDX-License-Identifier: MIT
"""The mixin as the community lints it, and its words held in one place.

The rules of mixtool's lint, as its source states them: alert names in
camel case and at most 40 characters, at most 20 rules and 40 characters
to a group's name, a severity of info, warning or critical, a description
that uses templates, and a summary without templates that starts with a
capital letter and ends with a period. Those of pint's checks that hold
without a live Prometheus: every alert compares (alerts/comparison),
durations parse (alerts/for), a regexp matcher is a regexp (promql/regexp),
no rule twice (rule/duplicate), recording rules named level:metric:operation,
and aggregations that keep the machine's labels (promql/aggregate: by()
drops them, without() keeps them).

Each alert's words live in its record of alerts.libsonnet: the runbook's
sections and the README's alert table are held to them here. The
dashboards are linted as mixtool and Grafana's dashboard linter would."""

import json
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet  # noqa: E402

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
DURATION = re.compile(r"^([0-9]+(ms|s|m|h|d|w|y))+$")
TEMPLATE = re.compile(r"\{\{.+\}\}")
SENTENCE = re.compile(r"^[A-Z].+\.$")
CAMEL = re.compile(r"^([A-Z]+[a-z0-9]+)+$")


def rendered(field):
    return fleet.mixin(f"(import 'mixin.libsonnet').{field}")["groups"]


class Lint(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.alert_groups = rendered("prometheusAlerts")
        cls.rule_groups = rendered("prometheusRules")
        cls.alerts = [r for g in cls.alert_groups for r in g["rules"]]
        cls.records = [r for g in cls.rule_groups for r in g["rules"]]

    def test_mixtool(self):
        for g in self.alert_groups + self.rule_groups:
            self.assertLessEqual(len(g["rules"]), 20, g["name"])
            self.assertLessEqual(len(g["name"]), 40, g["name"])
        for a in self.alerts:
            with self.subTest(alert=a["alert"]):
                self.assertRegex(a["alert"], CAMEL)
                self.assertLessEqual(len(a["alert"]), 40)
                self.assertIn(a["labels"].get("severity"), ("info", "warning", "critical"))
                notes = a["annotations"]
                self.assertRegex(notes["description"], TEMPLATE)
                self.assertNotRegex(notes["summary"], TEMPLATE)
                self.assertRegex(notes["summary"], SENTENCE)

    def test_pint(self):
        seen = set()
        for r in self.alerts + self.records:
            name = r.get("alert") or r["record"]
            expr = re.sub(r'"(?:[^"\\]|\\.)*"', '""', r["expr"])  # matchers' values aside
            with self.subTest(rule=name):
                self.assertNotIn((name, r["expr"]), seen, "rule/duplicate")
                seen.add((name, r["expr"]))
                if "alert" in r:
                    self.assertRegex(expr, r"(>|<|==|!=|absent\()", "alerts/comparison: it fires wherever the "
                                     "series exist")
                    self.assertRegex(r["for"], DURATION, "alerts/for")
                else:
                    self.assertRegex(name, r"^[a-z_]+:[a-z0-9_]+:[a-z0-9_]+$", "level:metric:operation")
                for value in re.findall(r'=~"((?:[^"\\]|\\.)*)"', r["expr"]):
                    self.assertRegex(value, r"[.*+?()\[\]|^$\\]", "promql/regexp: a plain string takes =")
                self.assertNotRegex(expr, r"\b(sum|count|max|min|avg|group|topk)\s+by\s*\(",
                                    "promql/aggregate: by() drops the machine's labels")


def dashboards():
    """{file: dashboard} of the mixin's dashboards, rendered."""
    return fleet.mixin("(import 'mixin.libsonnet').grafanaDashboards")


class DashboardLint(unittest.TestCase):
    """The dashboards by the rules of mixtool's lint (a title, a uid for
    links) and of Grafana's dashboard linter that hold for quorvel's: a
    datasource variable every panel and query uses; job and instance
    variables, every query matching $job and, on a machine's dashboard,
    $instance, never a machine by name; unique panel ids; a title, a
    description and a unit on every panel; a rate over $__rate_interval."""

    def test_every_dashboard(self):
        boards = dashboards()
        self.assertEqual(sorted(boards), ["quorvel-fleet.json", "quorvel-machine.json"])
        uids = set()
        for name, d in boards.items():
            with self.subTest(dashboard=name):
                self.assertTrue(d.get("title"))
                self.assertTrue(d.get("uid"))
                self.assertLessEqual(len(d["uid"]), 40)
                self.assertNotIn(d["uid"], uids)
                uids.add(d["uid"])
                variables = {v["name"]: v for v in d["templating"]["list"]}
                self.assertEqual((variables["datasource"]["type"], variables["datasource"]["query"]),
                                 ("datasource", "prometheus"))
                self.assertIn("job", variables)
                machine = "instance" in variables
                ids = [p["id"] for p in d["panels"]]
                self.assertEqual(len(ids), len(set(ids)), "unique panel ids")
                for p in d["panels"]:
                    self.assertTrue(p.get("title") and p.get("description"), p.get("title"))
                    self.assertTrue(p["fieldConfig"]["defaults"].get("unit"), f"{p['title']}: no unit")
                    self.assertEqual(p["datasource"]["uid"], "${datasource}", p["title"])
                    for t in p["targets"]:
                        expr = t["expr"]
                        self.assertEqual(t["datasource"]["uid"], "${datasource}", expr)
                        self.assertIn('job=~"$job"', expr, f"{p['title']}: a query without $job")
                        if machine and "ALERTS" not in expr:
                            self.assertIn('instance="$instance"', expr, f"{p['title']}: a query without $instance")
                        self.assertNotRegex(expr, r'instance=~?"[^$]', f"{p['title']}: a machine by name")
                        for rng in re.findall(r"\b(?:rate|irate|increase)\([^)]*\[([^\]]+)\]", expr):
                            self.assertEqual(rng, "$__rate_interval", expr)
                        # Firmware repeats a bank and name: a slot's line
                        # is named by its index, which no two slots share.
                        if p["type"] == "timeseries" and expr.startswith("quorvel_memory_module_"):
                            self.assertIn("{{index}}", t["legendFormat"], f"{p['title']}: two lines, one name")
                for v in variables.values():
                    if v["type"] == "query":
                        self.assertEqual(v["datasource"]["uid"], "${datasource}", v["name"])

    def test_each_alerts_link_opens_the_machines_dashboard(self):
        machine = next(d for d in dashboards().values() if "instance" in
                       {v["name"] for v in d["templating"]["list"]})
        self.assertEqual(machine["uid"], "quorvel-machine", "the uid dashboard_url names")


class Links(unittest.TestCase):
    def test_the_runbook_and_the_dashboard_where_the_config_names_them(self):
        published = fleet.mixin("((import 'mixin.libsonnet') + { _config+:: { "
                                "runbookUrlPattern: 'https://wiki.example/rb#%s', "
                                "grafanaUrl: 'https://grafana.example' } }).prometheusAlerts")
        for a in (a for g in published["groups"] for a in g["rules"]):
            notes = a["annotations"]
            self.assertEqual(notes["runbook_url"], "https://wiki.example/rb#" + a["alert"].lower())
            self.assertEqual(notes["dashboard_url"], "https://grafana.example/d/quorvel-machine/quorvel-machine"
                                                     "?var-instance={{ $labels.instance }}")
            self.assertNotIn("Runbook:", notes["description"], "the published runbook, not the installed one")
        # Any address: a %s replaced where there is one, a closing slash
        # dropped; a setting that is no address is said plainly.
        cases = [("https://wiki.example/Quorvel%20Runbook#%s", "https://grafana.example/",
                  "https://wiki.example/Quorvel%20Runbook#quorvelmemorymodulemissing"),
                 ("https://wiki.example/quorvel-runbook", "https://grafana.example//",
                  "https://wiki.example/quorvel-runbook")]
        for pattern, grafana, url in cases:
            with self.subTest(pattern=pattern):
                alerts = fleet.mixin("((import 'mixin.libsonnet') + { _config+:: { runbookUrlPattern: %s, "
                                     "grafanaUrl: %s } }).prometheusAlerts" % (json.dumps(pattern),
                                                                               json.dumps(grafana)))
                notes = next(a for g in alerts["groups"] for a in g["rules"]
                             if a["alert"] == "QuorvelMemoryModuleMissing")["annotations"]
                self.assertEqual(notes["runbook_url"], url)
                self.assertTrue(notes["dashboard_url"].startswith("https://grafana.example/d/quorvel-machine/"))
        for setting in ("runbookUrlPattern", "grafanaUrl"):
            with self.subTest(bad=setting):
                with self.assertRaises(AssertionError) as e:
                    fleet.mixin("((import 'mixin.libsonnet') + { _config+:: { %s: 'wiki/%%s' } }).prometheusAlerts"
                                % setting)
                self.assertIn(f"_config.{setting} must be an http:// or https:// address, not wiki/%s",
                              str(e.exception))
        for a in (a for g in rendered("prometheusAlerts") for a in g["rules"]):
            self.assertNotIn("runbook_url", a["annotations"], "no address that answers nowhere")
            self.assertTrue(a["annotations"]["description"].endswith(
                f"Runbook: /usr/share/quorvel/prometheus/runbook.md on the Prometheus host (beside these rules), "
                f"section {a['alert']}."))


class OnePlacePerAlert(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.alerts = [r for g in rendered("prometheusAlerts") for r in g["rules"]]

    def test_the_runbook_has_a_section_per_alert_headed_by_its_summary(self):
        with open(os.path.join(TOP, "docs", "runbook.md")) as f:
            sections = re.findall(r"^### (\S+)\n\n\*(.+)\*\n", f.read(), re.M)
        self.assertEqual(sections, [(a["alert"], a["annotations"]["summary"]) for a in self.alerts])

    def test_the_readmes_alert_table_is_the_mixins(self):
        with open(os.path.join(TOP, "README.md")) as f:
            rows = re.findall(r"^\| `(Quorvel\w+)` \| (\w+) \| (.+?) \| (\w+) \|$", f.read(), re.M)
        self.assertEqual(rows, [(a["alert"], a["labels"]["severity"], a["annotations"]["summary"], a["for"])
                                for a in self.alerts])

    def test_every_alert_has_its_record(self):
        self.assertEqual([a["alert"] for a in self.alerts], list(fleet.ALERTS))
        for a in self.alerts:
            self.assertEqual(a["labels"]["severity"], fleet.ALERTS[a["alert"]].severity, a["alert"])


if __name__ == "__main__":
    unittest.main()
