// Live updates: a poll that brings nothing new writes no node, and a hidden
// main window neither polls nor touches its page until it is shown again.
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
      // Session events poll at once at rest, during a dictation the page's
      // own polls follow each other.
      for (let i = 0; i < 5; i++) await kiv.deliver('session-updated');
      await page.clock.runFor(1000);
      expect(await snapshots(kiv)).toBeGreaterThan(before + 2);
      expect(await mutations(page)).toEqual([]);
    });
  }

});

// The waves take one step per poll and leave the engine nothing to animate
// between polls: a transition or an animation on the bars makes it draw every
// frame for as long as the bar shows.
test.describe('the waves step with the polls', () => {
  const cases = [
    { title: 'bar listening', bar: true, wave: '#bar-pill .wave i', fields: { phase: 'listening', level: 0.5 } },
    { title: 'bar thinking', bar: true, wave: '#bar-pill .wave i', fields: { phase: 'processing' } },
    { title: 'main window listening', bar: false, wave: '#live .wave i', fields: { phase: 'listening', level: 0.5 } },
    { title: 'main window thinking', bar: false, wave: '#live .wave i', fields: { phase: 'processing' } },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      const snap = snapshotWith(kiv, 'idle', c.fields);
      await kiv.open({ bar: c.bar, clock: true, answers: { snapshot: { value: snap } } });
      await page.clock.runFor(7000);
      const looks = () => page.locator(c.wave).evaluateAll((bars) =>
        bars.map((b) => `${b.style.height} ${getComputedStyle(b).transform}`));
      const first = await looks();
      await page.evaluate(watchNodes);
      await page.clock.runFor(400);
      expect(await looks()).not.toEqual(first);
      // The same nodes, only their style changed.
      expect([...new Set(await mutations(page))]).toEqual(['attributes I style']);
      // Nothing runs between the steps, right after one either.
      await page.clock.runFor(200);
      const running = await page.evaluate((sel) =>
        document.getAnimations().filter((a) => a.effect && a.effect.target && a.effect.target.matches(sel)).length, c.wave);
      expect(running).toBe(0);
    });
  }

  test('a stopped bar is flat and still', async ({ page, kiv }) => {
    const snap = snapshotWith(kiv, 'idle', { phase: 'cancelled', notice: 'too_short' });
    await kiv.open({ bar: true, clock: true, answers: { snapshot: { value: snap } } });
    await page.clock.runFor(7000);
    const looks = await page.locator('#bar-pill .wave i').evaluateAll((bars) =>
      bars.map((b) => `${getComputedStyle(b).height} ${getComputedStyle(b).transform}`));
    expect(new Set(looks)).toEqual(new Set(['4px none']));
  });
});

// A session event polls at once, unless a dictation runs: then the page's
// own poll is at most one step of its rhythm away and brings the change.
test.describe('a session event polls at once unless the dictation\'s own poll is due', () => {
  const cases = [
    { title: 'bar at rest', bar: true, fields: {}, gap: 900, atOnce: true },
    { title: 'main window at rest', bar: false, fields: {}, gap: 900, atOnce: true },
    { title: 'bar listening', bar: true, fields: { phase: 'listening', level: 0.5 }, gap: 90, atOnce: false },
    { title: 'main window listening', bar: false, fields: { phase: 'listening' }, gap: 180, atOnce: false },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      await kiv.open({ bar: c.bar, clock: true, answers: { snapshot: { value: snapshotWith(kiv, 'idle', c.fields) } } });
      await page.clock.runFor(7000);
      const before = await snapshots(kiv);
      for (let i = 0; i < 3; i++) await kiv.deliver('session-updated');
      if (c.atOnce) {
        await expect.poll(() => snapshots(kiv)).toBeGreaterThan(before);
      } else {
        await page.evaluate(() => new Promise((resolve) => queueMicrotask(resolve)));
        expect(await snapshots(kiv)).toBe(before);
        await page.clock.runFor(c.gap);
        expect(await snapshots(kiv)).toBe(before + 1);
      }
    });
  }
});

// The change that ends a dictation hides the bar before its next timed poll:
// that poll still runs once and brings the change, then the bar rests.
test('a bar hidden after a dictation\'s event still takes the change', async ({ page, kiv }) => {
  await page.addInitScript(hideable);
  await kiv.open({ bar: true, clock: true, answers: { snapshot: { value: snapshotWith(kiv, 'idle', { phase: 'listening', level: 0.5 }) } } });
  await page.clock.runFor(7000);
  const before = await snapshots(kiv);
  await kiv.answer('snapshot', { value: kiv.snapshot('ready') });
  await kiv.deliver('session-updated');
  await page.evaluate(() => window.__kivSetHidden(true));
  await page.clock.runFor(90);
  await expect.poll(() => snapshots(kiv)).toBe(before + 1);
  await page.clock.runFor(10000);
  expect(await snapshots(kiv)).toBe(before + 1);
});

// An event during a poll is not lost: the poll may have read the session
// before the change, so a hidden bar at rest polls once more after it.
test('an event during a poll brings one more poll', async ({ page, kiv }) => {
  await page.addInitScript(hideable);
  await kiv.open({ bar: true, clock: true });
  await page.clock.runFor(7000);
  await page.evaluate(() => window.__kivSetHidden(true));
  await page.clock.runFor(1000);
  const before = await snapshots(kiv);
  await kiv.answer('snapshot', { defer: true });
  await kiv.deliver('session-updated');
  await expect.poll(() => snapshots(kiv)).toBe(before + 1);
  await kiv.deliver('session-updated');
  await kiv.deliver('session-updated');
  await kiv.answer('snapshot', { value: kiv.snapshot('idle') });
  await kiv.resolve('snapshot', { value: kiv.snapshot('idle') });
  await expect.poll(() => snapshots(kiv)).toBe(before + 2);
  await page.clock.runFor(10000);
  expect(await snapshots(kiv)).toBe(before + 2);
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

test('a hidden main window takes session events without a poll or a touch of its page and catches up when shown', async ({ page, kiv }) => {
  await page.addInitScript(hideable);
  await kiv.open({ clock: true });
  await page.clock.runFor(7000);
  await expect(page.locator('#live')).toBeHidden();
  await page.evaluate(() => window.__kivSetHidden(true));
  await page.evaluate(watchNodes);

  await kiv.answer('snapshot', { value: snapshotWith(kiv, 'idle', { phase: 'listening', level: 0.5 }) });
  const before = await snapshots(kiv);
  for (let i = 0; i < 5; i++) await kiv.deliver('session-updated');
  await kiv.deliver('result-ready', 7);
  await page.clock.runFor(2000);
  expect(await snapshots(kiv)).toBe(before);
  expect(await mutations(page)).toEqual([]);

  await page.evaluate(() => window.__kivSetHidden(false));
  await expect.poll(() => snapshots(kiv)).toBeGreaterThan(before);
  await expect(page.locator('#live')).toBeVisible();
  await expect(page.locator('#live .live-label')).toHaveText('聆听中');
  await expect(page.locator('#top-status')).toHaveText('聆听中');
  const heights = await page.locator('#live .wave i').evaluateAll((bars) => bars.map((b) => parseFloat(b.style.height)));
  expect(heights.some((h) => h > 4)).toBe(true);
});

// A hidden page (the main window in the tray, the bar between dictations)
// does not poll by itself; the bar still polls when the session tells it of
// a change (the event that shows it), the main window waits until it is
// shown; shown, either polls on its own again.
test.describe('a hidden page does not poll by itself', () => {
  const cases = [
    { title: 'main window at rest', bar: false, eventPolls: 0, fields: {} },
    { title: 'main window during a dictation', bar: false, eventPolls: 0, fields: { phase: 'listening', level: 0.5 } },
    { title: 'bar at rest', bar: true, eventPolls: 1, fields: {} },
    { title: 'bar during a dictation', bar: true, eventPolls: 1, fields: { phase: 'listening', level: 0.5 } },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      await page.addInitScript(hideable);
      await kiv.open({ bar: c.bar, clock: true, answers: { snapshot: { value: snapshotWith(kiv, 'idle', c.fields) } } });
      await page.clock.runFor(7000);
      await page.evaluate(() => window.__kivSetHidden(true));
      // A poll under way when the page was hidden may still end.
      await page.clock.runFor(1000);
      const hidden = await snapshots(kiv);
      await page.clock.runFor(10000);
      expect(await snapshots(kiv)).toBe(hidden);

      await kiv.deliver('session-updated');
      await expect.poll(() => snapshots(kiv)).toBe(hidden + c.eventPolls);
      await page.clock.runFor(10000);
      expect(await snapshots(kiv)).toBe(hidden + c.eventPolls);

      await page.evaluate(() => window.__kivSetHidden(false));
      await page.clock.runFor(3000);
      expect(await snapshots(kiv)).toBeGreaterThan(hidden + 2);
    });
  }
});

// The settings page refreshes its permission and start-up status every 5 s
// while it is shown in a visible window, and at no other time.
test.describe('the settings refresh follows the shown page', () => {
  const cases = [
    { title: 'settings shown', page: 'settings', hide: false, refreshes: 2 },
    { title: 'settings in a hidden window', page: 'settings', hide: true, refreshes: 0 },
    { title: 'another page shown', page: 'history', hide: false, refreshes: 0 },
  ];
  for (const c of cases) {
    test(c.title, async ({ page, kiv }) => {
      await page.addInitScript(hideable);
      await kiv.open({ clock: true });
      await page.clock.runFor(7000);
      await page.locator(`.nav-item[data-page="${c.page}"]`).click();
      await expect(page.locator(`.page-${c.page}`)).toBeVisible();
      if (c.hide) await page.evaluate(() => window.__kivSetHidden(true));
      await page.clock.runFor(100);
      const count = async () => (await kiv.calls('permissions')).length;
      const before = await count();
      await page.clock.runFor(10500);
      expect(await count()).toBe(before + c.refreshes);
    });
  }
});
