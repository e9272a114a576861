// `othost play --ui` in headless Chromium: the page loads without a console
// error; a text typed into linebank's Input and written with Write shows on
// Text Out and reaches the texts file; a slider moved by the keyboard changes
// the resonator and is logged at a sample; levelgrab's panel value, which the
// patch does not watch, moves on the page; the transport starts and takes a
// new tempo from the page, and both are in the session; a value the pin or
// the transport cannot take is
// refused with the --set message, shown on the page; the session rendered
// offline equals the live recording byte for byte; requests without the
// token or from a foreign origin are refused.
import { spawn, spawnSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

const here = path.dirname(new URL(import.meta.url).pathname);
const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
const step = (what) => console.log('ui_test: ' + what);
const skip = (why) => { console.log('SKIPPED: ' + why); process.exit(77); };
if (!fs.existsSync(chromium)) skip(chromium + ' is not installed (scripts/setup.sh installs it)');
let puppeteer;
try {
  puppeteer = createRequire(path.join(here, 'package.json'))('puppeteer-core');
} catch {
  skip('puppeteer-core is not installed in tests/ui/node_modules (scripts/setup.sh installs it)');
}

const othost = process.env.OTHOST, plugins = process.env.OT_PLUGIN_DIR;
const work = fs.mkdtempSync(path.join(process.env.TMPDIR || os.tmpdir(), 'ui-'));
const file = (name) => path.join(work, name);
fs.copyFileSync(path.join(here, 'session_patch.json'), file('patch.json'));
const children = [];
// Chromium binds a socket at TMPDIR/org.chromium.Chromium.XXXXXX/SingletonSocket,
// and a socket's path holds 107 bytes at most: under a deep build folder its
// TMPDIR is a folder of its own in /tmp instead.
const socketDir = work.length + '/org.chromium.Chromium.XXXXXX/SingletonSocket'.length <= 107
  ? work : fs.mkdtempSync('/tmp/othost-ui-');
const running = (child) => child.exitCode === null && child.signalCode === null;
process.on('exit', () => {
  // A JACK server stopped by SIGTERM removes its files in /dev/shm. The test
  // ends only when the children have: a run that follows at once would
  // otherwise find this run's server still closing under its own name.
  for (const child of children) if (running(child)) child.kill('SIGTERM');
  for (const child of children) {
    if (running(child))
      spawnSync('sh', ['-c', 'while kill -0 "$0" 2>/dev/null; do sleep 0.05; done', String(child.pid)], { timeout: 10000 });
    if (running(child)) child.kill('SIGKILL');
  }
  fs.rmSync(work, { recursive: true, force: true });
  if (socketDir !== work) fs.rmSync(socketDir, { recursive: true, force: true });
});
process.on('uncaughtException', (e) => { console.error(e); process.exit(1); });
process.on('unhandledRejection', (e) => { console.error(e); process.exit(1); });

// Waits for `test` to hold, checking whenever `emitter` says something; no
// time limit of its own: CTest's timeout ends a run that hangs.
const until = (emitter, event, test) => new Promise((resolve, reject) => {
  const check = () => { try { const v = test(); if (v) { emitter.off(event, check); resolve(v); } } catch (e) { reject(e); } };
  emitter.on(event, check);
  check();
});

// A JACK server of the test's own, with the dummy back-end.
// Named after the test's folder, not the process: should a run die without
// stopping it, the next run of this build takes over the stale entry that
// JACK keeps for it (JACK has room for a few servers only).
const server = 'othost-ui-' + crypto.createHash('sha1').update(path.resolve(work, '..')).digest('hex').slice(0, 12);
// setpriv: the server gets SIGTERM should this test die without its exit
// handler. A client that a loaded machine slows down gets 5 s, not half a
// second, to connect; othost play is told to use JACK, so that it never
// falls back to another audio system.
// A server of this name that is still closing (the end of an earlier run
// that was killed) is waited for, lest the client below reach it.
spawnSync(process.env.JACK_WAIT, ['-s', server, '-q', '-t', '20'], { stdio: 'ignore' });
const jackd = spawn('setpriv', ['--pdeathsig', 'TERM', process.env.JACKD, '-n', server, '--realtime', '-t', '5000',
                                '-d', 'dummy', '-r', '48000', '-p', '256'],
  { env: { ...process.env, JACK_NO_AUDIO_RESERVATION: '1' }, stdio: ['ignore', 'ignore', 'pipe'] });
let jackErr = '';
jackd.stderr.on('data', (d) => { jackErr += d; });
children.push(jackd);
const waiting = spawn(process.env.JACK_WAIT, ['-s', server, '-w', '-t', '20'], { stdio: 'ignore' });
const waited = await new Promise((resolve) => waiting.on('exit', (status) => resolve({ status })));
assert.equal(waited.status, 0, 'the JACK dummy server did not start: ' + jackErr);

const play = spawn('setpriv', ['--pdeathsig', 'KILL', othost, 'play', 'patch.json', '--api', 'jack', '--ui', '--record', 'live.wav', '--session', 'session.json',
                            '--plugins', plugins], { cwd: work, env: { ...process.env, JACK_DEFAULT_SERVER: server } });
children.push(play);
let out = '', err = '';
play.stdout.on('data', (d) => { out += d; });
play.stderr.on('data', (d) => { err += d; });
const exited = new Promise((resolve) => play.on('exit', (code, signal) => resolve({ code, signal })));
const url = await Promise.race([
  until(play.stdout, 'data', () => (out.match(/control surface: (http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32})\n/) || [])[1]),
  exited.then((r) => { throw new Error('othost play ended (' + JSON.stringify(r) + '): ' + err); }),
]);
const base = url.slice(0, url.indexOf('/?'));

// Requests without the token, with a wrong one, or from another origin are refused.
const refused = [
  [base + '/', {}],
  [base + '/api/patch?token=' + '0'.repeat(32), {}],
  [base + '/api/set', { method: 'POST', body: '{"pin":"filter.Resonance","value":1}' }],
  [url, { headers: { Origin: 'http://example.com' } }],
];
for (const [address, init] of refused)
  assert.equal((await fetch(address, init)).status, 403, address + ' ' + JSON.stringify(init));

// Chromium's shared memory goes into the test's folder, not /dev/shm (small
// in many containers, and the JACK servers of other tests use it); its log
// is shown should it not start.
const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync', '--disable-dev-shm-usage', '--enable-logging',
              '--log-file=' + file('chromium.log')];
if (process.getuid?.() === 0) args.push('--no-sandbox');
const browser = await puppeteer.launch({
  executablePath: chromium, headless: true, pipe: true, args, userDataDir: file('chromium-profile'),
  env: { ...process.env, TMPDIR: socketDir },
  protocolTimeout: 0,
}).catch((e) => {
  const log = fs.existsSync(file('chromium.log')) ? fs.readFileSync(file('chromium.log'), 'utf8') : '(no log)';
  throw new Error('Chromium did not start: ' + e.message + '\n' + log.split('\n').slice(-40).join('\n'));
});
try {
  const page = await browser.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') { problems.push(m.text()); step('console error: ' + m.text()); } });
  page.on('pageerror', (e) => { problems.push(e.message); step('page error: ' + e.message); });
  page.on('response', (r) => { if (!r.ok()) step('refused: ' + r.request().method() + ' ' + r.url()); });
  await page.setViewport({ width: 1280, height: 900 });
  step('opening ' + base);
  await page.goto(url, { waitUntil: 'load' });
  await page.waitForSelector('[id="bank.Input"]', { timeout: 0 });
  await page.waitForFunction(() => document.getElementById('link').className === 'on', { timeout: 0 });
  const sel = (id) => '[id="' + id + '"]';
  step('the page is live');

  // Type a text into Input, press Write: it shows on Text Out.
  await page.type(sel('bank.Input'), 'typed on the page');
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => Number(document.body.dataset.changes) >= 1, { timeout: 0 });
  await page.click(sel('bank.Write press'));
  await page.waitForFunction((id) => document.getElementById(id).textContent === 'typed on the page',
                             { timeout: 0 }, 'bank.Text Out');

  step('Text Out shows the typed text');
  // Move the Resonance slider with the keyboard to its end (10 V).
  await page.focus(sel('filter.Resonance'));
  await page.keyboard.press('End');
  await page.waitForFunction(() => [...document.querySelectorAll('#log li')]
    .some((li) => /^sample \d+: filter\.Resonance = 10$/.test(li.textContent)), { timeout: 0 });

  step('the slider change is logged');
  // A panel value the patch does not watch is shown as it moves.
  await page.waitForFunction((id) => Number(document.getElementById(id).textContent) > 0, { timeout: 0 }, 'level.Value');

  // Start the transport and give it a new tempo.
  await page.click(sel('transport.play'));
  await page.waitForFunction(() => document.body.dataset.playing === 'true', { timeout: 0 });
  await page.$eval('[aria-label="transport.tempo"]', (box) => { box.value = '90'; box.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => document.body.dataset.tempo === '90', { timeout: 0 });
  await page.waitForFunction(() => Number(document.getElementById('transport.beat').textContent) > 1, { timeout: 0 });
  step('the transport plays at the new tempo');
  assert.deepEqual(problems, [], 'console errors on the page');
  // A value beyond the pin's range is refused with the message --set gives.
  await page.$eval('[aria-label="filter.Pitch"]', (box) => { box.value = '1e40'; box.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => /^othost play: --set filter\.Pitch/.test(document.getElementById('message').textContent),
                             { timeout: 0 });
  const message = await page.$eval('#message', (m) => m.textContent);
  assert.match(message, /^othost play: --set filter\.Pitch: "filter\.Pitch" is an audio pin; 1e\+40 V is beyond/);
  await page.waitForFunction(() => document.querySelector('[aria-label="filter.Pitch"]').value === '5', { timeout: 0 });
  // A list shows its item by label, also where the default names it by number.
  assert.equal(await page.$eval(sel('clock.Beat Output Mode'), (s) => s.value), 'Track');
  await page.$eval('[aria-label="transport.tempo"]', (box) => { box.value = '0'; box.dispatchEvent(new Event('change')); });
  await page.waitForFunction(() => /^othost play: transport\.tempo: expected a tempo/.test(document.getElementById('message').textContent),
                             { timeout: 0 });

  // Let the scope show a few blocks, then keep a picture of the page.
  await page.waitForFunction(() => Number(document.getElementById('time').textContent) > 0.5, { timeout: 0 });
  await page.screenshot({ path: file('surface.png'), fullPage: true });
  if (process.env.UI_SCREENSHOT) fs.copyFileSync(file('surface.png'), process.env.UI_SCREENSHOT);
  assert.ok(fs.statSync(file('surface.png')).size > 10000, 'the screenshot is empty');
  // The refusals themselves are the failed requests the console shows.
  const refusal = 'Failed to load resource: the server responded with a status of 400 (Bad Request)';
  assert.deepEqual(problems, [refusal, refusal]);
} finally {
  await browser.close();
}

step('the browser is closed');
play.kill('SIGINT');
const result = await exited;
assert.equal(result.code, 130, 'othost play: ' + err);
assert.match(out, /wrote live\.wav/);
assert.match(fs.readFileSync(file('texts.txt'), 'utf8'), /typed on the page/);

// The session holds each change at a block's first sample.
const session = JSON.parse(fs.readFileSync(file('session.json'), 'utf8'));
const pins = session.at.map((c) => Object.keys(c.set || c.panel)[0]);
assert.deepEqual(pins, ['bank.Input', 'bank.Write', 'filter.Resonance'], JSON.stringify(session));
assert.deepEqual(Object.keys(session.transport).sort(), ['play', 'tempo'], JSON.stringify(session));
assert.deepEqual(session.transport.play.map((p) => p[1]), [true]);
assert.deepEqual(session.transport.tempo.map((t) => t[1]), [90]);
const times = [...session.at.map((c) => c.time), ...session.transport.play.map((p) => p[0]),
               ...session.transport.tempo.map((t) => t[0])];
for (const time of times) {
  const clock = time * 48000;
  assert.ok(Math.abs(clock - Math.round(clock)) < 1e-6 && Math.round(clock) % 256 === 0, JSON.stringify(session));
}

// Offline, the patch with the session's changes gives the live samples to
// the byte; without them it does not (the slider did change the sound).
const render = (extra, output) => {
  const r = spawnSync(othost, ['render', 'patch.json', '--plugins', plugins, '-o', output, ...extra], { cwd: work });
  assert.equal(r.status, 0, String(r.stderr));
  return fs.readFileSync(file(output));
};
const live = fs.readFileSync(file('live.wav'));
assert.ok(live.equals(render(['--changes', 'session.json'], 'replay.wav')), 'the replay differs from the live recording');
assert.ok(!live.equals(render(['--seconds', String(session.duration)], 'plain.wav')),
          'the live recording does not show the changes');
fs.writeFileSync(file('pins-only.json'), JSON.stringify({ duration: session.duration, at: session.at }));
assert.ok(!live.equals(render(['--changes', 'pins-only.json'], 'pins-only.wav')),
          'the live recording does not show the transport\'s changes');
console.log('ui_test: passed (' + session.at.length + ' changes, ' + (live.length - 44) + ' bytes of samples)');
jackd.kill('SIGTERM');
await new Promise((resolve) => (running(jackd) ? jackd.on('exit', resolve) : resolve()));
