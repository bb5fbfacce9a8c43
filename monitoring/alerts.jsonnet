// SPDX-License-Identifier: MIT
std.manifestYamlDoc((import 'mixin.libsonnet').prometheusAlerts)
