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
    // old it may grow: the timer writes it every 5 minutes.
    textfileName: 'quorvel.prom',
    staleAfterSeconds: 30 * 60,
    // The kernel counts less of the modules' memory than when the machine
    // was accepted, by more than this share of it.
    kernelShareDrop: 0.05,
    // Corrected memory errors of one module: more than this many within
    // the window is a module to replace.
    correctedErrorsMax: 10,
    correctedErrorsWindow: '6h',
    // Where each alert's runbook section is: %s is the alert's name in
    // lower case, as the runbook's headings make their anchors.
    runbookUrlPattern: 'https://github.com/quorvel/quorvel/blob/main/docs/runbook.md#%s',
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
    uncorrectedErrorsFor: '1m',
    unattributedErrorsFor: '15m',
  },
}
