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
