// SPDX-License-Identifier: MIT
// Recording rules: the machine's states, for dashboards and fleet queries
// (downclocked modules, mixed part numbers, the kernel's share), and the
// memory of which machines served quorvel's file, which the alert on a
// file gone needs. Each reads one instant of a machine's series.
{
  local c = self._config,
  local sel = '{%s}' % c.quorvelSelector,
  local withSel(matchers) = '{%s}' % std.join(',', std.filter(function(m) m != '', [c.quorvelSelector, matchers])),
  local kindButPart = 'type, form_factor, manufacturer, serial, ecc, type_detail, rank, technology, asset_tag',
  local changeLabels = 'slot, bank, change, accepted_index, accepted_slot, accepted_bank, accepted_manufacturer, '
                       + 'accepted_part_number, accepted_speed_mts, accepted_serial',

  prometheusRules+:: {
    groups+: [{
      name: 'quorvel.rules',
      rules: [
        {
          // The memory of the fitted modules.
          record: 'instance:quorvel_memory_module_size_bytes:sum',
          expr: 'sum without (index, slot, bank) (quorvel_memory_module_size_bytes%s)' % sel,
        },
        {
          // The share of the modules' memory the kernel counts.
          record: 'instance:quorvel_memory_kernel_share:ratio',
          expr: 'quorvel_memory_total_bytes%s / instance:quorvel_memory_module_size_bytes:sum%s' % [sel, sel],
        },
        {
          // Modules that run below their rated speed (a state of many
          // healthy machines: mixed modules, a board's limit, firmware).
          record: 'instance:quorvel_memory_modules_downclocked:count',
          expr: |||
            count without (index, slot, bank) (
              quorvel_memory_module_configured_speed_transfers_per_second%(sel)s
                < quorvel_memory_module_speed_transfers_per_second%(sel)s
            )
          ||| % { sel: sel },
        },
        {
          // The distinct part numbers fitted: more than 1 is mixed modules.
          record: 'instance:quorvel_memory_part_numbers:count',
          expr: |||
            count without (part_number) (
              count without (index, slot, bank, %(kind)s) (quorvel_memory_module_info%(sel)s)
            )
          ||| % { sel: sel, kind: kindButPart },
        },
        {
          // What each slot held, for the alert on a slot that reads empty
          // where no accepted inventory says so, through every change of
          // version. Where a machine keeps no accepted inventory (a quorvel
          // run without --state, or a version without one): each slot's
          // size while it holds a module, kept from the rule's own past
          // value while it reads empty, for as long as the machine is
          // scraped. Where it keeps one: the accepted size of each module
          // the state says is missing (kept should the state go, as on a
          // downgrade), and a size kept from before the state began while
          // the slot reads empty and no operator has accepted the machine
          // since (its first run accepts what is fitted on its own, a
          // missing module among it).
          // (The matcher on index, true of every such series, is for
          // VictoriaMetrics 1.79, whose lookup by name alone misses them.)
          record: 'instance_index:quorvel_memory_module_size_bytes:held',
          expr: |||
            (
              max without (slot, bank) (quorvel_memory_module_size_bytes%(sel)s > 0)
                or (instance_index:quorvel_memory_module_size_bytes:held%(held)s and ignoring (index) up%(sel)s)
            )
            unless ignoring (index) quorvel_memory_accepted_timestamp_seconds%(sel)s
            or max without (%(change)s) (quorvel_memory_module_change%(missing)s)
            or (
              instance_index:quorvel_memory_module_size_bytes:held%(held)s
                and ignoring (slot, bank) (quorvel_memory_module_size_bytes%(sel)s == 0)
                unless ignoring (index) (quorvel_memory_accepted_by_operator%(sel)s == 1)
            )
          ||| % { sel: sel, held: withSel('index!=""'), change: changeLabels, missing: withSel('change="missing"') },
        },
        {
          // 1 for every machine whose table was read while it was watched,
          // for as long as it is scraped: the unreadable alert's evidence on
          // a machine that keeps no accepted inventory.
          record: 'instance:quorvel_memory_table:read_before',
          expr: |||
            quorvel_memory_table_read_success%(sel)s == 1
              or (instance:quorvel_memory_table:read_before%(sel)s and up%(sel)s)
          ||| % { sel: sel },
        },
        {
          // 1 for every machine that has served quorvel's file, for as
          // long as the machine is scraped: the rule keeps its own past
          // value, so the file's going is seen however long ago it came.
          record: 'instance:quorvel_memory_textfile:served',
          expr: |||
            group without (file) (node_textfile_mtime_seconds%(file)s)
              or (instance:quorvel_memory_textfile:served%(sel)s and up%(sel)s)
          ||| % { sel: sel, file: withSel('file=~"(.*/)?%s"' % std.strReplace(c.textfileName, '.', '\\\\.')) },
        },
      ],
    }],
  },
}
