// Main-window pages: result card variants, correction review, key capture,
// import cancel, proposed pairs, connection-test epochs, screenshots.
const { test, expect } = require('./kiv');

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
for (const lang of ['zh', 'en']) {
  for (const theme of ['light', 'dark']) {
    test(`screenshots ${lang} ${theme}`, async ({ page, kiv }) => {
      await kiv.open({ answers: { snapshot: { value: kiv.snapshot('ready') } }, settings: { ui_language: lang, theme } });
      for (const p of pages) {
        await page.locator(`.nav-item[data-page="${p}"]`).click();
        await expect(page.locator('.toolbar h1')).not.toBeEmpty();
        await kiv.shot(`page-${p}-${lang}-${theme}`);
      }
    });
  }
}

// At the minimum window width and a common one, in both languages: no page
// scrolls sideways and no button breaks its label over two lines.
test.describe('page layout', () => {
  for (const width of [820, 1100]) {
    for (const lang of ['zh', 'en']) {
      test(`${lang} at ${width} px`, async ({ page, kiv }) => {
        await page.setViewportSize({ width, height: 650 });
        const boot = kiv.bootstrap();
        boot.settings.ui_language = lang;
        boot.history[0].effective_text = `https://example.com/${'a'.repeat(300)}`;
        await kiv.open({ answers: { bootstrap: { value: boot }, snapshot: { value: kiv.snapshot('ready') } } });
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
          expect(found, p).toEqual({ sideways: 0, broken: [] });
          await kiv.shot(`layout-${p}-${lang}-${width}`);
        }
      });
    }
  }
});
