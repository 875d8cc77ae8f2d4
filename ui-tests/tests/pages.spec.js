// Main-window pages: result card variants, correction review, key capture,
// import cancel, proposed pairs, connection-test epochs, screenshots.
const { test, expect } = require('./kiv');

test.describe('result card', () => {
  const cases = [
    { title: 'failed without result', mutate: (s) => { s.session.phase = 'failed'; s.result = null; s.error = 'Service down'; }, has: ['处理失败', 'Service down'], feedback: false },
    { title: 'unsaved result', mutate: (s) => { s.result.id = 0; }, has: ['已核对输入内容（未自动发送）'], feedback: false },
    { title: 'unrefined', mutate: (s) => { s.result.risks = ['unrefined']; }, has: ['文字整理未完成，以下保留原始识别。'], feedback: false },
    { title: 'preview, automatic input off', mutate: (s) => { s.result.delivery = 'preview'; }, settings: { auto_input: false }, has: ['自动输入已关闭。请复制浮层或历史中的结果。', '后续录音自动输入'], feedback: true },
    { title: 'preview, automatic input on', mutate: (s) => { s.result.delivery = 'preview'; }, has: ['无法自动输入，结果已保留，请复制。'], feedback: true },
    { title: 'interrupted and corrected', mutate: (s) => { s.result.risks = ['audio_interrupted']; s.result.corrected_text = 'fixed'; s.result.effective_text = 'fixed'; }, has: ['录音中断，已保留此前内容，请检查是否完整', '纠正前的模型结果'], feedback: true },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = kiv.snapshot('ready');
      c.mutate(snap);
      await kiv.open({ answers: { snapshot: { value: snap } }, settings: c.settings || {} });
      const card = page.locator('#result-card');
      for (const text of c.has) await expect(card).toContainText(text);
      await expect(card.locator('.feedback-btn')).toHaveCount(c.feedback ? 3 : 0);
    });
  }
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
  await expect(page.locator('#update-status')).toHaveText(refusal);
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
