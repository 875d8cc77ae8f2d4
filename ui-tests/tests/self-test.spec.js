// The page's regression sequence against scripted native answers: the order
// of its checks, where it stops, and that the user's shortcuts come back.
const { test, expect } = require('./kiv');

const f19 = { record: 'Control+Alt+Shift+F19', translate: 'Control+Alt+Shift+F20', cancel: 'Escape' };
const fn = { record: 'Fn', translate: 'Fn+Space', cancel: 'Escape' };
const refused = { error: 'Restart is disabled in isolated tests' };
const display = { contained: true, screen_matches: true, size_matches: true, position_restored: true };

// The native side of a run where everything holds; each case changes a part.
function script(boot) {
  const withKeys = (keys) => ({ value: { ...boot, settings: { ...boot.settings, shortcuts: keys } } });
  return {
    report_ui_ready: { value: true },
    probe_corrections: { value: { checks: [{ name: 'corrections_probe_ran', passed: true }] } },
    repair_permission: { error: 'System permission resets are disabled in isolated tests' },
    restart_for_permissions: refused,
    shortcut_capture: { value: true },
    probe_capture: { value: null, emit: { event: 'shortcut-captured', arg: 'chord' } },
    probe_voicebar: { value: [display] },
    // Start-up, after the F19 save, after the refused duplicate, after the
    // Fn save, after the restore.
    bootstrap: [{ value: boot }, withKeys(f19), withKeys(f19), withKeys(fn), { value: boot }],
    save_shortcuts: [{ value: { saved: true, active: true } }, { value: { saved: true, active: true } },
      { error: 'duplicate' }, { value: { saved: true, active: false } }, { value: { saved: true, active: true } }],
    shortcut_status: [{ value: { record: 'ctrl+alt+shift+f19', translate: 'ctrl+alt+shift+f20', registered: 2 } },
      { value: { native_ready: false, record: 'Fn', translate: 'Fn+Space' } }],
  };
}

const chords = ['Fn', 'Fn+Space', 'Super+KeyC', 'Shift+Super+Slash', 'Super+ArrowLeft'];
const allChecks = ['corrections_probe_ran', 'repair_permission_blocked_in_isolated_tests',
  'restart_for_permissions_blocked_in_isolated_tests', 'permission_identity_matches_build', 'permission_status_is_explicit',
  'wkwebview_bounded_scroller', 'wkwebview_bottom_reachable', 'wkwebview_toolbar_fixed',
  ...chords.flatMap((c) => [`local_capture_armed_${c}`, `native_window_capture_${c}`]),
  'voicebar_inside_each_connected_display', 'native_settings_saved', 'native_keys_registered', 'native_duplicate_rejected',
  'rejected_change_preserves_saved_settings', 'fn_saved_and_activation_is_honest', 'original_shortcuts_restored'];
const upTo = (name) => allChecks.slice(0, allChecks.indexOf(name) + 1);

const cases = [
  { title: 'every check holds', change: () => {}, error: null, passed: allChecks },
  { title: 'a restart that is not refused stops the run',
    change: (a) => { a.restart_for_permissions = { value: null }; },
    error: 'Error: restart_for_permissions_blocked_in_isolated_tests', stopsAt: 'restart_for_permissions_blocked_in_isolated_tests' },
  { title: 'the identity is compared with the expected one when the record names it',
    change: (a, boot) => { boot.permissions.expected_bundle = 'app.zenmar.desktop'; },
    error: 'Error: permission_identity_matches_build', stopsAt: 'permission_identity_matches_build' },
  { title: 'a bar outside its display fails its check',
    change: (a) => { a.probe_voicebar = { value: [display, { ...display, contained: false }] }; },
    error: 'Error: voicebar_inside_each_connected_display', stopsAt: 'voicebar_inside_each_connected_display' },
  { title: 'no display at all fails the bar check',
    change: (a) => { a.probe_voicebar = { value: [] }; },
    error: 'Error: voicebar_inside_each_connected_display', stopsAt: 'voicebar_inside_each_connected_display' },
  { title: 'a refused probe stops the run with its text',
    change: (a) => { a.probe_voicebar = { error: 'Missing voice bar' }; },
    error: 'Missing voice bar', stopsAt: 'native_window_capture_Super+ArrowLeft', last: 'native_window_capture_Super+ArrowLeft' },
  { title: 'an Fn save reported active needs a ready status',
    change: (a) => { a.save_shortcuts[3] = { value: { saved: true, active: true } }; },
    error: 'Error: fn_saved_and_activation_is_honest', stopsAt: 'fn_saved_and_activation_is_honest' },
  { title: 'a platform that refuses Fn stores nothing, activates nothing and passes',
    change: (a) => {
      a.save_shortcuts[0] = { error: 'Fn快捷键目前仅支持macOS / Fn requires macOS' };
      a.save_shortcuts[3] = { error: 'Fn快捷键目前仅支持macOS / Fn requires macOS' };
      a.bootstrap[3] = a.bootstrap[2];
      a.shortcut_status[1] = { value: { native_ready: false, record: 'ctrl+alt+shift+f19', translate: 'ctrl+alt+shift+f20' } };
    },
    error: null, passed: allChecks },
  { title: 'a refused Fn save that changed the stored shortcuts fails',
    change: (a) => { a.save_shortcuts[3] = { error: 'Fn快捷键目前仅支持macOS / Fn requires macOS' }; },
    error: 'Error: fn_saved_and_activation_is_honest', stopsAt: 'fn_saved_and_activation_is_honest' },
  { title: 'a refused Fn save with the keys still ready fails',
    change: (a) => {
      a.save_shortcuts[3] = { error: 'Fn快捷键目前仅支持macOS / Fn requires macOS' };
      a.bootstrap[3] = a.bootstrap[2];
      a.shortcut_status[1] = { value: { native_ready: true, record: 'ctrl+alt+shift+f19', translate: 'ctrl+alt+shift+f20' } };
    },
    error: 'Error: fn_saved_and_activation_is_honest', stopsAt: 'fn_saved_and_activation_is_honest' },
  { title: 'a failed restore is added to the failure text',
    change: (a) => { a.save_shortcuts[4] = { error: 'Store locked' }; },
    error: ' restore: Store locked', passed: allChecks.slice(0, -1), noRestoreCheck: true },
];

for (const c of cases) {
  test(`self-test: ${c.title}`, async ({ page, kiv }) => {
    // Small enough for the models page to scroll.
    await page.setViewportSize({ width: 1000, height: 420 });
    const boot = kiv.bootstrap();
    const answers = script(boot);
    c.change(answers, boot);
    const original = { ...boot.settings.shortcuts };
    await kiv.open({ answers });
    await expect.poll(async () => (await kiv.calls('report_frontend_state')).some((r) => r.args.stage.includes('"native-checks"')),
      { timeout: 30000 }).toBe(true);
    const stages = (await kiv.calls('report_frontend_state')).map((r) => r.args.stage);
    const final = JSON.parse(stages.find((s) => s.includes('"native-checks"')));
    expect(final.error).toBe(c.error);
    const names = final.checks.map((x) => x.name);
    if (c.stopsAt) {
      // Checks up to the failing one, then only the restore.
      expect(names).toEqual([...upTo(c.stopsAt), 'original_shortcuts_restored']);
      expect(final.checks.find((x) => x.name === c.stopsAt).passed).toBe(c.stopsAt === c.last);
    } else {
      expect(names).toEqual(c.noRestoreCheck ? c.passed : allChecks);
      expect(final.checks.every((x) => x.passed)).toBe(true);
    }
    // Whatever happened, the last save puts the user's shortcuts back and
    // the home page is shown again.
    const saves = await kiv.calls('save_shortcuts');
    expect(saves[saves.length - 1].args).toEqual({ shortcuts: original });
    await expect(page.locator('.nav-item.active')).toHaveAttribute('data-page', 'home');
    expect(stages.filter((s) => s.includes('"native-progress"')).length).toBe(final.checks.length);
  });
}

test('self-test: without accessibility the selection probes are skipped and named', async ({ page, kiv }) => {
  await page.setViewportSize({ width: 1000, height: 420 });
  const boot = kiv.bootstrap();
  await kiv.open({ answers: script(boot) });
  await expect.poll(async () => (await kiv.calls('report_frontend_state')).some((r) => r.args.stage.includes('"native-checks"')),
    { timeout: 30000 }).toBe(true);
  const stages = (await kiv.calls('report_frontend_state')).map((r) => r.args.stage);
  const start = stages.indexOf('native-start');
  expect(start).toBeGreaterThan(-1);
  expect(stages.findIndex((s) => s.includes('"native-progress"'))).toBeGreaterThan(start);
  const skipped = stages.map((s) => { try { return JSON.parse(s); } catch (e) { return null; } })
    .find((s) => s && s.kind === 'skipped-native-checks');
  expect(skipped).toEqual({ kind: 'skipped-native-checks', reason: 'Accessibility not granted for public bundle',
    checks: ['probe_selection', 'probe_input_feedback', 'probe_composer'] });
  expect(await kiv.calls('probe_selection')).toEqual([]);
});
