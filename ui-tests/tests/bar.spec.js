// The voice bar: state per notice, answer and countdown, fit heights, copy.
const { test, expect, textContrasts } = require('./kiv');

function barSnapshot(kiv, fields) {
  const snap = kiv.snapshot('idle');
  Object.assign(snap, fields);
  if (fields.phase) snap.session.phase = fields.phase;
  delete snap.phase;
  return snap;
}

const states = [
  { title: 'listening', fields: { phase: 'listening' }, label: '聆听中', pill: '', message: '', noticeOnly: false },
  { title: 'translating', fields: { phase: 'listening', translating: true }, label: '翻译中', pill: '' },
  { title: 'auto-stop unavailable', fields: { phase: 'listening', autoStopUnavailable: true }, label: '请按快捷键结束', pill: '' },
  { title: 'countdown', fields: { phase: 'listening', autoStopCountdown: 2 }, label: '即将结束 · 2 秒', pill: '' },
  { title: 'selection', fields: { phase: 'listening', selection: true }, label: '聆听中', pill: '', message: '已选中文字，请围绕原文提问或说修改要求' },
  { title: 'processing', fields: { phase: 'processing' }, label: '思考中', pill: 'thinking' },
  { title: 'too short', fields: { phase: 'cancelled', notice: 'too_short' }, label: '已停止', pill: 'stopped', message: '录音太短，请说完后再结束', noticeOnly: false },
  { title: 'no microphone', fields: { phase: 'failed', notice: 'no_microphone' }, label: '已停止', pill: 'stopped', message: '未连接麦克风，请连接后重试', noticeOnly: true },
  { title: 'answer with a delivery hint', fields: { phase: 'completed', answer: 'The answer.', error: 'Copied instead' }, label: '处理结果', pill: 'hidden', message: 'The answer.', hint: 'Copied instead' },
  // A failed dictation's answer is its error and the kept text: said once.
  { title: 'failure answer', fields: { phase: 'failed', answer: 'Service down\n\nkept text', error: 'Service down' }, label: '处理结果', pill: 'hidden', message: 'Service down\n\nkept text', hint: '' },
];

for (const c of states) {
  test(`bar state: ${c.title}`, async ({ page, kiv }) => {
    await kiv.open({ bar: true, answers: { snapshot: { value: barSnapshot(kiv, c.fields) } } });
    await expect(page.locator('#bar-label')).toHaveText(c.label);
    const pill = page.locator('#bar-pill');
    for (const cls of ['thinking', 'stopped', 'hidden']) {
      if (cls === c.pill) await expect(pill).toHaveClass(new RegExp(`\\b${cls}\\b`));
      else await expect(pill).not.toHaveClass(new RegExp(`\\b${cls}\\b`));
    }
    if (c.message !== undefined) await expect(page.locator('#bar-message')).toHaveText(c.message);
    if (c.noticeOnly !== undefined) {
      await expect(page.locator('#bar-stage')).toHaveClass(c.noticeOnly ? /notice-only/ : /^(?!.*notice-only)/);
    }
    if (c.hint) await expect(page.locator('#bar-delivery-hint')).toHaveText(c.hint);
    if (c.hint === '') await expect(page.locator('#bar-delivery-hint')).toBeHidden();
    await kiv.shot(`bar-${c.title.replace(/\s+/g, '-')}`);
  });
}

// Every state of the bar in both themes and languages: each visible text
// reads at 4.5:1 or better against what is behind it.
test.describe('bar contrast', () => {
  for (const theme of ['light', 'dark']) {
    for (const lang of ['zh', 'en']) {
      test(`${theme} ${lang}`, async ({ page, kiv }) => {
        await page.setViewportSize({ width: 420, height: 300 });
        const shown = (c) => Object.assign(barSnapshot(kiv, c.fields), { theme, uiLanguage: lang });
        await kiv.open({ bar: true, settings: { theme, ui_language: lang }, answers: { snapshot: { value: shown(states[0]) } } });
        const low = {};
        for (const c of states) {
          // The next state arrives as the native side announces it.
          const asked = (await kiv.calls('snapshot')).length;
          await kiv.answer('snapshot', { value: shown(c) });
          await kiv.deliver('session-updated');
          await expect.poll(async () => (await kiv.calls('snapshot')).length).toBeGreaterThan(asked);
          await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
          low[c.title] = (await page.locator('#app').evaluate(textContrasts)).filter((r) => r.ratio < 4.5);
          await kiv.shot(`bar-${c.title.replace(/\s+/g, '-')}-${theme}-${lang}`);
        }
        expect(low).toEqual(Object.fromEntries(states.map((c) => [c.title, []])));
      });
    }
  }
});

// The program's "中文 / English" messages show in the bar's language; a
// model's answer and the kept transcription are shown as they are.
test.describe('one language', () => {
  const error = '模型服务返回错误，请检查连接或稍后重试 / Model service error（HTTP 500）';
  const failed = `${error}\n\n已保留识别文字 / Retained transcription:\n原文 / kept`;
  const cases = [
    { title: 'failure in zh', lang: 'zh', answer: failed, error, message: '模型服务返回错误，请检查连接或稍后重试\n\n已保留识别文字：\n原文 / kept' },
    { title: 'failure in en', lang: 'en', answer: failed, error, message: 'Model service error（HTTP 500）\n\nRetained transcription:\n原文 / kept' },
    { title: 'a model answer is never cut', lang: 'en', answer: '是 / yes', error: '', message: '是 / yes' },
    { title: 'a delivery hint above an answer', lang: 'en', answer: 'The answer.', error: '无法输入 / Input unavailable', message: 'The answer.', hint: 'Input unavailable' },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = barSnapshot(kiv, { phase: 'failed', answer: c.answer, error: c.error });
      snap.uiLanguage = c.lang;
      await kiv.open({ bar: true, settings: { ui_language: c.lang }, answers: { snapshot: { value: snap } } });
      await expect.poll(() => page.locator('#bar-message').evaluate((el) => el.textContent)).toBe(c.message);
      if (c.hint) await expect(page.locator('#bar-delivery-hint')).toHaveText(c.hint);
      else await expect(page.locator('#bar-delivery-hint')).toBeHidden();
    });
  }
});

test.describe('fit heights', () => {
  const cases = [
    { title: 'pill alone', fields: { phase: 'listening' }, check: (h) => h === 74 },
    { title: 'notice above the pill', fields: { phase: 'cancelled', notice: 'too_short' }, check: (h) => h > 74 && h < 200 },
    { title: 'very long answer', fields: { phase: 'completed', answer: 'word '.repeat(800) }, check: (h) => h === 360 },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const boot = kiv.bootstrap();
      await kiv.open({ bar: true, answers: { bootstrap: { value: boot }, snapshot: { value: barSnapshot(kiv, c.fields) } } });
      await expect.poll(async () => (await kiv.calls('fit_voicebar')).length).toBeGreaterThan(0);
      const heights = (await kiv.calls('fit_voicebar')).map((x) => x.args.height);
      const last = heights[heights.length - 1];
      expect(Number.isInteger(last)).toBe(true);
      expect(c.check(last)).toBe(true);
    });
  }

  // The window is as tall as the height sent: the answer panel, its
  // toolbar, hint and spacing included, must fit inside it.
  test('an answer with a delivery hint is fitted to its whole panel', async ({ page, kiv }) => {
    const fields = { phase: 'failed', answer: 'First line\n\nSecond line\nThird line', error: 'Copied instead' };
    await kiv.open({ bar: true, answers: { snapshot: { value: barSnapshot(kiv, fields) } } });
    await expect(page.locator('#bar-delivery-hint')).toHaveText('Copied instead');
    await expect.poll(async () => (await kiv.calls('fit_voicebar')).length).toBeGreaterThan(0);
    const heights = (await kiv.calls('fit_voicebar')).map((x) => x.args.height);
    const panel = await page.locator('#bar-notice').evaluate((el) => el.getBoundingClientRect().height);
    expect(heights[heights.length - 1]).toBeGreaterThanOrEqual(Math.ceil(panel) + 20);
  });

  test('a refused fit is sent again on the next update', async ({ page, kiv }) => {
    await kiv.open({ bar: true, clock: true, answers: { fit_voicebar: { error: 'Voice bar only' }, snapshot: { value: barSnapshot(kiv, { phase: 'listening' }) } } });
    await page.clock.runFor(500);
    const heights = (await kiv.calls('fit_voicebar')).map((x) => x.args.height);
    expect(heights.length).toBeGreaterThan(1);
    expect(new Set(heights).size).toBe(1);
  });
});

test('copy marks the button until the result changes; a press on the pill starts a drag', async ({ page, kiv }) => {
  const ready = kiv.snapshot('ready');
  ready.answer = 'Shown answer';
  await kiv.open({ bar: true, clock: true, answers: { snapshot: { value: ready } } });
  await page.locator('#bar-copy').click();
  await expect(page.locator('#bar-copy')).toHaveText('已复制');
  expect((await kiv.calls('copy_result')).map((c) => c.args)).toEqual([{ id: ready.result.id }]);
  const next = kiv.snapshot('ready');
  next.answer = 'Shown answer';
  next.session.id += 1;
  await kiv.answer('snapshot', { value: next });
  await page.clock.runFor(900);
  await expect(page.locator('#bar-copy')).toHaveText('复制结果');
  await page.locator('.bar-handle').dispatchEvent('mousedown', { button: 0 });
  expect((await kiv.calls('drag_voicebar')).length).toBe(1);
});

// The review panel is dark in both themes: every text on it, its buttons'
// included, reads at 4.5:1 or better.
test.describe('review contrast', () => {
  for (const theme of ['light', 'dark']) {
    for (const lang of ['zh', 'en']) {
      test(`${theme} ${lang}`, async ({ page, kiv }) => {
        await page.setViewportSize({ width: 420, height: 300 });
        const snap = kiv.snapshot('ready');
        snap.session.phase = 'awaiting_correction';
        Object.assign(snap, { theme, uiLanguage: lang });
        snap.correction = { session_id: 3, result_id: 1, book_revision: 4, result_revision: 0, auto_input: true,
          items: [{ id: 1, found: 'teh', correct: 'the', before: 'we saw ', after: ' cat', overlaps: [] }] };
        await kiv.open({ bar: true, settings: { theme, ui_language: lang }, answers: { snapshot: { value: snap } } });
        await expect(page.locator('.bar-review .review-cancel')).toBeVisible();
        const low = (await page.locator('.bar-review').evaluate(textContrasts)).filter((c) => c.ratio < 4.5);
        expect(low).toEqual([]);
        await kiv.shot(`bar-review-${theme}-${lang}`);
      });
    }
  }
});
