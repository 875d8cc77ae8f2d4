'use strict';
// Synthetic field shapes for the accessibility survey of the input
// self-test: each shape is one field with its own text and caret or
// selection, built inside a container and focused by `prepare`.
(function uiaShapes() {
  function input(container, name, value, start, end) {
    const el = document.createElement('input');
    el.setAttribute('aria-label', name);
    el.spellcheck = false;
    el.value = value;
    container.appendChild(el);
    return { name, element: el, value, start, end };
  }

  function area(container, name, value, start, end) {
    const el = document.createElement('textarea');
    el.setAttribute('aria-label', name);
    el.spellcheck = false;
    el.rows = 2;
    el.value = value;
    container.appendChild(el);
    return { name, element: el, value, start, end };
  }

  function region(container, name, value) {
    const el = document.createElement('div');
    el.setAttribute('aria-label', name);
    el.setAttribute('role', 'textbox');
    el.contentEditable = 'true';
    el.spellcheck = false;
    el.textContent = value;
    container.appendChild(el);
    return { name, element: el, value, start: undefined, end: undefined };
  }

  // The shapes, in survey order.
  function build(container) {
    container.textContent = '';
    return [
      input(container, 'empty_input', '', 0, 0),
      input(container, 'caret_end', 'abc', 3, 3),
      input(container, 'caret_middle', 'abcdef', 3, 3),
      input(container, 'selection', 'abcdef', 1, 4),
      input(container, 'astral_caret', 'a🙂b', 3, 3),
      area(container, 'textarea_empty', '', 0, 0),
      area(container, 'textarea_lines', 'one\ntwo', 7, 7),
      region(container, 'editable_region', 'region text'),
    ];
  }

  window.kivUiaShapes = Object.freeze({ build });
})();
