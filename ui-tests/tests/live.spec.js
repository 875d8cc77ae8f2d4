// Live updates: a poll that brings nothing new writes no node, and a hidden
// main window leaves its page alone until it is shown again.
const { test, expect } = require('./kiv');

// Records every change to the page's nodes from the moment it is called.
function watchNodes() {
  window.__kivMutations = [];
  new MutationObserver((records) => {
    for (const r of records) {
      const where = r.target.id || r.target.className || r.target.nodeName;
      window.__kivMutations.push(`${r.type} ${where}${r.attributeName ? ` ${r.attributeName}` : ''}`);
    }
  }).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

const mutations = (page) => page.evaluate(() => window.__kivMutations);
const snapshots = async (kiv) => (await kiv.calls('snapshot')).length;

function snapshotWith(kiv, base, fields) {
  const snap = kiv.snapshot(base);
  const { phase, ...rest } = fields;
  Object.assign(snap, rest);
  if (phase) snap.session.phase = phase;
  return snap;
}

test.describe('an unchanged snapshot writes nothing', () => {
  const cases = [
    { title: 'bar listening', bar: true, base: 'idle', fields: { phase: 'listening' } },
    { title: 'bar thinking', bar: true, base: 'idle', fields: { phase: 'processing' } },
    { title: 'bar notice', bar: true, base: 'idle', fields: { phase: 'cancelled', notice: 'too_short' } },
    { title: 'bar answer with a hint', bar: true, base: 'ready', fields: { answer: 'The answer.', error: 'Copied instead' } },
    { title: 'main window listening', bar: false, base: 'idle', fields: { phase: 'listening' } },
    { title: 'main window idle', bar: false, base: 'idle', fields: {} },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = snapshotWith(kiv, c.base, c.fields);
      await kiv.open({ bar: c.bar, clock: true, answers: { snapshot: { value: snap } } });
      // Past the start-up toast of the fixture's error text.
      await page.clock.runFor(7000);
      const before = await snapshots(kiv);
      await page.evaluate(watchNodes);
      await page.clock.runFor(2000);
      // Session events poll at once, as the program's events do.
      for (let i = 0; i < 5; i++) await kiv.deliver('session-updated');
      await page.clock.runFor(200);
      expect(await snapshots(kiv)).toBeGreaterThan(before + 2);
      expect(await mutations(page)).toEqual([]);
    });
  }

  test('the wave moves while the level does', async ({ page, kiv }) => {
    const snap = snapshotWith(kiv, 'idle', { phase: 'listening', level: 0.5 });
    await kiv.open({ bar: true, clock: true, answers: { snapshot: { value: snap } } });
    await page.clock.runFor(500);
    const heights = () => page.locator('#bar-pill .wave i').evaluateAll((bars) => bars.map((b) => b.style.height));
    const first = await heights();
    await page.clock.runFor(300);
    expect(await heights()).not.toEqual(first);
    // The same nodes, only their heights changed.
    await page.evaluate(watchNodes);
    await page.clock.runFor(300);
    const kinds = new Set(await mutations(page));
    expect([...kinds]).toEqual(['attributes I style']);
  });
});

// The page's visibility, as the engine reports it for a window that is not
// shown; set before the page's own scripts run.
function hideable() {
  let hidden = false;
  Object.defineProperty(Document.prototype, 'hidden', { configurable: true, get: () => hidden });
  Object.defineProperty(Document.prototype, 'visibilityState', { configurable: true, get: () => (hidden ? 'hidden' : 'visible') });
  window.__kivSetHidden = (value) => {
    hidden = value;
    document.dispatchEvent(new Event('visibilitychange'));
  };
}

test('a hidden main window takes session events without touching its page and catches up when shown', async ({ page, kiv }) => {
  await page.addInitScript(hideable);
  await kiv.open({ clock: true });
  await page.clock.runFor(7000);
  await expect(page.locator('#live')).toBeHidden();
  await page.evaluate(() => window.__kivSetHidden(true));
  await page.evaluate(watchNodes);

  await kiv.answer('snapshot', { value: snapshotWith(kiv, 'idle', { phase: 'listening', level: 0.5 }) });
  const before = await snapshots(kiv);
  for (let i = 0; i < 5; i++) await kiv.deliver('session-updated');
  await page.clock.runFor(2000);
  expect(await snapshots(kiv)).toBeGreaterThan(before + 5);
  expect(await mutations(page)).toEqual([]);

  await page.evaluate(() => window.__kivSetHidden(false));
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#live .live-label')).toHaveText('聆听中');
  await expect(page.locator('#top-status')).toHaveText('聆听中');
  const heights = await page.locator('#live .wave i').evaluateAll((bars) => bars.map((b) => parseFloat(b.style.height)));
  expect(heights.some((h) => h > 4)).toBe(true);
});
