// The layout faults of the settings panel that is open, as readable lines.
// A plain script (no module) so that both engines run this same code: the page
// tests in headless Chromium (tests/ui/browser/layout.test.mjs) and the
// application's own web view under Xvfb (tests/client/app/app_window_test.cpp)
// evaluate it in the page and call layoutFaults().
//
// What counts as a fault:
//   - two pieces of the panel overlap: a label, hint or other text, or a
//     control, whose box meets another's without one holding the other
//     (each box cut to the scroll areas around it; an inline piece that runs
//     over several lines is one box per line);
//   - text cut off by a box that hides its overflow, or running past its
//     own box, or the panel scrolling sideways;
//   - a shortcut row whose name or field takes more than one line, or whose
//     field sits under its name (a hint under the name, such as why the
//     shortcut cannot be used, may take more lines).
function layoutFaults() {
  const content = document.querySelector('.kv-settings-content');
  const faults = [];
  const name = (el) => {
    const cls = typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    const text = (el.innerText || el.value || el.getAttribute('aria-label') || '').trim().replace(/\s+/g, ' ').slice(0, 40);
    return `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''}${cls} "${text}"`;
  };
  const visible = (el) => {
    const style = getComputedStyle(el);
    if (style.display === 'none' || style.visibility === 'hidden' || Number(style.opacity) === 0) return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const clips = (el) => {
    const style = getComputedStyle(el);
    return ['hidden', 'clip', 'auto', 'scroll'].includes(style.overflowX) || ['hidden', 'clip', 'auto', 'scroll'].includes(style.overflowY);
  };
  const scrolls = (el) => {
    const style = getComputedStyle(el);
    return ['auto', 'scroll'].includes(style.overflowX) || ['auto', 'scroll'].includes(style.overflowY);
  };
  const cut = (a, b) => {
    const left = Math.max(a.left, b.left), top = Math.max(a.top, b.top);
    const right = Math.min(a.right, b.right), bottom = Math.min(a.bottom, b.bottom);
    return right > left && bottom > top ? { left, top, right, bottom } : null;
  };
  // The part of el's box that can be seen: cut to every box around it that clips.
  const shown = (el) => {
    const inline = getComputedStyle(el).display === 'inline';
    const own = inline ? [...el.getClientRects()] : [el.getBoundingClientRect()];
    return own.map((r) => {
      let box = { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
      for (let up = el.parentElement; up && box; up = up.parentElement) {
        if (up !== content && !content.contains(up)) break;
        if (clips(up)) {
          const u = up.getBoundingClientRect();
          box = cut(box, { left: u.left + up.clientLeft, top: u.top + up.clientTop, right: u.left + up.clientLeft + up.clientWidth, bottom: u.top + up.clientTop + up.clientHeight });
        }
      }
      return box;
    }).filter(Boolean);
  };
  const ownText = (el) => [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
  const CONTROLS = 'input, select, textarea, button, .kv-hotkey-field, .switch, .kv-meter, .kv-progress';
  const all = [...content.querySelectorAll('*')].filter((el) => visible(el) && !el.closest('select, svg') || el.matches('select'));
  // Pieces: controls (a control inside another control counts as part of it) and elements with text of their own.
  const pieces = all.filter((el) => {
    if (el.matches(CONTROLS)) return !el.parentElement.closest(CONTROLS);
    return ownText(el) && !el.closest(CONTROLS);
  });
  // An inline piece that runs over several lines is one box per line.
  const boxes = pieces.flatMap((el) => shown(el).map((box) => ({ el, box })));
  const tolerance = 0.5;
  for (let i = 0; i < boxes.length; i += 1) {
    for (let j = i + 1; j < boxes.length; j += 1) {
      const a = boxes[i], b = boxes[j];
      if (a.el.contains(b.el) || b.el.contains(a.el)) continue;
      const both = cut(a.box, b.box);
      if (both && both.right - both.left > tolerance && both.bottom - both.top > tolerance) {
        const line = `overlap: ${name(a.el)} and ${name(b.el)}`;
        if (!faults.includes(line)) faults.push(line);
      }
    }
  }
  // Text that does not fit: cut off by a box that hides its overflow, or out of its own box.
  for (const el of all) {
    if (!ownText(el) || el.matches('select, option')) continue;
    const range = document.createRange();
    range.selectNodeContents(el);
    const text = range.getBoundingClientRect();
    if (text.width === 0 || text.height === 0) continue;
    const own = el.getBoundingClientRect();
    const style = getComputedStyle(el);
    if (style.textOverflow === 'ellipsis' && el.scrollWidth <= el.clientWidth + 1) continue;
    if (text.left < own.left - 1 || text.right > own.right + 1 || text.bottom > own.bottom + 1 || text.top < own.top - 1) {
      faults.push(`text out of its box: ${name(el)}`);
      continue;
    }
    for (let up = el; up && up !== content; up = up.parentElement) {
      if (!clips(up) || scrolls(up)) continue;
      const r = up.getBoundingClientRect();
      if (text.left < r.left - 1 || text.right > r.right + 1 || text.bottom > r.bottom + 1 || text.top < r.top - 1) {
        faults.push(`text cut off: ${name(el)} inside ${name(up)}`);
        break;
      }
    }
  }
  if (content.scrollWidth > content.clientWidth + 1) faults.push(`the panel scrolls sideways (${content.scrollWidth} > ${content.clientWidth})`);
  for (const el of all) {
    if (el !== content && scrolls(el) && el.scrollWidth > el.clientWidth + 1 && getComputedStyle(el).overflowX !== 'hidden') {
      faults.push(`scrolls sideways: ${name(el)}`);
    }
  }
  // Shortcut rows: name and field each on one line, the field beside the name.
  const lineOf = (el) => parseFloat(getComputedStyle(el).lineHeight) || parseFloat(getComputedStyle(el).fontSize) * 1.4;
  for (const row of content.querySelectorAll('.kv-hotkey-row')) {
    for (const el of row.querySelectorAll('.kv-row-label, .kv-hotkey-field')) {
      if (!visible(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(el);
      // Lines: runs of text boxes that share some height.
      let lines = 0;
      let bottom = -Infinity;
      for (const r of [...range.getClientRects()].filter((b) => b.width > 0).sort((a, b) => a.top - b.top)) {
        if (r.top >= bottom - 1) lines += 1;
        bottom = Math.max(bottom, r.bottom);
      }
      if (lines > 1 || el.getBoundingClientRect().height > 2 * lineOf(el)) faults.push(`shortcut row wraps: ${name(el)}`);
    }
    const label = row.querySelector('.kv-row-label')?.getBoundingClientRect();
    const field = row.querySelector('.kv-hotkey-field')?.getBoundingClientRect();
    if (label && field && (field.top >= label.bottom || field.bottom <= label.top)) faults.push(`shortcut field under its name: ${name(row)}`);
  }
  return faults;
}
