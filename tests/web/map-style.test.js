// The driver map's own style, and the label and dark-theme adjustments run over it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { validateStyleMin } from '@maplibre/maplibre-gl-style-spec';
import { labelAdjustments, darkOverrides, applyStyleChanges, scaledTextSize } from '../../desktop-dist/apps/quorvanel/webapp/map-rules.js';
import { styleForSettings } from '../../desktop-dist/apps/quorvanel/webapp/map-view.js';
import { SPRITE_ICONS, SCHEMA_LAYERS as SCHEMA } from '../../tools/outside-services/map-services.js';
import { fileLimit, suiteLimit, testLimit } from '../support/limits.js';

fileLimit(import.meta);
const STYLE = JSON.parse(fs.readFileSync(new URL('../../assets/map-style-bright.json', import.meta.url), 'utf8'));
const SCHEMA_LAYERS = new Set(SCHEMA);

// The style with the given changes applied as the map would, layer property by property.
function applied(style, changes) {
  const copy = structuredClone(style);
  const byId = new Map(copy.layers.map((layer) => [layer.id, layer]));
  const set = (kind) => (id, property, value) => {
    const layer = byId.get(id);
    layer[kind] = { ...(layer[kind] ?? {}), [property]: value };
  };
  applyStyleChanges(changes, { layout: set('layout'), paint: set('paint') });
  return copy;
}

const errorsOf = (style) => validateStyleMin(style).map((e) => e.message);

function iconNames(value, out = new Set()) {
  if (typeof value === 'string') out.add(value);
  else if (Array.isArray(value)) {
    // ["match", input, label, output, ..., fallback]: outputs and the fallback.
    if (value[0] === 'match') value.slice(3).forEach((v, i) => (i % 2 === 0 || i === value.length - 4) && iconNames(v, out));
    else value.slice(1).forEach((v) => typeof v !== 'object' && iconNames(v, out));
  }
  return out;
}

describe('the bright style', suiteLimit, () => {
  test('is a valid style with the addresses the page fills', testLimit, () => {
    assert.deepEqual(errorsOf(STYLE), []);
    const aimed = styleForSettings(STYLE, { tileBase: 'http://tiles.test/', reliefTemplate: 'http://relief.test/{z}/{x}/{y}.png' });
    assert.deepEqual(errorsOf(aimed), []);
    assert.equal(aimed.sources.openmaptiles.url, 'http://tiles.test/planet');
    assert.deepEqual(aimed.sources.ne2_shaded.tiles, ['http://relief.test/{z}/{x}/{y}.png']);
    assert.equal(aimed.sources.ne2_shaded.maxzoom, 6);
    assert.equal(aimed.sprite, 'http://tiles.test/sprites/ofm_f384/ofm');
    assert.equal(aimed.glyphs, 'http://tiles.test/fonts/{fontstack}/{range}.pbf');
  });

  test('uses the schema, one font stack, sprite icons and the layer ids the rules key on', testLimit, () => {
    const ids = new Set(STYLE.layers.map((layer) => layer.id));
    for (const id of ['highway-name-path', 'highway-name-minor', 'highway-name-major', 'water', 'waterway-river', 'building', 'park', 'landcover-wood', 'landuse-residential', 'highway-area', 'highway-minor-casing', 'highway-motorway', 'highway-primary', 'highway-secondary-tertiary', 'railway', 'boundary-country', 'place-city']) {
      assert.ok(ids.has(id), id);
    }
    const fonts = new Set();
    for (const layer of STYLE.layers) {
      if (layer['source-layer']) assert.ok(SCHEMA_LAYERS.has(layer['source-layer']), `${layer.id}: ${layer['source-layer']}`);
      if (layer.layout?.['text-font']) fonts.add(JSON.stringify(layer.layout['text-font']));
      for (const name of iconNames(layer.layout?.['icon-image'])) assert.ok(SPRITE_ICONS.includes(name), `${layer.id}: ${name}`);
    }
    assert.deepEqual([...fonts], ['["Noto Sans Regular"]']);
  });
});

describe('adjustments over the style', suiteLimit, () => {
  test('labels turn with the viewport; street names 1.5, other labels 2; the result stays valid', testLimit, () => {
    const changes = labelAdjustments(STYLE.layers);
    const style = applied(STYLE, changes);
    assert.deepEqual(errorsOf(style), []);
    const layer = (id) => style.layers.find((l) => l.id === id);
    assert.equal(layer('highway-name-minor').layout['text-rotation-alignment'], 'viewport');
    assert.deepEqual(layer('highway-name-minor').layout['text-size'], ['interpolate', ['linear'], ['zoom'], 13, 18, 14, 19.5]);
    assert.equal(layer('housenumber').layout['text-size'], 20);
    const symbols = STYLE.layers.filter((l) => l.type === 'symbol');
    assert.equal(changes.filter((c) => c.property === 'text-rotation-alignment').length, symbols.length);
    for (const [size, factor, expected] of [
      [12, 2, 24],
      [undefined, 2, undefined],
      [['get', 'size'], 1.5, ['*', 1.5, ['get', 'size']]],
      [['step', ['zoom'], 10, 12, ['get', 's']], 2, ['step', ['zoom'], 20, 12, ['*', 2, ['get', 's']]]],
      [{ base: 1, stops: [[10, 8], [14, 12]] }, 2, { base: 1, stops: [[10, 16], [14, 24]] }],
    ]) {
      assert.deepEqual(scaledTextSize(size, factor), expected);
    }
  });

  test('dark overrides: first row of each type, applied property by property', testLimit, () => {
    const style = applied(STYLE, darkOverrides(STYLE.layers));
    assert.deepEqual(errorsOf(style), []);
    const paintOf = (layers, id) => applied({ ...STYLE, layers }, darkOverrides(layers)).layers.find((l) => l.id === id).paint;
    const rows = [
      [{ id: 'background', type: 'background' }, { 'background-color': '#07111f' }],
      [{ id: 'water-park', type: 'fill', source: 'openmaptiles', 'source-layer': 'park' }, { 'fill-color': '#0f4c81', 'fill-opacity': 0.92 }],
      [{ id: 'x', type: 'fill', source: 'openmaptiles', 'source-layer': 'building' }, { 'fill-color': '#243447', 'fill-outline-color': '#42566f', 'fill-opacity': 0.95 }],
      [{ id: 'landuse-school', type: 'fill', source: 'openmaptiles', 'source-layer': 'landuse' }, { 'fill-color': '#1f2a44', 'fill-opacity': 0.82 }],
      [{ id: 'highway-area', type: 'fill', source: 'openmaptiles', 'source-layer': 'transportation' }, { 'fill-color': '#334155', 'fill-outline-color': '#64748b', 'fill-opacity': 0.95 }],
      [{ id: 'aeroway-area', type: 'fill', source: 'openmaptiles', 'source-layer': 'aeroway' }, { 'fill-color': '#0b1727' }],
      [{ id: 'highway-motorway-casing', type: 'line', source: 'openmaptiles', 'source-layer': 'transportation' }, { 'line-color': '#020617', 'line-opacity': 1 }],
      [{ id: 'highway-motorway-link', type: 'line', source: 'openmaptiles', 'source-layer': 'transportation' }, { 'line-color': '#fbbf24', 'line-opacity': 1 }],
      [{ id: 'highway-minor', type: 'line', source: 'openmaptiles', 'source-layer': 'transportation' }, { 'line-color': '#e5e7eb', 'line-opacity': 0.94 }],
      [{ id: 'railway', type: 'line', source: 'openmaptiles', 'source-layer': 'transportation' }, { 'line-color': '#e5e7eb', 'line-opacity': 0.94 }],
      [{ id: 'tram-rail', type: 'line', source: 'openmaptiles', 'source-layer': 'other' }, { 'line-color': '#94a3b8', 'line-opacity': 0.85 }],
      [{ id: 'water-name-lake', type: 'symbol', source: 'openmaptiles', 'source-layer': 'water_name' }, { 'text-color': '#7dd3fc', 'text-halo-color': '#020617', 'text-halo-width': 2, 'text-halo-blur': 0.25, 'icon-opacity': 0.92 }],
      [{ id: 'highway-name-minor', type: 'symbol', source: 'openmaptiles', 'source-layer': 'transportation_name' }, { 'text-color': '#ffffff', 'text-halo-color': '#020617', 'text-halo-width': 2.25, 'text-halo-blur': 0.25, 'icon-opacity': 0.92 }],
      [{ id: 'natural_earth', type: 'raster', source: 'ne2_shaded' }, { 'raster-opacity': 0.18, 'raster-brightness-min': 0, 'raster-brightness-max': 0.35 }],
    ];
    for (const [layer, paint] of rows) assert.deepEqual(paintOf([layer], layer.id), paint, layer.id);
  });

  test('a property a layer refuses is skipped and the rest still apply', testLimit, () => {
    const seen = [];
    const applied = applyStyleChanges(
      [
        { id: 'a', kind: 'paint', property: 'fill-color', value: '#000' },
        { id: 'b', kind: 'paint', property: 'nope', value: 1 },
        { id: 'c', kind: 'layout', property: 'text-size', value: 2 },
      ],
      {
        paint: (id, p) => {
          if (p === 'nope') throw new Error('refused');
          seen.push(id);
        },
        layout: (id) => seen.push(id),
      },
    );
    assert.equal(applied, 2);
    assert.deepEqual(seen, ['a', 'c']);
  });
});
