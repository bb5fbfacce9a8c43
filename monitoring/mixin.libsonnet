// SPDX-License-Identifier: MIT
// quorvel's monitoring mixin: a recording rule and alerts on the metrics
// `quorvel --prometheus` writes for the node exporter's textfile collector.
// Override _config to fit a deployment:
//   (import 'mixin.libsonnet') + { _config+:: { quorvelSelector: 'job="node"' } }
//
// Two rules hold for every alert. Where a machine's firmware table ends in
// damage (quorvel_memory_report_truncated 1) its slot series are a lower
// bound, so the capacity and missing-module alerts stay quiet there.
// Where the table was not read the slot series are absent, and an absent
// series is never taken as memory gone.
{
  _config+:: {
    // Label matchers for the quorvel series (and the node exporter's
    // textfile series beside them), for example 'job="node"'.
    quorvelSelector: '',
    // How far back a module, or the machine's capacity, is remembered.
    lookback: '7d',
    // The textfile collector's name for the file the timer writes, and how
    // old it may grow (the timer writes it every 5 minutes).
    textfileName: 'quorvel.prom',
    staleAfterSeconds: 3 * 3600,
    // The least share of the modules' memory the kernel should count.
    kernelShareMin: 0.85,
    moduleMissingFor: '10m',
    capacityDroppedFor: '10m',
    tableUnreadableFor: '2h',
    metricsStaleFor: '10m',
    moduleDownclockedFor: '1h',
    modulesMixedFor: '1h',
    kernelTotalLowFor: '1h',
    // Corrected memory errors of one module: more than this many within
    // the window is a module to replace.
    correctedErrorsMax: 10,
    correctedErrorsWindow: '6h',
    correctedErrorsFor: '15m',
    uncorrectedErrorsFor: '1m',
    unattributedErrorsFor: '15m',
  },

  local c = self._config,
  local sel = '{%s}' % c.quorvelSelector,
  local withSel(matchers) = '{%s}' % std.join(',', std.filter(function(m) m != '', [c.quorvelSelector, matchers])),
  // A slot is its machine and its index: the name and the bank may change
  // (a firmware update, an upgrade of quorvel that added the bank) while
  // the slot stays the same. The kind labels describe the module in it.
  local placeLabels = 'slot, bank',
  local kindButPart = 'type, form_factor, manufacturer, serial, ecc, type_detail, rank, technology, asset_tag',
  local kindLabels = 'part_number, ' + kindButPart,
  // The slot's place as a technician finds it: bank, then name.
  local place = '{{ with $labels.bank }}{{ . }} / {{ end }}{{ $labels.slot }}',
  // A table that ends in damage: the machine's slot series are partial.
  local notCut(onLabels) = std.join(' ', std.filter(function(w) w != '', ['unless', onLabels, '(quorvel_memory_report_truncated%s == 1)' % sel])),

  prometheusRules+:: {
    groups+: [{
      name: 'quorvel.rules',
      rules: [{
        record: 'instance:quorvel_memory_module_size_bytes:sum',
        expr: 'sum without (index, %s) (quorvel_memory_module_size_bytes%s)' % [placeLabels, sel],
      }],
    }],
  },

  prometheusAlerts+:: {
    groups+: [{
      name: 'quorvel',
      rules: [
        {
          alert: 'QuorvelMemoryModuleMissing',
          // The value is the most the slot held within the lookback, over
          // every name and bank its series had; adding the empty slot's 0
          // brings its name and bank along.
          expr: |||
            (max without (%(place)s) (max_over_time(quorvel_memory_module_size_bytes%(sel)s[%(lookback)s])) > 0)
              + ignoring (%(place)s) group_left (%(place)s) (quorvel_memory_module_size_bytes%(sel)s == 0)
            %(notCut)s
          ||| % { sel: sel, lookback: c.lookback, place: placeLabels, notCut: notCut('ignoring (index, %s)' % placeLabels) },
          'for': c.moduleMissingFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'Memory module missing from slot %s of {{ $labels.instance }}' % place,
            description: 'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} reads empty, ' % place
                         + 'but held a module of {{ $value | humanize1024 }}B within the last %s' % c.lookback
                         + '{{ with printf "last_over_time(quorvel_memory_module_info{instance=%%q,index=%%q}[%s])" $labels.instance $labels.index | query }}{{ with . | first }} (part number {{ .Labels.part_number }}){{ end }}{{ end }}' % c.lookback
                         + '. The module was removed, or failed at boot: check it and its slot.',
          },
        },
        {
          alert: 'QuorvelMemoryCapacityDropped',
          // The value is what the machine's modules lost.
          expr: |||
            (max_over_time(instance:quorvel_memory_module_size_bytes:sum%(sel)s[%(lookback)s])
              - instance:quorvel_memory_module_size_bytes:sum%(sel)s) > 0
            %(notCut)s
          ||| % { sel: sel, lookback: c.lookback, notCut: notCut('') },
          'for': c.capacityDroppedFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'Memory capacity dropped on {{ $labels.instance }}',
            description: 'The memory modules of {{ $labels.instance }} hold {{ $value | humanize1024 }}B less than '
                         + 'at their most within the last %s: a module was removed or is no longer seen. ' % c.lookback
                         + 'Run quorvel on the machine to see which slot.',
          },
        },
        {
          alert: 'QuorvelMemoryTableUnreadable',
          // Machines without a firmware table have nothing to read.
          expr: |||
            quorvel_memory_table_read_error_info%(errorSel)s
            and ignoring (reason) (quorvel_memory_table_read_success%(sel)s == 0)
          ||| % { sel: sel, errorSel: withSel('reason!="no SMBIOS table"') },
          'for': c.tableUnreadableFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'The memory slots of {{ $labels.instance }} cannot be read',
            description: 'quorvel cannot read the firmware table of {{ $labels.instance }}: {{ $labels.reason }}. '
                         + 'Its memory modules are not watched until it can (quorvel-textfile.service runs as root).',
          },
        },
        {
          alert: 'QuorvelMemoryMetricsStale',
          // The value is the file's age in seconds.
          expr: |||
            time() - node_textfile_mtime_seconds%(fileSel)s > %(after)d
          ||| % { fileSel: withSel('file=~"(.*/)?%s"' % std.strReplace(c.textfileName, '.', '\\\\.')), after: c.staleAfterSeconds },
          'for': c.metricsStaleFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: "quorvel's memory metrics on {{ $labels.instance }} are stale",
            description: '{{ $labels.file }} on {{ $labels.instance }} was last written {{ $value | humanizeDuration }} ago; '
                         + 'quorvel-textfile.timer writes it every 5 minutes. See systemctl status quorvel-textfile.timer '
                         + 'and journalctl -u quorvel-textfile.service.',
          },
        },
        {
          alert: 'QuorvelMemoryModuleDownclocked',
          // The value is the configured speed in MT/s; a speed above the
          // rated one is no fault. The part number comes along as a label:
          // a fleet has many such modules, and a join is cheaper than a
          // query per alert. topk keeps the join one to one while a
          // replaced module's old info series is still in view.
          expr: |||
            (
              quorvel_memory_module_configured_speed_transfers_per_second%(sel)s / 1e6
                < quorvel_memory_module_speed_transfers_per_second%(sel)s / 1e6
            )
            * ignoring (%(kind)s) group_left (part_number)
              topk without (%(kind)s) (1, quorvel_memory_module_info%(sel)s)
          ||| % { sel: sel, kind: kindLabels },
          'for': c.moduleDownclockedFor,
          labels: { severity: 'info' },
          annotations: {
            summary: 'Memory module in slot %s of {{ $labels.instance }} runs below its rated speed' % place,
            description: 'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} runs at ' % place
                         + '{{ printf "%.0f" $value }} MT/s'
                         + '{{ with printf "quorvel_memory_module_speed_transfers_per_second{instance=%q,index=%q} / 1e6" $labels.instance $labels.index | query }}{{ with . | first }}, rated {{ printf "%.0f" .Value }} MT/s{{ end }}{{ end }}'
                         + '{{ with $labels.part_number }} (part number {{ . }}){{ end }}. Mixed modules, a board '
                         + 'or processor limit, or a firmware setting slow it.',
          },
        },
        {
          alert: 'QuorvelMemoryModulesMixed',
          // The value is the number of distinct part numbers.
          expr: |||
            count without (part_number) (
              count without (index, %(place)s, %(kind)s) (quorvel_memory_module_info%(sel)s)
            ) > 1
          ||| % { sel: sel, place: placeLabels, kind: kindButPart },
          'for': c.modulesMixedFor,
          labels: { severity: 'info' },
          annotations: {
            summary: 'Mixed memory modules in {{ $labels.instance }}',
            description: 'The fitted modules of {{ $labels.instance }} carry {{ $value }} part numbers:'
                         + '{{ range printf "count by (part_number) (quorvel_memory_module_info{instance=%q})" $labels.instance | query | sortByLabel "part_number" }} {{ .Labels.part_number }} ({{ .Value }}){{ end }}'
                         + '. Mixed modules run at the speed and timings of the slowest.',
          },
        },
        {
          alert: 'QuorvelMemoryKernelTotalLow',
          // The value is the kernel's share of the modules' memory.
          expr: |||
            quorvel_memory_total_bytes%(sel)s / instance:quorvel_memory_module_size_bytes:sum%(sel)s < %(share)g
          ||| % { sel: sel, share: c.kernelShareMin },
          'for': c.kernelTotalLowFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'The kernel of {{ $labels.instance }} uses less memory than its modules hold',
            description: 'The kernel of {{ $labels.instance }} counts {{ $value | humanizePercentage }} of the memory its '
                         + 'modules hold: memory the firmware lists but the kernel does not use (reserved by the firmware, '
                         + 'a mem= limit, or a part that failed at boot).',
          },
        },
        {
          alert: 'QuorvelMemoryCorrectedErrorsRising',
          // The value is the number of corrected errors within the window.
          expr: |||
            increase(quorvel_memory_module_corrected_errors_total%(sel)s[%(window)s]) > %(max)d
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax },
          'for': c.correctedErrorsFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'Corrected memory errors rising in slot %s of {{ $labels.instance }}' % place,
            description: 'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} had ' % place
                         + '{{ printf "%%.0f" $value }} corrected errors within the last %s, more than %d ' % [c.correctedErrorsWindow, c.correctedErrorsMax]
                         + '(joined to the slot by {{ $labels.match }}). Plan its replacement: quorvel -o +SERIAL,ERRORS '
                         + 'on the machine shows its part and serial number.',
          },
        },
        {
          alert: 'QuorvelMemoryUncorrectedErrors',
          // The value is the count since the counters' reset: the alert
          // stays until then, at the boot after the repair.
          expr: |||
            quorvel_memory_module_uncorrected_errors_total%(sel)s > 0
          ||| % { sel: sel },
          'for': c.uncorrectedErrorsFor,
          labels: { severity: 'critical' },
          annotations: {
            summary: 'Uncorrected memory errors in slot %s of {{ $labels.instance }}' % place,
            description: 'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} has had ' % place
                         + '{{ $value }} uncorrected errors since the counters were reset (joined to the slot by '
                         + '{{ $labels.match }}). Replace it; the counters reset at the next boot.',
          },
        },
        {
          alert: 'QuorvelMemoryErrorsUnattributed',
          // Errors the evidence joins to no slot: a controller that names
          // no DIMM, or DIMMs whose labels name no slot.
          expr: |||
            (increase(quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s[%(window)s]) > %(max)d)
            or (quorvel_memory_edac_unattributed_uncorrected_errors_total%(sel)s > 0)
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax },
          'for': c.unattributedErrorsFor,
          labels: { severity: 'warning' },
          annotations: {
            summary: 'Memory errors on {{ $labels.instance }} that name no slot',
            description: 'Memory controller {{ $labels.controller }} ({{ $labels.driver }}) of {{ $labels.instance }} '
                         + 'counts errors that quorvel cannot join to a slot. Label its DIMMs with the slots they sit in, '
                         + 'bank and name as quorvel shows them: as root, echo "P0 CHANNEL A DIMM 0" > '
                         + '/sys/devices/system/edac/mc/mc0/dimm0/dimm_label, or a labels file loaded by '
                         + "rasdaemon's edac-ctl --register-labels. quorvel --errors shows each count and its evidence.",
          },
        },
      ],
    }],
  },
}
