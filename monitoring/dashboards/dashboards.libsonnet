// SPDX-License-Identifier: MIT
// Two dashboards on quorvel's metrics and rules: the fleet at a glance
// (which machines have a standing change, which slots gather errors, whose
// file or table fails, what modules the fleet holds) and one machine (its
// slots, their errors over time, its memory against the kernel's count).
// Every query goes through the `datasource`, `job` and, for a machine,
// `instance` variables and the mixin's quorvelSelector.
local g = import 'grafana.libsonnet';

{
  local c = self._config,
  // The series of quorvel's metrics on the chosen machines.
  local on(matchers='') = '{%s}' % std.join(',', std.filter(function(m) m != '', [c.quorvelSelector, 'job=~"$job"', matchers])),
  local fleet = on(),
  local machine = on('instance="$instance"'),
  local jobVariable = g.labelVariable('job', 'job', 'quorvel_memory_table_read_success%s' % on_sel(), multi=true),
  local on_sel() = '{%s}' % c.quorvelSelector,
  local acceptedLabels = 'accepted_index, accepted_slot, accepted_bank, accepted_manufacturer, accepted_part_number, accepted_speed_mts, accepted_serial',
  local pos(x, y, w, h) = { x: x, y: y, w: w, h: h },

  grafanaDashboards+:: {
    'quorvel-fleet.json': g.dashboard(
      'quorvel-fleet',
      'quorvel / Fleet',
      "The fleet's memory modules: standing changes from each machine's accepted inventory, memory errors, machines whose metrics or firmware table fail, and the modules fitted.",
      [jobVariable],
      [
        g.stat(
          'Machines with a standing change',
          'Machines with at least one difference of each kind from their accepted inventory: a module missing, replaced, moved or slowed. Each stands until it is mended or accepted (quorvel --accept).',
          // "none" 0 on a healthy fleet, not "No data", which reads as a failure.
          [g.target('count by (change) (group without (index, slot, bank, %s) (quorvel_memory_module_change%s)) or on () label_replace(vector(0), "change", "none", "", "")' % [acceptedLabels, fleet], '{{change}}', instant=true)],
          'short',
          pos(0, 0, 8, 6),
        ),
        g.table(
          'Standing changes',
          'Every difference from an accepted inventory: the machine, the slot now and where its module was accepted, the change, the module accepted, the module in the slot now (none for a missing one), and since when.',
          [
            g.target('quorvel_memory_module_change%s' % fleet),
            g.target('quorvel_memory_module_change_since_timestamp_seconds%s * 1000' % fleet),
            g.target('quorvel_memory_module_info%s and on (instance, job, index) quorvel_memory_module_change%s' % [fleet, fleet]),
          ],
          'short',
          pos(8, 0, 16, 12),
          columns={ 'Value #A': 'accepted size', 'Value #B': 'since', 'Value #C': '', manufacturer: 'maker now', part_number: 'part now', job: '' },
          units={ 'Value #A': 'bytes', 'Value #B': 'dateTimeAsIso' },
        ),
        g.table(
          'Slots with the most corrected errors',
          "The 20 slots whose modules have had the most corrected memory errors since their controller's counters were reset (the kernel's EDAC counts), with the evidence that joins each count to its slot; and every controller whose corrected errors name no slot (a row with a controller and no slot: label its DIMMs).",
          [g.target('topk(20, quorvel_memory_module_corrected_errors_total%s > 0) or quorvel_memory_edac_unattributed_corrected_errors_total%s > 0' % [fleet, fleet])],
          'short',
          pos(0, 6, 8, 6),
          columns={ Value: 'corrected errors', job: '' },
        ),
        g.table(
          'Uncorrected errors',
          'Every slot whose module has had an uncorrected memory error since the counters were reset (replace the module), and every controller whose uncorrected errors name no slot (a row with a controller and no slot).',
          [g.target('quorvel_memory_module_uncorrected_errors_total%s > 0 or quorvel_memory_edac_unattributed_uncorrected_errors_total%s > 0' % [fleet, fleet])],
          'short',
          pos(0, 12, 12, 6),
          columns={ Value: 'uncorrected errors', job: '' },
        ),
        g.table(
          'Machines whose metrics or table fail',
          'Machines whose metrics file is stale or gone, or whose firmware table can no longer be read (the alerts), and every machine whose table is not read, with the reason.',
          [
            g.target('ALERTS%s' % on('alertstate="firing",alertname=~"QuorvelMemoryMetricsStale|QuorvelMemoryMetricsGone|QuorvelMemoryTableUnreadable"')),
            g.target('quorvel_memory_table_read_error_info%s' % fleet),
          ],
          'short',
          pos(12, 12, 12, 6),
          columns={ 'Value #A': '', 'Value #B': '', alertstate: '', severity: '', job: '' },
        ),
        g.table(
          'Firing alerts',
          'Every quorvel alert that fires, with its machine and, for a slot, the slot: also those no other panel shows, such as a slot that reads empty on a machine without an accepted inventory.',
          [g.target('ALERTS%s' % on('alertstate="firing",alertname=~"QuorvelMemory.*"'))],
          'short',
          pos(0, 26, 16, 8),
          columns={ Value: '', alertstate: '', job: '' },
        ),
        g.table(
          'Machines counted as a lower bound',
          'Machines whose figures are not exact: a firmware table that ends in damage after the slots it lists (truncated: 1, every count a lower bound), or slots whose size the firmware gives as unknown (counted neither fitted nor empty).',
          [
            g.target('quorvel_memory_report_truncated%s == 1' % fleet),
            g.target('quorvel_memory_slots_size_unknown%s > 0' % fleet),
          ],
          'short',
          pos(16, 26, 8, 8),
          columns={ 'Value #A': 'truncated', 'Value #B': 'sizes unknown', job: '' },
        ),
        g.table(
          'Modules predicted to fail',
          "Every module whose errors' places reached the failure score (quorvel(1)), highest first: the machine, the slot, the fault mode it had then, and the part to order. Each stands until the module is replaced.",
          [g.target('sort_desc(quorvel_memory_module_failure_score_peak%s >= %d)' % [fleet, c.failureScoreThreshold])],
          'short',
          pos(0, 34, 24, 8),
          columns={ Value: 'peak score', job: '' },
        ),
        g.table(
          'Modules by type and part',
          'The fitted modules of the fleet, counted by type, maker and part number: what a spare stock must hold.',
          [g.target('count by (type, manufacturer, part_number) (quorvel_memory_module_info%s)' % fleet)],
          'short',
          pos(0, 18, 16, 8),
          columns={ Value: 'modules' },
        ),
        g.table(
          'Modules by configured speed',
          'The fitted modules of the fleet, counted by the speed they run at, in MT/s.',
          [g.target('count_values("configured_mts", quorvel_memory_module_configured_speed_transfers_per_second%s / 1e6)' % fleet)],
          'short',
          pos(16, 18, 8, 8),
          columns={ Value: 'modules' },
        ),
      ],
    ),

    'quorvel-machine.json': g.dashboard(
      'quorvel-machine',
      'quorvel / Machine',
      "One machine's memory slots: what each holds, the module accepted where it differs, its errors over time, and the machine's memory against the kernel's count.",
      [jobVariable, g.labelVariable('instance', 'instance', 'quorvel_memory_table_read_success%s' % on('job=~"$job"'))],
      [
        g.table(
          'Slots',
          'Every slot of known size: its place, size (0: empty), type, speeds, maker, part, ECC and rank; the module accepted there where a difference stands; and its memory errors since the counters were reset.',
          [
            g.target('quorvel_memory_module_size_bytes%s' % machine),
            g.target('quorvel_memory_module_info%s' % machine),
            g.target('quorvel_memory_module_speed_transfers_per_second%s / 1e6' % machine),
            g.target('quorvel_memory_module_configured_speed_transfers_per_second%s / 1e6' % machine),
            g.target('quorvel_memory_module_change%s' % machine),
            g.target('quorvel_memory_module_corrected_errors_total%s' % machine),
            g.target('quorvel_memory_module_uncorrected_errors_total%s' % machine),
          ],
          'short',
          pos(0, 0, 24, 12),
          columns={
            'Value #A': 'size',
            'Value #B': '',
            'Value #C': 'speed MT/s',
            'Value #D': 'configured MT/s',
            'Value #E': 'accepted size',
            'Value #F': 'corrected',
            'Value #G': 'uncorrected',
            job: '',
            instance: '',
          },
          units={ 'Value #A': 'bytes', 'Value #E': 'bytes' },
        ),
        g.table(
          'Error events per slot',
          "Each slot with error events from rasdaemon's database: the fault mode of its last 30 days (quorvel(1)), its failure score now and its peak, and its events, those with a place in the module among them. quorvel --errors on the machine shows the figures and the evidence.",
          [
            g.target('quorvel_memory_module_fault_mode%s' % machine),
            g.target('quorvel_memory_module_failure_score%s' % machine),
            g.target('max without (mode, manufacturer, part_number, serial) (quorvel_memory_module_failure_score_peak%s)' % machine),
            g.target('sum without (match) (quorvel_memory_module_error_events_total%s)' % machine),
            g.target('quorvel_memory_module_located_error_events_total%s' % machine),
          ],
          'short',
          pos(0, 24, 24, 8),
          columns={
            'Value #A': '',
            'Value #B': 'score',
            'Value #C': 'peak score',
            'Value #D': 'events',
            'Value #E': 'located',
            job: '',
            instance: '',
          },
        ),
        g.timeseries(
          'Memory errors per slot',
          "Corrected and uncorrected memory errors per slot since the counters' reset, as the kernel's EDAC drivers count them.",
          [
            g.target('quorvel_memory_module_corrected_errors_total%s' % machine, '{{bank}} {{slot}} (index {{index}}) corrected'),
            g.target('quorvel_memory_module_uncorrected_errors_total%s' % machine, '{{bank}} {{slot}} (index {{index}}) uncorrected'),
          ],
          'short',
          pos(0, 12, 12, 8),
        ),
        g.timeseries(
          "Memory against the kernel's count",
          'The memory of the fitted modules, and what the kernel counts as usable: a gap that grows is memory the firmware reserves, a mem= limit, or a module that failed at boot.',
          [
            g.target('instance:quorvel_memory_module_size_bytes:sum%s' % machine, 'modules'),
            g.target('quorvel_memory_total_bytes%s' % machine, 'kernel'),
          ],
          'bytes',
          pos(12, 12, 12, 8),
        ),
        g.stat(
          'Exact, or a lower bound',
          "Whether the slots above are all the firmware's: truncated 1 where its table ends in damage after them (every count and sum a lower bound); and the slots whose size the firmware gives as unknown, which no panel lists (counted neither fitted nor empty).",
          [
            g.target('quorvel_memory_report_truncated%s' % machine, 'truncated', instant=true),
            g.target('quorvel_memory_slots_size_unknown%s' % machine, 'sizes unknown', instant=true),
          ],
          'short',
          pos(0, 20, 24, 4),
        ),
      ],
    ),
  },
}
