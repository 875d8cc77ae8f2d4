// The test fixture: serves ui/ with the program's policy header, loads the
// program's own page bridge over a stand-in message handler that records
// every call and answers envelopes, and fails a test on any page error or
// policy violation.
const base = require('@playwright/test');
const fs = require('fs');
const path = require('path');

const fixtures = process.env.KIV_UI_FIXTURES;
const uiDir = process.env.KIV_UI_DIR || path.join(__dirname, '..', '..', 'ui');
const output = process.env.KIV_UI_OUTPUT || path.join(__dirname, '..', 'test-results');
if (!fixtures) throw new Error('KIV_UI_FIXTURES is not set (run the suite through ctest)');

const read = (name) => fs.readFileSync(path.join(fixtures, name), 'utf8');
const json = (name) => JSON.parse(read(name));
const policy = read('policy.txt');
const bridge = read('bridge.js');
const ORIGIN = 'http://kiv.localhost';
const types = { html: 'text/html; charset=utf-8', js: 'text/javascript; charset=utf-8', css: 'text/css', svg: 'image/svg+xml' };

// Runs in the page before the bridge: the stand-in for WebKit's handler.
function standIn(setup) {
  const state = { calls: [], answers: setup.answers, pending: [], violations: [] };
  window.__kivTest = state;
  document.addEventListener('securitypolicyviolation', (e) => state.violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const envelope = (ok, v) => JSON.stringify(ok ? { ok: true, value: v === undefined ? null : v } : { ok: false, error: v });
  window.webkit = {
    messageHandlers: {
      kiv: {
        postMessage(text) {
          const message = JSON.parse(text);
          state.calls.push({ name: message.name, args: message.args, at: Date.now() });
          let answer = state.answers[message.name];
          if (Array.isArray(answer)) answer = answer.length > 1 ? answer.shift() : answer[0];
          if (answer && answer.defer) {
            return new Promise((resolve) => state.pending.push({ name: message.name, resolve: (a) => resolve(envelope(!('error' in a), 'error' in a ? a.error : a.value)) }));
          }
          if (answer && 'error' in answer) return Promise.resolve(envelope(false, answer.error));
          // {emit: {event, arg}}: after the answer, the event arrives with the
          // call's argument `arg` as its payload (a native side that reports back).
          if (answer && answer.emit) setTimeout(() => window.__KIV_DELIVER__(answer.emit.event, message.args[answer.emit.arg]), 0);
          return Promise.resolve(envelope(true, answer ? answer.value : null));
        },
      },
    },
  };
}

const test = base.test.extend({
  kiv: async ({ page }, use, testInfo) => {
    const errors = [];
    page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
    page.on('console', (m) => {
      if (m.type() === 'error' && /Content Security Policy|Refused to/.test(m.text())) errors.push(`policy: ${m.text()}`);
    });
    await page.route(`${ORIGIN}/**`, (route) => {
      const url = new URL(route.request().url());
      const file = path.join(uiDir, decodeURIComponent(url.pathname));
      if (!file.startsWith(uiDir) || !fs.existsSync(file)) return route.fulfill({ status: 404, body: '' });
      return route.fulfill({
        status: 200,
        headers: { 'Content-Type': types[path.extname(file).slice(1)] || 'application/octet-stream', 'Content-Security-Policy': policy },
        body: fs.readFileSync(file),
      });
    });
    const kiv = {
      bootstrap: () => json('bootstrap.json'),
      snapshot: (name = 'idle') => json(`snapshot-${name}.json`),
      // Opens the page with the answers table {command: {value} | {error} |
      // {defer: true} | {value, emit} | [a list used in turn]}; `clock`
      // installs page.clock.
      async open({ bar = false, answers = {}, clock = false, settings = {} } = {}) {
        const boot = kiv.bootstrap();
        Object.assign(boot.settings, settings);
        const table = { bootstrap: { value: boot }, snapshot: { value: kiv.snapshot('idle') }, report_ui_ready: { value: false }, ...answers };
        if (clock) {
          // Time moves only when a test runs the clock.
          const start = Date.parse('2026-12-17T08:00:00Z');
          await page.clock.install({ time: start });
          await page.clock.pauseAt(start + 5000);
        }
        await page.addInitScript(standIn, { answers: table });
        await page.addInitScript({ content: bridge });
        await page.goto(`${ORIGIN}/index.html${bar ? '?bar=1' : ''}`);
        // Watched from here: the page's own timers may be paused.
        await base.expect.poll(() => page.evaluate(() => window.__kivTest.calls.some((c) => c.name === 'report_ui_ready')),
          { intervals: [20, 50, 100] }).toBe(true);
      },
      calls: (name) => page.evaluate((n) => window.__kivTest.calls.filter((c) => !n || c.name === n), name),
      names: () => page.evaluate(() => window.__kivTest.calls.map((c) => c.name === 'plugin:event|listen' ? `listen:${c.args.event}` : c.name)),
      answer: (name, answer) => page.evaluate(([n, a]) => { window.__kivTest.answers[n] = a; }, [name, answer]),
      resolve: (name, answer) => page.evaluate(([n, a]) => {
        const i = window.__kivTest.pending.findIndex((p) => p.name === n);
        const [p] = window.__kivTest.pending.splice(i, 1);
        p.resolve(a);
      }, [name, answer]),
      deliver: (event, payload = null) => page.evaluate(([e, p]) => window.__KIV_DELIVER__(e, p), [event, payload]),
      shot: (name) => page.screenshot({ path: path.join(output, 'screenshots', `${name}.png`) }),
    };
    await use(kiv);
    const violations = await page.evaluate(() => (window.__kivTest ? window.__kivTest.violations : [])).catch(() => []);
    base.expect([...errors, ...violations.map((v) => `violation: ${v}`)], `page errors in ${testInfo.title}`).toEqual([]);
  },
});

module.exports = { test, expect: base.expect };

// Runs in the page: the contrast ratio of every visible text inside `root`
// against the first opaque-enough background behind it (alpha composited
// over the backgrounds further out), as [{text, ratio}].
function textContrasts(root) {
  const parse = (c) => {
    const m = c.match(/rgba?\(([^)]+)\)/);
    if (!m) return [0, 0, 0, 0];
    const p = m[1].split(',').map((x) => parseFloat(x));
    return [p[0], p[1], p[2], p.length > 3 ? p[3] : 1];
  };
  const over = (top, under) => {
    const a = top[3] + under[3] * (1 - top[3]);
    if (a === 0) return [0, 0, 0, 0];
    return [0, 1, 2].map((i) => (top[i] * top[3] + under[i] * under[3] * (1 - top[3])) / a).concat([a]);
  };
  const background = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) layers.push(parse(getComputedStyle(e).backgroundColor));
    // The page's canvas under everything: white unless the document is dark.
    let colour = parse(getComputedStyle(document.documentElement).backgroundColor);
    if (colour[3] === 0) colour = [255, 255, 255, 1];
    for (let i = layers.length - 1; i >= 0; i -= 1) colour = over(layers[i], colour);
    return colour;
  };
  const luminance = (c) => {
    const [r, g, b] = c.slice(0, 3).map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const out = [];
  const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const text = n.textContent.trim();
    const el = n.parentElement;
    if (!text || !el || !el.checkVisibility({ opacityProperty: true, visibilityProperty: true })) continue;
    if (el.closest('button:disabled, [aria-hidden="true"]')) continue;
    const bg = background(el);
    const fg = over(parse(getComputedStyle(el).color), bg);
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    out.push({ text, ratio: Math.round(((hi + 0.05) / (lo + 0.05)) * 100) / 100 });
  }
  return out;
}

module.exports.textContrasts = textContrasts;
