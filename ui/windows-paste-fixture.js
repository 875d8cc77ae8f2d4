'use strict';
// The paste variant of the input self-test: a paste into the bare window
// that offers no text (one paste, unconfirmed, the text it saw matched, its
// token used up), then the clipboard transaction's restore rules played
// through on the synthetic clipboard.
(function pasteFixture() {
  const f = window.kivInputFixture;
  if (!f) return;
  const opaqueText = '不透明🙂';

  async function status() {
    const s = await f.attempt('opaque_status');
    return s.ok && s.value ? s.value : null;
  }

  async function run() {
    const list = f.createChecks();
    let error;
    let contract = null;
    try {
      const seeded = await f.attempt('clipboard_seed');
      list.push('clipboard_seed', seeded.ok && seeded.value && seeded.value.ok === true);

      const before = (await status()) || { pastes: 0 };
      const captured = await f.attempt('opaque_capture');
      const target = captured.ok ? captured.value : null;
      list.push('opaque_capture', !!target && target.input_adapter === 'compat_paste');
      if (!captured.ok) error = captured.error;
      const sent = target ? await f.attempt('deliver', { target, text: opaqueText }) : { ok: false };
      if (target && !sent.ok && !error) error = sent.error;
      list.push('opaque_paste_sent', sent.ok);
      list.push('opaque_unverified', sent.ok && sent.value && sent.value.verified === false);
      const seen = await f.waitFor(async () => {
        const s = await status();
        return s && s.text_matches === true && s.pastes > before.pastes ? s : null;
      }, 5000) || (await status()) || {};
      list.push('opaque_one_paste', seen.pastes === before.pastes + 1);
      list.push('opaque_text_matches', seen.text_matches === true);
      const again = target ? await f.attempt('deliver', { target, text: opaqueText }) : { ok: true };
      const after = (await status()) || {};
      list.push('opaque_token_refused_again', !again.ok && after.pastes === before.pastes + 1);
      const hidden = await f.attempt('opaque_hide');
      list.push('opaque_hide', hidden.ok && hidden.value && hidden.value.ok === true);

      const race = await f.attempt('clipboard_race');
      contract = race.ok ? race.value : null;
      if (!race.ok && !error) error = race.error;
      list.push('clipboard_race', !!contract && contract.restored === true &&
        contract.later_copy_preserved === true && contract.wrong_marker_rejected === true);
      const kept = await f.attempt('clipboard_status');
      list.push('clipboard_baseline_kept', kept.ok && kept.value && kept.value.baseline === true);

      const unknown = await f.attempt('context');
      list.push('unknown_operation_refused', !unknown.ok && unknown.error === 'Unknown input fixture operation');
    } catch (e) {
      error = f.errorText(e);
    }
    const extra = { clipboard_contract: contract };
    if (error) extra.error = error;
    await f.finish('paste', list, extra);
  }

  run();
})();
