// SPDX-License-Identifier: MIT
// Alerts on change: each machine's command compares its modules with the
// inventory accepted on the machine (quorvel --state) and writes what
// differs, so every alert reads one instant of a few series per machine,
// never a range of raw samples, and stays until the difference is mended
// or accepted (quorvel --accept). The error alerts compare two instants.
{
  local c = self._config,
  local sel = '{%s}' % c.quorvelSelector,
  local withSel(matchers) = '{%s}' % std.join(',', std.filter(function(m) m != '', [c.quorvelSelector, matchers])),
  local fileSel = withSel('file=~"(.*/)?%s"' % std.strReplace(c.textfileName, '.', '\\\\.')),
  // The slot's place as a technician finds it: bank, then name.
  local place = '{{ with $labels.bank }}{{ . }} / {{ end }}{{ $labels.slot }}',
  local acceptedPlace = '{{ with $labels.accepted_bank }}{{ . }} / {{ end }}{{ $labels.accepted_slot }}',
  local acceptedPart = '{{ with $labels.accepted_part_number }} (part number {{ . }}){{ end }}',
  local change(kind) = 'quorvel_memory_module_change%s' % withSel('change="%s"' % kind),
  local alert(name, expr, forTime, severity, summary, description) = {
    alert: name,
    expr: expr,
    'for': forTime,
    labels: { severity: severity },
    annotations: {
      summary: summary,
      description: description,
      runbook_url: c.runbookUrlPattern % std.asciiLower(name),
    },
  },

  prometheusAlerts+:: {
    groups+: [{
      name: 'quorvel',
      rules: [
        alert(
          'QuorvelMemoryModuleMissing',
          // The value is the accepted module's size.
          change('missing'),
          c.moduleMissingFor,
          'warning',
          'Memory module missing from slot %s of {{ $labels.instance }}' % place,
          'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} reads empty; it held ' % place
          + '{{ $value | humanize1024 }}B%s when its inventory was accepted. ' % acceptedPart
          + 'The module was removed, or failed at boot: check it and its slot. If it stays out, '
          + 'accept that with quorvel --accept={{ $labels.index }} on the machine.',
        ),
        alert(
          'QuorvelMemoryModuleMissingWithoutState',
          // A module missing where the machine keeps no accepted inventory: a
          // slot reads empty that held a module while the machine was
          // watched. The value is the most it held.
          |||
            instance_index:quorvel_memory_module_size_bytes:held%(held)s
              + ignoring (slot, bank) group_left (slot, bank) (quorvel_memory_module_size_bytes%(sel)s == 0)
            unless ignoring (index, slot, bank) (quorvel_memory_report_truncated%(sel)s == 1)
          ||| % { sel: sel, held: withSel('index!=""') },
          c.moduleMissingFor,
          'warning',
          'Memory module missing from slot %s of {{ $labels.instance }}' % place,
          'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} reads empty, but held ' % place
          + '{{ $value | humanize1024 }}B while the machine was watched. The module was removed, or failed at '
          + 'boot: check it and its slot. This machine keeps no accepted inventory, so the alert ends only when '
          + 'a module is back in the slot, or once quorvel runs there with --state, as the packaged timer does.',
        ),
        alert(
          'QuorvelMemoryModuleReplaced',
          change('replaced'),
          c.moduleReplacedFor,
          'info',
          'Another memory module in slot %s of {{ $labels.instance }}' % place,
          'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} holds another module ' % place
          + 'than the one accepted%s: another maker, part or serial number. ' % acceptedPart
          + 'Where the replacement was meant, accept it with quorvel --accept={{ $labels.index }}.',
        ),
        alert(
          'QuorvelMemoryModuleMoved',
          change('moved'),
          c.moduleMovedFor,
          'info',
          'Memory module moved to slot %s of {{ $labels.instance }}' % place,
          'The module accepted in slot %s (index {{ $labels.accepted_index }}) of ' % acceptedPlace
          + '{{ $labels.instance }}%s now sits in slot %s (index {{ $labels.index }}). ' % [acceptedPart, place]
          + 'Where the move was meant, accept it with quorvel --accept={{ $labels.index }}.',
        ),
        alert(
          'QuorvelMemoryModuleSlowed',
          change('slowed'),
          c.moduleSlowedFor,
          'warning',
          'Memory module in slot %s of {{ $labels.instance }} runs slower than accepted' % place,
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }}%s ' % [place, acceptedPart]
          + 'runs below the {{ $labels.accepted_speed_mts }} MT/s it ran at when accepted: a firmware '
          + 'setting, a module added that runs slower, or training that failed. Where it is meant, accept '
          + 'it with quorvel --accept={{ $labels.index }}.',
        ),
        alert(
          'QuorvelMemoryModulesUnseen',
          // The value is the number of accepted modules not seen.
          'quorvel_memory_accepted_modules_unseen%s > 0' % sel,
          c.modulesUnseenFor,
          'warning',
          'Accepted memory modules of {{ $labels.instance }} are not seen',
          '{{ $value }} of the modules accepted on {{ $labels.instance }} are neither seen nor missing: '
          + 'the firmware table now ends in damage before their slots, or gives their size as unknown, '
          + 'so fewer modules are counted than were accepted. Run quorvel on the machine; accept the '
          + 'count with quorvel --accept.',
        ),
        alert(
          'QuorvelMemoryTableUnreadable',
          // A table that was read once (the machine has an accepted
          // inventory) and no longer is; a machine that never had one
          // readable is a state, not a change.
          |||
            quorvel_memory_table_read_error_info%(sel)s
            and ignoring (reason) (quorvel_memory_accepted_timestamp_seconds%(sel)s > 0)
          ||| % { sel: sel },
          c.tableUnreadableFor,
          'warning',
          'The memory slots of {{ $labels.instance }} cannot be read',
          'quorvel cannot read the firmware table of {{ $labels.instance }} any more: {{ $labels.reason }}. '
          + 'Its memory modules are not watched until it can (quorvel-textfile.service runs as root).',
        ),
        alert(
          'QuorvelMemoryMetricsStale',
          // The value is the file's age in seconds.
          'time() - node_textfile_mtime_seconds%s > %d' % [fileSel, c.staleAfterSeconds],
          c.metricsStaleFor,
          'warning',
          "quorvel's memory metrics on {{ $labels.instance }} are stale",
          '{{ $labels.file }} on {{ $labels.instance }} was last written {{ $value | humanizeDuration }} ago; '
          + 'quorvel-textfile.timer writes it every 5 minutes. See systemctl status quorvel-textfile.timer '
          + 'and journalctl -u quorvel-textfile.service.',
        ),
        alert(
          'QuorvelMemoryMetricsGone',
          |||
            (instance:quorvel_memory_textfile:served%(sel)s and up%(sel)s == 1)
              unless ignoring (file) node_textfile_mtime_seconds%(fileSel)s
          ||| % { sel: sel, fileSel: fileSel },
          c.metricsGoneFor,
          'warning',
          "quorvel's memory metrics on {{ $labels.instance }} are gone",
          'The node exporter of {{ $labels.instance }} is up but no longer serves %s, which it served before: ' % c.textfileName
          + 'the file was deleted, or quorvel-tools removed. Reinstall quorvel-tools, or run '
          + 'systemctl start quorvel-textfile.service on the machine.',
        ),
        alert(
          'QuorvelMemoryKernelShareFell',
          // The value is how much more of the modules' memory the kernel
          // leaves uncounted than when the machine was accepted: modules
          // pulled or added change both sides alike.
          |||
            (
              (instance:quorvel_memory_module_size_bytes:sum%(sel)s - quorvel_memory_total_bytes%(sel)s)
                - quorvel_memory_accepted_unused_bytes%(sel)s
            )
            > %(drop)g * instance:quorvel_memory_module_size_bytes:sum%(sel)s
          ||| % { sel: sel, drop: c.kernelShareDrop },
          c.kernelShareFellFor,
          'warning',
          'The kernel of {{ $labels.instance }} counts less of its memory than when accepted',
          'The kernel of {{ $labels.instance }} leaves {{ $value | humanize1024 }}B more of the memory its modules '
          + 'hold uncounted than when the machine was accepted: memory the firmware now reserves, a mem= limit, '
          + 'a module that failed at boot, or a firmware table that lists a module twice. Compare quorvel with '
          + 'free -b on the machine; accept with quorvel --accept.',
        ),
        alert(
          'QuorvelMemoryCorrectedErrorsRising',
          // The value is the rise over the window, from two instants: a
          // counter that went down (a reset) gives nothing.
          |||
            (
              quorvel_memory_module_corrected_errors_total%(sel)s
                - ignoring (slot, bank, match) group_left ()
                  max without (slot, bank, match) (quorvel_memory_module_corrected_errors_total%(sel)s offset %(window)s)
            )
            > %(max)d
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax },
          c.correctedErrorsFor,
          'warning',
          'Corrected memory errors rising in slot %s of {{ $labels.instance }}' % place,
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} had ' % place
          + '{{ printf "%%.0f" $value }} corrected errors within the last %s, more than %d ' % [c.correctedErrorsWindow, c.correctedErrorsMax]
          + '(joined to the slot by {{ $labels.match }}). Plan its replacement: quorvel -o +SERIAL,ERRORS '
          + 'on the machine shows its part and serial number.',
        ),
        alert(
          'QuorvelMemoryUncorrectedErrors',
          // The value is the count since the counters' reset: the alert
          // stays until then, at the boot after the repair.
          'quorvel_memory_module_uncorrected_errors_total%s > 0' % sel,
          c.uncorrectedErrorsFor,
          'critical',
          'Uncorrected memory errors in slot %s of {{ $labels.instance }}' % place,
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} has had ' % place
          + '{{ $value }} uncorrected errors since the counters were reset (joined to the slot by '
          + '{{ $labels.match }}). Replace it; the counters reset at the next boot.',
        ),
        alert(
          'QuorvelMemoryErrorsUnattributed',
          // Errors the evidence joins to no slot: a controller that names
          // no DIMM, or DIMMs whose labels name no slot.
          |||
            (
              quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s
                - quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s offset %(window)s
              > %(max)d
            )
            or (quorvel_memory_edac_unattributed_uncorrected_errors_total%(sel)s > 0)
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax },
          c.unattributedErrorsFor,
          'warning',
          'Memory errors on {{ $labels.instance }} that name no slot',
          'Memory controller {{ $labels.controller }} ({{ $labels.driver }}) of {{ $labels.instance }} '
          + 'counts errors that quorvel cannot join to a slot. Label its DIMMs with the slots they sit in, '
          + 'bank and name as quorvel shows them: as root, echo "P0 CHANNEL A DIMM 0" > '
          + '/sys/devices/system/edac/mc/mc0/dimm0/dimm_label, or a labels file loaded by '
          + "rasdaemon's ras-mc-ctl --register-labels. quorvel --errors shows each count and its evidence.",
        ),
      ],
    }],
  },
}
