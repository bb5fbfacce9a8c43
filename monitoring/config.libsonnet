// SPDX-License-Identifier: MIT
// The settings of quorvel's rules and alerts. Override them to fit a
// deployment:
//   (import 'mixin.libsonnet') + { _config+:: { quorvelSelector: 'job="node"' } }
{
  _config+:: {
    // Label matchers for the quorvel series (and the node exporter's
    // textfile and up series beside them), for example 'job="node"'.
    quorvelSelector: '',
    // The textfile collector's name for the file the timer writes, and how
    // old it may grow: the timer writes it every 5 minutes. A machine that
    // keeps no accepted inventory runs another job (the version before
    // 1.1.0 wrote the file hourly): its file may grow older.
    textfileName: 'quorvel.prom',
    staleAfterSeconds: 30 * 60,
    staleAfterSecondsWithoutState: 3 * 3600,
    // The kernel counts less of the modules' memory than when the machine
    // was accepted, by more than this share of it.
    kernelShareDrop: 0.05,
    // Corrected memory errors of one module: more than this many within
    // the window is a module to replace.
    correctedErrorsMax: 10,
    correctedErrorsWindow: '6h',
    // Where each alert's runbook section is published (docs/runbook.md,
    // rendered): an http(s) address, where %s (if any) becomes the alert's
    // name in lower case, as the runbook's headings make their anchors, for
    // example 'https://wiki.example.com/quorvel/runbook#%s'. Empty: the alerts
    // carry no runbook_url, and each description names the copy that
    // quorvel-tools installs beside the rules: on the Prometheus host, which
    // loads them, whatever became of the machine that alerts.
    runbookUrlPattern: '',
    installedRunbook: '/usr/share/quorvel/prometheus/runbook.md',
    // Grafana's address, for example 'https://grafana.example.com' (a
    // closing slash is dropped): each
    // alert then carries a dashboard_url to the machine's dashboard. Empty:
    // none.
    grafanaUrl: '',
    // How long each condition holds before its alert fires.
    moduleMissingFor: '10m',
    moduleReplacedFor: '10m',
    moduleMovedFor: '10m',
    moduleSlowedFor: '10m',
    modulesUnseenFor: '10m',
    tableUnreadableFor: '2h',
    metricsStaleFor: '10m',
    metricsGoneFor: '10m',
    kernelShareFellFor: '1h',
    correctedErrorsFor: '15m',
    // The failure score (quorvel(1), ERROR EVENTS AND FAILURE PREDICTION)
    // at which a module is predicted to fail: the scorecard's own 100, or
    // another to alarm sooner or later. The command's --predict-threshold
    // sets its own view alike.
    failureScoreThreshold: 100,
    failurePredictedFor: '0m',
    faultWideningFor: '0m',
    errorsUnlocatedFor: '1h',
    uncorrectedErrorsFor: '1m',
    unattributedErrorsFor: '15m',
  },
}
