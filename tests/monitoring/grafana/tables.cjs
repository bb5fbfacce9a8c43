// SPDX-License-Identifier: MIT
// A dashboard table's transformations run through Grafana's own transformer
// code (@grafana/data), on instant query results as Grafana's Prometheus
// data source turns them into table frames: one frame per query, a Time
// field, a field per label in name order, and the value as "Value", or
// "Value #<refId>" where the panel has several queries.
//   node tables.cjs < panels.json
// panels.json: [{"title", "transformations", "targets": [{"refId", "result":
// [{"metric": {labels}, "value": [time, "text"]}]}]}]; prints, per panel,
// {"title", "fields": [shown names], "rows": [[values]]}, in order.
// (package.json leaves out OpenLayers' Zarr reader, no-zarrita/: the
// transformers never load it.)
'use strict';

const gd = require('@grafana/data');
// The transformers test for a browser's scene context; there is none here.
global.window = {};

const unique = new Map(Object.values(gd.standardTransformers).map((t) => [t.id, t]));
gd.standardTransformersRegistry.setInit(() =>
  [...unique.values()].map((t) => ({
    id: t.id,
    aliasIds: t.aliasIds,
    name: t.name,
    description: t.description,
    transformation: () => t,
    editor: () => null,
  }))
);

function frame(target, valueName) {
  const labels = [...new Set(target.result.flatMap((r) => Object.keys(r.metric)))].sort();
  return gd.toDataFrame({
    refId: target.refId,
    fields: [
      { name: 'Time', type: gd.FieldType.time, values: target.result.map((r) => r.value[0] * 1000) },
      ...labels.map((l) => ({
        name: l,
        type: gd.FieldType.string,
        values: target.result.map((r) => (l in r.metric ? r.metric[l] : '')),
      })),
      { name: valueName, type: gd.FieldType.number, values: target.result.map((r) => Number(r.value[1])) },
    ],
  });
}

// An empty answer is a frame of its own too, with a time and a value and no
// row, as Grafana's data source gives it.
// Grafana's own shown name: a rename in the field's config, else its name.
const shown = (f) => (f.config && f.config.displayName) || f.name;

async function table(panel) {
  const many = panel.targets.length > 1;
  const frames = panel.targets.map((t) => frame(t, many ? `Value #${t.refId}` : 'Value'));
  const out = await new Promise((resolve, reject) =>
    gd.transformDataFrame(panel.transformations, frames, { interpolate: (v) => v }).subscribe({
      next: resolve,
      error: reject,
    })
  );
  return out.map((f) => ({
    title: panel.title,
    fields: f.fields.map(shown),
    rows: [...Array(f.length).keys()].map((i) => f.fields.map((x) => x.values[i] ?? null)),
  }));
}

async function main() {
  const chunks = [];
  for await (const c of process.stdin) chunks.push(c);
  const panels = JSON.parse(Buffer.concat(chunks).toString());
  const out = [];
  for (const p of panels) out.push(await table(p));
  process.stdout.write(JSON.stringify(out) + '\n');
}

main().catch((e) => {
  process.stderr.write(`${e.stack || e}\n`);
  process.exit(1);
});
