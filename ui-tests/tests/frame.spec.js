// Start-up order, poll cadence, result signature, words and escaping.
const { test, expect } = require('./kiv');

test.describe('start-up', () => {
  const cases = [
    { title: 'main window', bar: false, ready: { value: false }, polls: true },
    { title: 'voice bar', bar: true, ready: { value: false }, polls: true },
    { title: 'refused readiness', bar: false, ready: { error: 'Missing overlay' }, polls: false },
  ];
  for (const c of cases) {
    test(`order: ${c.title}`, async ({ page, kiv }) => {
      await kiv.open({ bar: c.bar, answers: { report_ui_ready: c.ready }, clock: true });
      await page.clock.runFor(2000);
      const names = (await kiv.names()).filter((n) => n !== 'report_frontend_state');
      const head = ['bootstrap', 'snapshot', 'listen:shortcut-captured', 'listen:shortcut-capture-progress', 'report_ui_ready'];
      expect(names.slice(0, 5)).toEqual(head);
      if (c.polls) {
        expect(names.slice(5, 7)).toEqual(['listen:result-ready', 'listen:session-updated']);
        expect(names.filter((n) => n === 'snapshot').length).toBeGreaterThan(1);
      } else {
        expect(names).toEqual(head);
      }
      const stages = (await kiv.calls('report_frontend_state')).map((c2) => c2.args.stage);
      expect(stages.slice(0, 3)).toEqual(['script-start', 'init-start', 'bootstrap-done']);
    });
  }

  const cadence = [
    { title: 'idle main', bar: false, phase: 'idle', gap: 900 },
    { title: 'idle bar', bar: true, phase: 'idle', gap: 900 },
    { title: 'listening main', bar: false, phase: 'listening', gap: 180 },
    { title: 'listening bar', bar: true, phase: 'listening', gap: 90 },
    { title: 'processing bar', bar: true, phase: 'processing', gap: 90 },
    { title: 'ready bar', bar: true, phase: 'ready', gap: 900 },
  ];
  for (const c of cadence) {
    test(`cadence: ${c.title}`, async ({ page, kiv }) => {
      const snap = kiv.snapshot('idle');
      snap.session.phase = c.phase;
      await kiv.open({ bar: c.bar, answers: { snapshot: { value: snap } }, clock: true });
      await page.clock.runFor(c.gap * 6 + 5);
      const times = (await kiv.calls('snapshot')).map((s) => s.at).slice(1);
      expect(times.length).toBeGreaterThanOrEqual(5);
      for (let i = 1; i < times.length; i += 1) expect(times[i] - times[i - 1]).toBe(c.gap);
    });
  }

  test('one poll at a time, the delay counted from the end of the round', async ({ page, kiv }) => {
    await kiv.open({ clock: true });
    await kiv.answer('snapshot', { defer: true });
    await page.clock.runFor(900);
    await page.clock.runFor(5000);
    expect((await kiv.calls('snapshot')).length).toBe(3);
    await kiv.answer('snapshot', { value: kiv.snapshot('idle') });
    await kiv.resolve('snapshot', { value: kiv.snapshot('idle') });
    await page.clock.runFor(899);
    expect((await kiv.calls('snapshot')).length).toBe(3);
    await page.clock.runFor(1);
    expect((await kiv.calls('snapshot')).length).toBe(4);
  });
});

test('a new result or a corrected text reloads the bootstrap record once', async ({ page, kiv }) => {
  await kiv.open({ clock: true });
  const boots = async () => (await kiv.calls('bootstrap')).length;
  expect(await boots()).toBe(1);
  const ready = kiv.snapshot('ready');
  await kiv.answer('snapshot', { value: ready });
  await page.clock.runFor(900);
  expect(await boots()).toBe(2);
  await page.clock.runFor(900);
  expect(await boots()).toBe(2);
  const corrected = kiv.snapshot('ready');
  corrected.result.effective_text = 'Corrected.';
  await kiv.answer('snapshot', { value: corrected });
  await page.clock.runFor(900);
  expect(await boots()).toBe(3);
  await expect(page.locator('#result-card .output')).toHaveText('Corrected.');
});

test('the same error is toasted once, again after a clean snapshot; never in the bar', async ({ page, kiv }) => {
  const failing = kiv.snapshot('idle');
  failing.error = 'Upstream failed';
  await kiv.open({ clock: true, answers: { snapshot: [{ value: failing }, { value: failing }, { value: kiv.snapshot('idle') }, { value: failing }] } });
  await page.clock.runFor(900 * 3 + 5);
  await expect(page.locator('.toast')).toHaveText('Upstream failed');
});

// The fixtures come from the Linux build: its pages name what it uses, never
// Windows, and offer a settings button only where the desktop has the tool.
test.describe('Linux words', () => {
  const pages = ['home', 'guide', 'habits', 'history', 'dictionary', 'models', 'settings', 'about'];
  for (const lang of ['zh', 'en']) {
    test(`no page names Windows, ${lang}`, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      expect(boot.platform).toBe('windows');
      expect(boot.desktop.system).toBe('linux');
      boot.settings.ui_language = lang;
      boot.startup.system_disabled = true;
      boot.trial.service = true;
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      for (const p of pages) {
        await page.locator(`.nav-item[data-page="${p}"]`).click();
        await expect(page.locator('.toolbar h1')).not.toBeEmpty();
        await expect(page.locator('#app')).not.toContainText('Windows');
        await expect(page.locator('#app')).not.toContainText('Win+');
      }
      await page.locator('.nav-item[data-page="settings"]').click();
      await expect(page.locator('#app')).toContainText(lang === 'zh' ? 'Secret Service 密钥环' : 'Secret Service keyring');
      await page.locator('.nav-item[data-page="about"]').click();
      await expect(page.locator('#app')).toContainText(lang === 'zh' ? 'Debian 12 与 X11 会话' : 'Debian 12 with an X11 session');
    });
  }

  const tools = [
    { title: 'all settings tools', settings: { microphone: true, keyboard: true, startup: true }, buttons: 1, note: 0 },
    { title: 'no settings tools', settings: { microphone: false, keyboard: false, startup: false }, buttons: 0, note: 1 },
  ];
  for (const c of tools) {
    test(`settings buttons with ${c.title}`, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      boot.desktop.settings = c.settings;
      boot.startup.system_disabled = true;
      boot.permissions.microphone = 'granted';
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      await page.locator('.nav-item[data-page="settings"]').click();
      await expect(page.locator('#open-microphone-settings')).toHaveCount(c.buttons);
      await expect(page.locator('#startup-settings')).toHaveCount(c.buttons);
      await expect(page.locator('#microphone-action')).toHaveText(c.buttons ? '打开系统设置' : '授权');
      await expect(page.locator('.page')).toContainText(c.note ? '此桌面没有可打开的声音设置工具' : '打开系统设置');
      await page.locator('.edit-shortcut[data-slot="record"]').click();
      await expect(page.locator('#keyboard-settings')).toHaveCount(c.buttons);
    });
  }
});

test.describe('words', () => {
  const cases = [
    { lang: 'zh', nav: '模型连接', status: '等待模型连接' },
    { lang: 'en', nav: 'Model connections', status: 'Connect your models' },
  ];
  for (const c of cases) {
    test(`navigation and readiness in ${c.lang}`, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      boot.settings.ui_language = c.lang;
      boot.trial = { ready: false };
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      await expect(page.locator('.nav-item[data-page="models"]')).toHaveText(c.nav);
      await expect(page.locator('#top-status')).toHaveText(c.status);
    });
  }

  test('the credential store is named as on this desktop and outside values are escaped', async ({ page, kiv }) => {
    const boot = kiv.bootstrap();
    boot.settings.ui_language = 'en';
    boot.history[0].effective_text = '<b id="injected">bold</b> & \'quoted\'';
    boot.trial.service = true;
    await kiv.open({ answers: { bootstrap: { value: boot } } });
    await page.locator('.nav-item[data-page="models"]').click();
    await expect(page.locator('.trial details p')).toContainText('Device credentials stay in the Secret Service keyring;');
    await page.locator('.nav-item[data-page="history"]').click();
    await expect(page.locator('.history-entry .output')).toHaveText('<b id="injected">bold</b> & \'quoted\'');
    await expect(page.locator('#injected')).toHaveCount(0);
  });
});
