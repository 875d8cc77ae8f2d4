'use strict';
// The Unicode variant of the input self-test: guarded typing of CJK, emoji
// and accented text with a receipt and a read-back each, then a survey of
// how the accessibility layer sees a set of field shapes.
(function unicodeFixture() {
  const f = window.kivInputFixture;
  if (!f) return;
  const samples = [
    ['cjk', '中文输入，测试。'],
    ['emoji', '表情🙂👍'],
    ['accents', 'Crème brûlée, façade, Ångström'],
  ];

  async function survey() {
    const shapes = window.kivUiaShapes ? window.kivUiaShapes.build(document.getElementById('shapes')) : [];
    const observations = [];
    for (const shape of shapes) {
      await f.focusField(shape.element, undefined, shape.start, shape.end);
      const captured = await f.attempt('capture');
      const target = captured.ok && captured.value ? captured.value : {};
      observations.push({
        shape: shape.name,
        captured: captured.ok,
        input_adapter: captured.ok ? target.input_adapter : null,
        delivery_supported: captured.ok ? target.delivery_supported === true : false,
        length: captured.ok && Number.isInteger(target.length) ? target.length : null,
      });
      await f.attempt('invalidate');
    }
    return observations;
  }

  async function run() {
    const list = f.createChecks();
    let error;
    let observations = [];
    try {
      const plain = document.getElementById('plain');
      for (const [name, text] of samples) {
        await f.focusField(plain, '');
        const captured = await f.captureFocused();
        const sent = captured.ok ? await f.attempt('deliver', { target: captured.value, text }) : { ok: false };
        if (!error && !(captured.ok && sent.ok)) error = captured.ok ? sent.error : captured.error;
        list.push(`${name}_receipt`, sent.ok && sent.value && sent.value.verified === true);
        list.push(`${name}_read_back`, plain.value === text);
      }
      observations = await survey();
      list.push('shape_survey', observations.length > 0);
    } catch (e) {
      error = f.errorText(e);
    }
    const extra = { observations };
    if (error) extra.error = error;
    await f.finish('unicode', list, extra);
  }

  run();
})();
