'use strict';
// Personal corrections: the dictionary page's corrections tab, the dialog that
// corrects a result, and the review of remembered phrases shown before a text
// is inserted. Everything here is local and explicitly confirmed by the user:
// no model requests, no timers.
window.createCorrections = function createCorrections(deps) {
  const { ipc, getData, getSnap, render, refresh, poll, toast, esc } = deps;

  let tab = 'words';
  let query = '';
  const selectedGroups = new Set();
  let promptKey = null;
  let promptSelected = new Set();
  let busy = false;
  const containerKeys = new WeakMap();
  let dialog = null;

  const english = () => (getData().settings || {}).ui_language === 'en';
  const L = (zh, en) => (english() ? en : zh);

  function effective(result) {
    if (!result) return '';
    if (result.effective_text != null) return result.effective_text;
    return result.text != null ? result.text : '';
  }

  function book() {
    const b = getData().corrections;
    if (!b) return { revision: 0, enabled: true, groups: [] };
    return { revision: b.revision || 0, enabled: b.enabled !== false, groups: Array.isArray(b.groups) ? b.groups : [] };
  }

  function copyBook() {
    return JSON.parse(JSON.stringify(book()));
  }

  function buttons(result) {
    return `<button type="button" class="quiet correct-result" data-result-id="${esc(result.id)}">${esc(L('纠正文字', 'Correct text'))}</button>`;
  }

  // ---- dictionary page -------------------------------------------------
  function tabBar() {
    const item = (id, zh, en) =>
      `<button type="button" role="tab" class="tab${tab === id ? ' active' : ''}" data-dict-tab="${id}" aria-selected="${tab === id}">${esc(L(zh, en))}</button>`;
    return `<div class="tabs" role="tablist">${item('words', '词语提示', 'Word hints')}${item('corrections', '个人纠错', 'Personal corrections')}</div>`;
  }

  function matches(group, q) {
    if (!q) return true;
    const needle = q.toLowerCase();
    if (String(group.correct).toLowerCase().includes(needle)) return true;
    return (group.aliases || []).some((a) => String(a.wrong).toLowerCase().includes(needle));
  }

  function correctionsTab() {
    const b = book();
    const names = new Set(b.groups.map((g) => g.correct));
    for (const name of [...selectedGroups]) if (!names.has(name)) selectedGroups.delete(name);
    const shown = b.groups.filter((g) => matches(g, query));
    const aliasCount = b.groups.reduce((n, g) => n + (g.aliases || []).length, 0);
    const rows = shown.map((g) => {
      const aliases = (g.aliases || []).map((a) => `<label class="alias-row">
          <input type="checkbox" class="alias-enabled" data-group="${esc(g.correct)}" data-wrong="${esc(a.wrong)}"${a.enabled !== false ? ' checked' : ''}>
          <span class="wrong">${esc(a.wrong)}</span><span class="arrow" aria-hidden="true">→</span><span>${esc(g.correct)}</span></label>`).join('');
      const on = g.enabled !== false;
      return `<div class="group-row">
        <div class="group-head">
          <label><input type="checkbox" class="group-select" data-group="${esc(g.correct)}"${selectedGroups.has(g.correct) ? ' checked' : ''}> <b>${esc(g.correct)}</b></label>
          <span class="group-tools">
            <button type="button" class="quiet group-toggle" data-group="${esc(g.correct)}" aria-pressed="${on}">${esc(on ? L('已启用', 'Enabled') : L('已停用', 'Disabled'))}</button>
            <button type="button" class="quiet group-edit" data-group="${esc(g.correct)}">${esc(L('编辑', 'Edit'))}</button>
            <button type="button" class="quiet danger group-delete" data-group="${esc(g.correct)}">${esc(L('删除', 'Delete'))}</button>
          </span>
        </div>${aliases}</div>`;
    }).join('');
    return `<h2>${esc(L('个人纠错', 'Personal corrections'))}</h2>
      <p class="muted">${esc(L('只记住你确认的错误写法。下次整理后遇到它，先询问，再输入。', 'Remember only changes you confirm. When a saved phrase appears after processing, review it before inserting.'))}</p>
      <section class="card">
        <div class="row between">
          <div><h3>${esc(L('纠错建议', 'Correction suggestions'))}</h3>
          <p class="muted">${esc(L('本机匹配，不自动替换，不增加模型调用。', 'Matched on this device. No automatic replacement or extra model call.'))}</p></div>
          <button type="button" class="switch" role="switch" id="book-enabled" aria-checked="${b.enabled}" aria-label="${esc(L('纠错建议', 'Correction suggestions'))}"></button>
        </div>
        <div class="row wrap tools">
          <button type="button" class="primary" id="group-add">${esc(L('添加纠错', 'Add correction'))}</button>
          <button type="button" id="book-import">${esc(L('导入 JSON', 'Import JSON'))}</button>
          <button type="button" id="book-export-all">${esc(L('全部导出', 'Export all'))}</button>
          <button type="button" id="book-export-selected"${selectedGroups.size ? '' : ' disabled'}>${esc(L('导出所选', 'Export selected'))}</button>
          <button type="button" id="book-undo">${esc(L('撤销最近变更', 'Undo last change'))}</button>
        </div>
        <input type="search" id="book-search" value="${esc(query)}" placeholder="${esc(L('搜索正确或错误写法', 'Search correct or mistaken phrase'))}" aria-label="${esc(L('搜索正确或错误写法', 'Search correct or mistaken phrase'))}">
        <p class="muted" id="book-totals">${b.groups.length} ${esc(L('组', 'groups'))} · ${aliasCount} ${esc(L('个错误写法', 'aliases'))}</p>
        <div class="group-list">${rows || `<p class="muted">${esc(L('没有匹配的纠错记录。可从结果或历史点“纠正文字”开始。', 'No matching corrections. Start with “Correct text” on a result or in History.'))}</p>`}</div>
      </section>
      <p class="note">${esc(L('词库仅存本机。导出文件包含个人词语，请自行保管。清空历史不会删除词库。', 'This library stays on your device. Exported files contain your personal phrases. Clearing History keeps the library.'))}</p>`;
  }

  function library(wordsMarkup) {
    return tabBar() + (tab === 'words' ? wordsMarkup : correctionsTab());
  }

  async function saveBook(next) {
    await ipc('save_correction_book', { book: next, revision: book().revision });
    await refresh();
    render();
  }

  function guard(fn) {
    return async (...args) => {
      try {
        await fn(...args);
      } catch (e) {
        toast(String(e && e.message ? e.message : e));
      }
    };
  }

  function bindLibrary(root) {
    root.querySelectorAll('[data-dict-tab]').forEach((el) =>
      el.addEventListener('click', () => {
        tab = el.dataset.dictTab;
        render();
      }));
    if (tab !== 'corrections') return;
    const on = (sel, fn) => root.querySelectorAll(sel).forEach((el) => el.addEventListener('click', (ev) => guard(fn)(el, ev)));
    on('#book-enabled', async () => {
      const next = copyBook();
      next.enabled = !next.enabled;
      await saveBook(next);
    });
    on('.group-toggle', async (el) => {
      const next = copyBook();
      const g = next.groups.find((x) => x.correct === el.dataset.group);
      if (!g) return;
      g.enabled = g.enabled === false;
      await saveBook(next);
    });
    root.querySelectorAll('.alias-enabled').forEach((box) =>
      box.addEventListener('change', async () => {
        const next = copyBook();
        const g = next.groups.find((x) => x.correct === box.dataset.group);
        const a = g && (g.aliases || []).find((x) => x.wrong === box.dataset.wrong);
        if (!a) return;
        a.enabled = box.checked;
        try {
          await saveBook(next);
        } catch (e) {
          toast(String(e));
          await refresh().catch(() => {});
          render();
        }
      }));
    root.querySelectorAll('.group-select').forEach((box) =>
      box.addEventListener('change', () => {
        if (box.checked) selectedGroups.add(box.dataset.group);
        else selectedGroups.delete(box.dataset.group);
        const exportSelected = root.querySelector('#book-export-selected');
        if (exportSelected) exportSelected.disabled = selectedGroups.size === 0;
      }));
    on('#group-add', () => openGroupEditor(null));
    on('.group-edit', (el) => openGroupEditor(book().groups.find((g) => g.correct === el.dataset.group) || null));
    on('.group-delete', (el) => openDelete(el.dataset.group));
    on('#book-undo', async () => {
      await ipc('undo_correction_book', { revision: book().revision });
      await refresh();
      render();
    });
    on('#book-export-all', async () => exportBook(null));
    on('#book-export-selected', async () => exportBook([...selectedGroups]));
    on('#book-import', async () => importBook());
    const search = root.querySelector('#book-search');
    if (search) {
      search.addEventListener('input', () => {
        query = search.value;
        const start = search.selectionStart;
        const end = search.selectionEnd;
        render();
        const again = document.getElementById('book-search');
        if (again) {
          again.focus();
          again.setSelectionRange(start, end);
        }
      });
    }
  }

  async function exportBook(selected) {
    const reply = await ipc('export_corrections', { selected });
    if (!reply || !reply.cancelled) toast(L('已导出词库', 'Library exported'));
  }

  // ---- dialogs ----------------------------------------------------------
  function closeDialog(committed) {
    if (!dialog) return;
    const current = dialog;
    dialog = null;
    current.backdrop.remove();
    document.removeEventListener('keydown', current.onKey, true);
    if (!committed && current.onDismiss) current.onDismiss();
    if (current.returnFocus && document.contains(current.returnFocus)) current.returnFocus.focus();
  }

  function openDialog(title, body, options) {
    const returnFocus = dialog ? dialog.returnFocus : document.activeElement;
    closeDialog(false);
    const backdrop = document.createElement('div');
    backdrop.className = 'dialog-backdrop';
    backdrop.innerHTML = `<div class="dialog card" role="dialog" aria-modal="true" aria-labelledby="dialog-title" tabindex="-1">
      <div class="row between"><h3 id="dialog-title">${esc(title)}</h3>
      <button type="button" class="quiet dialog-close" aria-label="${esc(L('关闭', 'Close'))}">×</button></div>
      ${body}
      <p class="dialog-error hidden" role="alert"></p></div>`;
    document.body.appendChild(backdrop);
    const box = backdrop.querySelector('.dialog');
    const state = { backdrop, box, returnFocus, onDismiss: options && options.onDismiss };
    state.onKey = (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        ev.stopPropagation();
        closeDialog(false);
      } else if (ev.key === 'Tab') {
        const items = [...box.querySelectorAll('button, input, select, textarea, [tabindex]:not([tabindex="-1"])')].filter((el) => !el.disabled && el.offsetParent !== null);
        if (!items.length) return;
        const first = items[0];
        const last = items[items.length - 1];
        if (ev.shiftKey && (document.activeElement === first || !box.contains(document.activeElement))) {
          ev.preventDefault();
          last.focus();
        } else if (!ev.shiftKey && (document.activeElement === last || !box.contains(document.activeElement))) {
          ev.preventDefault();
          first.focus();
        }
      }
    };
    document.addEventListener('keydown', state.onKey, true);
    box.querySelector('.dialog-close').addEventListener('click', () => closeDialog(false));
    dialog = state;
    const field = box.querySelector('input, textarea, select');
    (field || box).focus();
    return state;
  }

  // The page's own yes/no question: resolves true when confirmed, false
  // when dismissed (the close button, Escape or the cancel button).
  function confirm(text, yes) {
    return new Promise((resolve) => {
      let answered = false;
      const state = openDialog(L('请确认', 'Please confirm'), `<p>${esc(text)}</p>
        <div class="row"><button type="button" class="danger-fill" id="confirm-yes">${esc(yes)}</button>
        <button type="button" id="confirm-no">${esc(L('取消', 'Cancel'))}</button></div>`,
      { onDismiss: () => { if (!answered) resolve(false); } });
      state.box.querySelector('#confirm-yes').addEventListener('click', () => {
        answered = true;
        closeDialog(true);
        resolve(true);
      });
      state.box.querySelector('#confirm-no').addEventListener('click', () => closeDialog(false));
      state.box.querySelector('#confirm-no').focus();
    });
  }

  function dialogError(state, text) {
    const line = state.box.querySelector('.dialog-error');
    line.textContent = text || '';
    line.classList.toggle('hidden', !text);
  }

  // Runs a dialog action with its button disabled; errors go to the dialog.
  function dialogAction(state, button, fn) {
    button.addEventListener('click', async () => {
      if (button.disabled) return;
      button.disabled = true;
      dialogError(state, '');
      try {
        await fn();
      } catch (e) {
        dialogError(state, String(e && e.message ? e.message : e));
      } finally {
        button.disabled = false;
      }
    });
  }

  const uniqueLines = (text) => {
    const out = [];
    for (const line of String(text).split(/\r?\n|\r/)) {
      const v = line.trim();
      if (v && !out.includes(v)) out.push(v);
    }
    return out;
  };

  function openGroupEditor(group) {
    const state = openDialog(L('编辑纠错组', 'Edit correction group'), `
      <label class="field">${esc(L('正确写法（相同写法自动归组）', 'Correct phrase (identical phrases merge)'))}
        <input type="text" id="group-correct" maxlength="240" value="${esc(group ? group.correct : '')}"></label>
      <label class="field">${esc(L('错误写法，每行一个', 'Mistaken phrases, one per line'))}
        <textarea id="group-aliases" rows="6">${esc(group ? (group.aliases || []).map((a) => a.wrong).join('\n') : '')}</textarea></label>
      <div class="row end"><button type="button" class="primary" id="group-save">${esc(L('保存', 'Save'))}</button></div>`);
    dialogAction(state, state.box.querySelector('#group-save'), async () => {
      const correct = state.box.querySelector('#group-correct').value.trim();
      const aliases = uniqueLines(state.box.querySelector('#group-aliases').value);
      if (!correct || !aliases.length) {
        dialogError(state, L('请填写正确写法与至少一个错误写法。', 'Enter a correct phrase and at least one mistaken phrase.'));
        return;
      }
      const next = copyBook();
      if (group) next.groups = next.groups.filter((g) => g.correct !== group.correct);
      let target = next.groups.find((g) => g.correct === correct);
      if (!target) {
        target = { correct, enabled: group ? group.enabled !== false : true, aliases: [] };
        next.groups.push(target);
      }
      target.aliases = target.aliases || [];
      for (const wrong of aliases) {
        if (target.aliases.some((a) => a.wrong === wrong)) continue;
        const old = group && (group.aliases || []).find((a) => a.wrong === wrong);
        target.aliases.push({ wrong, enabled: old ? old.enabled !== false : true });
      }
      await ipc('save_correction_book', { book: next, revision: book().revision });
      closeDialog(true);
      await refresh();
      render();
    });
  }

  function openDelete(correct) {
    const state = openDialog(L('删除纠错组', 'Delete correction group'), `
      <p><b>${esc(correct)}</b></p>
      <p>${esc(L('删除本组的所有错误写法，可撤销最近一次变更。', 'Remove all aliases in this group. The last change can be undone.'))}</p>
      <div class="row end"><button type="button" class="danger-fill" id="group-delete-confirm">${esc(L('确认删除', 'Delete group'))}</button></div>`);
    dialogAction(state, state.box.querySelector('#group-delete-confirm'), async () => {
      const next = copyBook();
      next.groups = next.groups.filter((g) => g.correct !== correct);
      await ipc('save_correction_book', { book: next, revision: book().revision });
      selectedGroups.delete(correct);
      closeDialog(true);
      await refresh();
      render();
    });
  }

  async function importBook() {
    const preview = await ipc('preview_correction_import');
    if (!preview || preview.cancelled) return;
    const merged = new Map();
    for (const c of preview.conflicts || []) {
      let entry = merged.get(c.key);
      if (!entry) merged.set(c.key, (entry = { key: c.key, wrong: c.wrong, options: [] }));
      for (const v of [c.existing, c.incoming]) if (v && !entry.options.includes(v)) entry.options.push(v);
    }
    const fields = [...merged.values()].map((c, i) => `<label class="field">${esc(c.wrong)}
        <select class="import-choice" data-key="${esc(c.key)}" id="import-choice-${i}">
          <option value="__unselected">${esc(L('请选择如何处理冲突', 'Choose how to resolve this conflict'))}</option>
          <option value="">${esc(L('跳过此错误写法，保留本机记录', 'Skip alias and keep local record'))}</option>
          ${c.options.map((o) => `<option value="${esc(o)}">${esc(o)}</option>`).join('')}
        </select></label>`).join('');
    let committed = false;
    const state = openDialog(L('确认导入', 'Confirm import'), `
      <p>${esc(L('预计新增', 'Estimated additions'))}: ${Number(preview.added_groups) || 0} ${esc(L('组', 'groups'))} / ${Number(preview.added_aliases) || 0} ${esc(L('个错误写法', 'aliases'))} · ${esc(L('重复', 'Duplicates'))}: ${Number(preview.duplicates) || 0} · ${esc(L('跳过', 'Skipped'))}: ${Number(preview.skipped) || 0}</p>
      <p class="muted">${esc(L('只合并词库，不包含历史、录音、账号或密钥。冲突选择会调整上述数量。', 'Merges phrases only. No history, audio, accounts or keys. Conflict choices can change these counts.'))}</p>
      ${fields}
      <div class="row end"><button type="button" class="primary" id="import-confirm">${esc(L('确认合并', 'Confirm merge'))}</button></div>`,
    { onDismiss: () => { if (!committed) ipc('cancel_correction_import', { token: preview.token }).catch(() => {}); } });
    dialogAction(state, state.box.querySelector('#import-confirm'), async () => {
      const choices = {};
      for (const sel of state.box.querySelectorAll('.import-choice')) {
        if (sel.value === '__unselected') {
          dialogError(state, L('请确认每一项冲突。', 'Resolve every conflict.'));
          return;
        }
        choices[sel.dataset.key] = sel.value;
      }
      await ipc('commit_correction_import', { token: preview.token, choices });
      committed = true;
      closeDialog(true);
      await refresh();
      render();
      toast(L('词库已合并', 'Library merged'));
    });
  }

  // ---- result correction ------------------------------------------------
  const isWordChar = (ch) => /^[A-Za-z0-9_]$/.test(ch);
  const hasHan = (text) => [...text].some((ch) => {
    const cp = ch.codePointAt(0);
    return cp >= 0x3400 && cp <= 0x9fff;
  });

  // The phrase pair that turns the old text into the new one, widened to
  // whole words; empty for Chinese changes, line breaks and long spans. Works
  // on code points, so a pair never holds half of a surrogate pair.
  function proposedPair(oldText, newText) {
    const a = Array.from(String(oldText));
    const b = Array.from(String(newText));
    let start = 0;
    while (start < a.length && start < b.length && a[start] === b[start]) start += 1;
    let endA = a.length;
    let endB = b.length;
    while (endA > start && endB > start && a[endA - 1] === b[endB - 1]) {
      endA -= 1;
      endB -= 1;
    }
    while (start > 0 && isWordChar(a[start - 1]) && isWordChar(b[start - 1])) start -= 1;
    while (endA < a.length && isWordChar(a[endA])) endA += 1;
    while (endB < b.length && isWordChar(b[endB])) endB += 1;
    const wrong = a.slice(start, endA).join('');
    const correct = b.slice(start, endB).join('');
    const wrongLen = endA - start;
    const correctLen = endB - start;
    const both = wrong + correct;
    if (!wrong || !correct || wrong === correct || wrongLen > 160 || correctLen > 160 || /[\r\n]/.test(both) || hasHan(both)) {
      return { wrong: '', correct: '' };
    }
    return { wrong, correct };
  }

  function pairRow(pair) {
    return `<div class="pair-row">
      <input type="checkbox" class="pair-use" aria-label="${esc(L('记住此对应关系', 'Remember this pair'))}">
      <input type="text" class="pair-wrong" aria-label="${esc(L('错误写法', 'Mistaken phrase'))}" placeholder="${esc(L('错误写法', 'Mistaken phrase'))}" value="${esc(pair.wrong)}">
      <span class="arrow" aria-hidden="true">→</span>
      <input type="text" class="pair-correct" aria-label="${esc(L('正确写法', 'Correct phrase'))}" placeholder="${esc(L('正确写法', 'Correct phrase'))}" value="${esc(pair.correct)}">
      <button type="button" class="quiet pair-remove" aria-label="${esc(L('移除', 'Remove'))}">×</button></div>`;
  }

  function openResultCorrection(id) {
    const snap = getSnap();
    let result = null;
    if (snap.result && String(snap.result.id) === String(id)) result = snap.result;
    else result = (getData().history || []).find((h) => String(h.id) === String(id)) || null;
    if (!result) return;
    const expected = effective(result);
    const sessionId = (snap.session && snap.session.id) || 0;
    const state = openDialog(L('纠正文字', 'Correct text'), `
      <p class="muted">${esc(L('保存只修改 Kiv 中的纠正版，不会追改已输入到其他应用的文字。', 'Saving updates this result in Kiv. Text already inserted in other apps stays as it is.'))}</p>
      <label class="field">${esc(L('纠正版', 'Corrected text'))}<textarea id="correction-text" rows="6">${esc(expected)}</textarea></label>
      <div class="row between"><b>${esc(L('可选：记住错误写法', 'Optional: remember mistaken phrases'))}</b>
        <button type="button" class="quiet" id="pair-add">${esc(L('添加一项', 'Add a phrase'))}</button></div>
      <p class="muted">${esc(L('只勾选你确认的词语对应关系。中文请填写完整词语，避免只记住单字差异。', 'Check only phrase pairs you confirm. Enter complete phrases rather than single-character differences.'))}</p>
      <div class="pairs">${pairRow({ wrong: '', correct: '' })}</div>
      <div class="row end"><button type="button" class="primary" id="correction-save">${esc(L('保存纠正', 'Save correction'))}</button></div>`);
    const box = state.box;
    const pairs = box.querySelector('.pairs');
    const text = box.querySelector('#correction-text');
    let touched = false;
    const bindRow = (row) => {
      row.querySelectorAll('input[type="text"]').forEach((f) => f.addEventListener('input', () => { touched = true; }));
      row.querySelector('.pair-remove').addEventListener('click', () => row.remove());
    };
    pairs.querySelectorAll('.pair-row').forEach(bindRow);
    box.querySelector('#pair-add').addEventListener('click', () => {
      touched = true;
      pairs.insertAdjacentHTML('beforeend', pairRow({ wrong: '', correct: '' }));
      bindRow(pairs.lastElementChild);
    });
    text.addEventListener('input', () => {
      const rows = pairs.querySelectorAll('.pair-row');
      if (touched || rows.length !== 1) return;
      const pair = proposedPair(expected, text.value);
      rows[0].querySelector('.pair-wrong').value = pair.wrong;
      rows[0].querySelector('.pair-correct').value = pair.correct;
    });
    dialogAction(state, box.querySelector('#correction-save'), async () => {
      const next = text.value;
      const chosen = [];
      for (const row of pairs.querySelectorAll('.pair-row')) {
        if (!row.querySelector('.pair-use').checked) continue;
        const wrong = row.querySelector('.pair-wrong').value.trim();
        const correct = row.querySelector('.pair-correct').value.trim();
        if (!wrong || !correct || !expected.includes(wrong) || !next.includes(correct)) {
          dialogError(state, L('请核对勾选的错误写法与正确写法确实在本次修改中。', 'Each checked pair must occur in the original and corrected text.'));
          return;
        }
        chosen.push({ wrong, correct });
      }
      await ipc('save_result_correction', {
        id: Number(result.id), sessionId, revision: result.edit_revision || 0, expectedText: expected, text: next, pairs: chosen,
      });
      closeDialog(true);
      await refresh();
      await poll();
      render();
      toast(L('已保存纠正', 'Correction saved'));
    });
  }

  function bindResultButtons(root) {
    root.querySelectorAll('.correct-result').forEach((el) =>
      el.addEventListener('click', () => openResultCorrection(el.dataset.resultId)));
  }

  // ---- review of remembered phrases --------------------------------------
  function pending() {
    const snap = getSnap();
    if (!snap.session || snap.session.phase !== 'awaiting_correction' || !snap.correction) return null;
    return snap.correction;
  }

  function applyLabel(review) {
    return review.auto_input ? L('替换并输入', 'Replace and insert') : L('替换并保存', 'Replace and save');
  }

  function syncSelection() {
    document.querySelectorAll('.review-item').forEach((box) => {
      box.checked = promptSelected.has(Number(box.dataset.itemId));
    });
    document.querySelectorAll('.review-apply').forEach((b) => {
      b.disabled = busy || promptSelected.size === 0;
    });
  }

  function reviewMarkup(review) {
    const items = (review.items || []).map((item) => `<label class="review-row">
        <input type="checkbox" class="review-item" data-item-id="${esc(item.id)}"${promptSelected.has(Number(item.id)) ? ' checked' : ''}>
        <span><b>${esc(item.found)} → ${esc(item.correct)}</b>
        <span class="review-context">${esc(item.before)}<mark>${esc(item.found)}</mark>${esc(item.after)}</span></span></label>`).join('');
    return `<div class="review correction-review">
      <div class="review-head" data-bar-drag title="${esc(L('拖动调整位置', 'Drag to move'))}"><b>${esc(L('是否使用你记住的写法？', 'Use a phrase you remembered?'))}</b>
        <span class="muted">${esc(L('等待确认', 'Awaiting your choice'))}</span></div>
      <div class="review-items">${items}</div>
      <div class="row wrap review-buttons">
        <button type="button" class="primary review-apply" data-correction-apply${promptSelected.size ? '' : ' disabled'}>${esc(applyLabel(review))}</button>
        <button type="button" class="review-keep" data-correction-keep>${esc(review.auto_input ? L('保留原文并输入', 'Keep and insert') : L('保留原文', 'Keep original'))}</button>
        <button type="button" class="quiet review-cancel" data-correction-cancel>${esc(L('取消输入', 'Cancel'))}</button>
      </div>
      <p class="muted review-note">${esc(L('未勾选的位置保留原文。不会自动发送。', 'Unchecked phrases stay as they are. Nothing is sent automatically.'))} · ${esc(L('词库快照', 'Library snapshot'))} ${Number(review.book_revision) || 0}</p>
      <p class="review-error hidden" role="alert"></p></div>`;
  }

  async function resolve(kind, review) {
    if (busy || !pending()) return;
    busy = true;
    document.querySelectorAll('.review button').forEach((b) => { b.disabled = true; });
    try {
      if (kind === 'cancel') await ipc('cancel');
      else await ipc('resolve_correction_prompt', { sessionId: review.session_id, selected: kind === 'apply' ? [...promptSelected] : [] });
      await poll();
    } catch (e) {
      const text = String(e && e.message ? e.message : e);
      document.querySelectorAll('.review-error').forEach((line) => {
        line.textContent = text;
        line.classList.remove('hidden');
      });
      toast(text);
    } finally {
      busy = false;
      document.querySelectorAll('.review-keep, .review-cancel').forEach((b) => { b.disabled = false; });
      syncSelection();
    }
  }

  function bindReview(container, review) {
    container.querySelectorAll('.review-item').forEach((box) =>
      box.addEventListener('change', () => {
        const id = Number(box.dataset.itemId);
        if (box.checked) {
          const item = (review.items || []).find((x) => Number(x.id) === id);
          for (const other of (item && item.overlaps) || []) promptSelected.delete(Number(other));
          promptSelected.add(id);
        } else {
          promptSelected.delete(id);
        }
        syncSelection();
      }));
    container.querySelector('.review-apply').addEventListener('click', () => resolve('apply', review));
    container.querySelector('.review-keep').addEventListener('click', () => resolve('keep', review));
    container.querySelector('.review-cancel').addEventListener('click', () => resolve('cancel', review));
  }

  function updatePrompt() {
    const review = pending();
    const containers = document.querySelectorAll('[data-correction-prompt]');
    if (!review) {
      promptKey = null;
      // An empty, hidden container is left alone: rewriting it on every poll
      // would make the page lay out again for nothing.
      containers.forEach((c) => {
        if (c.firstChild) c.innerHTML = '';
        c.classList.toggle('hidden', true);
        containerKeys.delete(c);
      });
      return;
    }
    const key = JSON.stringify([review.session_id, review.items, english() ? 'en' : 'zh']);
    if (key !== promptKey) {
      promptKey = key;
      const items = review.items || [];
      promptSelected = new Set(items.length === 1 ? [Number(items[0].id)] : []);
      busy = false;
    }
    containers.forEach((c) => {
      c.classList.toggle('hidden', false);
      if (containerKeys.get(c) === key) return;
      containerKeys.set(c, key);
      c.innerHTML = reviewMarkup(review);
      bindReview(c, review);
    });
  }

  return {
    library, effective, buttons, updatePrompt, confirm,
    bindLibrary, bindResultButtons, proposedPair,
    get tab() { return tab; },
  };
};
