// Main-window pages: result card variants, correction review, key capture,
// import cancel, proposed pairs, connection-test epochs, screenshots.
const { test, expect, textContrasts } = require('./kiv');

test.describe('result card', () => {
  const cases = [
    { title: 'failed without result', mutate: (s) => { s.session.phase = 'failed'; s.result = null; s.error = 'Service down'; }, trial: { service: true }, has: ['处理失败', 'Service down'], feedback: false },
    { title: 'unsaved result', mutate: (s) => { s.result.id = 0; }, has: ['已核对输入内容（未自动发送）'], feedback: false },
    { title: 'unrefined', mutate: (s) => { s.result.risks = ['unrefined']; }, has: ['文字整理未完成，以下保留原始识别。'], feedback: false },
    { title: 'preview, automatic input off', mutate: (s) => { s.result.delivery = 'preview'; s.session.phase = 'completed'; }, settings: { auto_input: false }, has: ['自动输入已关闭。请复制浮层或历史中的结果。', '后续录音自动输入'], feedback: true },
    { title: 'preview, delivery tried and failed', mutate: (s) => { s.result.delivery = 'preview'; s.session.phase = 'failed'; s.session.delivered = true; }, has: ['无法自动输入，结果已保留，请复制。'], feedback: true },
    { title: 'interrupted and corrected', mutate: (s) => { s.result.risks = ['audio_interrupted']; s.result.corrected_text = 'fixed'; s.result.effective_text = 'fixed'; }, has: ['录音中断，已保留此前内容，请检查是否完整', '纠正前的模型结果'], feedback: true },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = kiv.snapshot('ready');
      c.mutate(snap);
      const boot = kiv.bootstrap();
      Object.assign(boot.trial, c.trial || {});
      Object.assign(boot.settings, c.settings || {});
      await kiv.open({ answers: { bootstrap: { value: boot }, snapshot: { value: snap } } });
      const card = page.locator('#result-card');
      for (const text of c.has) await expect(card).toContainText(text);
      await expect(card.locator('.feedback-btn')).toHaveCount(c.feedback ? 3 : 0);
    });
  }
});

// What the card says about the result's way into the field, by the
// session's phase, whether a delivery was claimed and the result's delivery.
test.describe('result card delivery', () => {
  const unavailable = '无法自动输入，结果已保留，请复制。';
  const offText = '自动输入已关闭。请复制浮层或历史中的结果。';
  const untried = '本次结果未自动输入，请复制。';
  const all = [unavailable, offText, untried, '已核对输入内容（未自动发送）', '粘贴接收未确认', '正在输入…'];
  const cases = [
    { title: 'ready, about to be inserted', phase: 'ready', delivered: false, delivery: 'preview', has: ['正在输入…'] },
    { title: 'delivering', phase: 'delivering', delivered: true, delivery: 'preview', has: ['正在输入…'] },
    { title: 'inserted', phase: 'completed', delivered: true, delivery: 'paste_sent', has: ['已核对输入内容（未自动发送）'] },
    { title: 'inserted, unconfirmed', phase: 'completed', delivered: true, delivery: 'paste_unconfirmed', has: ['粘贴接收未确认'] },
    { title: 'tried and failed', phase: 'failed', delivered: true, delivery: 'preview', has: [unavailable] },
    { title: 'never tried, automatic input on', phase: 'completed', delivered: false, delivery: 'preview', has: [untried] },
    { title: 'never tried, automatic input off', phase: 'completed', delivered: false, delivery: 'preview', auto: false, has: [offText] },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = kiv.snapshot('ready');
      Object.assign(snap.session, { phase: c.phase, delivered: c.delivered });
      snap.result.delivery = c.delivery;
      await kiv.open({ answers: { snapshot: { value: snap } }, settings: { auto_input: c.auto !== false } });
      const card = page.locator('#result-card');
      for (const text of all) {
        if (c.has.includes(text)) await expect(card).toContainText(text);
        else await expect(card).not.toContainText(text);
      }
    });
  }

  // The signature (session, id, text) stays the same: only the delivery moves.
  test('the card follows a change of delivery alone', async ({ page, kiv }) => {
    const snap = kiv.snapshot('ready');
    snap.result.delivery = 'preview';
    await kiv.open({ clock: true, answers: { snapshot: { value: snap } } });
    const card = page.locator('#result-card');
    await expect(card).toContainText('正在输入…');
    const sent = kiv.snapshot('ready');
    Object.assign(sent.session, { phase: 'completed', delivered: true });
    await kiv.answer('snapshot', { value: sent });
    await page.clock.runFor(1000);
    await expect(card).toContainText('已核对输入内容（未自动发送）');
    await expect(card).not.toContainText('正在输入…');
    await expect(card).not.toContainText(unavailable);
    await kiv.shot('result-card-delivered');
  });
});

test.describe('correction review', () => {
  const review = (items) => ({ session_id: 3, result_id: 1, book_revision: 4, result_revision: 0, auto_input: true, items });
  const item = (id, overlaps = []) => ({ id, found: `teh${id}`, correct: `the${id}`, before: 'a ', after: ' b', overlaps });

  test('one item starts ticked, overlapping items untick each other', async ({ page, kiv }) => {
    const snap = kiv.snapshot('ready');
    snap.session.phase = 'awaiting_correction';
    snap.correction = review([item(1)]);
    await kiv.open({ answers: { snapshot: { value: snap } } });
    const container = page.locator('.home-review');
    await expect(container.locator('.review-item')).toBeChecked();
    await expect(container.locator('.review-apply')).toBeEnabled();
    await expect(container.locator('.review-note')).toContainText('词库快照 4');
  });

  test('two overlapping items', async ({ page, kiv }) => {
    const snap = kiv.snapshot('ready');
    snap.session.phase = 'awaiting_correction';
    snap.correction = review([item(1, [2]), item(2, [1])]);
    await kiv.open({ clock: true, answers: { snapshot: { value: snap } } });
    const boxes = page.locator('.home-review .review-item');
    await expect(boxes.nth(0)).not.toBeChecked();
    await expect(page.locator('.home-review .review-apply')).toBeDisabled();
    await boxes.nth(0).check();
    await boxes.nth(1).check();
    await expect(boxes.nth(0)).not.toBeChecked();
    // A poll does not reset the ticks.
    await page.clock.runFor(400);
    await expect(boxes.nth(1)).toBeChecked();
    await page.locator('.home-review .review-apply').click();
    expect((await kiv.calls('resolve_correction_prompt')).map((c) => c.args)).toEqual([{ sessionId: 3, selected: [2] }]);
  });
});

test('key capture takes real key presses and the save sends the chord', async ({ page, kiv }) => {
  await kiv.open({ answers: { shortcut_capture: { value: true }, save_shortcuts: { value: { active: true, saved: true } } } });
  await page.locator('.nav-item[data-page="settings"]').click();
  await page.locator('.edit-shortcut[data-slot="translate"]').click();
  await page.locator('#shortcut-capture').click();
  await expect(page.locator('#capture-status')).toHaveText('按住 Ctrl、Alt 或 Shift，再按另一个键。');
  await page.keyboard.down('Control');
  await page.keyboard.down('Alt');
  await expect(page.locator('#shortcut-input')).toHaveValue('Control+Alt');
  await page.keyboard.press('KeyJ');
  await page.keyboard.up('Alt');
  await page.keyboard.up('Control');
  await expect(page.locator('#shortcut-input')).toHaveValue('Control+Alt+KeyJ');
  await expect(page.locator('#capture-status')).toHaveText('Ctrl+Alt+J');
  expect((await kiv.calls('shortcut_capture')).map((c) => c.args.enabled)).toEqual([true, false]);
  expect(await kiv.calls('save_shortcuts')).toEqual([]);
  await page.locator('#shortcut-save').click();
  await expect.poll(async () => (await kiv.calls('save_shortcuts')).map((c) => c.args.shortcuts.translate)).toEqual(['Control+Alt+KeyJ']);
});

test('closing the import dialog with Escape cancels the import', async ({ page, kiv }) => {
  const preview = { cancelled: false, token: 17, conflicts: [{ key: 'k', wrong: 'teh', existing: 'the', incoming: 'tea' }], added_groups: 1, added_aliases: 2, duplicates: 0, skipped: 0 };
  await kiv.open({ answers: { preview_correction_import: { value: preview } } });
  await page.locator('.nav-item[data-page="dictionary"]').click();
  await page.locator('[data-dict-tab="corrections"]').click();
  await page.locator('#book-import').click();
  await expect(page.locator('[role="dialog"]')).toBeVisible();
  await page.locator('#import-confirm').click();
  await expect(page.locator('.dialog-error')).toHaveText('请确认每一项冲突。');
  await page.keyboard.press('Escape');
  await expect(page.locator('[role="dialog"]')).toHaveCount(0);
  expect((await kiv.calls('cancel_correction_import')).map((c) => c.args)).toEqual([{ token: 17 }]);
  expect(await kiv.calls('commit_correction_import')).toEqual([]);
});

test.describe('proposed pair', () => {
  const cases = [
    { title: 'an English word', before: 'I saw teh cat today', after: 'I saw the cat today', pair: ['teh', 'the'] },
    { title: 'inside a word', before: 'recieve it', after: 'receive it', pair: ['recieve', 'receive'] },
    { title: 'Chinese text', before: '我们明天见', after: '我们后天见', pair: ['', ''] },
    { title: 'a surrogate pair', before: 'go 😀 now', after: 'go 😃 now', pair: ['😀', '😃'] },
    { title: 'a line break', before: 'a b', after: 'a\nb', pair: ['', ''] },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      boot.history[0].effective_text = c.before;
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      await page.locator('.nav-item[data-page="history"]').click();
      await page.locator('.history-entry .correct-result').click();
      await page.locator('#correction-text').fill(c.after);
      await expect(page.locator('.pair-wrong')).toHaveValue(c.pair[0]);
      await expect(page.locator('.pair-correct')).toHaveValue(c.pair[1]);
    });
  }
});

test('saving a correction sends the edit revision it was made on', async ({ page, kiv }) => {
  const boot = kiv.bootstrap();
  boot.history[0].effective_text = 'I saw teh cat today';
  boot.history[0].edit_revision = 3;
  await kiv.open({ answers: { bootstrap: { value: boot }, save_result_correction: { value: boot.history[0] } } });
  await page.locator('.nav-item[data-page="history"]').click();
  await page.locator('.history-entry .correct-result').click();
  await page.locator('#correction-text').fill('I saw the cat today');
  await page.locator('.pair-use').check();
  await page.locator('#correction-save').click();
  await expect.poll(async () => (await kiv.calls('save_result_correction')).length).toBe(1);
  const [call] = await kiv.calls('save_result_correction');
  expect(call.args).toMatchObject({
    id: Number(boot.history[0].id), revision: 3, expectedText: 'I saw teh cat today', text: 'I saw the cat today',
    pairs: [{ wrong: 'teh', correct: 'the' }],
  });
});

test('the About page shows the update check\'s own refusal', async ({ page, kiv }) => {
  const refusal = '请使用已安装的 Kiv 更新；便携版请手动安装 / Use the installed Kiv; portable copies require manual installation';
  await kiv.open({ answers: { check_update: { error: refusal } } });
  await page.locator('.nav-item[data-page="about"]').click();
  await page.locator('#update-check').click();
  // Shown in the page's language: the Chinese half of the native text.
  await expect(page.locator('#update-status')).toHaveText(refusal.split(' / ')[0]);
});

test('an edit during a connection test drops its report', async ({ page, kiv }) => {
  await kiv.open({ answers: { test_llm: { defer: true }, key_status: { value: { asr: false, llm: true, backup: false } } } });
  await page.locator('.nav-item[data-page="models"]').click();
  const card = page.locator('.connection[data-slot="llm"]');
  await expect(card.locator('.conn-note')).toHaveText('已保存密钥');
  await card.locator('.conn-base').fill('http://localhost:8080/v1');
  await card.locator('.conn-test').click();
  await expect(card.locator('.conn-report')).toContainText('正在测试连接…');
  await card.locator('.conn-base').fill('http://localhost:9090/v1');
  await expect(card.locator('.conn-report')).toBeEmpty();
  await kiv.resolve('test_llm', { value: { protocol: 'openai_chat', latency_ms: 12, input: 'in', output: 'out' } });
  await expect(card.locator('.conn-test')).toBeEnabled();
  await expect(card.locator('.conn-report')).toBeEmpty();
});

// The trial by what the build offers: the default build has no trial
// service (the fixtures' bootstrap comes from it); a configured build keeps
// the trial card and its switch.
test.describe('trial by build', () => {
  const cases = [
    { title: 'without a trial service', service: false, card: 0, choose: '连接语音识别和文字整理服务' },
    { title: 'with a trial service', service: true, card: 1, choose: '开通体验或连接自有模型' },
  ];
  for (const c of cases) {
    test(`models page and onboarding ${c.title}`, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      boot.trial.service = c.service;
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      await expect(page.locator('.onboarding')).toContainText(c.choose);
      await page.locator('.nav-item[data-page="models"]').click();
      await expect(page.locator('section.trial')).toHaveCount(c.card);
      await expect(page.locator('#trial-enabled')).toHaveCount(c.card);
      await expect(page.locator('.page')).not.toContainText(c.service ? '此版本没有体验服务' : '默认体验');
      await kiv.shot(`models-first-run-${c.service ? 'trial' : 'no-trial'}`);
    });
  }

  test('the fixtures come from a build without a trial service', async ({ kiv }) => {
    expect(kiv.bootstrap().trial.service).toBe(false);
  });

  test('a start without connections leads to the models page, not a failure card', async ({ page, kiv }) => {
    await kiv.open({ answers: { toggle_recording: { value: null } } });
    await page.locator('#record').click();
    await expect(page.locator('.toolbar h1')).toHaveText('模型连接');
    await expect(page.locator('.toast')).toHaveText('请先在“模型连接”中连接语音识别和文字整理。');
    expect(await kiv.calls('toggle_recording')).toEqual([]);
  });

  test('a start by shortcut refused for want of connections opens the models page once', async ({ page, kiv }) => {
    await kiv.open({ clock: true });
    const failed = kiv.snapshot('idle');
    failed.session.phase = 'failed';
    failed.session.id = 4;
    failed.error = '请先在“模型连接”中连接语音识别和文字整理 / Connect speech recognition and text refinement in Model connections first';
    await kiv.answer('snapshot', { value: failed });
    await page.clock.runFor(1000);
    await expect(page.locator('.toolbar h1')).toHaveText('模型连接');
    await expect(page.locator('.toast')).toHaveText('请先在“模型连接”中连接语音识别和文字整理。');
    await page.locator('.nav-item[data-page="home"]').click();
    await page.clock.runFor(2000);
    await expect(page.locator('.toolbar h1')).toHaveText('开始');
    await expect(page.locator('#result-card .alert')).toHaveCount(0);
  });

  test('with a trial service a refused start keeps its failure card', async ({ page, kiv }) => {
    const boot = kiv.bootstrap();
    boot.trial.service = true;
    const failed = kiv.snapshot('idle');
    failed.session.phase = 'failed';
    failed.error = 'Trial not provisioned';
    await kiv.open({ answers: { bootstrap: { value: boot }, snapshot: { value: failed } } });
    await expect(page.locator('#result-card .alert')).toContainText('Trial not provisioned');
  });
});

test.describe('one language', () => {
  const error = '此设备尚未开通体验服务，请配置自有模型 / Trial not provisioned on this device';
  for (const c of [{ lang: 'zh', shown: '此设备尚未开通体验服务，请配置自有模型' }, { lang: 'en', shown: 'Trial not provisioned on this device' }]) {
    test(`a native message in the failure card and a toast, ${c.lang}`, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      boot.trial.service = true;
      boot.settings.ui_language = c.lang;
      const snap = kiv.snapshot('idle');
      snap.session.phase = 'failed';
      snap.error = error;
      await kiv.open({ answers: { bootstrap: { value: boot }, snapshot: { value: snap }, cancel: { error } } });
      await expect(page.locator('#result-card .alert p').first()).toHaveText(c.shown);
      await page.evaluate(() => document.getElementById('cancel-session').click());
      await expect(page.locator('.toast')).toHaveText(c.shown);
    });
  }
});

// Clearing or stopping asks through the page's own dialog, never the
// engine's box; only a confirmation sends the command.
test.describe('confirmations', () => {
  const cases = [
    { title: 'forget preferences', page: 'habits', button: '#profile-forget', command: 'profile_action', text: '清空全部偏好' },
    { title: 'clear history', page: 'history', button: '#history-clear', command: 'clear_history', text: '清空' },
    { title: 'stop the backup connection', page: 'models', button: '.connection[data-slot="backup"] .conn-clear', command: 'save_settings', text: '停用备用连接？',
      boot: (b) => { b.settings.backup = { base: 'https://backup.example.com/v1', model: 'm', protocol: 'openai_chat' }; } },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const engine = [];
      page.on('dialog', (d) => { engine.push(d.message()); d.dismiss(); });
      const boot = kiv.bootstrap();
      if (c.boot) c.boot(boot);
      await kiv.open({ answers: { bootstrap: { value: boot } } });
      await page.locator(`.nav-item[data-page="${c.page}"]`).click();
      await page.locator(c.button).click();
      const dialog = page.locator('[role="dialog"]');
      await expect(dialog).toContainText(c.text);
      await dialog.locator('#confirm-no').click();
      await expect(dialog).toHaveCount(0);
      expect(await kiv.calls(c.command)).toEqual([]);
      await page.locator(c.button).click();
      await page.locator('#confirm-yes').click();
      await expect.poll(async () => (await kiv.calls(c.command)).length).toBe(1);
      expect(engine).toEqual([]);
    });
  }
});

test.describe('learned rules', () => {
  const cases = [
    { scope: 'chat', label: '日常消息 · 自然段', layout: 'paragraph' },
    { scope: 'tasks', label: 'AI任务 · 编号分项', layout: 'numbered' },
    { scope: 'technical', label: '技术记录 · 编号分项', layout: 'numbered' },
  ];
  test('one confirmation is singular in English', async ({ page, kiv }) => {
    const boot = kiv.bootstrap();
    boot.settings.ui_language = 'en';
    boot.profile.rules = [{ scope: 'chat', layout: 'paragraph', evidence: 1 }, { scope: 'tasks', layout: 'numbered', evidence: 2 }];
    await kiv.open({ answers: { bootstrap: { value: boot } } });
    await page.locator('.nav-item[data-page="habits"]').click();
    await expect(page.locator('.rule p')).toHaveText(['1 confirmation', '2 confirmations']);
  });

  test('each rule shows its scope', async ({ page, kiv }) => {
    const boot = kiv.bootstrap();
    boot.profile.rules = cases.map((c) => ({ scope: c.scope, layout: c.layout, evidence: 2 }));
    await kiv.open({ answers: { bootstrap: { value: boot } } });
    await page.locator('.nav-item[data-page="habits"]').click();
    await expect(page.locator('.rule b')).toHaveText(cases.map((c) => c.label));
  });
});

test('a failed language save shows the stored choice again', async ({ page, kiv }) => {
  await kiv.open({ answers: { save_settings: { error: 'settings refused' } } });
  await page.locator('.nav-item[data-page="settings"]').click();
  await page.locator('#translation-language').selectOption('Deutsch');
  await expect(page.locator('.toast')).toHaveText('settings refused');
  await expect(page.locator('#translation-language')).toHaveValue('English');
});

const pages = ['home', 'guide', 'habits', 'history', 'dictionary', 'models', 'settings', 'about'];

// Runs in the page: every visible element that reaches outside its parent
// (when the parent neither scrolls nor clips), as short descriptions.
function overflowing() {
  const out = [];
  const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${el.classList.length ? `.${[...el.classList].join('.')}` : ''}`;
  for (const el of document.querySelectorAll('#app *')) {
    if (!el.getClientRects().length || !el.checkVisibility({ visibilityProperty: true })) continue;
    const parent = el.parentElement;
    if (getComputedStyle(parent).overflowX !== 'visible' || ['absolute', 'fixed'].includes(getComputedStyle(el).position)) continue;
    const r = el.getBoundingClientRect();
    const q = parent.getBoundingClientRect();
    if (r.width > q.width + 1 || r.right > q.right + 1 || r.left < q.left - 1) {
      out.push(`${name(el)} (${Math.round(r.left)}–${Math.round(r.right)}) in ${name(parent)} (${Math.round(q.left)}–${Math.round(q.right)})`);
    }
  }
  return out;
}

// Every page in both languages and themes, at the minimum window width and a
// common one: nothing reaches outside its container, the page never scrolls
// sideways, no button breaks its label, every sidebar label stays on one
// line with its full-size icon, and every visible text reads at 4.5:1 or
// better. Long unbroken text is in the history; the screenshots are kept.
test.describe('page table', () => {
  for (const width of [820, 1100]) {
    for (const lang of ['zh', 'en']) {
      for (const theme of ['light', 'dark']) {
        test(`${lang} ${theme} at ${width} px`, async ({ page, kiv }) => {
          await page.setViewportSize({ width, height: 650 });
          const boot = kiv.bootstrap();
          Object.assign(boot.settings, { ui_language: lang, theme });
          boot.history[0].effective_text = `https://example.com/${'a'.repeat(300)}`;
          await kiv.open({ answers: { bootstrap: { value: boot }, snapshot: { value: kiv.snapshot('ready') } } });
          const sidebar = await page.locator('.nav-item').evaluateAll((els) => els.map((el) => {
            const label = el.querySelector('span');
            const oneLine = label.getClientRects().length === 1 && label.getBoundingClientRect().height < parseFloat(getComputedStyle(label).fontSize) * 2;
            return { text: label.textContent, oneLine, icon: Math.round(el.querySelector('svg').getBoundingClientRect().width), fits: el.scrollWidth <= el.clientWidth };
          }));
          for (const item of sidebar) expect(item, item.text).toEqual({ text: item.text, oneLine: true, icon: 18, fits: true });
          const faults = {};
          for (const p of pages) {
            await page.locator(`.nav-item[data-page="${p}"]`).click();
            await expect(page.locator('.toolbar h1')).not.toBeEmpty();
            const found = await page.evaluate(() => {
              const scroll = document.querySelector('.scroll');
              const broken = [...document.querySelectorAll('.page button')].filter((b) => b.offsetParent !== null)
                .filter((b) => b.getClientRects().length && b.getBoundingClientRect().height > parseFloat(getComputedStyle(b).fontSize) * 3)
                .map((b) => b.textContent.trim());
              return { sideways: scroll.scrollWidth - scroll.clientWidth, broken };
            });
            found.outside = await page.evaluate(overflowing);
            found.lowContrast = (await page.locator('#app').evaluate(textContrasts)).filter((c) => c.ratio < 4.5);
            faults[p] = found;
            await kiv.shot(`page-${p}-${lang}-${theme}-${width}`);
          }
          expect(faults).toEqual(Object.fromEntries(pages.map((p) => [p, { sideways: 0, broken: [], outside: [], lowContrast: [] }])));
        });
      }
    }
  }
});

// Connection values typed but not saved stay on their card, marked, through
// re-renders; leaving the page asks first, in the page's own dialog.
test.describe('unsaved connections', () => {
  const nav = (page, p) => page.locator(`.nav-item[data-page="${p}"]`).click();

  test('kept and marked until saved or given up', async ({ page, kiv }) => {
    const engine = [];
    page.on('dialog', (d) => { engine.push(d.message()); d.dismiss(); });
    await kiv.open();
    await nav(page, 'models');
    const card = page.locator('.connection[data-slot="llm"]');
    await expect(card.locator('.conn-unsaved')).toBeHidden();
    await card.locator('.conn-base').fill('https://llm.example.com/v1');
    await card.locator('.conn-key').fill('sk-typed');
    await expect(card.locator('.conn-unsaved')).toHaveText('未保存');
    await page.locator('#theme-toggle').click();
    await expect(card.locator('.conn-base')).toHaveValue('https://llm.example.com/v1');
    await expect(card.locator('.conn-key')).toHaveValue('sk-typed');
    await expect(card.locator('.conn-unsaved')).toBeVisible();

    await nav(page, 'history');
    const dialog = page.locator('[role="dialog"]');
    await expect(dialog).toContainText('模型连接有未保存的更改');
    await dialog.locator('#confirm-no').click();
    await expect(page.locator('.toolbar h1')).toHaveText('模型连接');
    await expect(card.locator('.conn-base')).toHaveValue('https://llm.example.com/v1');

    await nav(page, 'history');
    await page.locator('#confirm-yes').click();
    await expect(page.locator('.toolbar h1')).toHaveText('历史');
    await nav(page, 'models');
    await expect(card.locator('.conn-base')).toHaveValue('');
    await expect(card.locator('.conn-key')).toHaveValue('');
    await expect(card.locator('.conn-unsaved')).toBeHidden();
    expect(engine).toEqual([]);
    // Only the theme was saved.
    expect((await kiv.calls('save_settings')).map((c) => c.args.settings.llm.base)).toEqual(['']);
  });

  test('a saved card leaves without a question', async ({ page, kiv }) => {
    await kiv.open({ answers: { save_key: { value: null } } });
    await nav(page, 'models');
    const card = page.locator('.connection[data-slot="asr"]');
    await card.locator('.conn-base').fill('http://localhost:8000/v1');
    await card.locator('.conn-key').fill('sk-1');
    const boot = kiv.bootstrap();
    boot.settings.asr.base = 'http://localhost:8000/v1';
    await kiv.answer('bootstrap', { value: boot });
    await card.locator('.conn-save').click();
    await expect(page.locator('.toast')).toHaveText('已保存');
    await expect(card.locator('.conn-unsaved')).toBeHidden();
    expect((await kiv.calls('save_key')).map((c) => c.args)).toEqual([{ slot: 'asr', value: 'sk-1', base: 'http://localhost:8000/v1' }]);
    await nav(page, 'home');
    await expect(page.locator('[role="dialog"]')).toHaveCount(0);
    await expect(page.locator('.toolbar h1')).toHaveText('开始');
  });

  test('a finished dictation shows its result and the edits wait on the card', async ({ page, kiv }) => {
    await kiv.open({ clock: true });
    await nav(page, 'models');
    const card = page.locator('.connection[data-slot="backup"]');
    await card.locator('.conn-base').fill('https://backup.example.com/v1');
    await kiv.answer('snapshot', { value: kiv.snapshot('ready') });
    await page.clock.runFor(1000);
    await expect(page.locator('.toolbar h1')).toHaveText('开始');
    await nav(page, 'models');
    await expect(card.locator('.conn-base')).toHaveValue('https://backup.example.com/v1');
    await expect(card.locator('.conn-unsaved')).toBeVisible();
  });

  // A refusal about one field is shown under it, in the page's language,
  // until that field is edited; the others are toasted.
  const refusals = [
    { lang: 'zh', command: 'save_settings', button: '.conn-save', error: '远程服务必须使用HTTPS；HTTP仅限本机', field: 'base', shown: '远程服务必须使用HTTPS；HTTP仅限本机' },
    { lang: 'en', command: 'save_settings', button: '.conn-save', error: '远程服务必须使用HTTPS；HTTP仅限本机', field: 'base', shown: 'Remote services must use HTTPS; HTTP is only for services on this computer' },
    { lang: 'en', command: 'fetch_models', button: '.conn-fetch', error: '请输入完整服务地址 / Invalid service URL', field: 'base', shown: 'Invalid service URL' },
    { lang: 'zh', command: 'save_settings', button: '.conn-save', error: '模型名称过长', field: 'model', shown: '模型名称过长' },
    { lang: 'en', command: 'save_key', button: '.conn-save', error: 'The keyring is locked', field: 'key', shown: 'The keyring is locked' },
    { lang: 'zh', command: 'fetch_models', button: '.conn-fetch', error: 'HTTP 401', toast: 'HTTP 401' },
  ];
  for (const c of refusals) {
    test(`${c.command} refused: ${c.error}, ${c.lang}`, async ({ page, kiv }) => {
      await kiv.open({ settings: { ui_language: c.lang }, answers: { [c.command]: { error: c.error } } });
      await nav(page, 'models');
      const card = page.locator('.connection[data-slot="llm"]');
      await card.locator('.conn-base').fill('http://llm.example.com/v1');
      await card.locator('.conn-key').fill('sk-2');
      await card.locator(c.button).click();
      if (c.toast) {
        await expect(page.locator('.toast')).toHaveText(c.toast);
        await expect(card.locator('.field-error:visible')).toHaveCount(0);
        return;
      }
      const line = card.locator(`.conn-${c.field}-error`);
      await expect(line).toHaveText(c.shown);
      await expect(card.locator('.field-error:visible')).toHaveCount(1);
      await expect(card.locator(`.conn-${c.field}`)).toHaveAttribute('aria-invalid', 'true');
      await expect(card.locator('.conn-unsaved')).toBeVisible();
      if (c.field === 'model') await card.locator('summary').click();
      await card.locator(`.conn-${c.field === 'model' ? 'manual' : c.field}`).fill('x');
      await expect(line).toBeHidden();
      await expect(card.locator(`.conn-${c.field}`)).not.toHaveAttribute('aria-invalid', 'true');
    });
  }

  for (const c of [{ lang: 'zh', names: ['a', 'b', 'c'], note: '获取到 3 个模型' }, { lang: 'en', names: ['a', 'b', 'c'], note: '3 models' }, { lang: 'en', names: ['a'], note: '1 model' }]) {
    test(`the fetched count in ${c.lang}: ${c.note}`, async ({ page, kiv }) => {
      await kiv.open({ settings: { ui_language: c.lang }, answers: { fetch_models: { value: c.names } } });
      await nav(page, 'models');
      const card = page.locator('.connection[data-slot="llm"]');
      await card.locator('.conn-fetch').click();
      await expect(card.locator('.conn-note')).toHaveText(c.note);
      await expect(card.locator('.conn-model option')).toHaveText(c.names);
    });
  }
});

// A dictionary that breaks a limit names the limit and the line, and is not
// sent; a refusal of the native side is shown in the page's language.
test.describe('dictionary limits', () => {
  const terms = (n) => Array.from({ length: n }, (_, i) => `term${i}`);
  const cases = [
    { title: '101 terms', lang: 'zh', text: ['', ...terms(101)].join('\n'), shown: '第 102 行是第 101 个词条：词典最多 100 个词条。' },
    { title: 'repeats are not terms', lang: 'en', text: ['a', 'a', ...terms(99)].join('\n'), shown: '' },
    { title: 'a long term', lang: 'en', text: ['Kiv', '', 'x'.repeat(161), 'ok'].join('\n'), shown: 'Line 3 is longer than 160 bytes: a term may have at most 160 bytes.' },
    { title: '160 bytes of Chinese plus one', lang: 'zh', text: `${'词'.repeat(53)}a\n${'词'.repeat(54)}`, shown: '第 2 行超过 160 字节：每个词条最多 160 字节。' },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      await kiv.open({ settings: { ui_language: c.lang } });
      await page.locator('.nav-item[data-page="dictionary"]').click();
      await page.locator('#dictionary-terms').fill(c.text);
      await page.locator('#dictionary-save').click();
      if (!c.shown) {
        await expect.poll(async () => (await kiv.calls('save_settings')).length).toBe(1);
        await expect(page.locator('#dictionary-error')).toBeHidden();
        return;
      }
      await expect(page.locator('#dictionary-error')).toHaveText(c.shown);
      expect(await kiv.calls('save_settings')).toEqual([]);
      await page.locator('#dictionary-terms').press('End');
      await page.locator('#dictionary-terms').type('x');
      await expect(page.locator('#dictionary-error')).toBeHidden();
    });
  }

  test('a native refusal in the page\'s language', async ({ page, kiv }) => {
    const error = '词典第 2 个词条超过 160 字节 / Dictionary term 2 is longer than 160 bytes';
    await kiv.open({ settings: { ui_language: 'en' }, answers: { save_settings: { error } } });
    await page.locator('.nav-item[data-page="dictionary"]').click();
    await page.locator('#dictionary-terms').fill('a\nb');
    await page.locator('#dictionary-save').click();
    await expect(page.locator('#dictionary-error')).toHaveText('Dictionary term 2 is longer than 160 bytes');
  });
});

test.describe('guide and dictionary steps', () => {
  for (const lang of ['zh', 'en']) {
    test(`each shortcut's keys on one line beside their meaning, ${lang}`, async ({ page, kiv }) => {
      await page.setViewportSize({ width: 820, height: 650 });
      await kiv.open({ settings: { ui_language: lang } });
      await page.locator('.nav-item[data-page="guide"]').click();
      const rows = await page.locator('.shortcut-list dt').evaluateAll((dts) => dts.map((dt) => {
        const cap = dt.querySelector('.keycap');
        const box = dt.getBoundingClientRect();
        const meaning = dt.nextElementSibling.getBoundingClientRect();
        return { oneLine: cap.getClientRects().length === 1, beside: meaning.left > box.right && meaning.top < box.bottom && meaning.bottom > box.top };
      }));
      expect(rows).toEqual([{ oneLine: true, beside: true }, { oneLine: true, beside: true }, { oneLine: true, beside: true }]);
      const lefts = await page.locator('.shortcut-list dd').evaluateAll((dds) => dds.map((dd) => Math.round(dd.getBoundingClientRect().left)));
      expect(new Set(lefts).size).toBe(1);
      await kiv.shot(`guide-shortcuts-${lang}`);
      await page.locator('.nav-item[data-page="dictionary"]').click();
      const steps = page.locator('ol.plain li');
      await expect(steps).toHaveCount(3);
      expect(await steps.evaluateAll((lis) => lis.map((li) => getComputedStyle(li).listStyleType))).toEqual(['none', 'none', 'none']);
      await expect(steps.first()).toHaveText(/^1\. /);
    });
  }
});
