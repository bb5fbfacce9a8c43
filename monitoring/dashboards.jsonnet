// SPDX-License-Identifier: MIT
// Renders each dashboard to a file of its own: jsonnet -m DIR dashboards.jsonnet
(import 'mixin.libsonnet').grafanaDashboards
