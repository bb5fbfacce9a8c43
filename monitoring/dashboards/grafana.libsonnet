// SPDX-License-Identifier: MIT
// The few pieces of a Grafana dashboard quorvel's need, in plain jsonnet:
// the dashboard, its variables, and stat, table and time-series panels on
// a Prometheus data source chosen by the `datasource` variable.
{
  local ds = { type: 'prometheus', uid: '${datasource}' },

  dashboard(uid, title, description, variables, panels):: {
    uid: uid,
    title: title,
    description: description,
    tags: ['quorvel', 'memory'],
    editable: true,
    graphTooltip: 1,
    schemaVersion: 37,
    time: { from: 'now-24h', to: 'now' },
    timezone: 'utc',
    refresh: '5m',
    links: [{ title: 'quorvel', type: 'dashboards', tags: ['quorvel'], asDropdown: false, includeVars: true }],
    templating: { list: [
      {
        name: 'datasource',
        label: 'Data source',
        type: 'datasource',
        query: 'prometheus',
        current: {},
        hide: 0,
        refresh: 1,
        regex: '',
      },
    ] + variables },
    // Panel ids in order, each panel as wide as its place in a row of 24.
    panels: [p.panel { id: i + 1 } for i in std.range(0, std.length(panels) - 1) for p in [panels[i]]],
    annotations: { list: [] },
  },

  // A variable of the values of `label` in `series`.
  labelVariable(name, label, series, multi=false):: {
    name: name,
    label: name,
    type: 'query',
    datasource: ds,
    definition: 'label_values(%s, %s)' % [series, label],
    query: { query: 'label_values(%s, %s)' % [series, label], refId: name },
    refresh: 2,
    sort: 1,
    multi: multi,
    includeAll: multi,
    current: {},
    hide: 0,
  },

  target(expr, legend='', instant=false, table=false):: {
    datasource: ds,
    expr: expr,
    legendFormat: legend,
    instant: instant,
    range: !instant,
    format: if table then 'table' else 'time_series',
  },

  local panel(kind, title, description, targets, unit, pos, extra) = {
    panel: {
      type: kind,
      title: title,
      description: description,
      datasource: ds,
      gridPos: pos,
      targets: [targets[i] { refId: std.char(65 + i) } for i in std.range(0, std.length(targets) - 1)],
      fieldConfig: { defaults: { unit: unit }, overrides: [] },
    } + extra,
  },

  stat(title, description, targets, unit, pos):: panel('stat', title, description, targets, unit, pos, {
    options: { reduceOptions: { calcs: ['lastNotNull'], values: false }, colorMode: 'value', textMode: 'value_and_name' },
  }),

  // A table of instant queries, their rows merged on the labels they share;
  // `columns` renames (or, with '', hides) fields, `units` sets a field's unit.
  // The metric's name goes before the merge: each query's differs, and
  // rows that differ in a field they share do not merge. The time stays
  // until after it: the one field every frame has, an empty answer's too,
  // on which the merge keys its rows.
  table(title, description, targets, unit, pos, columns={}, units={}):: panel(
    'table', title, description, [t { instant: true, range: false, format: 'table' } for t in targets], unit, pos, {
      options: { showHeader: true, footer: { show: false } },
      transformations: [
        { id: 'organize', options: { excludeByName: { __name__: true } } },
        { id: 'merge', options: {} },
        {
          id: 'organize',
          options: {
            excludeByName: { [k]: true for k in std.objectFields(columns) if columns[k] == '' } + { Time: true },
            renameByName: { [k]: columns[k] for k in std.objectFields(columns) if columns[k] != '' },
          },
        },
      ],
    }
  ) + {
    panel+: { fieldConfig+: { overrides: [
      { matcher: { id: 'byName', options: k }, properties: [{ id: 'unit', value: units[k] }] }
      for k in std.objectFields(units)
    ] } },
  },

  timeseries(title, description, targets, unit, pos):: panel('timeseries', title, description, targets, unit, pos, {
    options: { legend: { displayMode: 'table', placement: 'bottom', calcs: ['lastNotNull', 'max'] }, tooltip: { mode: 'multi' } },
  }),
}
