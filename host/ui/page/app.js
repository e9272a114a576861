'use strict';
// The control surface: draws the patch, sends changes of pins to othost
// and shows what it streams back. Every request carries the page's token.
const token = new URLSearchParams(location.search).get('token') || '';
const api = (path) => path + '?token=' + encodeURIComponent(token);
let patch = null;
const outputs = new Map();  // "module.Pin" -> element showing its value
const scopes = [];

function el(tag, attrs, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (k === 'class') e.className = v; else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

function showMessage(text) {
  const box = document.getElementById('message');
  box.textContent = text;
  box.hidden = !text;
}

// The message shown is that of the latest request: an earlier one answered
// late neither hides nor replaces it.
let requests = 0;
async function post(path, body) {
  const mine = ++requests;
  const response = await fetch(api(path), {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({ error: 'othost play: no answer' }));
  if (mine === requests) showMessage(response.ok ? '' : answer.error);
  return response.ok;
}
const send = (pin, value, panel) => post('/api/set', { pin, value, panel });

// Play/stop and tempo of the host's transport; what it reports comes back with
// every update.
let playing = false;
function buildTransport() {
  const box = document.getElementById('transport');
  box.hidden = !patch.transport;
  if (!patch.transport) return;
  const button = document.getElementById('transport.play');
  const range = document.getElementById('transport.tempo');
  const number = document.getElementById('transport.tempo box');
  button.addEventListener('click', () => post('/api/transport', { play: !playing }));
  range.addEventListener('input', () => { number.value = range.value; });
  range.addEventListener('change', () => post('/api/transport', { tempo: Number(range.value) }));
  number.addEventListener('change', () => {
    range.value = number.value;
    post('/api/transport', { tempo: Number(number.value) });
  });
}

function showTransport(t) {
  if (!t) return;
  playing = t.playing;
  const button = document.getElementById('transport.play');
  button.textContent = t.playing ? 'stop' : 'play';
  button.className = t.playing ? 'on' : '';
  const number = document.getElementById('transport.tempo box');
  const range = document.getElementById('transport.tempo');
  if (document.activeElement !== number && document.activeElement !== range) {
    number.value = String(Math.round(t.tempo * 1000) / 1000);
    range.value = t.tempo;
  }
  const [top, bottom] = t.signature;
  const perBar = top * 4 / bottom, perBeat = 4 / bottom;
  const bar = Math.floor(t.beats / perBar);
  document.getElementById('transport.bar').textContent = bar + 1;
  document.getElementById('transport.beat').textContent = Math.floor((t.beats - bar * perBar) / perBeat) + 1;
  document.getElementById('transport.signature').textContent = top + '/' + bottom;
  document.body.dataset.playing = t.playing;
  document.body.dataset.tempo = t.tempo;
}

function numberControl(id, pin, send) {
  const volts = pin.kind === 'audio';
  const start = typeof pin.value === 'number' ? pin.value : parseFloat(pin.value) || 0;
  const whole = pin.kind === 'whole';
  const high = Math.max(10, Math.ceil(Math.abs(start) * 2));
  const low = volts ? -10 : (start < 0 ? -high : 0);
  const range = el('input', { type: 'range', min: low, max: volts ? 10 : high, step: whole ? 1 : 0.01, value: start });
  const box = el('input', { type: 'number', step: whole ? 1 : 'any', value: start, 'aria-label': id });
  const unit = el('span', {}, volts ? 'V' : '');
  range.id = id;
  // A value the pin refuses goes back to the last one it took.
  let taken = start;
  const offer = async (value) => {
    if (await send(value)) taken = value; else { range.value = taken; box.value = taken; }
  };
  range.addEventListener('input', () => { box.value = range.value; });
  range.addEventListener('change', () => offer(Number(range.value)));
  box.addEventListener('change', () => { range.value = box.value; offer(Number(box.value)); });
  return el('div', { class: 'row' }, range, box, unit);
}

function control(module, pin) {
  const id = module.name + '.' + pin.name;
  const panel = pin.panel;
  const set = (value) => send(id, value, panel);
  if (pin.output || pin.fed) {
    const out = el('output', { id });
    if (pin.value !== null && pin.value !== undefined) out.textContent = String(pin.value);
    outputs.set(id, out);
    return out;
  }
  switch (pin.kind) {
    case 'list': {
      const select = el('select', { id, onchange: () => set(select.value) });
      for (const item of pin.items) select.append(el('option', { value: item }, item));
      if (pin.value !== null) select.value = String(pin.value);
      return select;
    }
    case 'switch': {
      // A switch toggles; "press" is on and off again at one sample, for
      // commands that act on the release (Write, Clear).
      let on = pin.value === true || pin.value === 'On' || pin.value === '1';
      const toggle = el('button', { id, class: on ? 'on' : '' }, on ? 'on' : 'off');
      toggle.addEventListener('click', async () => {
        if (await set(!on)) { on = !on; toggle.textContent = on ? 'on' : 'off'; toggle.className = on ? 'on' : ''; }
      });
      const press = el('button', { id: id + ' press', onclick: () => set('press') }, 'press');
      return el('div', { class: 'row' }, toggle, press);
    }
    case 'text': {
      const input = el('input', { id, type: 'text', value: pin.value ?? '' });
      input.addEventListener('change', () => set(input.value));  // on Enter, or on leaving the field
      return input;
    }
    default:
      return numberControl(id, pin, set);
  }
}

function drawGraph() {
  const svg = document.getElementById('graph');
  const ns = 'http://www.w3.org/2000/svg';
  const make = (tag, attrs) => { const e = document.createElementNS(ns, tag); for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v); return e; };
  svg.innerHTML = '<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="6" markerHeight="6" orient="auto"><path d="M0,0 L10,5 L0,10 z" fill="#999"/></marker></defs>';
  // Columns by depth along the connections: what feeds a module stands left of it.
  const depth = new Map(patch.modules.map((m) => [m.name, 0]));
  for (let round = 0; round < patch.modules.length; ++round)
    for (const [from, to] of patch.connections) {
      const a = from.split('.')[0], b = to.split('.')[0];
      if (depth.get(b) < depth.get(a) + 1) depth.set(b, depth.get(a) + 1);
    }
  const columns = Math.max(...depth.values()) + 1;
  const width = svg.clientWidth || 900, w = 110, h = 26;
  const rows = new Map(), place = new Map();
  for (const m of patch.modules) {
    const d = depth.get(m.name), r = rows.get(d) || 0;
    rows.set(d, r + 1);
    place.set(m.name, { x: 20 + d * (width - 40 - w) / Math.max(1, columns - 1), y: 12 + r * (h + 14) });
  }
  const height = 24 + Math.max(...rows.values()) * (h + 14);
  svg.style.height = height + 'px';
  for (const [from, to] of patch.connections) {
    const a = place.get(from.split('.')[0]), b = place.get(to.split('.')[0]);
    svg.append(make('line', { x1: a.x + w, y1: a.y + h / 2, x2: b.x, y2: b.y + h / 2 }));
  }
  for (const m of patch.modules) {
    const p = place.get(m.name);
    svg.append(make('rect', { x: p.x, y: p.y, width: w, height: h, rx: 4, class: m.source ? 'source' : '' }));
    const t = make('text', { x: p.x + w / 2, y: p.y + 17 });
    t.textContent = m.name + ' (' + m.deliverable + ')';
    svg.append(t);
  }
}

function build() {
  document.getElementById('file').textContent = patch.file;
  buildTransport();
  drawGraph();
  const box = document.getElementById('outputs');
  patch.channels.forEach((name, i) => {
    const canvas = el('canvas', { width: 256, height: 80 });
    const bar = el('div');
    scopes[i] = { canvas, bar };
    box.append(el('div', { class: 'channel' }, el('div', {}, 'channel ' + (i + 1) + ': ' + name), canvas,
                  el('div', { class: 'meter' }, bar)));
  });
  const modules = document.getElementById('modules');
  for (const m of patch.modules) {
    if (m.source) continue;
    const card = el('div', { class: 'module' }, el('h2', {}, m.name + ' ', el('small', {}, m.deliverable)));
    for (const pin of m.pins)
      card.append(el('div', { class: 'pin' }, el('label', { for: m.name + '.' + pin.name, title: pin.name }, pin.name),
                     control(m, pin)));
    modules.append(card);
  }
}

function drawScope(scope, points, level) {
  const g = scope.canvas.getContext('2d');
  const w = scope.canvas.width, h = scope.canvas.height;
  g.clearRect(0, 0, w, h);
  g.strokeStyle = '#6f6';
  g.beginPath();
  points.forEach((v, i) => {
    const x = i * w / points.length, y = h / 2 - Math.max(-1, Math.min(1, v)) * h / 2;
    if (i === 0) g.moveTo(x, y); else g.lineTo(x, y);
  });
  g.stroke();
  const db = level > 0 ? 20 * Math.log10(level) : -90;
  scope.bar.style.width = Math.max(0, Math.min(100, (db + 60) / 60 * 100)) + '%';
  scope.bar.title = db.toFixed(1) + ' dBFS';
}

function update(state) {
  document.getElementById('time').textContent = (state.clock / patch.rate).toFixed(3);
  document.getElementById('load').textContent = (100 * state.load).toFixed(1);
  document.getElementById('worst').textContent = (100 * state.worst).toFixed(1);
  document.getElementById('underruns').textContent = state.underruns;
  showTransport(state.transport);
  for (const [name, value] of Object.entries(state.values)) {
    const out = outputs.get(name);
    // Texts come quoted, as a watch line shows them.
    if (out) out.textContent = value.startsWith('"') ? JSON.parse(value) : value;
  }
  state.scopes.forEach((points, i) => scopes[i] && drawScope(scopes[i], points, state.levels[i]));
  const log = document.getElementById('log');
  log.replaceChildren(...state.applied.map((c) =>
    el('li', {}, 'sample ' + c.clock + ': ' + c.pin + ' = ' + JSON.stringify(c.value))));
  document.body.dataset.changes = state.changes;
}

async function start() {
  const response = await fetch(api('/api/patch'));
  if (!response.ok) { showMessage('othost play: ' + (await response.text())); return; }
  patch = await response.json();
  build();
  const events = new EventSource(api('/api/events'));
  const link = document.getElementById('link');
  events.onopen = () => { link.textContent = 'live'; link.className = 'on'; };
  events.onerror = () => { link.textContent = 'not playing'; link.className = 'off'; };
  events.onmessage = (e) => update(JSON.parse(e.data));
}

start();
