// SPDX-License-Identifier: MIT
// quorvel's monitoring mixin: recording rules, alerts and dashboards on the metrics
// `quorvel --prometheus --state DIR` writes for the node exporter's
// textfile collector. Override _config (config.libsonnet) to fit a
// deployment:
//   (import 'mixin.libsonnet') + { _config+:: { quorvelSelector: 'job="node"' } }
(import 'config.libsonnet') +
(import 'rules.libsonnet') +
(import 'alerts.libsonnet') +
(import 'dashboards/dashboards.libsonnet')
