// SPDX-License-Identifier: MIT
// Alerts on change: each machine's command compares its modules with the
// inventory accepted on the machine (quorvel --state) and writes what
// differs, so every alert reads one instant of a few series per machine,
// never a range of raw samples, and stays until the difference is mended
// or accepted (quorvel --accept). The error alerts compare two instants.
//
// Each alert is one record: its name, severity, `for`, expression, a
// summary without templates (what happened, for a list of alerts) and a
// description that names the machine and the place. The runbook's
// sections, the README's table and the tests are held to these records.
{
  local c = self._config,
  local sel = '{%s}' % c.quorvelSelector,
  local withSel(matchers) = '{%s}' % std.join(',', std.filter(function(m) m != '', [c.quorvelSelector, matchers])),
  local fileSel = withSel('file=~"(.*/)?%s"' % std.strReplace(c.textfileName, '.', '\\\\.')),
  // A duration of _config ('6h') in seconds.
  local seconds(d) =
    local unit = { s: 1, m: 60, h: 3600, d: 86400, w: 604800 }[d[std.length(d) - 1]];
    std.parseInt(std.substr(d, 0, std.length(d) - 1)) * unit,
  // The slot's place as a technician finds it: bank, then name; as the
  // firmware names it now, and as it was when its module was accepted.
  local place = '{{ with $labels.bank }}{{ . }} / {{ end }}{{ $labels.slot }}',
  local acceptedPlace = '{{ with $labels.accepted_bank }}{{ . }} / {{ end }}{{ $labels.accepted_slot }}',
  // Where the firmware names the accepted slot otherwise now (some name an
  // empty slot "NO DIMM"): its name now, beside the accepted one.
  local renamed = '{{ if or (ne $labels.slot $labels.accepted_slot) (ne $labels.bank $labels.accepted_bank) }}'
                  + ' (the firmware now names it %s){{ end }}' % place,
  local acceptedPart = '{{ with $labels.accepted_part_number }} (part number {{ . }}){{ end }}',
  local changeLabels = 'slot, bank, change, accepted_index, accepted_slot, accepted_bank, accepted_manufacturer, '
                       + 'accepted_part_number, accepted_speed_mts, accepted_serial',
  local change(kind) = 'quorvel_memory_module_change%s > 0' % withSel('change="%s"' % kind),
  // A published runbook's address: any http(s) URL, its %s (if it has one)
  // the alert's name in lower case; anything else stops the rendering with
  // what is wrong.
  local web(setting, url) =
    assert std.isString(url) && (std.startsWith(url, 'https://') || std.startsWith(url, 'http://')) :
           '_config.%s must be an http:// or https:// address, not %s' % [setting, std.toString(url)];
    url,
  local runbookUrl(name) = std.strReplace(web('runbookUrlPattern', c.runbookUrlPattern), '%s', std.asciiLower(name)),
  // Grafana's address without its closing slashes, so that a path joins it.
  local grafana = std.rstripChars(web('grafanaUrl', c.grafanaUrl), '/'),
  local alert(name, severity, forTime, expr, summary, description) = {
    alert: name,
    expr: expr,
    'for': forTime,
    labels: { severity: severity },
    annotations: {
      summary: summary,
      description: description + (
        if c.runbookUrlPattern == '' then ' Runbook: %s on the Prometheus host (beside these rules), section %s.' % [c.installedRunbook, name] else ''
      ),
    } + (
      if c.runbookUrlPattern != '' then { runbook_url: runbookUrl(name) } else {}
    ) + (
      if c.grafanaUrl != '' then {
        dashboard_url: '%s/d/quorvel-machine/quorvel-machine?var-instance={{ $labels.instance }}' % grafana,
      } else {}
    ),
  },

  prometheusAlerts+:: {
    groups+: [{
      name: 'quorvel',
      rules: [
        alert(
          'QuorvelMemoryModuleMissing',
          'warning',
          c.moduleMissingFor,
          // The value is the accepted module's size.
          change('missing'),
          'A memory module accepted in a slot is missing from it.',
          'Slot %s (index {{ $labels.accepted_index }}) of {{ $labels.instance }}%s ' % [acceptedPlace, renamed]
          + 'no longer holds the module accepted there: {{ $value | humanize1024 }}B%s. ' % acceptedPart
          + 'It was removed, or failed at boot: check it and its slot; quorvel on the machine shows what the '
          + 'slot holds now. If it stays out, accept that with quorvel --accept={{ $labels.accepted_index }} '
          + 'on the machine.',
        ),
        alert(
          'QuorvelMemoryModuleMissingWithoutState',
          'warning',
          c.moduleMissingFor,
          // A module missing where the machine keeps no accepted inventory: a
          // slot reads empty that held a module while the machine was
          // watched. The value is the most it held.
          // Where the state says the module is missing, its own alert does.
          |||
            instance_index:quorvel_memory_module_size_bytes:held%(held)s
              + ignoring (slot, bank) group_left (slot, bank) (quorvel_memory_module_size_bytes%(sel)s == 0)
            unless ignoring (index, slot, bank) (quorvel_memory_report_truncated%(sel)s == 1)
            unless ignoring (%(change)s) quorvel_memory_module_change%(sel)s
          ||| % { sel: sel, held: withSel('index!=""'), change: changeLabels },
          'A memory slot reads empty that held a module while it was watched.',
          'Slot %s (index {{ $labels.index }}) of {{ $labels.instance }} reads empty, but held ' % place
          + '{{ $value | humanize1024 }}B while the machine was watched. The module was removed, or failed at '
          + 'boot: check it and its slot. No accepted inventory of the machine says so (it keeps none, or began '
          + 'to keep one, or went back to a version without one, after the module went), so the alert ends when '
          + 'a module is back in the slot, or, where the machine keeps an accepted inventory (quorvel --state, '
          + 'as the packaged timer does), when an operator accepts the machine as it is with quorvel --accept '
          + 'there.',
        ),
        alert(
          'QuorvelMemoryModuleReplaced',
          'info',
          c.moduleReplacedFor,
          change('replaced'),
          'Another memory module sits in a slot than the one accepted there.',
          'Slot %s (index {{ $labels.accepted_index }}) of {{ $labels.instance }}%s ' % [acceptedPlace, renamed]
          + 'holds another module than the one accepted there%s: another maker, part or serial ' % acceptedPart
          + 'number. Where the replacement was meant, accept it with quorvel --accept={{ $labels.accepted_index }}.',
        ),
        alert(
          'QuorvelMemoryModuleMoved',
          'info',
          c.moduleMovedFor,
          change('moved'),
          'An accepted memory module sits in another slot.',
          'The module accepted in slot %s (index {{ $labels.accepted_index }}) of ' % acceptedPlace
          + '{{ $labels.instance }}%s now sits in slot %s (index {{ $labels.index }}). ' % [acceptedPart, place]
          + 'Where the move was meant, accept it with quorvel --accept={{ $labels.index }}.',
        ),
        alert(
          'QuorvelMemoryModuleSlowed',
          'warning',
          c.moduleSlowedFor,
          change('slowed'),
          'A memory module runs slower than when it was accepted.',
          'The module accepted in slot %s (index {{ $labels.accepted_index }}) of ' % acceptedPlace
          + '{{ $labels.instance }}%s%s runs below the {{ $labels.accepted_speed_mts }} MT/s ' % [renamed, acceptedPart]
          + 'it ran at when accepted: a firmware setting, a module added that runs slower, or training that '
          + 'failed. Where it is meant, accept it with quorvel --accept={{ $labels.accepted_index }}.',
        ),
        alert(
          'QuorvelMemoryModulesUnseen',
          'warning',
          c.modulesUnseenFor,
          // The value is the number of accepted modules not seen.
          'quorvel_memory_accepted_modules_unseen%s > 0' % sel,
          'Fewer memory modules are seen than were accepted.',
          '{{ $value }} of the modules accepted on {{ $labels.instance }} are neither seen nor missing: '
          + 'the firmware table now ends in damage before their slots, or gives their size as unknown, '
          + 'so fewer modules are counted than were accepted. Run quorvel on the machine; accept the '
          + 'count with quorvel --accept.',
        ),
        alert(
          'QuorvelMemoryTableUnreadable',
          'warning',
          c.tableUnreadableFor,
          // A table that was read before: the machine has an accepted
          // inventory, or the rules saw it read. One that never was is a
          // state, not a change.
          |||
            quorvel_memory_table_read_error_info%(sel)s
            and ignoring (reason)
              (quorvel_memory_accepted_timestamp_seconds%(sel)s > 0 or instance:quorvel_memory_table:read_before%(sel)s)
          ||| % { sel: sel },
          'The firmware table of memory slots can no longer be read.',
          'quorvel cannot read the firmware table of {{ $labels.instance }} any more: {{ $labels.reason }}. '
          + 'Its memory modules are not watched until it can (quorvel-textfile.service runs as root); the '
          + 'differences from its accepted inventory stand meanwhile.',
        ),
        alert(
          'QuorvelMemoryMetricsStale',
          'warning',
          c.metricsStaleFor,
          // The value is the file's age in seconds. The timer of a machine
          // with an accepted inventory writes every 5 minutes; another job,
          // such as the version before's hourly timer, less often.
          |||
            (
              (time() - node_textfile_mtime_seconds%(file)s > %(fresh)d)
                and ignoring (file) quorvel_memory_accepted_timestamp_seconds%(sel)s
            )
            or
            (
              (time() - node_textfile_mtime_seconds%(file)s > %(slow)d)
                unless ignoring (file) quorvel_memory_accepted_timestamp_seconds%(sel)s
            )
          ||| % { file: fileSel, sel: sel, fresh: c.staleAfterSeconds, slow: c.staleAfterSecondsWithoutState },
          'The memory metrics file is stale.',
          '{{ $labels.file }} on {{ $labels.instance }} was last written {{ $value | humanizeDuration }} ago. '
          + 'See systemctl status quorvel-textfile.timer and journalctl -u quorvel-textfile.service on the '
          + 'machine.',
        ),
        alert(
          'QuorvelMemoryMetricsGone',
          'warning',
          c.metricsGoneFor,
          |||
            (instance:quorvel_memory_textfile:served%(sel)s and up%(sel)s == 1)
              unless ignoring (file) node_textfile_mtime_seconds%(fileSel)s
          ||| % { sel: sel, fileSel: fileSel },
          'The memory metrics file is gone.',
          'The node exporter of {{ $labels.instance }} is up but no longer serves %s, which it served ' % c.textfileName
          + 'before: the file was deleted, or quorvel-tools removed. Reinstall quorvel-tools, or run '
          + 'systemctl start quorvel-textfile.service on the machine.',
        ),
        alert(
          'QuorvelMemoryKernelShareFell',
          'warning',
          c.kernelShareFellFor,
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
          'The kernel counts less of the memory modules than when they were accepted.',
          'The kernel of {{ $labels.instance }} leaves {{ $value | humanize1024 }}B more of the memory its modules '
          + 'hold uncounted than when the machine was accepted: memory the firmware now reserves, a mem= limit, '
          + 'a module that failed at boot, or a firmware table that lists a module twice. Compare quorvel with '
          + 'free -b on the machine; accept with quorvel --accept.',
        ),
        alert(
          'QuorvelMemoryCorrectedErrorsRising',
          'warning',
          c.correctedErrorsFor,
          // The value is the rise over the window. Where the machine keeps
          // its accepted inventory, from the count it keeps across every
          // reset (a boot, a controller's reset_counters), from two
          // instants; or, where that count is younger than the window, the
          // count itself. Elsewhere from the kernel's counters: where the
          // slot's own controller was reset within the window, the count
          // since the reset, which the window holds whole.
          |||
            (
              quorvel_memory_module_corrected_errors_seen_total%(sel)s
                - ignoring (slot, bank, match) group_left ()
                  max without (slot, bank, match) (quorvel_memory_module_corrected_errors_seen_total%(sel)s offset %(window)s)
              > %(max)d
            )
            or
            (
              quorvel_memory_module_corrected_errors_seen_total%(sel)s > %(max)d
                unless ignoring (slot, bank, match)
                  quorvel_memory_module_corrected_errors_seen_total%(sel)s offset %(window)s
            )
            or
            (
              (
                (
                  quorvel_memory_module_corrected_errors_total%(sel)s
                    - ignoring (slot, bank, match) group_left ()
                      max without (slot, bank, match) (quorvel_memory_module_corrected_errors_total%(sel)s offset %(window)s)
                  > %(max)d
                )
                or
                (
                  quorvel_memory_module_corrected_errors_total%(sel)s > %(max)d
                    and ignoring (slot, bank, match)
                      (quorvel_memory_module_edac_seconds_since_reset%(sel)s < %(windowSeconds)d)
                )
              )
              unless ignoring (slot, bank, match)
                quorvel_memory_module_corrected_errors_seen_total%(sel)s offset %(window)s
            )
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax, windowSeconds: seconds(c.correctedErrorsWindow) },
          'Corrected memory errors are rising on a module.',
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} had ' % place
          + '{{ printf "%%.0f" $value }} corrected errors within the last %s, more than %d ' % [c.correctedErrorsWindow, c.correctedErrorsMax]
          + '(joined to the slot by {{ $labels.match }}; counted across reboots where the machine keeps its '
          + "accepted inventory, else only since its counters' last reset). Plan its replacement: "
          + 'quorvel -o +SERIAL,ERRORS on the machine shows its part and serial number.',
        ),
        alert(
          'QuorvelMemoryUncorrectedErrors',
          'critical',
          c.uncorrectedErrorsFor,
          // The value is the count since the counters' reset: the alert
          // stays until then, at the boot after the repair.
          'quorvel_memory_module_uncorrected_errors_total%s > 0' % sel,
          'A memory module has had uncorrected errors.',
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} has had ' % place
          + '{{ $value }} uncorrected errors since the counters were reset (joined to the slot by '
          + '{{ $labels.match }}). Replace it; the counters reset at the next boot.',
        ),
        alert(
          'QuorvelMemoryErrorsUnattributed',
          'warning',
          c.unattributedErrorsFor,
          // Errors the evidence joins to no slot: a controller that names
          // no DIMM, or DIMMs whose labels name no slot. Counted as above:
          // across resets where the machine keeps its state, else since
          // the controller's own reset.
          |||
            (
              quorvel_memory_edac_unattributed_corrected_errors_seen_total%(sel)s
                - quorvel_memory_edac_unattributed_corrected_errors_seen_total%(sel)s offset %(window)s
              > %(max)d
            )
            or
            (
              quorvel_memory_edac_unattributed_corrected_errors_seen_total%(sel)s > %(max)d
                unless quorvel_memory_edac_unattributed_corrected_errors_seen_total%(sel)s offset %(window)s
            )
            or
            (
              (
                (
                  quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s
                    - quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s offset %(window)s
                  > %(max)d
                )
                or
                (
                  quorvel_memory_edac_unattributed_corrected_errors_total%(sel)s > %(max)d
                    and quorvel_memory_edac_seconds_since_reset%(sel)s < %(windowSeconds)d
                )
              )
              unless quorvel_memory_edac_unattributed_corrected_errors_seen_total%(sel)s offset %(window)s
            )
            or (quorvel_memory_edac_unattributed_uncorrected_errors_total%(sel)s > 0)
          ||| % { sel: sel, window: c.correctedErrorsWindow, max: c.correctedErrorsMax, windowSeconds: seconds(c.correctedErrorsWindow) },
          'Memory errors are counted that name no slot.',
          'Memory controller {{ $labels.controller }} ({{ $labels.driver }}) of {{ $labels.instance }} '
          + 'counts errors that quorvel cannot join to a slot. Label its DIMMs with the slots they sit in, '
          + "as quorvel's SLOT column names them (bank and name where names repeat; the kernel keeps 31 "
          + 'bytes): as root, echo "P0 CHANNEL A DIMM 0" > /sys/devices/system/edac/mc/mc0/dimm0/dimm_label, '
          + "or a labels file loaded by rasdaemon's ras-mc-ctl --register-labels. quorvel --errors shows each "
          + 'count and its evidence.',
        ),
        alert(
          'QuorvelMemoryModuleFailurePredicted',
          'critical',
          c.failurePredictedFor,
          // The value is the module's highest failure score, which the
          // command keeps until the module is replaced, with the fault
          // mode it had then.
          'quorvel_memory_module_failure_score_peak%s >= %d' % [sel, c.failureScoreThreshold],
          'A memory module is predicted to fail.',
          'The module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} is predicted to fail: ' % place
          + 'the places of its errors scored {{ $value }} points (at least %d), as a ' % c.failureScoreThreshold
          + '{{ $labels.mode }} fault. Order a replacement{{ with $labels.manufacturer }} from {{ . }}{{ end }}'
          + '{{ with $labels.part_number }}, part {{ . }}{{ end }}{{ with $labels.serial }}, for serial {{ . }}{{ end }}'
          + ', and replace the module soon; quorvel '
          + '-o +SERIAL on the machine gives its serial, and quorvel --errors the evidence (its events, how they '
          + 'were joined, the figures behind the score). The alert ends when another module is in the slot.',
        ),
        alert(
          'QuorvelMemoryFaultWidening',
          'warning',
          c.faultWideningFor,
          // The value is the time of the event that widened the fault.
          'quorvel_memory_module_fault_widened_timestamp_seconds%s > 0' % sel,
          "A memory module's fault spread to a wider mode.",
          'The errors of the module in slot %s (index {{ $labels.index }}) of {{ $labels.instance }} ' % place
          + 'spread from a {{ $labels.from }} fault to a {{ $labels.to }} fault at {{ $value | humanizeTimestamp }}: '
          + 'a fault that grows goes on to fail more often than one that stays. quorvel --errors on the machine '
          + 'shows its events and figures. Plan its replacement; the alert ends when another module is in the '
          + 'slot.',
        ),
        alert(
          'QuorvelMemoryErrorsUnlocated',
          'info',
          c.errorsUnlocatedFor,
          // Errors the kernel counts for the slot, with no event that says
          // where in the module they were: no prediction is possible.
          |||
            max without (match) (quorvel_memory_module_corrected_errors_total%(sel)s > 0)
              unless ignoring (match) (quorvel_memory_module_located_error_events_total%(sel)s > 0)
          ||| % { sel: sel },
          'Memory errors are counted, but none says where in the module it was.',
          'The kernel counts {{ $value }} corrected errors for the module in slot %s ' % place
          + '(index {{ $labels.index }}) of {{ $labels.instance }}, but no error event says where in it they '
          + 'were, so quorvel cannot tell a harmless single cell from a fault that is spreading. Install '
          + 'rasdaemon (apt-get install rasdaemon), which keeps each event with its place, or see why '
          + "quorvel's own trace instance is not there (systemctl status quorvel-tracing.service); where the "
          + 'events still carry no row or column, the driver or the firmware does not decode the address: on '
          + "Intel, load skx_edac or i10nm_edac and enable the firmware's address translation (ADXL); on AMD, "
          + 'the drivers give no row or column.',
        ),
      ],
    }],
  },
}
