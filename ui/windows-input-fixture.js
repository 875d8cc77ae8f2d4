'use strict';
// The input self-test page. It asks the program for its mode, then runs the
// base fixture here, or loads the paste or the Unicode fixture, and always
// ends by sending one report. Every call is awaited before the next; a
// refusal of the delivery layer is the expected outcome of a negative check.
(function inputFixture() {
  const api = window.__KIV__;

  function call(action, request) {
    if (!api || typeof api.invoke !== 'function') return Promise.reject('Open this page in Kiv.');
    return api.invoke('probe_windows_input', { action, request: request === undefined ? null : request });
  }

  // One call, settled: {ok: true, value} or {ok: false, error}.
  async function attempt(action, request) {
    try {
      return { ok: true, value: await call(action, request) };
    } catch (e) {
      return { ok: false, error: String(e && e.message !== undefined ? e.message : e) };
    }
  }

  function createChecks() {
    const checks = [];
    return {
      checks,
      push(name, passed) {
        checks.push({ name: String(name), passed: passed === true });
        return passed === true;
      },
      passed() {
        return checks.length > 0 && checks.every((c) => c.passed);
      },
    };
  }

  function settle() {
    return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 60)));
  }

  function delay(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
  }

  // Polls `probe` (async, answering a value or null) until it answers or
  // `ms` have passed; null then.
  async function waitFor(probe, ms) {
    const end = Date.now() + ms;
    for (;;) {
      const value = await probe();
      if (value !== null && value !== undefined) return value;
      if (Date.now() >= end) return null;
      await delay(50);
    }
  }

  // Moves the page focus to `el` (optionally with a new value and a caret at
  // `caret`, default its end) and waits until the page settled.
  async function focusField(el, value, caret, caretEnd) {
    const active = document.activeElement;
    if (active && active !== document.body && active !== el && typeof active.blur === 'function') active.blur();
    if (value !== undefined) {
      if ('value' in el) el.value = value;
      else el.textContent = value;
    }
    el.focus();
    if (typeof el.setSelectionRange === 'function' && typeof el.value === 'string') {
      const at = caret === undefined ? el.value.length : caret;
      try {
        el.setSelectionRange(at, caretEnd === undefined ? at : caretEnd);
      } catch (e) { /* fields without a selection keep theirs */ }
    }
    await settle();
    return document.activeElement === el;
  }

  // A capture that is expected to succeed: the accessibility layer may see
  // the page's focus a moment late, so a refused capture is asked again
  // (three times at most). Captures use nothing up; deliveries are never
  // repeated.
  async function captureFocused() {
    let last = { ok: false, error: 'not captured' };
    for (let i = 0; i < 3; i += 1) {
      last = await attempt('capture');
      if (last.ok) return last;
      await delay(250);
    }
    return last;
  }

  function show(text) {
    const status = document.getElementById('status');
    if (status) status.textContent = text;
  }

  async function finish(kind, list, extra) {
    const report = Object.assign({
      passed: list.passed() && !(extra && extra.error),
      kind,
      checks: list.checks,
      audio_captured: false,
      models_contacted: false,
    }, extra || {});
    show(report.passed ? 'passed' : 'failed');
    const sent = await attempt('report', report);
    if (!sent.ok) show(`report failed: ${sent.error}`);
    return report;
  }

  function errorText(e) {
    return String(e && e.message !== undefined ? e.message : e);
  }

  window.kivInputFixture = Object.freeze({
    call, attempt, captureFocused, createChecks, settle, delay, waitFor, focusField, finish, errorText, show,
  });

  const byId = (id) => document.getElementById(id);

  // Capture, deliver with read-back, a used token refused, a stale capture
  // refused, fields that cannot take text refused, the other window, and the
  // current-focus captures.
  async function runBase() {
    const list = createChecks();
    let error = null;
    try {
      const plain = byId('plain');
      const text = 'Kiv fixture 输入';

      await focusField(plain, '');
      const first = await captureFocused();
      const target = first.ok ? first.value : null;
      list.push('capture', !!target && target.delivery_supported === true && typeof target.input_token === 'string');
      if (!first.ok) error = first.error;
      const sent = target ? await attempt('deliver', { target, text }) : { ok: false };
      if (target && !sent.ok && !error) error = sent.error;
      list.push('deliver_verified', sent.ok && sent.value && sent.value.verified === true);
      list.push('deliver_read_back', plain.value === text);
      const reused = target ? await attempt('deliver', { target, text }) : { ok: true };
      list.push('reused_token_refused', !reused.ok && plain.value === text);

      await focusField(plain);
      const second = await captureFocused();
      const invalidated = await attempt('invalidate');
      const stale = second.ok ? await attempt('deliver', { target: second.value, text }) : { ok: true };
      list.push('stale_after_invalidate', second.ok && invalidated.ok && !stale.ok && plain.value === text);

      for (const [id, name] of [['secret', 'password_refused'], ['readonly', 'readonly_refused'],
        ['disabled', 'disabled_refused']]) {
        await focusField(byId(id));
        const refused = await attempt('capture');
        list.push(name, !refused.ok);
      }

      await focusField(plain, '');
      const third = await captureFocused();
      const cover = await attempt('cover');
      list.push('cover_takes_focus', third.ok && cover.ok && cover.value && cover.value.ok === true);
      const restored = third.ok ? await attempt('restore', { target: third.value }) : { ok: false };
      await settle();
      list.push('restore_returns', restored.ok && restored.value && restored.value.ok === true);
      list.push('restore_types_nothing', plain.value === '');

      await focusField(plain, '');
      const fourth = await captureFocused();
      const covered = await attempt('cover');
      const back = fourth.ok && covered.ok ? await attempt('deliver', { target: fourth.value, text }) : { ok: false };
      list.push('cover_keeps_untouched', back.ok && back.value && back.value.verified === true && plain.value === text);

      await focusField(plain);
      const current = await attempt('current_capture');
      list.push('current_capture', current.ok && current.value && current.value.input_adapter === 'current_paste');
      const self = await attempt('current_refuse_self');
      list.push('current_refuse_self', !self.ok);
      const staleCurrent = await attempt('current_stale_capture');
      list.push('current_stale_capture', !staleCurrent.ok);
      await attempt('invalidate');
    } catch (e) {
      error = errorText(e);
    }
    await finish('base', list, { error });
  }

  function load(src) {
    const script = document.createElement('script');
    script.src = src;
    script.addEventListener('error', () => {
      const list = createChecks();
      list.push('fixture_loaded', false);
      finish(src.includes('paste') ? 'paste' : 'unicode', list, { error: `could not load ${src}` });
    });
    document.body.appendChild(script);
  }

  async function start() {
    show('running');
    const mode = await attempt('mode');
    if (!mode.ok) {
      const list = createChecks();
      list.push('mode', false);
      await finish('base', list, { error: mode.error });
      return;
    }
    if (mode.value.paste_preview === true) load('windows-paste-fixture.js');
    else if (mode.value.unicode_preview === true) load('windows-unicode-fixture.js');
    else await runBase();
  }

  if (document.readyState === 'complete') start();
  else window.addEventListener('load', () => { start(); }, { once: true });
})();
